// Trace lines of the HTTP library: one line per request sent and per response read (and, while
// header_trace is on, one per header), handed to log_message. Secrets are masked as on the console.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <string>

// Turns requests and responses into single log lines, with "-->" for what this side sends and
// "<--" for what it receives. The server functions pass their header list on to trace_headers,
// which does nothing while this switch is zero; the client functions log only the first line.
// Absent strings are replaced before formatting.
int header_trace = 0;

namespace {

constexpr std::size_t rest_trace_area = 4096;
constexpr unsigned rest_no_status = 4294967295U;

// Keeps null pointers away from the %s conversions.
const char* rest_or(const char* text, const char* absent)
{
    return text != nullptr ? text : absent;
}

void rest_trace_response(const char* prefix, const char* arrow, const rest_response* response)
{
    char line[rest_trace_area];
    text_format(line, sizeof line, "%s %s %s %u %s ", rest_or(prefix, ""), arrow,
                response != nullptr ? rest_or(response->version, "") : "???",
                response != nullptr ? static_cast<unsigned>(response->status) : rest_no_status,
                response != nullptr ? rest_or(response->reason, "") : "no response");
    log_message(line);
}

}  // namespace

void trace_client_request(const char* prefix, const char* method, const rest_url* url)
{
    if (url == nullptr) return;
    char line[rest_trace_area];
    // The string from rest_shown_target is a temporary that lives until this statement ends, so
    // its c_str() must be used within the call and not kept in a pointer.
    text_format(line, sizeof line, "%s %s %s %s://%s:%u%s ", rest_or(prefix, ""), "-->", rest_or(method, ""),
                rest_or(url->scheme, "http"), rest_or(url->host, ""), static_cast<unsigned>(url->port),
                rest_shown_target(url->path).c_str());
    log_message(line);
}

void trace_client_response(const char* prefix, const rest_response* response)
{
    rest_trace_response(prefix, "<--", response);
}

int trace_server_response(const char* prefix, const rest_response* response)
{
    rest_trace_response(prefix, "-->", response);
    // The line above copes with a null response, but reading first_header would not, hence the
    // check.
    if (response != nullptr) trace_headers(prefix, response->first_header, "-->");
    return 0;
}

int trace_server_request(const char* prefix, const rest_request* request)
{
    if (request == nullptr) return 0;
    char line[rest_trace_area];
    text_format(line, sizeof line, "%s %s %s %s ", rest_or(prefix, ""), "<--", rest_or(request->method, ""),
                rest_shown_target(request->target).c_str());
    log_message(line);
    trace_headers(prefix, request->first_header, "<--");
    return 0;
}

// Answers 0 in every case, also when a log call ends the list early.
int trace_headers(const char* prefix, const rest_header* first, const char* direction)
{
    if (header_trace == 0) return 0;
    for (const rest_header* header = first; header != nullptr; header = header->next) {
        char line[rest_trace_area];
        text_format(line, sizeof line, "%s %s %s: %s ", rest_or(prefix, ""), rest_or(direction, ""),
                    rest_or(header->name, ""), rest_shown_value(header->name, header->value));
        // A non-zero answer from log_message stops the loop, leaving the remaining headers
        // unlogged.
        if (log_message(line) != 0) break;
    }
    return 0;
}
