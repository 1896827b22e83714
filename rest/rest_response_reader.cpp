// Reading a message head: status line and header lines with their continuation lines, within the
// head limit; then a response whole, and the channel released once it is read, with the trace line
// and the console echo.
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <climits>
#include <cstdio>
#include <string>

namespace {

enum class rest_drop_reason { nothing_read = 1, no_response = 2, response_read = 3 };

rest_header* rest_new_header_of(rest_response* response) { return rest_response_new_header(response); }

rest_header* rest_new_header_of(rest_request* request) { return rest_request_new_header(request); }

// Continuation lines are gathered and joined to their header once, so a long run of them costs
// time in proportion to its length.
void rest_fold(rest_header* header, std::string& folded)
{
    if (folded.empty()) return;
    if (header != nullptr) rest_extend_header(header, allocate_string(folded.c_str()));
    folded.clear();
}

// Whether more of the head is there to read; a head cut short by the end of the data is kept as it
// came, one cut short by the idle time-out is not.
bool rest_head_goes_on(rest_channel* channel, rest_read_result* result)
{
    while (channel->fill - channel->position < 1) {
        if (rest_read_connection(channel) < 1) {
            bool silent = rest_data_end(channel) == rest_read_result::timed_out;
            *result = silent ? rest_read_result::timed_out : rest_read_result::complete;
            return false;
        }
    }
    return true;
}

template <class Record> rest_read_result rest_read_header_lines(rest_channel* channel, Record* record, rest_budget& budget)
{
    rest_read_result result = rest_read_result::complete;
    std::string folded;
    while (rest_head_goes_on(channel, &result)) {
        char next = channel->buffer[channel->position];
        if (next == 0) break;
        if (next == ' ' || next == '\t') {
            // A continuation line belongs to the header before it, leading blanks and all.
            if (record->last_header == nullptr) break;
            char* line = rest_take_token(channel, '\n', &budget);
            if (line != nullptr) folded += line;
            liberate(line);
            if (budget.exceeded) return rest_read_result::head_too_large;
            continue;
        }
        rest_fold(record->last_header, folded);
        char* name = rest_take_token(channel, ':', &budget);
        if (budget.exceeded) {
            liberate(name);
            return rest_read_result::head_too_large;
        }
        if (name == nullptr) break;
        rest_header* header = rest_new_header_of(record);
        if (header == nullptr) {
            liberate(name);
            break;
        }
        header->name = name;
        header->value = rest_take_value(channel, &budget);
        if (header->value == nullptr) header->value = allocate_string("");
        if (budget.exceeded) return rest_read_result::head_too_large;
        // Requests read by the server carry credentials here: they are shown masked.
        if (check_rest_debug() != 0) std::printf("%s: %s\n", header->name, rest_shown_value(header->name, header->value));
    }
    rest_fold(record->last_header, folded);
    return result;
}

template <class Record> Record* rest_read_headers_of(rest_channel* channel, Record* record, rest_read_result* result)
{
    rest_read_result outcome = rest_read_result::complete;
    if (channel != nullptr && record != nullptr) {
        rest_budget budget = {rest_head_limit, false};
        outcome = rest_read_header_lines(channel, record, budget);
    }
    if (result != nullptr) *result = outcome;
    return record;
}

// The leading decimal number of a status token, kept within int.
int rest_status_number(const char* text)
{
    std::int64_t number = text_read_decimal(text);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

rest_read_result rest_read_head(rest_channel* channel, rest_response* response)
{
    rest_budget budget = {rest_head_limit, false};
    response->version = rest_take_token(channel, ' ', &budget);
    char* status = rest_take_token(channel, ' ', &budget);
    if (status != nullptr) response->status = rest_status_number(status);
    liberate(status);
    response->reason = rest_take_token(channel, '\n', &budget);
    if (budget.exceeded) return rest_read_result::head_too_large;
    return rest_read_header_lines(channel, response, budget);
}

// What the peer sent goes, and the response says why it cannot be used.
void rest_fail_response(rest_response* response, rest_read_result result)
{
    if (response->body_kind == rest_body_file && response->body != nullptr) platform_remove_file(response->body);
    response->body = liberate(response->body);
    rest_liberate_headers(response->first_header);
    response->first_header = nullptr;
    response->last_header = nullptr;
    response->version = liberate(response->version);
    rest_failure_response(response, rest_status_request_failure, rest_read_failure(result));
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

const char* rest_read_failure(rest_read_result result)
{
    switch (result) {
    case rest_read_result::complete:
        return "";
    case rest_read_result::head_too_large:
        return "Response Head Too Large";
    case rest_read_result::truncated:
        return "Response Truncated";
    case rest_read_result::not_stored:
        return "Response Not Stored";
    case rest_read_result::timed_out:
        return "Response Timeout";
    case rest_read_result::too_large:
        return "Response Too Large";
    }
    return "Response Failure";
}

rest_response* rest_read_headers(rest_channel* channel, rest_response* response, rest_read_result* result)
{
    return rest_read_headers_of(channel, response, result);
}

rest_request* rest_read_headers(rest_channel* channel, rest_request* request, rest_read_result* result)
{
    return rest_read_headers_of(channel, request, result);
}

rest_response* rest_read_response(rest_channel* channel, rest_read_result* result)
{
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    rest_read_result outcome = rest_read_head(channel, response);
    if (outcome == rest_read_result::complete) rest_read_body(channel, response, &outcome);
    if (outcome != rest_read_result::complete) rest_fail_response(response, outcome);
    if (result != nullptr) *result = outcome;
    return response;
}

rest_response* rest_accept_response(rest_channel* channel, rest_read_result* result)
{
    rest_message("SERVER:rest_accept_response");
    if (result != nullptr) *result = rest_read_result::truncated;
    if (channel == nullptr) return nullptr;
    if (rest_read_connection(channel) <= 0) {
        if (result != nullptr) *result = rest_data_end(channel);
        rest_drop_channel(channel, static_cast<int>(rest_drop_reason::nothing_read));
        return nullptr;
    }
    rest_response* response = rest_read_response(channel, result);
    // A body left to the caller keeps its channel open until the caller closes the stream.
    if (channel->body_stream != nullptr && channel->body_stream->channel == channel) return response;
    rest_drop_channel(channel, static_cast<int>(response != nullptr ? rest_drop_reason::response_read
                                                                    : rest_drop_reason::no_response));
    return response;
}

rest_response* rest_client_accept_response(rest_channel* channel, const char* agent, rest_read_result* result)
{
    rest_message("rest_client: accept response");
    rest_response* response = rest_accept_response(channel, result);
    trace_client_response(agent, response);
    rest_echo_response(response);
    return response;
}
