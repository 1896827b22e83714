// The HTML failure page and the responses that carry it: made-up answers of the client after a local
// failure and error answers of the server.
#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "rest/rest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t rest_page_area = 8192;
constexpr std::size_t rest_number_area = 32;

}  // namespace

char* rest_failure_page(int status, const char* message)
{
    if (message == nullptr) message = "";
    const char* format = "<html><body><div align=center><table width='80%c' border=1>"
                         "<tr><th colspan=2>Failure<tr><th>%u<th>%.*s</table></div></body></html>";
    unsigned code = static_cast<unsigned>(status);
    // A message too long for the page is shortened, so the page always ends with its closing tags.
    std::size_t frame = static_cast<std::size_t>(std::snprintf(nullptr, 0, format, '%', code, 0, ""));
    std::size_t shown = std::min(std::strlen(message), rest_page_area - 1 - frame);
    char page[rest_page_area];
    text_format(page, sizeof page, format, '%', code, static_cast<int>(shown), message);
    return allocate_string(page);
}

rest_response* rest_failure_response(rest_response* response, int status, const char* message)
{
    if (response == nullptr) response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    char* page = rest_failure_page(status, message);
    if (page == nullptr) return response;
    char* reason = allocate_string(message);
    if (reason == nullptr) {
        liberate(page);
        return response;
    }
    response->reason = liberate(response->reason);
    response->reason = reason;
    response->status = status;
    if (response->version == nullptr) response->version = allocate_string("HTTP/1.1");
    rest_response_header(response, "Content-Type", "text/html");
    char length[rest_number_area];
    text_format(length, sizeof length, "%lu", static_cast<unsigned long>(std::strlen(page)));
    rest_response_header(response, "Content-Length", length);
    response->body = liberate(response->body);
    return rest_response_body(response, page, rest_body_text);
}
