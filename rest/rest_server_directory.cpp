// The example server: a directory served read-only through GET and HEAD, started from the command
// line. Request targets are decoded and checked before they become paths below the directory.
#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "rest/rest_server_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t rest_path_area = 4096;
constexpr int rest_usage_status = 2;
constexpr const char* rest_directory_name = "ostrel-serve";

// Percent-decoding of the target; false for a broken escape.
bool rest_decode_target(const char* target, std::string& path)
{
    path.clear();
    for (const char* at = target; *at != 0; at++) {
        if (*at != '%') {
            path.push_back(*at);
            continue;
        }
        int high = text_hex_digit(at[1]);
        int low = high < 0 ? -1 : text_hex_digit(at[2]);
        if (low < 0) return false;
        path.push_back(static_cast<char>(high * 16 + low));
        at += 2;
    }
    return true;
}

bool rest_safe_path(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return false;
    for (char byte : path) {
        auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code == 0x7f || byte == '\\') return false;
    }
    return true;
}

// A file response for what the target names, 400 for a target that names no path below root, 404
// for anything that is no regular file (whose size cannot be read, so the response has no body).
rest_response* rest_directory_answer(void* root, rest_channel* channel, rest_request* request)
{
    char path[rest_path_area];
    if (rest_directory_path(path, sizeof path, static_cast<const char*>(root), request->target) == 0)
        return rest_server_failure(channel, 400, "Bad Request");
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    rest_response_header(response, "Server", rest_server_name(channel));
    const char* type = rest_media_type(path);
    rest_file_response(response, path, type != nullptr ? type : "application/octet-stream");
    if (response->body != nullptr) return response;
    rest_liberate_response(response);
    return rest_server_failure(channel, 404, "Not Found");
}

int rest_directory_usage()
{
    std::fprintf(stderr, "usage: %s [--verbose] [--threads] PORT DIRECTORY [TLS-CONFIGURATION]\n",
                 rest_directory_name);
    return rest_usage_status;
}

}  // namespace

int rest_directory_path(char* buffer, std::size_t capacity, const char* root, const char* target)
{
    if (buffer == nullptr || capacity == 0) return 0;
    buffer[0] = 0;
    std::string path;
    if (root == nullptr || target == nullptr || !rest_decode_target(target, path) || !rest_safe_path(path)) return 0;
    if (!text_format(buffer, capacity, "%s%s", root, path.c_str())) {
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

rest_response* rest_directory_get(void* root, rest_channel* channel, rest_request* request)
{
    return rest_directory_answer(root, channel, request);
}

rest_response* rest_directory_head(void* root, rest_channel* channel, rest_request* request)
{
    // The same answer as GET: the server sends its head alone, validators and length included.
    return rest_directory_answer(root, channel, request);
}

int rest_directory_server(int argument_count, char** arguments)
{
    int at = 1;
    for (; at < argument_count && arguments[at][0] == '-'; at++) {
        if (std::strcmp(arguments[at], "--verbose") == 0)
            installation_settings.verbose = 1;
        else if (std::strcmp(arguments[at], "--threads") == 0)
            rest_set_thread_mode(rest_thread_mode_workers);
        else
            return rest_directory_usage();
    }
    int rest = argument_count - at;
    if (rest < 2 || rest > 3) return rest_directory_usage();
    const char* end = nullptr;
    std::int64_t port = text_read_decimal(arguments[at], &end);
    if (end == arguments[at] || *end != 0 || port <= 0 || port > 65535) return rest_directory_usage();
    rest_server_handlers handlers = {};
    handlers.user = arguments[at + 1];
    handlers.get = rest_directory_get;
    handlers.head = rest_directory_head;
    handlers.worker = rest_thread_worker;
    const char* tls = rest == 3 ? arguments[at + 2] : nullptr;
    return rest_run_server(rest_directory_name, static_cast<unsigned>(port), tls, &handlers);
}
