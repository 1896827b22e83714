// The request operations of the HTTP client: one loop of attempts per call that resolves the
// endpoint, opens a connection, sends, reads, and then answers a Basic challenge once or follows a
// redirection. Every local failure comes back as a made-up response with status 599 to 603.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t rest_client_message_area = 4096;

// Which of the URL steps an operation takes before it opens the connection.
enum class rest_url_steps {
    checked,  // usable-text check, proxy, validation
    proxied,  // proxy only
    probed,   // analysis and validation, no proxy; the connection is probed first
};

// What an operation does with the caller's body file name.
enum class rest_body_use { none, attached, as_is };

struct rest_operation {
    const char* method;
    const char* trace;  // the trace line of each attempt, with the URL
    rest_url_steps steps;
    rest_body_use body;
};

constexpr rest_operation rest_get = {"GET", "rest_client: get request %s ", rest_url_steps::checked,
                                     rest_body_use::none};
constexpr rest_operation rest_get_body = {"GET", "rest_client: get request %s ", rest_url_steps::checked,
                                          rest_body_use::attached};
constexpr rest_operation rest_delete = {"DELETE", "rest_client: delete request %s ", rest_url_steps::proxied,
                                        rest_body_use::none};
constexpr rest_operation rest_delete_body = {"DELETE", "rest_client: delete request %s ", rest_url_steps::proxied,
                                             rest_body_use::attached};
constexpr rest_operation rest_head = {"HEAD", "rest_client: head request %s ", rest_url_steps::proxied,
                                      rest_body_use::none};
constexpr rest_operation rest_post = {"POST", "rest_client: post request %s ", rest_url_steps::proxied,
                                      rest_body_use::attached};
constexpr rest_operation rest_patch = {"PATCH", "rest_client: patch request %s ", rest_url_steps::proxied,
                                       rest_body_use::attached};
constexpr rest_operation rest_put_operation = {"PUT", "rest_client: put request %s ", rest_url_steps::proxied,
                                               rest_body_use::attached};
constexpr rest_operation rest_multipart_put = {"PUT", "rest_client: multipart put request %s ", rest_url_steps::proxied,
                                               rest_body_use::as_is};
constexpr rest_operation rest_try_get = {"GET", "rest_client: try get request %s ", rest_url_steps::probed,
                                         rest_body_use::none};

// The state one call carries from attempt to attempt.
struct rest_call {
    const rest_operation& operation;
    std::string first_url;  // the URL the caller addressed: its origin alone gets the caller's credentials
    std::string url;
    const char* tls;
    const char* agent;
    rest_header* headers;       // the caller's list, released when the call ends
    rest_header* next_headers;  // what the next attempt sends instead of a copy of the caller's list
    char* body;                 // the body file name while no request holds it
    bool follow;
    int authentications;
    int redirections;
    int attempts;
    const volatile int* run;
    rest_url* endpoint;  // of the current attempt: the origin, or the proxy carrying the whole URL
    const rest_transfer_bounds* bounds;  // the caller's, or null
    rest_client_report* report;          // the caller's, or null
    // After a redirection, the headers the current URL's origin may receive from the caller (a
    // filtered copy, null when nothing is left). A retry answering a challenge starts from it.
    rest_header* origin_headers;
    bool tunnel;  // the current attempt reaches its origin through the proxy's CONNECT tunnel
};

// The caller's headers as the current origin may receive them.
rest_header* rest_origin_base(const rest_call& call) { return call.redirections > 0 ? call.origin_headers : call.headers; }

// Made-up answer after a local failure. Without an agent text the "User-Agent" header cannot be
// made and the response comes back empty.
rest_response* rest_client_failure(const char* agent, int status, const char* reason)
{
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    if (rest_response_header(response, "User-Agent", agent) == nullptr) return response;
    return rest_failure_response(response, status, reason);
}

