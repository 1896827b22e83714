// The proxy every client request goes through when "_HTTP_PROXY" (or rest_set_proxy) names one. The
// variable is read once, at the first request. A request over TLS reaches its origin through a CONNECT
// tunnel, so the proxy sees only the origin's name and opaque bytes; plain requests go to the proxy
// with the whole URL as their target.
#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr int rest_status_ok = 200;
constexpr int rest_status_ok_end = 300;

// The proxy URL without its credentials, and the Proxy-Authorization value they make.
struct rest_proxy_state {
    bool read = false;
    std::optional<std::string> url;
    std::string credentials;
};

rest_proxy_state& rest_proxy_setting()
{
    static rest_proxy_state state;
    if (!state.read) {
        state.read = true;
        rest_set_proxy(std::getenv("_HTTP_PROXY"));
    }
    return state;
}

// Splits "scheme://user:password@host..." into the URL without "user:password@" and the Basic value.
void rest_proxy_take_credentials(std::string& url, std::string& credentials)
{
    std::size_t start = url.find("//");
    start = start == std::string::npos ? 0 : start + 2;
    std::size_t end = url.find('/', start);
    std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return;
    std::string user_password = url.substr(start, at - start);
    url.erase(start, at + 1 - start);
    std::size_t colon = user_password.find(':');
    std::string user = user_password.substr(0, colon);
    std::string password = colon == std::string::npos ? std::string() : user_password.substr(colon + 1);
    char* value = rest_basic_authorization(user.c_str(), password.c_str());
    if (value != nullptr) credentials = value;
    liberate(value);
}

// CONNECT host:port, with the proxy's credentials when there are any; 1 written.
int rest_send_connect(rest_channel* channel, const std::string& authority, const std::string& credentials)
{
    rest_clear_buffer(channel);
    int written = rest_put(channel, "CONNECT ", authority.c_str()) && rest_put(channel, " HTTP/1.1", "\r\n") &&
                  rest_put(channel, "Host: ", authority.c_str()) && rest_put(channel, "\r\n", "");
    if (written && !credentials.empty())
        written = rest_put(channel, "Proxy-Authorization: ", credentials.c_str()) && rest_put(channel, "\r\n", "");
    return written && rest_put(channel, "\r\n", "") && rest_client_write(channel);
}

// Reads the proxy's answer head; its status (0 when none came). Bytes after the head would be the
// origin's, who says nothing before the client does: any there mean the tunnel cannot be trusted.
int rest_read_connect_answer(rest_channel* channel, std::string* reason)
{
    rest_response* answer = rest_allocate_response();
    if (answer == nullptr) return 0;
    rest_budget budget = {rest_head_limit, false};
    answer->version = rest_take_token(channel, ' ', &budget);
    char* status = rest_take_token(channel, ' ', &budget);
    answer->status = status != nullptr ? static_cast<int>(std::strtol(status, nullptr, 10)) : 0;
    liberate(status);
    answer->reason = rest_take_token(channel, '\n', &budget);
    rest_read_result result = rest_read_result::complete;
    if (!budget.exceeded) rest_read_headers(channel, answer, &result);
    int code = budget.exceeded || result != rest_read_result::complete ? 0 : answer->status;
    *reason = answer->reason != nullptr ? answer->reason : "";
    if (code >= rest_status_ok && code < rest_status_ok_end && channel->position != channel->fill) {
        code = 0;
        *reason = "data before the tunnel was open";
    }
    rest_liberate_response(answer);
    rest_clear_buffer(channel);
    return code;
}

void rest_report_proxy(rest_client_report* report, const rest_url* proxy, const std::string& reason)
{
    if (report == nullptr) return;
    report->failure = rest_open_failure::proxy;
    text_format(report->host, sizeof report->host, "%s:%u", proxy->host, static_cast<unsigned>(proxy->port));
    text_copy(report->reason, sizeof report->reason, reason.c_str());
}

}  // namespace

int rest_set_proxy(const char* url)
{
    rest_proxy_state& state = rest_proxy_setting();
    state.url.reset();
    state.credentials.clear();
    // An empty value names no endpoint; taking it as a proxy would make every request fail.
    if (url == nullptr || *url == 0) return 0;
    std::string text = url;
    rest_proxy_take_credentials(text, state.credentials);
    state.url = text;
    return 0;
}

rest_url* rest_proxy_endpoint(char* credentials, std::size_t capacity)
{
    const rest_proxy_state& state = rest_proxy_setting();
    if (credentials != nullptr && capacity > 0) credentials[0] = 0;
    if (!state.url) return nullptr;
    if (credentials != nullptr && !text_copy(credentials, capacity, state.credentials.c_str())) credentials[0] = 0;
    return rest_validate_url(rest_analyse_url(state.url->c_str()));
}

rest_url* rest_proxy_url(const char* text)
{
    const rest_proxy_state& proxy = rest_proxy_setting();
    if (!proxy.url) return rest_analyse_url(text);
    rest_url* url = rest_analyse_url(proxy.url->c_str());
    if (url == nullptr) return nullptr;
    // Plain requests: the proxy gets the whole URL as its request target.
    char* path = allocate_string(text);
    if (path == nullptr) return rest_liberate_url(url);
    url->path = liberate(url->path);
    url->path = path;
    return url;
}

rest_channel* rest_open_tunnel(const rest_url* proxy, const char* credentials, const char* host, unsigned port,
                               const char* tls, rest_client_report* report)
{
    rest_channel* channel = rest_open_reporting(proxy->host, proxy->port, nullptr, report);
    if (channel == nullptr) return nullptr;
    std::string authority = std::string(host) + ":" + std::to_string(port);
    std::string reason;
    int status = rest_send_connect(channel, authority, credentials != nullptr ? credentials : "")
                     ? rest_read_connect_answer(channel, &reason)
                     : 0;
    if (status < rest_status_ok || status >= rest_status_ok_end) {
        rest_report_proxy(report, proxy, status != 0 ? "answered " + std::to_string(status) + " " + reason
                                                     : reason.empty() ? "no answer to CONNECT" : reason);
        rest_close_channel(channel);
        errno = ECONNREFUSED;
        return nullptr;
    }
    // The origin's name is what the certificate is checked against, never the proxy's.
    if (rest_client_secure(channel, host, port, tls, report) != 0) return channel;
    int error = errno;
    rest_close_channel(channel);
    errno = error;
    return nullptr;
}
