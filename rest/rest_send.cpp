// Writing a request through the channel buffer: request line, headers and a body from memory or
// streamed from its file, with the console echo and the optional dump of every buffer written.
#include "foundation/diagnostics.h"
#include "foundation/file_handle.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

int rest_request_dump = 0;

std::size_t rest_room(const rest_channel* channel)
{
    return static_cast<std::size_t>(channel->size - 1 - channel->fill);
}

// The buffer rules in one place. What is put keeps one byte free for the NUL that ends the
// buffer's text. Bytes put together (a request line, a header line, a text and its tail) follow what
// waits in the buffer only when they fit behind it; otherwise what waits is written first, so a
// group that fits the buffer never straddles two writes (and no write, nor its dump, carries half a
// credential). A group longer than the whole buffer passes through it in pieces.
// 1, or 0 once a write failed.
int rest_put_group(rest_channel* channel, std::span<const char* const> pieces)
{
    std::size_t total = 0;
    for (const char* piece : pieces)
        total += std::strlen(piece);
    if (total > rest_room(channel) && rest_client_write(channel) == 0) return 0;
    for (const char* piece : pieces) {
        std::size_t length = std::strlen(piece);
        while (length > 0) {
            if (rest_room(channel) == 0 && rest_client_write(channel) == 0) return 0;
            std::size_t part = std::min(length, rest_room(channel));
            std::memcpy(channel->buffer + channel->fill, piece, part);
            channel->fill += static_cast<int>(part);
            piece += part;
            length -= part;
        }
    }
    channel->buffer[channel->fill] = 0;
    return 1;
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

const char* rest_text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Each part of the request line goes with its separator, and only when it is there.
int rest_put_request_line(rest_channel* channel, const rest_request* request)
{
    std::vector<const char*> line;
    for (const auto& [text, tail] : {std::pair{request->method, " "}, std::pair{request->target, " "},
                                     std::pair{request->version, "\r\n"}}) {
        if (text == nullptr) continue;
        line.push_back(text);
        line.push_back(tail);
    }
    return rest_put_group(channel, line);
}

int rest_put_head(rest_channel* channel, const rest_request* request)
{
    if (rest_put_request_line(channel, request) == 0) return 0;
    for (const rest_header* header = request->first_header; header != nullptr; header = header->next) {
        const char* line[] = {rest_text_or_empty(header->name), ": ", rest_text_or_empty(header->value), "\r\n"};
        if (rest_put_group(channel, line) == 0) return 0;
    }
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
                    rest_shown_buffer(channel->buffer, static_cast<std::size_t>(channel->fill), &channel->dump_stage)
                        .c_str());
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
    const char* group[] = {text, tail};
    return rest_put_group(channel, group);
}

int rest_put_file(rest_channel* channel, const char* file_name)
{
    if (channel == nullptr || file_name == nullptr) return 1;
    file_handle file(platform_open_file(file_name, "rb"));
    if (!file) return 1;
    for (;;) {
        if (rest_room(channel) == 0 && rest_client_write(channel) == 0) return 0;
        std::size_t got = std::fread(channel->buffer + channel->fill, 1, rest_room(channel), file.get());
        if (got == 0) break;
        channel->fill += static_cast<int>(got);
    }
    channel->buffer[channel->fill] = 0;
    return 1;
}

rest_request* rest_client_send_request(rest_channel* channel, rest_request* request)
{
    rest_message("rest_client: send request");
    if (channel == nullptr || request == nullptr) return request;
    rest_echo_request(request);
    rest_clear_buffer(channel);
    channel->dump_stage = rest_dump_stage::request_line;
    // Writing stops at the first failed write; the reading of the response tells what happened.
    if (rest_put_head(channel, request) != 0 && rest_put_body(channel, request) != 0) rest_client_write(channel);
    return request;
}
