// The request log: one line per request with what an operator needs and no secret. Query values
// (API keys among them) are left out and only their keys are shown, but for the action, which is
// no secret and tells a login from a check; a part without "=" is shown as "*", as is the userinfo
// of an absolute target.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include <ctime>

namespace {

constexpr std::size_t depot_log_path_limit = 512;

// Request text is shown as printable ASCII only, so that no request can write a line of its own.
std::string depot_printable(const std::string& text)
{
    std::string shown;
    for (char c : text.substr(0, depot_log_path_limit)) {
        auto byte = static_cast<unsigned char>(c);
        shown.push_back(byte > 0x20 && byte < 0x7f ? c : '?');
    }
    if (text.size() > depot_log_path_limit) shown += "...";
    return shown;
}

constexpr std::size_t depot_log_action_limit = 16;

// An action value is shown when it is a short lower-case word, as every action is.
bool depot_action_shown(const std::string& value)
{
    if (value.empty() || value.size() > depot_log_action_limit) return false;
    for (char c : value)
        if (c < 'a' || c > 'z') return false;
    return true;
}

std::string depot_query_keys(const char* query)
{
    std::string keys;
    for (const std::string& pair : depot_query_parts(query)) {
        std::size_t equals = pair.find('=');
        if (!keys.empty()) keys += "&";
        if (equals == std::string::npos) {
            keys += "*";
            continue;
        }
        std::string key = pair.substr(0, equals);
        std::string value = pair.substr(equals + 1);
        keys += key + "=" + (key == "action" && depot_action_shown(value) ? value : std::string());
    }
    return keys;
}

// "scheme://user:password@host/..." loses its user and password to "*".
std::string depot_without_userinfo(const std::string& path)
{
    std::size_t scheme = path.find("://");
    if (scheme == std::string::npos || path.find('/') < scheme) return path;
    std::size_t authority = scheme + 3;
    std::size_t end = path.find_first_of("/?#", authority);
    std::size_t at = path.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return path;
    return path.substr(0, authority) + "*" + path.substr(at);
}

}  // namespace

std::string depot_log_line(const depot_question* question, int status, long long bytes)
{
    std::string path = depot_without_userinfo(question->path != nullptr ? question->path : "");
    if (question->query != nullptr) path.append("?").append(depot_query_keys(question->query));
    return depot_time_text(std::time(nullptr)) + " " + depot_printable(question->peer != nullptr ? question->peer : "-") +
           " " + depot_printable(question->method != nullptr ? question->method : "-") + " " +
           depot_printable(path) + " " + std::to_string(status) + " " + std::to_string(bytes);
}
