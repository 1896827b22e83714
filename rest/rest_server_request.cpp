// Reading one request on the server side: the request line (checked method and version), headers
// read as a response's are, a declared-length or chunked body into a file below "rest/" within the
// body limit, the console echo, and the absolute URL of the Host header.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "rest/rest_client_internal.h"
#include "rest/rest_server_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t rest_host_url_area = 2048;
constexpr std::size_t rest_number_area = 32;

constexpr const char* rest_methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "TRACE"};

enum class rest_body_outcome { read, too_large, failed };

// The request line, read whole into a work area of the channel's size. A line that does not fit, or
// holds a NUL byte that would cut its texts short unseen, is refused rather than cut.
bool rest_read_request_line(rest_channel* channel, std::string& line)
{
    line.clear();
    for (;;) {
        int byte = rest_getc(channel);
        if (byte == -1) return false;
        if (byte == '\n') return true;
        if (byte == '\r') continue;
        if (byte == 0 || line.size() >= static_cast<std::size_t>(channel->size)) return false;
        line.push_back(static_cast<char>(byte));
    }
}

// Method up to the first space, target up to the next one, version the rest of the line.
bool rest_split_request_line(rest_request* request, const std::string& line)
{
    std::size_t first = line.find(' ');
    if (first == std::string::npos) return false;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) return false;
    request->method = allocate_string(line.substr(0, first).c_str());
    request->target = allocate_string(line.substr(first + 1, second - first - 1).c_str());
    request->version = allocate_string(line.substr(second + 1).c_str());
    return rest_usable_text(request->method) != 0 && rest_usable_text(request->target) != 0 &&
           rest_usable_text(request->version) != 0;
}

bool rest_known_method(const char* method)
{
    return std::any_of(std::begin(rest_methods), std::end(rest_methods),
                       [method](const char* known) { return std::strcmp(known, method) == 0; });
}

// "HTTP/1.1", "HTTP/1.0" and "HTTP/0.9" are the versions meant; anything else starting with "HTTP"
// is let through as well, and the answer carries it back.
bool rest_known_version(const char* version) { return std::strncmp(version, "HTTP", 4) == 0; }

void rest_split_parameters(rest_request* request)
{
    char* mark = std::strchr(request->target, '?');
    if (mark == nullptr) return;
    request->parameters = allocate_string(mark + 1);
    *mark = 0;
}

// Headers are read by the same rules as a response's; a head past the limit, or a header the reader
// had to cut, is refused, as the request line is.
bool rest_read_request_headers(rest_channel* channel, rest_request* request)
{
    rest_read_result result = rest_read_result::complete;
    rest_read_headers(channel, request, &result);
    if (result != rest_read_result::complete) return false;
    std::size_t limit = static_cast<std::size_t>(channel->size);
    for (rest_header* header = request->first_header; header != nullptr; header = header->next)
        if ((header->name != nullptr && std::strlen(header->name) >= limit) ||
            (header->value != nullptr && std::strlen(header->value) >= limit))
            return false;
    return channel->fill >= 0;
}

void rest_echo_request(const rest_request* request)
{
    if (check_verbose() == 0) return;
    std::printf("   Rest Server Request  : %s %s %s \n", request->method, rest_shown_target(request->target).c_str(),
                request->version);
    if (check_rest_debug() == 0) return;
    for (const rest_header* header = request->first_header; header != nullptr; header = header->next)
        if (header->name != nullptr) std::printf("   %s: %s\n", header->name, rest_shown_value(header->name, header->value));
}

const char* rest_request_content_type(const rest_request* request)
{
    const rest_header* type = rest_resolve_header(request->first_header, "Content-Type");
    return type != nullptr ? type->value : nullptr;
}

// A declared body is read only when it says what it is; one that does not arrive whole is not
// handed to a handler.
rest_body_outcome rest_read_declared_request_body(rest_channel* channel, rest_request* request, const char* value)
{
    long long length = text_read_decimal(value);
    if (length > rest_server_settings.body_limit) return rest_body_outcome::too_large;
    if (length <= 0 || rest_request_content_type(request) == nullptr) return rest_body_outcome::read;
    char* file = nullptr;
    if (rest_read_declared_body(channel, length, rest_request_content_type(request), &file) !=
        rest_read_result::complete)
        return rest_body_outcome::failed;
    rest_request_body(request, file, rest_body_file);
    return rest_body_outcome::read;
}

// After a chunk's bytes: an optional carriage return, then the line feed.
bool rest_chunk_line_end(rest_channel* channel)
{
    int byte = rest_getc(channel);
    if (byte == '\r') byte = rest_getc(channel);
    if (byte == '\n') return true;
    if (check_verbose() != 0)
        std::printf("CHUNK NOT EOL: %u '%c' FAILURE\n", static_cast<unsigned>(byte & 0xff),
                    byte > ' ' && byte < 0x7f ? byte : '?');
    return false;
}

