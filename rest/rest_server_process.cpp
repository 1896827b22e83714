// Processing one request: the screening for script injection, the request and response hooks, the
// security check, the Host rule, Basic authentication, dispatch by method, CORS headers, and the
// message step that sends the answer and ends the channel.
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <cstring>
#include <string>

namespace {

constexpr std::size_t rest_methods_area = 64;

// Usable text holding "%3Cscript" (either case of the word) at its first "%", or, without any "%",
// the word after its first "<".
bool rest_suspicious(const char* text)
{
    if (rest_usable_text(text) == 0) return false;
    const char* percent = std::strchr(text, '%');
    if (percent != nullptr)
        return std::strncmp(percent + 1, "3Cscript", 8) == 0 || std::strncmp(percent + 1, "3CSCRIPT", 8) == 0;
    const char* angle = std::strchr(text, '<');
    return angle != nullptr && (std::strstr(angle, "script") != nullptr || std::strstr(angle, "SCRIPT") != nullptr);
}

// The label of the first suspicious part, or null.
const char* rest_screen(const rest_request* request)
{
    if (rest_suspicious(request->method)) return "REQUEST METHOD";
    if (rest_suspicious(request->target)) return "REQUEST OBJECT";
    if (rest_suspicious(request->version)) return "REQUEST VERSION";
    if (rest_suspicious(request->parameters)) return "REQUEST PARAMETERS";
    for (const rest_header* header = request->first_header; header != nullptr; header = header->next) {
        if (rest_suspicious(header->name)) return "HEADER NAME";
        if (rest_suspicious(header->value)) return "HEADER VALUE";
    }
    return nullptr;
}

void rest_report_injection(const rest_channel* channel, const char* label)
{
    log_message("JAVASCRIPT INJECTION ATTACK");
    log_message(label);
    char* remote = socket_address_text(&channel->connection.peer);
    log_format("JS REMOTE:%s", remote != nullptr ? remote : "");
    liberate(remote);
}

void rest_add_cors(rest_channel* channel, rest_request* request, rest_response* response)
{
    const rest_header* origin = rest_resolve_header(request->first_header, "Origin");
    if (origin == nullptr) return;
    rest_response_header(response, "Access-Control-Allow-Origin",
                         rest_server_settings.cors_wildcard != 0 ? "*" : origin->value);
    rest_response_header(response, "Access-Control-Allow-Credentials", "true");
    const rest_server_handlers& handlers = channel->server->handlers;
    if (rest_resolve_header(request->first_header, "Access-Control-Request-Method") != nullptr) {
        char methods[rest_methods_area];
        rest_response_header(response, "Access-Control-Allow-Methods",
                             rest_answered_methods(channel->server, methods, sizeof methods));
        rest_response_header(response, "Access-Control-Max-Age", "86400");
        const rest_header* asked = rest_resolve_header(request->first_header, "Access-Control-Request-Headers");
        if (asked != nullptr) {
            rest_response_header(response, "Access-Control-Allow-Headers", asked->value);
            return;
        }
    }
    if (handlers.cors != nullptr) handlers.cors(handlers.user, channel, request, response);
}

bool rest_authenticated(rest_channel* channel, const rest_request* request)
{
    const rest_server_handlers& handlers = channel->server->handlers;
    const rest_header* authorization = rest_resolve_header(request->first_header, "Authorization");
    if (authorization == nullptr) return false;
    char user[rest_basic_area];
    char password[rest_basic_area];
    if (rest_basic_credentials(authorization->value, user, sizeof user, password, sizeof password) == 0) return false;
    bool accepted = handlers.authenticate(handlers.user, channel, user, password) != 0;
    // The password does not linger in this frame once it is judged.
    std::memset(password, 0, sizeof password);
    return accepted;
}

rest_response* rest_dispatch(rest_channel* channel, rest_request* request)
{
    const rest_server_handlers& handlers = channel->server->handlers;
    struct route {
        const char* method;
        rest_response* (*handler)(void*, rest_channel*, rest_request*);
    };
    const route routes[] = {{"GET", handlers.get},
                            {"POST", handlers.post},
                            {"PUT", handlers.put},
                            {"DELETE", handlers.remove},
                            {"HEAD", handlers.head}};
    // A server that answers GET answers HEAD with the same head, unless it has a HEAD of its own.
    if (std::strcmp(request->method, "HEAD") == 0 && handlers.head == rest_refuse_method)
        return handlers.get(handlers.user, channel, request);
    for (const route& entry : routes)
        if (std::strcmp(request->method, entry.method) == 0) return entry.handler(handlers.user, channel, request);
    return rest_refuse_method(handlers.user, channel, request);
}

// A connection stays open for the next request when both sides speak HTTP/1.1 without asking to
// close, the cap on its requests is not reached, and the client can tell where this answer ends.
bool rest_keep_open(const rest_channel* channel, const rest_response* response, const rest_request* request)
{
    const rest_server_settings_record& settings = rest_server_settings;
    if (channel->server == nullptr || settings.stop != 0 || channel->served + 1 >= settings.keep_alive_requests)
        return false;
    if (request == nullptr || request->version == nullptr || std::strcmp(request->version, "HTTP/1.1") != 0)
        return false;
    const rest_header* asked = rest_resolve_header(request->first_header, "Connection");
    if (asked != nullptr && asked->value != nullptr && text_equal_nocase(asked->value, "close")) return false;
    if (rest_resolve_header(response->first_header, "Connection") != nullptr) return false;
    // After a refusal the client may be out of step; only the answers a client goes on from stay open.
    int status = response->status;
    if (status >= 400 && status != 401 && status != 403 && status != 404) return false;
    // A declared body that was not taken would be read as the next request.
    const rest_header* length = rest_resolve_header(request->first_header, "Content-Length");
    if (length != nullptr && request->body == nullptr && text_read_decimal(length->value) != 0) return false;
    bool no_body = std::strcmp(request->method, "HEAD") == 0 || response->status == 204 || response->status == 304;
    return no_body || rest_resolve_header(response->first_header, "Content-Length") != nullptr;
}

// What the client sent after this request stays for the next one: the answer is about to take the
// buffer. False when it cannot be kept.
bool rest_keep_unread(rest_channel* channel)
{
    int buffered = channel->fill > channel->position ? channel->fill - channel->position : 0;
    int ahead = channel->pending != nullptr ? channel->pending_fill - channel->pending_position : 0;
    if (buffered + ahead == 0) {
        channel->pending = liberate(channel->pending);
        channel->pending_capacity = channel->pending_fill = channel->pending_position = 0;
        return true;
    }
    auto* area = static_cast<char*>(allocate(buffered + ahead, "pending"));
    if (area == nullptr) return false;
    std::memcpy(area, channel->buffer + channel->position, static_cast<std::size_t>(buffered));
    if (ahead > 0)
        std::memcpy(area + buffered, channel->pending + channel->pending_position, static_cast<std::size_t>(ahead));
    liberate(channel->pending);
    channel->pending = area;
    channel->pending_capacity = channel->pending_fill = buffered + ahead;
    channel->pending_position = 0;
    return true;
}

}  // namespace

