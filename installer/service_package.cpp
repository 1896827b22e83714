// Package retrieval: log in, download the package of the engine and system from the depot, check its
// signature, move it to the start directory; then unpack it, delete it and register the result.
#include "installer/service_steps.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "foundation/tool_settings.h"
#include "installer/package_download.h"
#include "installer/working_directory.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "service/package.h"
#include "service/service.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace {

constexpr int status_ok = 200;
constexpr int fetch_no_directory = 1;
constexpr int fetch_no_login = 2;
constexpr int fetch_no_credentials = 3;
constexpr unsigned code_retrieval = 999;
constexpr unsigned code_signature = 500;
constexpr unsigned code_incorrect_format = 999;
constexpr unsigned code_missing_package = 40;
constexpr std::size_t fetch_path_area = 2048;
constexpr unsigned code_transfer = 603;  // the body broke off for good, as the client names a cut response
constexpr std::size_t fetch_copy_buffer = 1 << 20;

// The tree fetch_package staged, put in place by the install step; or the mark that the package
// (signed, read whole) was refused by the unpacker, which the install step reports.
package_staging* fetched_staging = nullptr;
bool fetched_refused = false;
package_staging* refused_staging = nullptr;  // kept only for its failure line, its tree removed

// Everything the fetch needs, checked before anything is written or sent.
unsigned fetch_settings_missing()
{
    for (const char* key : {"service_host", "depot_host", "depot_user", "depot_password"})
        if (unsigned code = require_setting(key)) return code;
    if (unsigned code = require_trusted_file("depot_public_key_file")) return code;
    return require_security_settings();
}

// Gives a response back without touching its body file, which has moved or is still wanted.
void fetch_release(rest_response* response)
{
    response->request = rest_liberate_request(response->request);
    rest_liberate_response(response);
}

void fetch_drop(rest_response* response)
{
    if (response == nullptr) return;
    if (response->body_kind == rest_body_file && response->body != nullptr) service_remove_file(response->body);
    rest_drop_response(response);
}

int fetch_failure(unsigned stamp, rest_response* response, unsigned code, const char* subject, const char* detail)
{
    fetch_drop(response);
    clean_working_directory(stamp);
    return static_cast<int>(install_error(code, subject, detail));
}

// The line printed first: the working directory goes after it, as its clean-up may print its own.
int fetch_failed(unsigned stamp, rest_response* response, unsigned code)
{
    fetch_drop(response);
    clean_working_directory(stamp);
    return static_cast<int>(code);
}

// Moves the downloaded file from the working directory to the package file name in the start directory.
int fetch_move(unsigned stamp, rest_response* response, const char* package)
{
    char name[working_directory_area];
    working_directory_name(name, sizeof name, stamp);
    if (change_directory("..") != 0) {
        fetch_release(response);
        clean_working_directory(stamp);
        return static_cast<int>(install_error(status_ok, "..", "change directory"));
    }
    char downloaded[fetch_path_area];
    text_format(downloaded, sizeof downloaded, "%s\\%s", name, response->body);
    if (installation_settings.verbose != 0) std::printf("move package %s to %s\n", downloaded, package);
    remove_file(package);  // an older package of the same name gives way
    bool moved = rename_file(downloaded, package) == 0;
    fetch_release(response);
    change_directory(name);
    clean_working_directory(stamp);
    if (!moved) return static_cast<int>(install_error(status_ok, "package", "no body"));
    return report_ok();
}

int install_package_file(const char* label, const char* nature)
{
    announce_step(label);
    char name[package_file_name_area];
    package_file_name(name, sizeof name);
    announce_step(name);
    int unpacked = -1;
    if (fetched_staging != nullptr) {
        unpacked = package_staging_commit(fetched_staging);
        fetched_staging = package_staging_discard(fetched_staging);
    } else if (!fetched_refused) {
        unpacked = package_unpack();
    }
    // The unpacker's own line, kept from the download, is printed where the unpacking stands.
    package_staging_report(refused_staging);
    refused_staging = package_staging_discard(refused_staging);
    fetched_refused = false;
    if (unpacked != 0) return static_cast<int>(install_error(code_incorrect_format, name, "incorrect format"));
    if (remove_file(name) != 0) return static_cast<int>(install_error(code_missing_package, name, "missing package"));
    return register_package(nature);
}

}  // namespace

