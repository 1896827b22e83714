// What a client call does with an answer before returning it: one retry with Basic credentials on
// a challenge, redirections resolved against the current URL, and cookies carried to the next
// request of the same origin; credentials never leave the origin the caller addressed.
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int rest_status_unauthorized = 401;
constexpr std::uint32_t rest_http_port = 80;
constexpr std::uint32_t rest_https_port = 443;
constexpr int rest_no_memory = 27;  // the library's code for a copy that could not be made

char* rest_default_user = nullptr;
char* rest_default_password = nullptr;

bool rest_redirection_status(int status)
{
    switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
        return true;
    default:
        return false;
    }
}

// The challenge names the Basic scheme: the word "basic" in any letter case, then nothing or a blank.
bool rest_basic_challenge(const char* value)
{
    const char word[] = "basic";
    if (value == nullptr || !text_starts_nocase(value, word)) return false;
    char after = value[sizeof word - 1];
    return after == 0 || after == ' ' || after == '\t';
}

// The port a URL's origin has: the one it names, else the one its scheme implies.
std::uint32_t rest_origin_port(const rest_url* url)
{
    if (url->port != 0) return url->port;
    return text_equal_nocase(url->scheme, "https") ? rest_https_port : rest_http_port;
}

}  // namespace

bool rest_client_same_origin(const char* first, const char* second)
{
    rest_url* one = rest_analyse_url(first);
    rest_url* other = rest_analyse_url(second);
    bool same = one != nullptr && other != nullptr && one->host != nullptr && other->host != nullptr &&
                text_equal_nocase(one->scheme, other->scheme) && text_equal_nocase(one->host, other->host) &&
                rest_origin_port(one) == rest_origin_port(other);
    rest_liberate_url(one);
    rest_liberate_url(other);
    return same;
}

namespace {

// What belongs to the origin the caller addressed: its credentials and its cookies.
bool rest_origin_bound(const rest_header* header)
{
    return text_equal_nocase(header->name, "Authorization") || text_equal_nocase(header->name, "Cookie");
}

rest_header* rest_without_origin_bound(rest_header* list)
{
    rest_header* first = list;
    for (rest_header* header = list; header != nullptr;) {
        rest_header* next = header->next;
        if (rest_origin_bound(header)) {
            if (header->previous != nullptr) header->previous->next = next;
            if (next != nullptr) next->previous = header->previous;
            if (header == first) first = next;
            rest_liberate_header(header);
        }
        header = next;
    }
    return first;
}

// The cookie name of a Set-Cookie or Cookie value: the text before its first "=".
std::size_t rest_cookie_name_length(const char* value)
{
    return std::strcspn(value, "=");
}

rest_header* rest_find_cookie(rest_header* list, const char* cookie)
{
    std::size_t length = rest_cookie_name_length(cookie);
    for (rest_header* header = list; header != nullptr; header = header->next) {
        if (header->name == nullptr || header->value == nullptr || std::strcmp(header->name, "Cookie") != 0) continue;
        if (rest_cookie_name_length(header->value) == length && std::strncmp(header->value, cookie, length) == 0)
            return header;
    }
    return nullptr;
}

char* rest_with_path(const char* url, const char* path)
{
    rest_url* record = rest_analyse_url(url);
    if (record == nullptr) return nullptr;
    char* copy = allocate_string(path);
    if (copy == nullptr) {
        rest_liberate_url(record);
        return nullptr;
    }
    record->path = liberate(record->path);
    record->path = copy;
    char* text = rest_url_text(record, nullptr);
    rest_liberate_url(record);
    return text;
}

// A location with a host but without a path stays on the current path (and scheme, when it has none).
char* rest_completed_location(const char* location, const char* url)
{
    rest_url* target = rest_analyse_url(location);
    rest_url* current = rest_analyse_url(url);
    char* text = nullptr;
    if (target != nullptr && current != nullptr && (target->path == nullptr || *target->path == 0)) {
        bool usable = true;
        if (rest_usable_text(target->scheme) == 0 && current->scheme != nullptr) {
            target->scheme = liberate(target->scheme);
            target->scheme = allocate_string(current->scheme);
            usable = target->scheme != nullptr;
        }
        target->path = liberate(target->path);
        if (usable && current->path != nullptr) {
            target->path = allocate_string(current->path);
            usable = target->path != nullptr;
        }
        if (usable) text = rest_url_text(target, nullptr);
    }
    rest_liberate_url(target);
    rest_liberate_url(current);
    return text;
}

}  // namespace

