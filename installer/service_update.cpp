// Version check and self-update: ask the service for the current version of the tool and, when an
// update is wanted and the versions differ, replace the tool's program with the new one and start it
// again with the same arguments and "--restart". The new program is taken only as the depot's signed
// manifest describes it (name, system, a newer version, size and SHA-512); it is written beside the
// running program and renamed onto it in one step, so any failure leaves the old one in place.
#include "installer/service_steps.h"

#include "foundation/bounded_text.h"
#include "foundation/file_handle.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "foundation/text_readers.h"
#include "foundation/tool_settings.h"
#include "installer/working_directory.h"
#include "json/json.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "service/service.h"
#include "tls/tls_material.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int status_ok = 200;
constexpr unsigned code_version = 500;
constexpr unsigned code_unreachable = 600;
constexpr unsigned code_body = 602;
constexpr unsigned code_retrieval = 999;
constexpr unsigned code_refused = 500;   // a manifest or program the update does not take
constexpr unsigned code_no_room = 7;     // the system's "argument list too long"
constexpr long long manifest_limit = 4096;
constexpr std::size_t update_name_area = 256;
constexpr std::size_t program_path_room = 4096;
constexpr std::size_t copy_block = 65536;

bool update_empty(const char* text) { return text == nullptr || *text == 0; }

// The host that serves the tool's executables: update_host, else the depot's.
const std::string& update_host()
{
    return tool_settings.update_host.empty() ? tool_settings.depot_host : tool_settings.update_host;
}

// Everything the check (and the update it may start) needs, checked before anything is written or sent.
unsigned update_settings_missing(int update_wanted)
{
    if (unsigned code = require_setting("service_host")) return code;
    if (update_wanted != 0) {
        if (update_host().empty()) return require_setting("update_host");
        if (unsigned code = require_trusted_file("depot_public_key_file")) return code;
    }
    return require_security_settings();
}

// The failure line of a check that gave no answer.
int update_check_failure(int code, const rest_client_report& report)
{
    if (unsigned line = connection_failure(report)) return static_cast<int>(line);
    switch (code) {
    case service_code_no_accept_header:
        return static_cast<int>(install_error(code_version, "version", "control"));
    case service_code_no_response:
        return static_cast<int>(install_error(code_unreachable, "host", "unreachable"));
    case service_code_no_body:
        return static_cast<int>(install_error(code_body, "no", "body"));
    case 603:
    case 0:  // an answer that could not be read, or had no "auth"
        return static_cast<int>(install_error(code_body, "incorrect", "body"));
    case 604:
        return static_cast<int>(install_error(code_body, "missing", "version"));
    default:
        return static_cast<int>(install_error(static_cast<unsigned>(code), "version", "control"));
    }
}

// One file of the update into the working directory: its body file's name in area, or the code of the
// failure line printed.
unsigned update_fetch(const char* url, long long limit, char* file, std::size_t capacity)
{
    rest_client_report report{};
    rest_response* response = service_fetch(url, nullptr, limit, &report);
    if (unsigned code = connection_failure(report)) {
        rest_drop_response(response);
        return code;
    }
    if (response == nullptr) return install_error(code_retrieval, "update", "retrieval");
    int status = response->status;
    bool has_file = response->body_kind == rest_body_file && response->body != nullptr;
    const char* detail = status != status_ok ? "http" : (!has_file ? "empty" : nullptr);
    if (detail == nullptr) text_copy(file, capacity, response->body);
    if (detail != nullptr && has_file) service_remove_file(response->body);
    // The body file stays for the checks when all went well.
    response->request = rest_liberate_request(response->request);
    rest_liberate_response(response);
    if (detail == nullptr) return 0;
    return install_error(static_cast<unsigned>(status), "update", detail);
}

// What the signed manifest says of the program.
struct update_manifest {
    std::string name;
    std::string system;
    std::string version;
    long long size = -1;
    std::string sha512;
};

bool update_read_manifest(const char* file, update_manifest* manifest)
{
    json_node* document = json_load_document(file);
    if (document == nullptr) return false;
    auto text = [document](const char* key) {
        const char* value = json_find_value(document, key);
        return std::string(value != nullptr ? value : "");
    };
    manifest->name = text("name");
    manifest->system = text("system");
    manifest->version = text("version");
    std::string size = text("size");
    manifest->sha512 = text("sha512");
    json_free(document);
    const char* end = nullptr;
    long long value = text_read_decimal(size.c_str(), &end);
    if (size.empty() || end == nullptr || *end != 0 || value < 0) return false;
    manifest->size = value;
    return true;
}

// Dotted decimal numbers ("1.2.10"); false when the text is not one.
bool update_version_numbers(const std::string& text, std::vector<long long>* numbers)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        numbers->push_back(text_read_decimal(part.c_str()));
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
    return false;
}

