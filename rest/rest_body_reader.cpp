// Message bodies into files: a body of declared length or in chunked coding is copied from the
// channel buffer to a fresh owner-only file under "rest/", whole buffers at a time. A body that does
// not arrive whole, or cannot be stored, leaves no file behind.
#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t rest_number_area = 32;

enum class rest_body_coding { none, declared_length, chunked };

rest_progress_function rest_body_progress = nullptr;

// rest_copy_bytes one buffer at a time, telling the progress function (when there is one) how far
// the body has come: before is what earlier chunks brought, expected the declared length or -1.
rest_read_result rest_copy_reported(rest_channel* channel, std::FILE* file, long long due, long long before,
                                    long long expected)
{
    if (rest_body_progress == nullptr) return rest_copy_bytes(channel, file, due);
    long long done = 0;
    while (done < due) {
        long long piece = std::min<long long>(due - done, rest_channel_area);
        long long got = 0;
        rest_read_result result = rest_copy_bytes(channel, file, piece, &got);
        done += got;
        rest_body_progress(before + done, expected);
        if (result != rest_read_result::complete) return result;
    }
    return rest_read_result::complete;
}

rest_body_coding rest_coding_of(const rest_response* response)
{
    if (rest_resolve_header(response->first_header, "Content-Length") != nullptr)
        return rest_body_coding::declared_length;
    const rest_header* coding = rest_resolve_header(response->first_header, "Transfer-Encoding");
    if (coding != nullptr && text_equal_nocase(coding->value, "chunked")) return rest_body_coding::chunked;
    return rest_body_coding::none;
}

const char* rest_header_value(rest_response* response, const char* name)
{
    const rest_header* header = rest_resolve_header(response->first_header, name);
    return header != nullptr ? header->value : nullptr;
}

// Whether a body of this many bytes passes the caller's bound on the channel.
bool rest_body_fits(const rest_channel* channel, unsigned long long bytes)
{
    long long limit = channel->bounds.body_limit;
    return limit <= 0 || bytes <= static_cast<unsigned long long>(limit);
}

rest_read_result rest_copy_chunks(rest_channel* channel, std::FILE* file, unsigned long long* total)
{
    for (;;) {
        long long size = 0;
        int line = rest_take_chunk_size(channel, &size);
        if (line < 0) return rest_data_end(channel);
        // Only a size line of digits can be the last one; anything else leaves the body unfinished.
        if (line == 0) return rest_read_result::truncated;
        if (size == 0) return rest_read_result::complete;
        if (!rest_body_fits(channel, *total + static_cast<unsigned long long>(size))) return rest_read_result::too_large;
        rest_read_result result = rest_copy_reported(channel, file, size, static_cast<long long>(*total), -1);
        if (result != rest_read_result::complete) return result;
        *total += static_cast<unsigned long long>(size);
        if (rest_skip_line(channel) != '\n') return rest_data_end(channel);
    }
}

// Creates the body file, lets copy fill it, and keeps it only when the body arrived whole.
template <class Copy> rest_read_result rest_store_body(const char* content_type, char** file, Copy copy)
{
    char* name = rest_temporary_name(rest_content_extension(content_type));
    if (name == nullptr) return rest_read_result::not_stored;
    std::FILE* stream = platform_create_private_file(name);
    if (stream == nullptr) {
        liberate(name);
        return rest_read_result::not_stored;
    }
    // The copy hands whole buffers over; a stream buffer of its own would only copy them again.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    rest_read_result result = copy(stream);
    if (std::fclose(stream) != 0 && result == rest_read_result::complete) result = rest_read_result::not_stored;
    if (result != rest_read_result::complete) {
        platform_remove_file(name);
        liberate(name);
        return result;
    }
    *file = name;
    return result;
}

void rest_set_body_file(rest_response* response, char* file)
{
    response->body = liberate(response->body);
    rest_response_body(response, file, rest_body_file);
}

rest_read_result rest_read_chunked_response(rest_channel* channel, rest_response* response)
{
    char* file = nullptr;
    unsigned long long total = 0;
    rest_read_result result = rest_read_chunked_body(channel, rest_header_value(response, "Content-Type"), &file, &total);
    if (result != rest_read_result::complete) return result;
    rest_set_body_file(response, file);
    char length[rest_number_area];
    text_format(length, sizeof length, "%llu", total);
    rest_response_header(response, "Content-Length", length);
    rest_read_headers(channel, response, &result);
    if (result != rest_read_result::complete) {
        platform_remove_file(response->body);
        response->body = liberate(response->body);
    }
    return result;
}

}  // namespace

rest_read_result rest_copy_bytes(rest_channel* channel, std::FILE* file, long long due, long long* copied)
{
    long long done = 0;
    rest_read_result result = rest_read_result::complete;
    while (done < due) {
        int available = channel->fill - channel->position;
        if (available <= 0) {
            if (rest_read_connection(channel) >= 1) continue;
            result = rest_data_end(channel);
            break;
        }
        auto part = static_cast<std::size_t>(std::min<long long>(available, due - done));
        std::size_t written = std::fwrite(channel->buffer + channel->position, 1, part, file);
        channel->position += static_cast<int>(written);
        done += static_cast<long long>(written);
        if (written != part) {
            result = rest_read_result::not_stored;
            break;
        }
    }
    if (copied != nullptr) *copied = done;
    return result;
}

rest_read_result rest_read_declared_body(rest_channel* channel, long long length, const char* content_type,
                                         char** file)
{
    *file = nullptr;
    if (length <= 0) return rest_read_result::complete;
    // Refused before a byte is stored: a declared length past the bound never fills a disk.
    if (!rest_body_fits(channel, static_cast<unsigned long long>(length))) return rest_read_result::too_large;
    return rest_store_body(content_type, file,
                           [channel, length](std::FILE* stream) {
                               return rest_copy_reported(channel, stream, length, 0, length);
                           });
}

rest_read_result rest_read_chunked_body(rest_channel* channel, const char* content_type, char** file,
                                        unsigned long long* total)
{
    *file = nullptr;
    *total = 0;
    return rest_store_body(content_type, file,
                           [channel, total](std::FILE* stream) { return rest_copy_chunks(channel, stream, total); });
}

rest_progress_function rest_set_body_progress(rest_progress_function function)
{
    rest_progress_function previous = rest_body_progress;
    rest_body_progress = function;
    return previous;
}

rest_response* rest_read_body(rest_channel* channel, rest_response* response, rest_read_result* result)
{
    rest_read_result outcome = rest_read_result::complete;
    int status = response != nullptr ? response->status : 0;
    bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (channel != nullptr && response != nullptr && !bodiless && channel->head_request == 0) {
        char* file = nullptr;
        switch (rest_coding_of(response)) {
        case rest_body_coding::none:
            break;
        case rest_body_coding::declared_length:
            outcome = rest_read_declared_body(channel, text_read_decimal(rest_header_value(response, "Content-Length")),
                                              rest_header_value(response, "Content-Type"), &file);
            if (file != nullptr) rest_set_body_file(response, file);
            break;
        case rest_body_coding::chunked:
            outcome = rest_read_chunked_response(channel, response);
            break;
        }
    }
    if (result != nullptr) *result = outcome;
    return response;
}
