// HTTP/1.1 for answers that carry a file, whichever handler made them: validators (Last-Modified and
// a strong ETag from size and modification time), conditional requests answered 304, one byte range
// answered 206 (or 416), and HEAD answered with the head alone. Tools resume downloads with these.
#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "rest/rest_client_internal.h"
#include "rest/rest_server_internal.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t rest_validator_area = 64;

struct rest_file_facts {
    long long size;
    std::int64_t modified;
    char tag[rest_validator_area];
};

const char* rest_request_value(const rest_request* request, const char* name)
{
    const rest_header* header = rest_resolve_header(request->first_header, name);
    return header != nullptr && header->value != nullptr ? header->value : nullptr;
}

void rest_remove_response_header(rest_response* response, const char* name)
{
    rest_header* header = rest_resolve_header(response->first_header, name);
    if (header == nullptr) return;
    if (header->previous != nullptr) header->previous->next = header->next;
    if (header->next != nullptr) header->next->previous = header->previous;
    if (response->first_header == header) response->first_header = header->next;
    if (response->last_header == header) response->last_header = header->previous;
    header->previous = header->next = nullptr;
    rest_liberate_header(header);
}

void rest_set_response_header(rest_response* response, const char* name, const char* value)
{
    rest_remove_response_header(response, name);
    rest_response_header(response, name, value);
}

// Whether a list of entity tags ("a", W/"b", or *) holds the tag; weak tags compare by their value.
bool rest_tag_listed(const char* list, const char* tag)
{
    std::string text = list;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (item.rfind("W/", 0) == 0) item.erase(0, 2);
        if (item == "*" || item == tag) return true;
        at = end + 1;
    }
    return false;
}

// An HTTP date in the fixed form; -1 when it is none.
long long rest_parse_date(const char* text)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month_name[4] = {};
    unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text, "%*3s, %2u %3s %4u %2u:%2u:%2u GMT", &day, month_name, &year, &hour, &minute, &second) != 6)
        return -1;
    unsigned month = 0;
    while (month < 12 && std::strcmp(months[month], month_name) != 0)
        month++;
    if (month == 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return -1;
    using namespace std::chrono;
    year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month + 1}, std::chrono::day{day}};
    if (!date.ok()) return -1;
    return sys_days{date}.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second;
}

bool rest_not_modified(const rest_request* request, const rest_file_facts& facts)
{
    const char* none_match = rest_request_value(request, "If-None-Match");
    if (none_match != nullptr) return rest_tag_listed(none_match, facts.tag);
    const char* since = rest_request_value(request, "If-Modified-Since");
    if (since == nullptr) return false;
    long long moment = rest_parse_date(since);
    return moment >= 0 && facts.modified <= moment;
}

// A Range that may be used: If-Range, when present, must name this very file.
bool rest_range_applies(const rest_request* request, const rest_response* response, const rest_file_facts& facts)
{
    const char* condition = rest_request_value(request, "If-Range");
    if (condition == nullptr) return true;
    if (condition[0] == '"') return std::strcmp(condition, facts.tag) == 0;
    const rest_header* modified = rest_resolve_header(response->first_header, "Last-Modified");
    return modified != nullptr && modified->value != nullptr && std::strcmp(modified->value, condition) == 0;
}

enum class rest_range_kind { none, part, unsatisfiable };

// One range "bytes=a-b", "a-" or "-n" of a file of size bytes; several ranges, or a form not
// understood, are no range at all and the whole file is sent.
rest_range_kind rest_parse_range(const char* value, long long size, long long& first, long long& last)
{
    if (!text_starts_nocase(value, "bytes=") || std::strchr(value, ',') != nullptr) return rest_range_kind::none;
    const char* text = value + 6;
    const char* dash = std::strchr(text, '-');
    if (dash == nullptr) return rest_range_kind::none;
    const char* end = nullptr;
    if (dash == text) {
        long long suffix = text_read_decimal(dash + 1, &end);
        if (end == dash + 1 || *end != 0 || suffix < 0) return rest_range_kind::none;
        if (suffix == 0 || size == 0) return rest_range_kind::unsatisfiable;
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
        return rest_range_kind::part;
    }
    first = text_read_decimal(text, &end);
    if (end != dash || first < 0) return rest_range_kind::none;
    last = size - 1;
    if (dash[1] != 0) {
        last = text_read_decimal(dash + 1, &end);
        if (end == dash + 1 || *end != 0 || last < first) return rest_range_kind::none;
        if (last >= size) last = size - 1;
    }
    return first < size ? rest_range_kind::part : rest_range_kind::unsatisfiable;
}

