// Secrets never reach the console or the traces in clear: credential headers and the values of query
// parameters that name secrets are shown as ***, and nothing else is changed. What goes on the wire is
// never touched.
#include "foundation/text_readers.h"
#include "rest/rest_client_internal.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr const char* rest_secret_mask = "***";

// The first length characters of text name word, in any letter case.
bool rest_names(const char* text, std::size_t length, const char* word)
{
    return std::strlen(word) == length && text_equal_nocase(std::string(text, length).c_str(), word);
}

bool rest_secret_parameter(const char* name, std::size_t length)
{
    for (const char* secret : {"secret", "password", "key"})
        if (rest_names(name, length, secret)) return true;
    return false;
}

bool rest_secret_header(const char* name, std::size_t length)
{
    for (const char* secret : {"Authorization", "Proxy-Authorization"})
        if (rest_names(name, length, secret)) return true;
    return false;
}

// Appends the query part that starts at text (just after "?") with secret values masked; the query
// ends at a blank or the end of the text, a fragment keeps its place.
const char* rest_mask_query(std::string& shown, const char* text)
{
    while (*text != 0 && *text != ' ' && *text != '#') {
        std::size_t length = std::strcspn(text, "&# ");
        const char* equals = static_cast<const char*>(std::memchr(text, '=', length));
        if (equals != nullptr && rest_secret_parameter(text, static_cast<std::size_t>(equals - text))) {
            shown.append(text, static_cast<std::size_t>(equals - text) + 1);
            shown += rest_secret_mask;
        } else {
            shown.append(text, length);
        }
        text += length;
        if (*text == '&') shown += *text++;
    }
    return text;
}

// Request lines and URLs: everything up to "?" as is, then the query with its secrets masked.
void rest_mask_target(std::string& shown, const char* text, std::size_t length)
{
    std::string line(text, length);
    const char* at = line.c_str();
    while (*at != 0) {
        const char* query = std::strchr(at, '?');
        if (query == nullptr) {
            shown += at;
            return;
        }
        shown.append(at, static_cast<std::size_t>(query - at) + 1);
        at = rest_mask_query(shown, query + 1);
        std::size_t plain = std::strcspn(at, "?");
        shown.append(at, plain);
        at += plain;
    }
}

// One header line: the value of a credential header masked, any other line as it is.
void rest_mask_header_line(std::string& shown, const char* line, std::size_t length)
{
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (colon == nullptr || !rest_secret_header(line, static_cast<std::size_t>(colon - line))) {
        shown.append(line, length);
        return;
    }
    shown.append(line, static_cast<std::size_t>(colon - line) + 1);
    shown += " ";
    shown += rest_secret_mask;
    if (length > 0 && line[length - 1] == '\r') shown += '\r';
}

// One line of a written request as the dump shows it, by where the line stands in the request.
void rest_mask_line(std::string& shown, const char* line, std::size_t length, rest_dump_stage stage)
{
    switch (stage) {
    case rest_dump_stage::request_line:
        rest_mask_target(shown, line, length);
        break;
    case rest_dump_stage::headers:
        rest_mask_header_line(shown, line, length);
        break;
    case rest_dump_stage::body:
        shown.append(line, length);
        break;
    }
}

// Where the line after a complete one stands: headers follow the request line, and the empty line
// ends the head.
rest_dump_stage rest_stage_after(rest_dump_stage stage, const char* line, std::size_t length)
{
    switch (stage) {
    case rest_dump_stage::request_line:
        return rest_dump_stage::headers;
    case rest_dump_stage::headers:
        return length == 0 || (length == 1 && line[0] == '\r') ? rest_dump_stage::body : rest_dump_stage::headers;
    case rest_dump_stage::body:
        return rest_dump_stage::body;
    }
    return stage;
}

}  // namespace

std::string rest_shown_target(const char* target)
{
    std::string shown;
    if (target != nullptr) rest_mask_target(shown, target, std::strlen(target));
    return shown;
}

const char* rest_shown_value(const char* name, const char* value)
{
    if (name != nullptr && rest_secret_header(name, std::strlen(name))) return rest_secret_mask;
    return value != nullptr ? value : "";
}

std::string rest_shown_buffer(const char* data, std::size_t length, rest_dump_stage* stage)
{
    const char* nul = static_cast<const char*>(std::memchr(data, 0, length));
    std::size_t end = nul != nullptr ? static_cast<std::size_t>(nul - data) : length;
    std::string shown;
    std::size_t start = 0;
    while (start < end) {
        const char* line = data + start;
        const char* feed = static_cast<const char*>(std::memchr(line, '\n', end - start));
        std::size_t line_length = feed != nullptr ? static_cast<std::size_t>(feed - line) : end - start;
        rest_mask_line(shown, line, line_length, *stage);
        start += line_length;
        if (feed != nullptr) {
            *stage = rest_stage_after(*stage, line, line_length);
            shown += '\n';
            start++;
        }
    }
    return shown;
}
