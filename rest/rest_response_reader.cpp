// Reading a response: status line, headers with their continuation lines, then the body; the
// channel is released once the response is read, with the trace line and the console echo.
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <climits>
#include <cstdio>

namespace {

enum class rest_drop_reason { nothing_read = 1, no_response = 2, response_read = 3 };

// The leading decimal number of a status token; a number past int stays at the largest value.
int rest_leading_status(const char* text)
{
    long long number = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        number = number * 10 + (*text - '0');
        if (number > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(number);
}

void rest_echo_response(const rest_response* response)
{
    if (check_verbose() == 0) return;
    if (response == nullptr) {
        std::printf("NULL RESPONSE\n");
        return;
    }
    std::printf("Rest Client Response: %s %u %s\n", response->version != nullptr ? response->version : "NULL/VERSION",
                static_cast<unsigned>(response->status),
                response->reason != nullptr ? response->reason : "NULL/MESSAGE");
    if (check_debug() == 0) return;
    for (const rest_header* header = response->first_header; header != nullptr; header = header->next)
        std::printf("%s: %s\n", header->name != nullptr ? header->name : "NULL/NAME",
                    header->value != nullptr ? header->value : "NULL/VALUE");
}

}  // namespace

rest_response* rest_read_headers(rest_channel* channel, rest_response* response)
{
    if (channel == nullptr || response == nullptr) return response;
    for (;;) {
        while (channel->fill - channel->position < 1)
            if (rest_read_connection(channel) < 1) return response;
        char next = channel->buffer[channel->position];
        if (next == 0) return response;
        if (next == ' ' || next == '\t') {
            // A continuation line belongs to the header before it, leading blanks and all.
            if (response->last_header == nullptr) return response;
            rest_extend_header(response->last_header, rest_get_line(channel));
            continue;
        }
        char* name = rest_get_token(channel, ':');
        if (name == nullptr) return response;
        rest_header* header = rest_response_new_header(response);
        if (header == nullptr) {
            liberate(name);
            return response;
        }
        header->name = name;
        header->value = rest_get_value(channel);
        if (header->value == nullptr) header->value = allocate_string("");
        // Requests read by the server carry credentials here: they are shown masked.
        if (check_rest_debug() != 0) std::printf("%s: %s\n", header->name, rest_shown_value(header->name, header->value));
    }
}

rest_response* rest_read_response(rest_channel* channel)
{
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    response->version = rest_get_token(channel, ' ');
    char* status = rest_get_token(channel, ' ');
    if (status != nullptr) response->status = rest_leading_status(status);
    liberate(status);
    response->reason = rest_get_line(channel);
    rest_read_headers(channel, response);
    return rest_read_body(channel, response);
}

rest_response* rest_accept_response(rest_channel* channel)
{
    rest_message("SERVER:rest_accept_response");
    if (channel == nullptr) return nullptr;
    if (rest_read_connection(channel) <= 0) {
        rest_drop_channel(channel, static_cast<int>(rest_drop_reason::nothing_read));
        return nullptr;
    }
    rest_response* response = rest_read_response(channel);
    rest_drop_channel(channel, static_cast<int>(response != nullptr ? rest_drop_reason::response_read
                                                                    : rest_drop_reason::no_response));
    return response;
}

rest_response* rest_client_accept_response(rest_channel* channel, const char* agent)
{
    rest_message("rest_client: accept response");
    rest_response* response = rest_accept_response(channel);
    trace_client_response(agent, response);
    rest_echo_response(response);
    return response;
}