// The body file made for this exchange goes now that another body replaces it.
void rest_replace_body(rest_response* response)
{
    if (response->body_kind == rest_body_file && response->body != nullptr) platform_remove_file(response->body);
    response->body = liberate(response->body);
}

void rest_answer_unsatisfiable(rest_response* response, const rest_file_facts& facts)
{
    rest_replace_body(response);
    rest_remove_response_header(response, "Content-Length");
    rest_remove_response_header(response, "Content-Type");
    // The short text that replaces the file is sent as it is, whatever coding the file had.
    rest_remove_response_header(response, "Content-Encoding");
    char range[rest_validator_area];
    text_format(range, sizeof range, "bytes */%lld", facts.size);
    rest_failure_response(response, 416, "Range Not Satisfiable");
    rest_response_header(response, "Content-Range", range);
}

void rest_answer_part(rest_channel* channel, rest_response* response, const rest_file_facts& facts, long long first,
                      long long last)
{
    char text[rest_validator_area];
    rest_response_status(response, 206, "Partial Content");
    text_format(text, sizeof text, "bytes %lld-%lld/%lld", first, last, facts.size);
    rest_set_response_header(response, "Content-Range", text);
    text_format(text, sizeof text, "%lld", last - first + 1);
    rest_set_response_header(response, "Content-Length", text);
    channel->send_offset = first;
    channel->send_left = last - first + 1;
}

// Opens the answer's file once: its length, validators and bytes all come from this one open file,
// so a file replaced meanwhile gives one whole version, never one's length with another's bytes.
bool rest_open_body(rest_channel* channel, const rest_response* response, rest_file_facts& facts)
{
    std::FILE* file = platform_open_file(response->body, "rb");
    if (file == nullptr) return false;
    std::int64_t size = 0;
    if (platform_open_file_facts(file, &size, &facts.modified) != 0) {
        std::fclose(file);
        return false;
    }
    facts.size = size;
    // Read in pieces the size of the channel buffer, straight into it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    text_format(facts.tag, sizeof facts.tag, "\"%llx-%llx\"", static_cast<unsigned long long>(facts.size),
                static_cast<unsigned long long>(facts.modified));
    channel->send_file = file;
    channel->send_offset = 0;
    channel->send_left = facts.size;
    if (response->body_kind == rest_body_file) channel->send_remove = allocate_string(response->body);
    return true;
}

void shape_file_answer(rest_channel* channel, rest_request* request, rest_response* response,
                       const rest_file_facts& facts, bool head)
{
    if (response->status != 200 || !(head || std::strcmp(request->method, "GET") == 0)) return;
    if (rest_resolve_header(response->first_header, "ETag") == nullptr) rest_response_header(response, "ETag", facts.tag);
    if (rest_resolve_header(response->first_header, "Last-Modified") == nullptr)
        rest_date_header(response, "Last-Modified", static_cast<std::time_t>(facts.modified));
    rest_set_response_header(response, "Accept-Ranges", "bytes");
    if (rest_not_modified(request, facts)) {
        rest_response_status(response, 304, "Not Modified");
        rest_remove_response_header(response, "Content-Length");
        channel->send_part = 1;
        channel->send_count = 0;
        channel->send_left = 0;
        return;
    }
    const char* range = rest_request_value(request, "Range");
    if (head || range == nullptr || !rest_range_applies(request, response, facts)) return;
    long long first = 0;
    long long last = 0;
    switch (rest_parse_range(range, facts.size, first, last)) {
    case rest_range_kind::part:
        rest_answer_part(channel, response, facts, first, last);
        return;
    case rest_range_kind::unsatisfiable:
        rest_close_body_file(channel);
        rest_answer_unsatisfiable(response, facts);
        return;
    case rest_range_kind::none:
        return;
    }
}

}  // namespace

void rest_shape_answer(rest_channel* channel, rest_request* request, rest_response* response)
{
    channel->send_part = 0;
    rest_close_body_file(channel);
    bool head = std::strcmp(request->method, "HEAD") == 0;
    // A HEAD answer is the GET's head: the length stays, the body does not go out.
    if (head) {
        channel->send_part = 1;
        channel->send_count = 0;
    }
    bool file = response->body != nullptr &&
                (response->body_kind == rest_body_file || response->body_kind == rest_body_kept_file);
    rest_file_facts facts = {};
    if (!file || !rest_open_body(channel, response, facts)) return;
    char length[rest_validator_area];
    text_format(length, sizeof length, "%lld", facts.size);
    rest_set_response_header(response, "Content-Length", length);
    if (head) channel->send_left = 0;
    shape_file_answer(channel, request, response, facts, head);
    // Nothing of the file goes out (HEAD, 304, 416): it is not held open meanwhile.
    if (channel->send_left <= 0) rest_close_body_file(channel);
}