rest_response* rest_server_failure(rest_channel* channel, int status, const char* message)
{
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    rest_response_header(response, "Server", rest_server_name(channel));
    return rest_failure_response(response, status, message);
}

rest_response* rest_process_request(rest_channel* channel, rest_request* request)
{
    rest_message("rest_server: rest_process_request:start");
    const rest_server_handlers& handlers = channel->server->handlers;
    if (std::strcmp(request->method, "OPTIONS") == 0) return handlers.options(handlers.user, channel, request);
    if (handlers.security != nullptr && handlers.security(handlers.user, channel, request) == 0) {
        rest_message("rest_server: rest_process_request: security failure");
        return nullptr;
    }
    if (std::strcmp(request->version, "HTTP/1.1") == 0 && rest_resolve_header(request->first_header, "Host") == nullptr)
        return rest_server_failure(channel, 400, "Bad Request Expected Host");
    if (handlers.authenticate != nullptr && !rest_authenticated(channel, request)) {
        rest_response* refusal = rest_server_failure(channel, 401, "Not Authorised");
        rest_response_header(refusal, "WWW-Authenticate", "Basic realm=*");
        return refusal;
    }
    rest_message("rest_server: rest_process_request:message dispatch");
    return rest_dispatch(channel, request);
}

rest_response* rest_process_request_chain(rest_channel* channel, rest_request* request)
{
    request->channel = channel;
    const char* label = rest_screen(request);
    if (label != nullptr) {
        rest_report_injection(channel, label);
        std::string target = request->target != nullptr ? request->target : "";
        if (request->parameters != nullptr) target.append("?").append(request->parameters);
        rest_report_refusal(channel, 400, request->method, target.c_str());
        return rest_server_failure(channel, 400, "BAD REQUEST");
    }
    trace_server_request(rest_server_name(channel), request);
    const rest_server_handlers& handlers = channel->server->handlers;
    if (handlers.request != nullptr) handlers.request(handlers.user, channel, request);
    rest_response* response = rest_process_request(channel, request);
    if (response != nullptr) rest_add_cors(channel, request, response);
    // Shaped before the hook, so that it sees the answer that goes out (206, 304, 416).
    if (response != nullptr) rest_shape_answer(channel, request, response);
    if (handlers.response != nullptr) handlers.response(handlers.user, channel, response);
    return response;
}