// Only a newer version replaces the tool: an older signed program would bring old faults back.
bool update_is_newer(const std::string& offered, const char* own)
{
    std::vector<long long> theirs;
    std::vector<long long> ours;
    if (!update_version_numbers(offered, &theirs) || !update_version_numbers(own, &ours)) return false;
    return theirs > ours;
}

// The manifest's refusal of this program, or null when it may be taken.
const char* update_manifest_refusal(const update_manifest& manifest)
{
    const installation_settings_record& settings = installation_settings;
    if (manifest.name != std::string("ostrel-") + settings.system || manifest.system != settings.system)
        return "another system";
    if (!update_is_newer(manifest.version, settings.tool_version)) return "not newer";
    if (manifest.size <= 0 || manifest.size > tool_package_limit()) return "size";
    if (manifest.sha512.size() != 128) return "manifest";
    return nullptr;
}

// The signed manifest of the program at url: its text in manifest, or the code of the failure line.
unsigned update_manifest_of(const char* url, update_manifest* manifest)
{
    char manifest_url[rest_url_area];
    char signature_url[rest_url_area];
    char file[update_name_area];
    if (!text_format(manifest_url, sizeof manifest_url, "%s.manifest", url) ||
        !text_format(signature_url, sizeof signature_url, "%s.manifest.sig", url))
        return install_error(code_retrieval, "update", "retrieval");
    if (unsigned code = update_fetch(manifest_url, manifest_limit, file, sizeof file)) return code;
    unsigned code = signature_check(file, signature_url, nullptr, "update");
    bool readable = code == 0 && update_read_manifest(file, manifest);
    service_remove_file(file);
    if (code != 0) return code;
    if (!readable) return install_error(code_refused, "update", "manifest");
    if (const char* refusal = update_manifest_refusal(*manifest)) return install_error(code_refused, "update", refusal);
    return 0;
}

// The downloaded program against its manifest: its size, its digest and its format.
unsigned update_check_program(const char* file, const update_manifest& manifest)
{
    if (platform_file_size(file) != manifest.size) return install_error(code_refused, "update", "size");
    char* digest = tls_file_sha512(file);
    bool same = digest != nullptr && manifest.sha512 == digest;
    liberate(digest);
    if (!same) return install_error(code_refused, "update", "digest");
    if (platform_is_program(file) != 1) return install_error(code_refused, "update", "not a program");
    return 0;
}

// The directory part of a path, with its last separator.
std::string update_directory_of(const std::string& path)
{
    std::size_t last = std::string::npos;
    for (std::size_t at = 0; at < path.size(); at++)
        if (platform_is_path_separator(path[at])) last = at;
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// Copies the downloaded program to a new file beside the running one, made executable; 0 or errno.
int update_write_beside(const char* downloaded, const std::string& target)
{
    platform_remove_file(target.c_str());  // what an interrupted update left
    file_handle source(platform_open_file(downloaded, "rb"));
    if (!source) return errno != 0 ? errno : EIO;
    file_handle copy(platform_create_private_file(target.c_str()));
    if (!copy) return errno != 0 ? errno : EIO;
    std::vector<char> block(copy_block);
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), source.get())) > 0;) {
        if (std::fwrite(block.data(), 1, got, copy.get()) != got) return errno != 0 ? errno : EIO;
    }
    if (std::ferror(source.get()) || std::fflush(copy.get()) != 0) return errno != 0 ? errno : EIO;
    copy.reset();
    return platform_make_executable(target.c_str()) == 0 ? 0 : errno;
}

// Where the running program lives, and the names beside it the replacement uses.
struct update_places {
    char program[program_path_room];
    std::string fresh;  // the new version, before it takes the program's name
    std::string aside;  // Windows: the running version, moved out of the way
};

// 0, or -1 with errno when the running program's path is unknown.
int update_place_names(update_places* places)
{
    if (platform_program_path(places->program, sizeof places->program) != 0) return -1;
    std::string directory = update_directory_of(places->program);
    std::string name = std::string(places->program).substr(directory.size());
    places->fresh = directory + "." + name + "." + std::to_string(platform_process_id()) + ".new";
    places->aside = directory + "." + name + ".old";
    return 0;
}

unsigned update_find_places(update_places* places)
{
    if (update_place_names(places) != 0) return install_error(static_cast<unsigned>(errno), "update", "program path");
    return 0;
}