// Releases what the call still holds and answers the response.
rest_response* rest_end_call(rest_call& call, rest_response* response)
{
    call.endpoint = rest_liberate_url(call.endpoint);
    rest_liberate_headers(call.headers);
    call.headers = nullptr;
    rest_liberate_headers(call.next_headers);
    call.next_headers = nullptr;
    rest_liberate_headers(call.origin_headers);
    call.origin_headers = nullptr;
    call.body = liberate(call.body);
    return response;
}

rest_response* rest_fail_call(rest_call& call, int status, const char* reason)
{
    return rest_end_call(call, rest_client_failure(call.agent, status, reason));
}

bool rest_splits_lines(const char* text)
{
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// A carriage return or line feed in any text that goes into the request head would let the caller's
// text end the line and start another: such a request is never sent.
bool rest_request_is_safe(const rest_call& call)
{
    if (rest_splits_lines(call.endpoint->path) || rest_splits_lines(call.endpoint->host) ||
        rest_splits_lines(call.agent))
        return false;
    const rest_header* sent = call.next_headers != nullptr ? call.next_headers : call.headers;
    for (const rest_header* header = sent; header != nullptr; header = header->next)
        if (rest_splits_lines(header->name) || rest_splits_lines(header->value)) return false;
    return true;
}

// Resolves the endpoint of the attempt into call.endpoint; 0, or the made-up status with its reason.
int rest_resolve_endpoint(rest_call& call, const char** reason)
{
    const char* analysis = call.operation.steps == rest_url_steps::proxied ? "Incorrect Url" : "Url Anaysis";
    if (call.operation.steps != rest_url_steps::proxied && rest_usable_text(call.url.c_str()) == 0) {
        *reason = "NULL URL";
        return rest_status_null_url;
    }
    // Over TLS the proxy only relays a tunnel: the endpoint is the origin itself.
    call.tunnel = false;
    if (call.operation.steps != rest_url_steps::probed && rest_usable_text(call.tls) != 0) {
        rest_url* proxy = rest_proxy_endpoint(nullptr, 0);
        call.tunnel = proxy != nullptr;
        rest_liberate_url(proxy);
    }
    call.endpoint = call.operation.steps == rest_url_steps::probed || call.tunnel ? rest_analyse_url(call.url.c_str())
                                                                                 : rest_proxy_url(call.url.c_str());
    if (call.endpoint == nullptr) {
        *reason = analysis;
        return rest_status_url_analysis;
    }
    if (call.operation.steps == rest_url_steps::proxied) {
        if (call.endpoint->port <= socket_last_port) return 0;
        call.endpoint = rest_liberate_url(call.endpoint);
        *reason = analysis;
        return rest_status_url_analysis;
    }
    call.endpoint = rest_validate_url(call.endpoint);
    if (call.endpoint == nullptr) {
        *reason = "Url Validation";
        return rest_status_url_validation;
    }
    return 0;
}

// Whether the URL the caller asked for names https (the endpoint may be a proxy's).
bool rest_asks_https(const std::string& url)
{
    rest_url* analysed = rest_analyse_url(url.c_str());
    bool https = analysed != nullptr && text_equal_nocase(analysed->scheme, "https");
    rest_liberate_url(analysed);
    return https;
}

// Opens the attempt's connection through the proxy's tunnel.
rest_channel* rest_open_tunnelled(const rest_call& call)
{
    char credentials[rest_proxy_credentials_area];
    rest_url* proxy = rest_proxy_endpoint(credentials, sizeof credentials);
    if (proxy == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    rest_channel* channel =
        rest_open_tunnel(proxy, credentials, call.endpoint->host, call.endpoint->port, call.tls, call.report);
    int error = errno;
    rest_liberate_url(proxy);
    errno = error;
    return channel;
}

rest_channel* rest_open_attempt(const rest_call& call)
{
    const rest_url* endpoint = call.endpoint;
    // A URL that asks for https is never answered in plain text: without a TLS configuration there is
    // nothing to secure the connection with, so it is not opened at all (through a proxy neither).
    if (rest_asks_https(call.url) && rest_usable_text(call.tls) == 0) {
        errno = EPROTONOSUPPORT;
        log_format("Rest Client Failure(%u) to open : %s:%u without TLS configuration\n", static_cast<unsigned>(errno),
                   endpoint->host != nullptr ? endpoint->host : "", static_cast<unsigned>(endpoint->port));
        return nullptr;
    }
    rest_channel* channel =
        call.operation.steps == rest_url_steps::probed
            ? rest_open_probed_client(endpoint->host, endpoint->port, call.tls, call.attempts, call.run)
        : call.tunnel ? rest_open_tunnelled(call)
                      : rest_open_reporting(endpoint->host, endpoint->port, call.tls, call.report);
    if (channel != nullptr) {
        if (call.bounds != nullptr) rest_secure_bounds(channel, *call.bounds);
        return channel;
    }
    log_format("Rest Client Failure(%u) to open : %s:%u \n", static_cast<unsigned>(errno),
               endpoint->host != nullptr ? endpoint->host : "", static_cast<unsigned>(endpoint->port));
    return nullptr;
}

// Links a chain of headers at the end of the request's list.
void rest_append_chain(rest_request* request, rest_header* chain)
{
    if (chain == nullptr) return;
    chain->previous = request->last_header;
    if (request->last_header != nullptr)
        request->last_header->next = chain;
    else
        request->first_header = chain;
    rest_header* last = chain;
    while (last->next != nullptr)
        last = last->next;
    request->last_header = last;
}

// A plain request through the proxy goes to the proxy itself: its credentials may go with it.
bool rest_add_proxy_credentials(const rest_call& call, rest_request* request)
{
    if (call.tunnel || call.operation.steps == rest_url_steps::probed) return true;
    char credentials[rest_proxy_credentials_area];
    rest_url* proxy = rest_proxy_endpoint(credentials, sizeof credentials);
    rest_liberate_url(proxy);
    if (proxy == nullptr || credentials[0] == 0) return true;
    return rest_request_header(request, "Proxy-Authorization", credentials) != nullptr;
}

bool rest_add_headers(rest_call& call, rest_request* request)
{
    if (!rest_add_proxy_credentials(call, request)) return false;
    rest_header* chain = call.next_headers;
    call.next_headers = nullptr;
    if (chain == nullptr) {
        const rest_header* base = rest_origin_base(call);
        chain = rest_duplicate_headers(const_cast<rest_header*>(base));
        if (chain == nullptr && base != nullptr) return false;
    }
    rest_append_chain(request, chain);
    return true;
}

bool rest_attach_body(rest_call& call, rest_request* request)
{
    if (call.operation.body == rest_body_use::none || call.body == nullptr) return true;
    char* body = call.body;
    call.body = nullptr;
    rest_request_body(request, body, rest_body_file);
    if (call.operation.body == rest_body_use::as_is) return true;
    if (*body != 0) {
        rest_content_length(request, body);
        rest_content_type(request, body);
        return true;
    }
    return rest_resolve_header(request->first_header, "Content-Length") != nullptr ||
           rest_request_header(request, "Content-Length", "0") != nullptr;
}

// The body file name goes back to the call before the response is dropped, so the next attempt
// sends the same file.
void rest_take_body_back(rest_call& call, rest_response* response)
{
    if (response->request == nullptr || call.operation.body == rest_body_use::none) return;
    call.body = response->request->body;
    response->request->body = nullptr;
}

// One attempt: endpoint, connection, request, response. Answers the response read, or the made-up
// one after a local failure (the call is then ended).
rest_response* rest_attempt(rest_call& call, bool* read)
{
    *read = false;
    const char* reason = nullptr;
    int status = rest_resolve_endpoint(call, &reason);
    if (status != 0) return rest_fail_call(call, status, reason);
    if (!rest_request_is_safe(call)) return rest_fail_call(call, rest_status_request_failure, "Request Creation");
    rest_channel* channel = rest_open_attempt(call);
    if (channel == nullptr) return rest_fail_call(call, rest_status_client_failure, "Client Failure");
    rest_request* request = rest_client_new_request(call.agent, call.operation.method, call.endpoint);
    if (request != nullptr) {
        request->host = allocate_string(call.endpoint->host);
        if (request->host == nullptr) request = rest_liberate_request(request);
    }
    if (request == nullptr) {
        rest_close_channel(channel);
        return rest_fail_call(call, rest_status_request_failure, "Request Creation");
    }
    const char* failure = nullptr;
    if (!rest_add_headers(call, request))
        failure = "Request Headers";
    else if (!rest_attach_body(call, request))
        failure = "Request Body";
    else if (rest_client_send_request(channel, request) == nullptr)
        failure = "Request Send";
    else if (socket_timed_out(channel->error) != 0)
        failure = "Request Timeout";  // a peer that stopped reading that long is not answering either
    if (failure != nullptr) {
        rest_close_channel(channel);
        rest_liberate_request(request);
        return rest_fail_call(call, rest_status_request_failure, failure);
    }
    rest_read_result result = rest_read_result::complete;
    channel->head_request = std::strcmp(request->method, "HEAD") == 0 ? 1 : 0;
    rest_response* response = rest_client_accept_response(channel, call.agent, &result);
    if (response == nullptr || result != rest_read_result::complete) {
        bool answered = response != nullptr || result == rest_read_result::timed_out;
        rest_liberate_response(response);
        rest_liberate_request(request);
        return rest_fail_call(call, rest_status_request_failure,
                              answered ? rest_read_failure(result) : "Response Failure");
    }
    response->request = request;
    *read = true;
    return response;
}

void rest_trace_redirection(const rest_call& call, const char* url)
{
    char line[rest_client_message_area];
    text_format(line, sizeof line, "rest_client: redirection of %s:%u to %s",
                call.endpoint->host != nullptr ? call.endpoint->host : "", static_cast<unsigned>(call.endpoint->port),
                rest_shown_target(url).c_str());
    rest_message(line);
    log_message(line);
}

// What follows a response read: the next URL (allocated) when the call goes on, or null when the
// response is the answer. Headers for the next attempt are left in the call.
bool rest_follow(rest_call& call, rest_response* response)
{
    if (!call.follow) return false;
    // A challenge is answered with what this origin may receive: after a redirection to another
    // origin, not the caller's credentials or cookies, and not the library's default credentials.
    bool first_origin = call.redirections == 0 || rest_client_same_origin(call.first_url.c_str(), call.url.c_str());
    rest_header* base = rest_origin_base(call);
    rest_header* authorization =
        first_origin ? rest_client_check_authentication(response, call.url.c_str(), response->request, base) : nullptr;
    if (authorization != nullptr) {
        // A second challenge goes to the caller.
        if (call.authentications != 0) {
            rest_liberate_headers(authorization);
            return false;
        }
        call.authentications++;
        rest_liberate_headers(call.next_headers);
        call.next_headers = authorization;
        return true;
    }
    if (call.redirections >= rest_redirection_limit) return false;
    char* next = rest_client_check_redirection(response, call.url.c_str(), response->request);
    if (next == nullptr) return false;
    call.redirections++;
    rest_liberate_headers(call.next_headers);
    rest_header* origin =
        rest_client_redirect_headers(response, call.headers, call.first_url.c_str(), call.url.c_str(), next);
    rest_liberate_headers(call.origin_headers);
    call.origin_headers = origin;
    call.next_headers = nullptr;
    rest_trace_redirection(call, next);
    call.url = next;
    liberate(next);
    return true;
}

rest_response* rest_client_call(const rest_operation& operation, const char* url, const char* tls, const char* agent,
                                rest_header* headers, char* body, int attempts, const volatile int* run,
                                const rest_transfer_bounds* bounds = nullptr, rest_client_report* report = nullptr)
{
    rest_call call = {operation, std::string(), std::string(), tls, agent, headers, nullptr, body, true, 0, 0,
                      attempts, run, nullptr, bounds, report, nullptr, false};
    if (report != nullptr) *report = rest_client_report{};
    if (url == nullptr) return rest_end_call(call, nullptr);
    if (*url == '!') {
        call.follow = false;
        url++;
    }
    call.url = url;
    call.first_url = url;
    for (;;) {
        if (call.run != nullptr && *call.run == 0) return rest_end_call(call, nullptr);
        char line[rest_client_message_area];
        text_format(line, sizeof line, operation.trace, rest_shown_target(call.url.c_str()).c_str());
        rest_message(line);
        bool read = false;
        rest_response* response = rest_attempt(call, &read);
        if (!read || !rest_follow(call, response)) return rest_end_call(call, response);
        rest_take_body_back(call, response);
        rest_discard_response(response);
        call.endpoint = rest_liberate_url(call.endpoint);
    }
}

}  // namespace

rest_request* rest_client_new_request(const char* agent, const char* method, const rest_url* endpoint)
{
    if (endpoint == nullptr) return nullptr;
    trace_client_request(agent, method, endpoint);
    rest_request* request = rest_allocate_request();
    if (request == nullptr) return nullptr;
    request->method = allocate_string(method);
    request->target = allocate_string(endpoint->path != nullptr ? endpoint->path : "/");
    request->version = allocate_string("HTTP/1.1");
    if (request->method == nullptr || request->target == nullptr || request->version == nullptr ||
        rest_request_header(request, "Host", endpoint->host) == nullptr ||
        rest_request_header(request, "User-Agent", agent) == nullptr)
        return rest_liberate_request(request);
    trace_headers(agent, request->first_header, "-->");
    return request;
}

rest_response* rest_client_get_request(const char* url, const char* tls, const char* agent, rest_header* headers)
{
    return rest_client_call(rest_get, url, tls, agent, headers, nullptr, 0, nullptr);
}

rest_response* rest_client_get_bounded(const char* url, const char* tls, const char* agent, rest_header* headers,
                                       const rest_transfer_bounds* bounds, rest_client_report* report)
{
    return rest_client_call(rest_get, url, tls, agent, headers, nullptr, 0, nullptr, bounds, report);
}

rest_response* rest_client_get_request_body(const char* url, const char* tls, const char* agent, rest_header* headers,
                                            char* body)
{
    return rest_client_call(rest_get_body, url, tls, agent, headers, body, 0, nullptr);
}

rest_response* rest_client_delete_request(const char* url, const char* tls, const char* agent, rest_header* headers)
{
    return rest_client_call(rest_delete, url, tls, agent, headers, nullptr, 0, nullptr);
}

rest_response* rest_client_delete_request_body(const char* url, const char* tls, const char* agent,
                                               rest_header* headers, char* body)
{
    return rest_client_call(rest_delete_body, url, tls, agent, headers, body, 0, nullptr);
}

rest_response* rest_client_head_request(const char* url, const char* tls, const char* agent, rest_header* headers)
{
    return rest_client_call(rest_head, url, tls, agent, headers, nullptr, 0, nullptr);
}

rest_response* rest_client_post_request(const char* url, const char* tls, const char* agent, char* body,
                                        rest_header* headers)
{
    return rest_client_call(rest_post, url, tls, agent, headers, body, 0, nullptr);
}

rest_response* rest_client_patch_request(const char* url, const char* tls, const char* agent, char* body,
                                         rest_header* headers)
{
    return rest_client_call(rest_patch, url, tls, agent, headers, body, 0, nullptr);
}

rest_response* rest_client_put_request(const char* url, const char* tls, const char* agent, char* body,
                                       rest_header* headers)
{
    return rest_client_call(rest_put_operation, url, tls, agent, headers, body, 0, nullptr);
}

rest_response* rest_client_multipart_put_request(const char* url, const char* tls, const char* agent, char* body,
                                                 rest_header* headers)
{
    return rest_client_call(rest_multipart_put, url, tls, agent, headers, body, 0, nullptr);
}

rest_response* rest_client_try_get_request(const char* url, const char* tls, const char* agent, rest_header* headers,
                                           int attempts, const volatile int* run)
{
    return rest_client_call(rest_try_get, url, tls, agent, headers, nullptr, attempts, run);
}
