// Writing a request through the channel buffer: request line, headers and a body from memory or
// streamed from its file, with the console echo and the optional dump of every buffer written.
#include "foundation/diagnostics.h"
#include "foundation/file_handle.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

int rest_request_dump = 0;

// Copies text into the buffer, writing the buffer out whenever it is full, so a text of any length
// passes through it. One byte stays free for the NUL that ends what the buffer holds.
int rest_put_text(rest_channel* channel, const char* text)
{
    std::size_t length = std::strlen(text);
    while (length > 0) {
        int room = channel->size - 1 - channel->fill;
        if (room <= 0) {
            if (rest_client_write(channel) == 0) return 0;
            continue;
        }
        std::size_t part = std::min(length, static_cast<std::size_t>(room));
        std::memcpy(channel->buffer + channel->fill, text, part);
        channel->fill += static_cast<int>(part);
        text += part;
        length -= part;
    }
    channel->buffer[channel->fill] = 0;
    return 1;
}

// A header line that fits an empty buffer never straddles two writes, so no write (and no dump)
// carries half a credential.
int rest_put_header(rest_channel* channel, const rest_header* header)
{
    const char* name = header->name != nullptr ? header->name : "";
    const char* value = header->value != nullptr ? header->value : "";
    std::size_t line = std::strlen(name) + std::strlen(value) + 4;
    if (line < static_cast<std::size_t>(channel->size) &&
        static_cast<std::size_t>(channel->fill) + line >= static_cast<std::size_t>(channel->size) &&
        rest_client_write(channel) == 0)
        return 0;
    return rest_put(channel, name, ": ") != 0 && rest_put(channel, value, "\r\n") != 0;
}

void rest_echo_request(const rest_request* request)
{
    if (check_verbose() <= 0) return;
    std::printf("Rest Client Request : %s %s %s \n", request->method != nullptr ? request->method : "",
                rest_shown_target(request->target).c_str(), request->version != nullptr ? request->version : "");
    if (check_debug() == 0) return;
    for (const rest_header* header = request->first_header; header != nullptr; header = header->next)
        std::printf("%s: %s\n", header->name != nullptr ? header->name : "noname",
                    rest_shown_value(header->name, header->value));
}

int rest_put_head(rest_channel* channel, const rest_request* request)
{
    if (rest_put(channel, request->method, " ") == 0 || rest_put(channel, request->target, " ") == 0 ||
        rest_put(channel, request->version, "\r\n") == 0)
        return 0;
    for (const rest_header* header = request->first_header; header != nullptr; header = header->next)
        if (rest_put_header(channel, header) == 0) return 0;
    return rest_put(channel, "", "\r\n");
}

int rest_put_body(rest_channel* channel, const rest_request* request)
{
    if (request->body == nullptr) return 1;
    if (request->body_kind == rest_body_file) return rest_put_file(channel, request->body);
    if (request->body_kind == rest_body_text) return rest_put(channel, request->body, "");
    return 1;
}

}  // namespace

int rest_set_request_dump(int flag)
{
    int previous = rest_request_dump;
    rest_request_dump = flag;
    return previous;
}

int rest_client_write(rest_channel* channel)
{
    if (channel->fill <= 0) return 1;
    if (rest_request_dump != 0)
        std::printf("\n===Start Rest Request===\n%s===End Rest Request===\n",
                    rest_shown_buffer(channel->buffer, static_cast<std::size_t>(channel->fill)).c_str());
    // A write that takes only part of the buffer leaves the rest at its start for the next one.
    for (;;) {
        int written = rest_write_connection(channel);
        if (written <= 0) {
            log_message("failure:rest_client_write");
            return 0;
        }
        if (written >= channel->fill) break;
        std::memmove(channel->buffer, channel->buffer + written, static_cast<std::size_t>(channel->fill - written));
        channel->fill -= written;
    }
    rest_clear_buffer(channel);
    return 1;
}

int rest_put(rest_channel* channel, const char* text, const char* tail)
{
    if (channel == nullptr || text == nullptr || tail == nullptr) return 1;
    std::size_t length = std::strlen(text) + std::strlen(tail);
    if (static_cast<std::size_t>(channel->size) <= static_cast<std::size_t>(channel->fill) + length &&
        rest_client_write(channel) == 0)
        return 0;
    return rest_put_text(channel, text) != 0 && rest_put_text(channel, tail) != 0;
}

int rest_put_file(rest_channel* channel, const char* file_name)
{
    if (channel == nullptr || file_name == nullptr) return 1;
    file_handle file(std::fopen(file_name, "rb"));
    if (!file) return 1;
    for (;;) {
        if (channel->fill >= channel->size && rest_client_write(channel) == 0) return 0;
        std::size_t room = static_cast<std::size_t>(channel->size - channel->fill);
        std::size_t got = std::fread(channel->buffer + channel->fill, 1, room, file.get());
        if (got == 0) return 1;
        channel->fill += static_cast<int>(got);
    }
}

rest_request* rest_client_send_request(rest_channel* channel, rest_request* request)
{
    rest_message("rest_client: send request");
    if (channel == nullptr || request == nullptr) return request;
    rest_echo_request(request);
    rest_clear_buffer(channel);
    // Writing stops at the first failed write; the reading of the response tells what happened.
    if (rest_put_head(channel, request) != 0 && rest_put_body(channel, request) != 0) rest_client_write(channel);
    return request;
}