int fetch_package(unsigned stamp)
{
    announce_step("fetch package");
    if (unsigned code = fetch_settings_missing()) return static_cast<int>(code);
    // The tree is staged beside the installation directory, in the directory the run started in.
    char start[fetch_path_area];
    if (platform_current_directory(start, sizeof start) != 0)
        return static_cast<int>(install_error(static_cast<unsigned>(errno), ".", "current directory"));
    fetched_staging = package_staging_discard(fetched_staging);
    refused_staging = package_staging_discard(refused_staging);
    fetched_refused = false;
    if (prepare_working_directory(stamp) != 0) return fetch_no_directory;
    if (check_authorization() != 0) {
        clean_working_directory(stamp);
        return fetch_no_login;
    }
    rest_header* credentials = service_depot_credentials();
    if (credentials == nullptr) {
        clean_working_directory(stamp);
        return fetch_no_credentials;
    }
    char package[package_file_name_area];
    package_file_name(package, sizeof package);
    announce_step("verification of package");
    char path[fetch_path_area];
    char url[rest_url_area];
    if (!text_format(path, sizeof path, "%s/%s", "/ostrel/depot/current", package) ||
        !service_host_url(url, sizeof url, tool_settings.depot_host.c_str(), path)) {
        rest_liberate_headers(credentials);
        return fetch_failure(stamp, nullptr, code_retrieval, "package", "retrieval");
    }
    // The kept copy is written in large blocks: given no area, the C library buffers a page at a time
    // whatever size is asked for. Declared first, so it outlives the copy's file.
    std::vector<char> copy_area(fetch_copy_buffer);
    package_download download{};
    download.url = url;
    download.credentials = credentials;
    download.body_limit = tool_package_limit();
    char* kept = rest_temporary_name("json");
    download.copy = kept != nullptr ? platform_create_private_file(kept) : nullptr;
    if (kept != nullptr) download.copy_name = kept;
    if (download.copy != nullptr) std::setvbuf(download.copy, copy_area.data(), _IOFBF, copy_area.size());
    download_progress_begin();
    int run = package_download_run(download, start, package);
    download_progress_end();
    rest_response* response = download.response;
    download.response = nullptr;
    if (run != 0 || download.copy == nullptr) {
        package_download_end(download);
        if (kept != nullptr) platform_remove_file(kept);
        kept = liberate(kept);
    }
    if (run == package_download_failed && download.write_error != 0)
        return fetch_failure(stamp, response, static_cast<unsigned>(download.write_error), "package", "write");
    if (run == package_download_failed) return fetch_failure(stamp, response, code_transfer, "package", "http");
    unsigned connection = connection_failure(download.report);
    bool usable = connection == 0 && response != nullptr && response->status == status_ok && run == 0;
    if (!usable && download.copy != nullptr) {
        // A refused answer leaves no open copy behind (its file area is gone once this step returns).
        package_download_end(download);
        platform_remove_file(kept);
        kept = liberate(kept);
    }
    if (connection != 0) return fetch_failed(stamp, response, connection);
    if (response == nullptr) return fetch_failure(stamp, nullptr, code_retrieval, "package", "retrieval");
    int status = response->status;
    if (status != status_ok) return fetch_failure(stamp, response, static_cast<unsigned>(status), "package", "http");
    if (run != 0 || kept == nullptr) return fetch_failure(stamp, response, status_ok, "package", "no body");
    // The package is code the user will run: its tree is put in place only with the depot's signature.
    char signature_url[rest_url_area];
    unsigned refused = 0;
    if (!text_format(signature_url, sizeof signature_url, "%s.sig", url))
        refused = install_error(code_signature, "package", "signature");
    else
        refused = signature_check_download(download, signature_url, service_depot_credentials(), "package");
    std::fclose(download.copy);
    download.copy = nullptr;
    if (refused == 0 && download.staged == 0) {
        fetched_staging = download.staging;
        download.staging = nullptr;
    }
    fetched_refused = refused == 0 && download.staged != 0;
    if (fetched_refused) {
        refused_staging = download.staging;
        download.staging = nullptr;
        package_staging_clear(refused_staging);
    }
    package_download_end(download);
    response->body = liberate(response->body);
    rest_response_body(response, kept, rest_body_file);
    if (refused != 0) return fetch_failed(stamp, response, refused);
    return fetch_move(stamp, response, package);
}

int install_package() { return install_package_file("install package", "install"); }

int install_update() { return install_package_file("installing update", "update"); }