// The arguments of the restart: the saved ones, the program's own path first and "--restart" last.
// A key given on the command line or standard input reaches the new program on its standard input.
void update_restart(const update_places& places)
{
    installation_settings_record& settings = installation_settings;
    announce_step("restarting updated install");
    settings.arguments[settings.argument_count++] = "--restart";
    settings.arguments[settings.argument_count] = nullptr;
    text_copy(settings.program_path, sizeof settings.program_path, places.program);
    settings.arguments[0] = settings.program_path;
    std::string input;
    for (int index = 1; index + 1 < settings.argument_count; index++)
        if (std::strcmp(settings.arguments[index], "--key") == 0 && std::strcmp(settings.arguments[index + 1], "-") == 0)
            input = std::string(settings.key != nullptr ? settings.key : "") + "\n";
    platform_replace_process(settings.program_path, settings.arguments, input.empty() ? nullptr : input.c_str());
}

// Puts the checked program in the running one's place and restarts it; returns only with the code of
// a failure line, the running program still in place.
int update_replace_and_restart(unsigned stamp, const char* downloaded)
{
    update_places places;
    if (unsigned code = update_find_places(&places)) {
        service_remove_file(downloaded);
        clean_working_directory(stamp);
        return static_cast<int>(code);
    }
    announce_step("save new version");
    int written = update_write_beside(downloaded, places.fresh);
    service_remove_file(downloaded);
    if (int code = clean_working_directory(stamp)) {
        platform_remove_file(places.fresh.c_str());
        return code;
    }
    if (written != 0) {
        platform_remove_file(places.fresh.c_str());
        return static_cast<int>(install_error(static_cast<unsigned>(written), "update", "package"));
    }
    announce_step("rename new version");
    if (platform_replace_program(places.fresh.c_str(), places.program, places.aside.c_str()) != 0) {
        int error = errno;
        platform_remove_file(places.fresh.c_str());
        return static_cast<int>(install_error(static_cast<unsigned>(error), "update", "rename"));
    }
    update_restart(places);
    return static_cast<int>(install_error(static_cast<unsigned>(errno), "launch", "installation"));
}

}  // namespace

void remove_replaced_program()
{
    update_places places;
    platform_file_status status{};
    if (update_place_names(&places) != 0 || platform_file_status_of(places.aside.c_str(), &status) != 0) return;
    // Only a plain file of the name the replacement gave; it stays while the old version still runs.
    if ((status.mode & 0xF000) == 0x8000) platform_remove_file(places.aside.c_str());
}

int check_for_update(unsigned stamp, int update_wanted)
{
    installation_settings_record& settings = installation_settings;
    announce_step("check for update");
    if (settings.restart != 0) return report_ok();
    if (update_empty(settings.tool_version)) return static_cast<int>(install_error(code_version, "version", "unknown"));
    if (update_empty(settings.tool_date)) return static_cast<int>(install_error(code_version, "date", "unknown"));
    if (unsigned code = update_settings_missing(update_wanted)) return static_cast<int>(code);
    if (prepare_working_directory(stamp) != 0)
        return static_cast<int>(install_error(code_version, "container", "failure"));
    announce_step("check product version");
    int code = 0;
    rest_client_report report{};
    char* answer = service_check(settings.account, "ostrel", settings.tool_version, settings.tool_date, &code, &report);
    settings.latest_version = answer;
    if (answer == nullptr) {
        clean_working_directory(stamp);
        return update_check_failure(code, report);
    }
    if (update_wanted != 0) {
        announce_step(answer);
        return perform_update(stamp);
    }
    clean_working_directory(stamp);
    return report_ok();
}

int perform_update(unsigned stamp)
{
    installation_settings_record& settings = installation_settings;
    announce_step("perform update");
    if (settings.latest_version != nullptr && std::strcmp(settings.tool_version, settings.latest_version) == 0) {
        announce_step("current versions match");
        clean_working_directory(stamp);
        return report_ok();
    }
    announce_step("fetch new version");
    char path[update_name_area];
    char url[rest_url_area];
    text_format(path, sizeof path, "/ostrel-%s", settings.system);
    service_host_url(url, sizeof url, update_host().c_str(), path);
    announce_step(url);
    // The restart appends "--restart" and a closing null entry: without room for both, no update.
    if (static_cast<std::size_t>(settings.argument_count) + 2 > argument_entries) {
        clean_working_directory(stamp);
        return static_cast<int>(install_error(code_no_room, "update", "arguments"));
    }
    update_manifest manifest;
    char downloaded[update_name_area];
    unsigned code = update_manifest_of(url, &manifest);
    if (code == 0) code = update_fetch(url, manifest.size, downloaded, sizeof downloaded);
    if (code == 0 && (code = update_check_program(downloaded, manifest)) != 0) service_remove_file(downloaded);
    if (code != 0) {
        clean_working_directory(stamp);
        return static_cast<int>(code);
    }
    return update_replace_and_restart(stamp, downloaded);
}
