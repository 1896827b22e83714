// URL texts and endpoint records: analysis into scheme, host, port and path, validation with the
// default ports, and the URL texts built back from a record. No percent-decoding, no user part.
#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "rest/rest.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Splits a URL text into a heap record of scheme, host, port and path, and prints records back as
// text in several forms. rest_analyse_url only splits: it hands anything after "//" to
// rest_url_authority and may leave fields null or the port 0. rest_validate_url then demands a
// host and a port, and releases a record that lacks them. The record owns its three texts, so it
// goes back through rest_liberate_url, while the builders only read it and return new texts. A
// null result means a missing field, a failed allocation or a text that does not fit.
constexpr std::uint32_t rest_http_port = 80;
constexpr std::uint32_t rest_https_port = 443;

// Copies length characters as a new text. The limit keeps length + 1 within the int that allocate
// takes. No terminator is written, so the copy relies on allocate returning zeroed memory.
char* rest_copy_part(const char* text, std::size_t length)
{
    if (length >= INT_MAX) return nullptr;
    char* part = static_cast<char*>(allocate(static_cast<int>(length + 1), "unknown"));
    if (part != nullptr) std::memcpy(part, text, length);
    return part;
}

// The decimal number after the colon, 0 when there is none. A negative number or one past 32 bits
// reads as the largest value, which no port is, so validation and the socket layer refuse it.
std::uint32_t rest_port_number(const char* text)
{
    std::int64_t port = text_read_decimal(text);
    if (port < 0 || port > UINT32_MAX) return UINT32_MAX;
    return static_cast<std::uint32_t>(port);
}

bool rest_scheme_is(const rest_url* url, const char* scheme)
{
    return url->scheme != nullptr && std::strcmp(url->scheme, scheme) == 0;
}

// Host, port and path after "//"; the default port applies only when a path follows.
rest_url* rest_url_authority(rest_url* url, const char* start)
{
    // For "example.com:8080/x" the host ends at the colon, the port reads as 8080 and the path is
    // "/x", slash included. "example.com:8080" returns early with a null path, and "example.com"
    // also leaves the port 0 for validation to fill.
    std::size_t length = std::strcspn(start, ":/");
    url->host = rest_copy_part(start, length);
    if (url->host == nullptr || start[length] == 0) return url;
    const char* path = start + length;
    if (*path == ':') {
        url->port = rest_port_number(path + 1);
        path = std::strchr(path + 1, '/');
        if (path == nullptr) return url;
    }
    url->path = allocate_string(path);
    if (url->path == nullptr) return url;
    if (url->port == 0 && rest_usable_text(url->scheme) != 0)
        url->port = rest_scheme_is(url, "https") ? rest_https_port : rest_http_port;
    return url;
}

__attribute__((format(printf, 1, 2))) char* rest_url_format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The first pass only measures. It uses up the argument list, which is why va_start runs again
    // before the text is written. A length of INT_MAX is refused because adding the terminator
    // would overflow.
    int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length < 0 || length == INT_MAX) return nullptr;
    char* text = static_cast<char*>(allocate(length + 1, "unknown"));
    if (text == nullptr) return nullptr;
    va_start(arguments, format);
    std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace

rest_url* rest_allocate_url() { return static_cast<rest_url*>(allocate(sizeof(rest_url), "unknown")); }

// Null comes back only when the record itself cannot be allocated; a null text gives an empty
// record, and a failed copy leaves its field null.
rest_url* rest_analyse_url(const char* text)
{
    rest_url* url = rest_allocate_url();
    if (url == nullptr || text == nullptr) return url;
    std::size_t mark = std::strcspn(text, ":./");
    if (text[mark] == 0) {
        url->path = allocate_string(text);
        return url;
    }
    const char* at = text + mark;
    if (*at == ':') {
        url->scheme = rest_copy_part(text, mark);
        if (url->scheme == nullptr) return url;
        at++;
    }
    if (at[0] == '/' && at[1] == '/') return rest_url_authority(url, at + 2);
    url->path = allocate_string(url->scheme != nullptr ? at : text);
    return url;
}

