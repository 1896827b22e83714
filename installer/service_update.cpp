// Version check and self-update: ask the service for the current version of the tool and, when an
// update is wanted and the versions differ, replace the tool's program with the signed new one and
// start it again with the same arguments and "--restart".
#include "installer/service_steps.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "foundation/tool_settings.h"
#include "installer/working_directory.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "service/service.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int status_ok = 200;
constexpr unsigned code_version = 500;
constexpr unsigned code_unreachable = 600;
constexpr unsigned code_body = 602;
constexpr unsigned code_retrieval = 999;
constexpr unsigned code_signature = 500;
constexpr unsigned code_proxy = 602;           // the downloader could not be run, as for the check
constexpr unsigned code_no_room = 7;           // the system's "argument list too long"
constexpr std::size_t update_name_area = 256;
constexpr const char* update_proxy_file = "rest/script.sh";
constexpr const char* update_proxy_signature = "rest/script.sh.sig";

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
        if (unsigned code = require_setting("depot_public_key_file")) return code;
    }
    return require_security_settings();
}

// The failure line of a check that gave no answer.
int update_check_failure(int code)
{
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

// Runs one of mv, rm or chmod from its argument vector; the code for the failure line, or 0. A command
// that ran but failed counts as failed too: the steps after it would destroy the running program.
unsigned update_command(const char* const* arguments)
{
    int status = launch_command(arguments);
    if (status < 0) return errno != 0 ? static_cast<unsigned>(errno) : 1;
    return static_cast<unsigned>(status);
}

// Downloads the new program and its signature into the working directory; the downloaded file's
// name (in area), or the code of the failure line printed (working directory removed).
int update_download(unsigned stamp, const char* url, char* file, std::size_t capacity)
{
    char signature_url[rest_url_area];
    if (!text_format(signature_url, sizeof signature_url, "%s.sig", url)) {
        clean_working_directory(stamp);
        return static_cast<int>(install_error(code_retrieval, "update", "retrieval"));
    }
    if (service_proxy != 0) {
        if (service_download(url, update_proxy_file) == nullptr) {
            clean_working_directory(stamp);
            return static_cast<int>(install_error(code_proxy, "proxy", "failure"));
        }
        text_copy(file, capacity, update_proxy_file);
        if (signature_valid(file, signature_url, nullptr, true, update_proxy_signature)) return 0;
        service_remove_file(file);
        clean_working_directory(stamp);
        return static_cast<int>(install_error(code_signature, "update", "signature"));
    }
    rest_response* response = service_fetch(url, nullptr);
    if (response == nullptr) {
        clean_working_directory(stamp);
        return static_cast<int>(install_error(code_retrieval, "update", "retrieval"));
    }
    int status = response->status;
    bool has_file = response->body_kind == rest_body_file && response->body != nullptr;
    const char* detail = status != status_ok ? "http" : (!has_file ? "empty" : nullptr);
    if (detail == nullptr) {
        text_copy(file, capacity, response->body);
        if (!signature_valid(file, signature_url, nullptr, false, nullptr)) {
            status = static_cast<int>(code_signature);
            detail = "signature";
        }
    }
    if (detail != nullptr && has_file) service_remove_file(response->body);
    // The body file stays for the move when all went well.
    response->request = rest_liberate_request(response->request);
    rest_liberate_response(response);
    if (detail == nullptr) return 0;
    clean_working_directory(stamp);
    return static_cast<int>(install_error(static_cast<unsigned>(status), "update", detail));
}

// Replaces the program and restarts it; returns only with the code of a failure line.
int update_replace_and_restart(unsigned stamp, const char* downloaded)
{
    installation_settings_record& settings = installation_settings;
    char new_name[update_name_area];
    char name[update_name_area];
    char parent_new_name[update_name_area];
    text_format(name, sizeof name, "ostrel-%s", settings.system);
    text_format(new_name, sizeof new_name, "ostrel-%s-new", settings.system);
    text_format(parent_new_name, sizeof parent_new_name, "../%s", new_name);

    announce_step("save new version");
    const char* save[] = {"mv", "-f", "--", downloaded, parent_new_name, nullptr};
    if (unsigned code = update_command(save)) {
        service_remove_file(downloaded);
        clean_working_directory(stamp);
        return static_cast<int>(install_error(code, "update", "package"));
    }
    // Back in the start directory; the program is replaced only from there.
    if (int code = clean_working_directory(stamp)) return code;

    announce_step("remove current version");
    const char* remove[] = {"rm", "-f", "--", settings.program_path, nullptr};
    if (unsigned code = update_command(remove)) return static_cast<int>(install_error(code, "update", "replace"));
    announce_step("rename new version");
    const char* rename[] = {"mv", "-f", "--", new_name, name, nullptr};
    if (unsigned code = update_command(rename)) return static_cast<int>(install_error(code, "update", "rename"));
    announce_step("set permissions");
    const char* permit[] = {"chmod", "0755", "--", name, nullptr};
    if (unsigned code = update_command(permit)) return static_cast<int>(install_error(code, "update", "permission"));

    announce_step("restarting updated install");
    settings.arguments[settings.argument_count++] = "--restart";
    settings.arguments[settings.argument_count] = nullptr;
    text_format(settings.program_path, sizeof settings.program_path, "./%s-%s", "ostrel", settings.system);
    settings.arguments[0] = settings.program_path;
    platform_replace_process(settings.program_path, settings.arguments);
    return static_cast<int>(install_error(static_cast<unsigned>(errno), "launch", "installation"));
}

}  // namespace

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
    char* answer = service_check(settings.account, "ostrel", settings.tool_version, settings.tool_date, &code);
    settings.latest_version = answer;
    if (answer == nullptr) {
        clean_working_directory(stamp);
        return update_check_failure(code);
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
    char downloaded[update_name_area];
    if (int code = update_download(stamp, url, downloaded, sizeof downloaded)) return code;
    return update_replace_and_restart(stamp, downloaded);
}