const char* get_default_user()
{
    if (check_debug() != 0)
        std::printf("get_default_user(%s)\n", rest_default_user != nullptr ? rest_default_user : "");
    return rest_default_user;
}

const char* get_default_password()
{
    return rest_default_password;
}

int rest_set_default_credentials(const char* user, const char* password)
{
    rest_default_user = liberate(rest_default_user);
    rest_default_password = liberate(rest_default_password);
    if (user == nullptr || password == nullptr) return 0;
    rest_default_user = allocate_string(user);
    rest_default_password = allocate_string(password);
    if (rest_default_user != nullptr && rest_default_password != nullptr) return 0;
    rest_default_user = liberate(rest_default_user);
    rest_default_password = liberate(rest_default_password);
    return rest_no_memory;
}

rest_header* rest_client_check_authentication(rest_response* response, const char* url, rest_request* request,
                                              rest_header* headers)
{
    (void)url;
    (void)request;
    rest_message("rest_client: chck authentication");
    if (response == nullptr || response->status != rest_status_unauthorized) return nullptr;
    const rest_header* challenge = rest_resolve_header(response->first_header, "WWW-Authenticate");
    if (challenge == nullptr || !rest_basic_challenge(challenge->value)) return nullptr;
    const char* user = get_default_user();
    const char* password = get_default_password();
    if (rest_usable_text(user) == 0 || rest_usable_text(password) == 0) return nullptr;
    char* value = rest_basic_authorization(user, password);
    if (value == nullptr) return nullptr;
    rest_header* result = nullptr;
    rest_header* copy = rest_duplicate_headers(headers);
    if (copy != nullptr) {
        // The caller's own Authorization header, if any, stays behind the new one.
        result = rest_prefix_header(copy, "Authorization", value);
        if (result == nullptr) rest_liberate_headers(copy);
    }
    if (result == nullptr) result = rest_create_header("Authorization", value);
    liberate(value);
    return result;
}

char* rest_client_check_redirection(rest_response* response, const char* url, rest_request* request)
{
    (void)request;
    rest_message("rest_client: check redirection");
    if (response == nullptr || !rest_redirection_status(response->status)) return nullptr;
    const rest_header* location = rest_resolve_header(response->first_header, "Location");
    if (location == nullptr || location->value == nullptr) return nullptr;
    char* copy = allocate_string(location->value);
    if (copy == nullptr) return nullptr;
    return rest_client_handle_redirection(copy, url);
}

char* rest_client_handle_redirection(char* location, const char* url)
{
    rest_message("rest_client: handle redirection");
    if (location == nullptr) return nullptr;
    // A location of two slashes names another host without a scheme: it stays as it is and later fails
    // validation, rather than being taken for a path on the current host.
    bool path = location[0] == '/' && location[1] != '/';
    char* resolved = path ? rest_with_path(url, location) : rest_completed_location(location, url);
    if (resolved == nullptr) return location;
    liberate(location);
    return resolved;
}

rest_header* rest_client_redirect_headers(rest_response* response, rest_header* headers, const char* first,
                                          const char* url, const char* next)
{
    rest_header* list = rest_duplicate_headers(headers);
    if (!rest_client_same_origin(first, next)) list = rest_without_origin_bound(list);
    if (rest_client_same_origin(url, next)) list = rest_client_handle_cookies(response, list);
    return list;
}

rest_header* rest_client_handle_cookies(rest_response* response, rest_header* list)
{
    rest_message("rest_client: handle cookies");
    if (response == nullptr) return list;
    for (const rest_header* header = response->first_header; header != nullptr; header = header->next) {
        if (header->name == nullptr || header->value == nullptr || std::strcmp(header->name, "Set-Cookie") != 0)
            continue;
        rest_header* cookie = rest_find_cookie(list, header->value);
        if (cookie != nullptr) {
            char* value = allocate_string(header->value);
            if (value == nullptr) continue;
            cookie->value = liberate(cookie->value);
            cookie->value = value;
            continue;
        }
        rest_header* added = rest_prefix_header(list, "Cookie", header->value);
        if (added != nullptr) list = added;
    }
    return list;
}