// Copies the chunks to the file with the console lines of each step.
rest_body_outcome rest_copy_chunks(rest_channel* channel, std::FILE* file, long long& total)
{
    long long limit = rest_server_settings.body_limit;
    for (;;) {
        long long size = 0;
        int line = rest_take_chunk_size(channel, &size);
        if (check_debug() != 0) std::printf("CHUNK SIZE : %lu \n", static_cast<unsigned long>(size));
        if (line < 0) {
            if (check_verbose() != 0) std::printf("CHUNK READ FAILURE\n");
            return rest_body_outcome::failed;
        }
        // Only a size line of digits can be the last one; anything else leaves the body unfinished.
        if (line == 0) return rest_body_outcome::failed;
        if (size == 0) return rest_body_outcome::read;
        if (size > limit - total) return rest_body_outcome::too_large;
        long long copied = 0;
        rest_read_result result = rest_copy_bytes(channel, file, size, &copied);
        total += copied;
        if (check_debug() != 0)
            std::printf("CHUNK TRANSFER: %lu of %u \n", static_cast<unsigned long>(copied),
                        static_cast<unsigned>(size - copied));
        if (result != rest_read_result::complete) {
            if (check_verbose() != 0) {
                std::printf(result == rest_read_result::not_stored ? "CHUNK WRITE FAILURE\n" : "CHUNK READ FAILURE\n");
                std::printf("CHUNK BYTES NOT NULL FAILURE\n");
            }
            return rest_body_outcome::failed;
        }
        if (!rest_chunk_line_end(channel)) return rest_body_outcome::failed;
    }
}

// A chunked body goes to an owner-only file that is kept only when every chunk arrived within the limit.
rest_body_outcome rest_read_chunked_request_body(rest_channel* channel, rest_request* request)
{
    char* name = rest_temporary_name(rest_content_extension(rest_request_content_type(request)));
    if (name == nullptr) return rest_body_outcome::failed;
    std::FILE* file = platform_create_private_file(name);
    if (file == nullptr) {
        liberate(name);
        return rest_body_outcome::failed;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    long long total = 0;
    rest_body_outcome outcome = rest_copy_chunks(channel, file, total);
    if (std::fclose(file) != 0 && outcome == rest_body_outcome::read) outcome = rest_body_outcome::failed;
    if (outcome != rest_body_outcome::read) {
        platform_remove_file(name);
        liberate(name);
        return outcome;
    }
    rest_request_body(request, name, rest_body_file);
    if (check_debug() != 0) std::printf("CHUNK TOTAL : %lu \n", static_cast<unsigned long>(total));
    char length[rest_number_area];
    text_format(length, sizeof length, "%u", static_cast<unsigned>(total));
    rest_request_header(request, "Content-Length", length);
    return rest_body_outcome::read;
}

rest_body_outcome rest_read_request_body(rest_channel* channel, rest_request* request)
{
    const rest_header* length = rest_resolve_header(request->first_header, "Content-Length");
    if (length != nullptr) return rest_read_declared_request_body(channel, request, length->value);
    const rest_header* coding = rest_resolve_header(request->first_header, "Transfer-Encoding");
    if (coding != nullptr && text_equal_nocase(coding->value, "chunked")) return rest_read_chunked_request_body(channel, request);
    return rest_body_outcome::read;
}

rest_request* rest_unreadable(rest_request* request)
{
    rest_liberate_request(request);
    return nullptr;
}

}  // namespace

rest_request* rest_server_read_request(rest_channel* channel, unsigned port, int* refusal)
{
    if (refusal != nullptr) *refusal = 0;
    if (channel == nullptr) return nullptr;
    rest_request* request = rest_allocate_request();
    if (request == nullptr) return nullptr;
    request->port = static_cast<int>(port);
    std::string line;
    if (!rest_read_request_line(channel, line) || !rest_split_request_line(request, line))
        return rest_unreadable(request);
    if (!rest_known_method(request->method)) {
        log_message(request->method);
        log_message("QUREST: Incorrect REST Method");
        return rest_unreadable(request);
    }
    if (!rest_known_version(request->version)) {
        log_message("QUREST: Incorrect REST Version");
        return rest_unreadable(request);
    }
    rest_split_parameters(request);
    if (!rest_read_request_headers(channel, request)) return rest_unreadable(request);
    rest_echo_request(request);
    rest_body_outcome outcome = rest_read_request_body(channel, request);
    if (outcome == rest_body_outcome::too_large && refusal != nullptr) *refusal = rest_status_too_large;
    if (outcome != rest_body_outcome::read) return rest_unreadable(request);
    return request;
}

rest_request* rest_read_request(rest_channel* channel, unsigned port)
{
    return rest_server_read_request(channel, port, nullptr);
}

const char* rest_request_url(rest_request* request)
{
    if (request == nullptr) return nullptr;
    if (request->host != nullptr) return request->host;
    const rest_header* host = rest_resolve_header(request->first_header, "Host");
    if (host == nullptr) return nullptr;
    char url[rest_host_url_area];
    if (rest_absolute_url(url, sizeof url, host->value) == nullptr) return nullptr;
    request->host = allocate_string(url);
    return request->host;
}