// Takes the record over: on refusal it is already released and null is returned, so the caller
// must go on with the result and not with its old pointer.
rest_url* rest_validate_url(rest_url* url)
{
    if (url == nullptr) return nullptr;
    if (url->host == nullptr) return rest_liberate_url(url);
    if (url->port == 0) {
        // The scheme test is exact: "HTTP" has no default port.
        if (rest_scheme_is(url, "http"))
            url->port = rest_http_port;
        else if (rest_scheme_is(url, "https"))
            url->port = rest_https_port;
        else
            return rest_liberate_url(url);
    }
    if (url->port > socket_last_port) return rest_liberate_url(url);
    return url;
}

rest_url* rest_liberate_url(rest_url* url)
{
    if (url == nullptr) return nullptr;
    url->scheme = liberate(url->scheme);
    url->host = liberate(url->host);
    url->path = liberate(url->path);
    return liberate(url);
}

char* rest_url_text(const rest_url* url, const char* suffix)
{
    if (url == nullptr || url->scheme == nullptr || url->host == nullptr) return nullptr;
    const char* path = url->path != nullptr ? url->path : "";
    if (suffix == nullptr) suffix = "";
    bool default_port = (rest_scheme_is(url, "https") && url->port == rest_https_port) ||
                        (rest_scheme_is(url, "http") && url->port == rest_http_port);
    char area[rest_url_area];
    bool fits = default_port
                    ? text_format(area, sizeof area, "%s://%s%s%s", url->scheme, url->host, path, suffix)
                    : text_format(area, sizeof area, "%s://%s:%u%s%s", url->scheme, url->host,
                                  static_cast<unsigned>(url->port), path, suffix);
    // A URL cut short would name another resource; refusing it is the only honest answer.
    return fits ? allocate_string(area) : nullptr;
}

char* rest_url_service(const rest_url* url)
{
    if (url == nullptr || url->scheme == nullptr || url->host == nullptr) return nullptr;
    return rest_url_format("%s://%s:%u", url->scheme, url->host, static_cast<unsigned>(url->port));
}

char* rest_url_site(const rest_url* url)
{
    if (url == nullptr || url->scheme == nullptr || url->host == nullptr) return nullptr;
    return rest_url_format("%s://%s", url->scheme, url->host);
}

char* rest_url_address(const rest_url* url)
{
    if (url == nullptr || url->host == nullptr) return nullptr;
    return rest_url_format("%s:%u", url->host, static_cast<unsigned>(url->port));
}

// Takes ownership of text, which must come from the allocator. The result is either text itself or
// a new text that replaces it; when the new one cannot be made, null is returned and text is gone
// all the same.
char* rest_url_with_scheme(char* text, const char* scheme)
{
    if (text == nullptr || scheme == nullptr) return text;
    std::size_t mark = std::strcspn(text, ":./");
    // A colon alone proves no scheme, since "localhost:80" has one too; the slash after it tells
    // them apart.
    if (text[mark] == ':' && text[mark + 1] == '/') return text;
    char* joined = rest_url_format("%s://%s", scheme, text);
    liberate(text);
    return joined;
}

const char* rest_default_scheme()
{
    return rest_usable_text(installation_settings.tls_file) != 0 ? "https" : "http";
}

// Fills the caller's buffer and returns it, or returns null with the buffer empty, so a shortened
// URL is never left behind. The buffer is cleared before text is read, so text must not start in
// it.
char* rest_absolute_url(char* buffer, std::size_t capacity, const char* text)
{
    if (buffer == nullptr || capacity == 0) return nullptr;
    buffer[0] = 0;
    if (text == nullptr) return nullptr;
    // The colon is part of the test: "httpd.local/x" is not absolute and gets the default scheme
    // in front.
    bool absolute = std::strncmp(text, "http:", 5) == 0 || std::strncmp(text, "https:", 6) == 0;
    bool fits = absolute ? text_copy(buffer, capacity, text)
                         : text_format(buffer, capacity, "%s://%s", rest_default_scheme(), text);
    if (fits) return buffer;
    buffer[0] = 0;
    return nullptr;
}