int rest_process_message(rest_channel* channel, rest_request* request)
{
    rest_response* response = rest_process_request_chain(channel, request);
    if (response == nullptr) {
        rest_message("rest_server: process request failure");
        rest_message("rest_server: liberate response");
        rest_discard_request(request);
        rest_message("rest_server: process message ooops");
        // No answer, but the channel is done all the same: the client is not left waiting.
        rest_drop_channel(channel, rest_drop_processed);
        return 0;
    }
    char* version = allocate_string(request->version);
    if (version != nullptr) {
        liberate(response->version);
        response->version = version;
    }
    if (rest_hold_answer(channel, response, request)) return 0;
    return rest_finish_message(channel, response, request);
}

int rest_finish_message(rest_channel* channel, rest_response* response, rest_request* request)
{
    bool keep = rest_keep_open(channel, response, request) && rest_keep_unread(channel);
    if (keep) rest_response_header(response, "Connection", "keep-alive");
    rest_message("rest_server: transmit response");
    int sent = rest_transmit_answer(channel, response, request);
    rest_message("rest_server: liberate request");
    if (response->request != request) {
        rest_discard_request(request);
    } else if (request->body_kind == rest_body_file && request->body != nullptr) {
        platform_remove_file(request->body);
    }
    rest_message("rest_server: liberate response");
    rest_drop_response(response);
    channel->served++;
    // A large file body goes out from the loop as the client reads it, holding no worker meanwhile.
    if (sent == rest_transmit_handed) {
        channel->send_keep = keep ? 1 : 0;
        if (rest_return_channel(channel, rest_state_sending)) return 0;
        sent = 0;
    }
    if (keep && sent != 0 && rest_return_channel(channel, rest_state_head)) return 0;
    rest_drop_channel(channel, rest_drop_processed);
    rest_message("rest_server: process message done");
    return 0;
}

rest_request* rest_discard_request(rest_request* request)
{
    if (request == nullptr) return nullptr;
    if (request->body_kind == rest_body_file && request->body != nullptr) platform_remove_file(request->body);
    return rest_liberate_request(request);
}
