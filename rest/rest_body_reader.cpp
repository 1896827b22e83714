// Response bodies into files: a body of declared length or in chunked coding is copied from the
// channel buffer to a fresh file under "rest/", whole buffers at a time.
#include "foundation/bounded_text.h"
#include "foundation/file_handle.h"
#include "foundation/memory.h"
#include "rest/rest.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t rest_number_area = 32;

enum class rest_body_coding { none, declared_length, chunked };

// The leading decimal number of a Content-Length value; past 63 bits it stays at the largest value.
long long rest_declared_length(const char* text)
{
    long long length = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        if (length > (LLONG_MAX - 9) / 10) return LLONG_MAX;
        length = length * 10 + (*text - '0');
    }
    return length;
}

bool rest_is_chunked(const char* value)
{
    const char word[] = "chunked";
    if (value == nullptr || std::strlen(value) != sizeof word - 1) return false;
    for (std::size_t at = 0; at < sizeof word - 1; at++)
        if (std::tolower(static_cast<unsigned char>(value[at])) != word[at]) return false;
    return true;
}

rest_body_coding rest_coding_of(const rest_response* response)
{
    if (rest_resolve_header(response->first_header, "Content-Length") != nullptr)
        return rest_body_coding::declared_length;
    const rest_header* coding = rest_resolve_header(response->first_header, "Transfer-Encoding");
    if (coding != nullptr && rest_is_chunked(coding->value)) return rest_body_coding::chunked;
    return rest_body_coding::none;
}

// Names the body file on the response (before it exists) and creates it; null when it cannot be
// created, in which case the response still names it.
file_handle rest_open_body_file(rest_response* response)
{
    const rest_header* type = rest_resolve_header(response->first_header, "Content-Type");
    char* name = rest_temporary_name(rest_content_extension(type != nullptr ? type->value : nullptr));
    if (name == nullptr) return nullptr;
    response->body = liberate(response->body);
    rest_response_body(response, name, rest_body_file);
    file_handle file(std::fopen(name, "wb"));
    // The copy loop hands whole buffers over; a stream buffer of its own would only copy them again.
    if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

}  // namespace

long long rest_copy_bytes(rest_channel* channel, std::FILE* file, long long due)
{
    long long copied = 0;
    while (copied < due) {
        int available = channel->fill - channel->position;
        if (available <= 0) {
            if (rest_read_connection(channel) < 1) break;
            continue;
        }
        auto part = static_cast<std::size_t>(std::min<long long>(available, due - copied));
        std::size_t written = std::fwrite(channel->buffer + channel->position, 1, part, file);
        channel->position += static_cast<int>(written);
        copied += static_cast<long long>(written);
        if (written != part) break;
    }
    return copied;
}

namespace {

void rest_read_declared_body(rest_channel* channel, rest_response* response, const char* value)
{
    long long length = rest_declared_length(value != nullptr ? value : "");
    if (length <= 0) return;
    file_handle file = rest_open_body_file(response);
    if (file) rest_copy_bytes(channel, file.get(), length);
}

void rest_read_chunked_body(rest_channel* channel, rest_response* response)
{
    file_handle file = rest_open_body_file(response);
    if (!file) return;
    // The added length counts the bytes that reached the file, so it always describes the file.
    long long total = 0;
    for (;;) {
        long long size = rest_chunk_size(channel);
        if (size == 0) break;
        long long copied = rest_copy_bytes(channel, file.get(), size);
        total += copied;
        if (copied < size) break;
        if (rest_skip_line(channel) != '\n') break;
    }
    char length[rest_number_area];
    text_format(length, sizeof length, "%llu", static_cast<unsigned long long>(total));
    rest_response_header(response, "Content-Length", length);
    rest_read_headers(channel, response);
}

}  // namespace

rest_response* rest_read_body(rest_channel* channel, rest_response* response)
{
    if (channel == nullptr || response == nullptr) return response;
    switch (rest_coding_of(response)) {
    case rest_body_coding::none:
        break;
    case rest_body_coding::declared_length:
        rest_read_declared_body(channel, response,
                                rest_resolve_header(response->first_header, "Content-Length")->value);
        break;
    case rest_body_coding::chunked:
        rest_read_chunked_body(channel, response);
        break;
    }
    return response;
}
