// The server record: creation on a listening socket (over TLS when a configuration is named), its
// channel and extra-socket lists, and its release with everything it still holds.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

// Creation builds the record in steps, and once the record exists a step that fails hands it, half
// built, to the same release that ends a finished server. Connections and extra sockets hang on
// two doubly linked lists, appended at the tail and unlinked from any position, with a selected
// pointer beside each that must not outlive its entry. A channel leaves its list when it is
// dropped or handed on to be served, but keeps its server pointer. The handler table is filled up
// at creation and is read again to name the methods in an Allow header.
constexpr unsigned rest_code_allocation = 27;
constexpr int rest_idle_turns = 5000;
// The one result of socket_listen that counts as success; any other value ends the creation.
constexpr int rest_listening = 1;
// The longest list, "GET,HEAD,POST,PUT,DELETE,OPTIONS", takes 32 characters and its terminator, so
// 33 of these 64 bytes.
constexpr std::size_t rest_methods_area = 64;

rest_response* rest_default_options(void* user, rest_channel* channel, rest_request* request)
{
    (void)user;
    (void)request;
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    response->version = allocate_string("HTTP/1.1");
    rest_response_header(response, "Server", rest_server_name(channel));
    char methods[rest_methods_area];
    rest_response_header(response, "Allow", rest_answered_methods(channel->server, methods, sizeof methods));
    rest_response_header(response, "Content-Length", "0");
    return rest_response_status(response, 200, "OK");
}

// Works through the addresses of the table's fields, so the record itself changes. Afterwards none
// of these six handlers is null: a missing one refuses its method, except OPTIONS, which gets a
// real answer.
void rest_fill_defaults(rest_server_handlers& handlers)
{
    for (auto* entry : {&handlers.get, &handlers.post, &handlers.put, &handlers.remove, &handlers.head})
        if (*entry == nullptr) *entry = rest_refuse_method;
    if (handlers.options == nullptr) handlers.options = rest_default_options;
}

// The error is installed before the release, so subject and detail are read while everything they
// may refer to still exists.
rest_server* rest_creation_failure(rest_server* server, unsigned code, const char* subject, const char* detail)
{
    install_error(code, subject, detail);
    return rest_release_server(server);
}

}  // namespace

// Port 0 gives null with no error installed. The caller's handler table is copied, so it need not
// outlive the call.
rest_server* rest_create_server(unsigned port, const char* tls, const rest_server_handlers* handlers)
{
    if (port == 0) return nullptr;
    void* memory = allocate(static_cast<int>(sizeof(rest_server)), "rest_server");
    if (memory == nullptr) {
        install_error(rest_code_allocation, "rest", "allocate server");
        return nullptr;
    }
    rest_server* server = new (memory) rest_server{};
    // Set ahead of the first step that can fail, since a failure passes this record to the
    // release.
    server->wake = -1;
    server->loop = rest_open_loop();
    if (server->loop == nullptr) return rest_creation_failure(server, rest_code_allocation, "rest", "allocate server");
    int socket = socket_create(socket_family(), SOCK_STREAM, 0);
    if (socket < 0) return rest_creation_failure(server, static_cast<unsigned>(errno), "socket_create", platform_error_text(errno));
    // Stored before listening starts, so that a later failure, such as the TLS one, closes the
    // socket through the release.
    server->listening.socket = socket;
    if (socket_listen(socket, port) != rest_listening) {
        int error = errno;
        // A failed listen has closed the socket already.
        server->listening.socket = 0;
        return rest_creation_failure(server, static_cast<unsigned>(error), "socket_listen", platform_error_text(error));
    }
    // The loop takes connections as long as there are any and never waits on an empty backlog.
    platform_socket_blocking(socket, 0);
    if (tls != nullptr && tls[0] != 0 && rest_server_secure(server, tls) == 0)
        return rest_creation_failure(server, static_cast<unsigned>(errno), "tls configuration", "errno");
    // Body files of requests go below "rest" of the working directory; it may exist already.
    platform_make_directory("rest");
    server->port = port;
    server->select_seconds = rest_server_settings.select_timeout;
    server->select_microseconds = 0;
    server->idle_countdown = rest_idle_turns;
    if (handlers != nullptr) server->handlers = *handlers;
    rest_fill_defaults(server->handlers);
    return server;
}

// Accepts a partly built record as well as null. Channels already handed on to be served were
// unlinked before, so the first loop does not reach them, and they still point at this server.
rest_server* rest_release_server(rest_server* server)
{
    if (server == nullptr) return nullptr;
    // Unlinking moves first_channel on to the next entry, which is what ends this loop.
    while (server->first_channel != nullptr) {
        rest_channel* channel = server->first_channel;
        rest_unlink_channel(channel);
        rest_close_channel(channel);
    }
    rest_close_loop(server);
    while (server->first_extra != nullptr)
        rest_remove_socket(server, server->first_extra);
    if (server->secure != 0) rest_server_insecure(server);
    connection_close(&server->listening, 1);
    rest_liberate_headers(server->extra_headers);
    server->name = liberate(server->name);
    server->watch = liberate(server->watch);
    // The record was built by placement new in allocated memory, so its destructor has to be
    // called by hand before the memory is given back.
    server->~rest_server();
    return liberate(server);
}

// Besides answering 405, this function's address marks a method as unanswered:
// rest_answered_methods compares handlers against it.
rest_response* rest_refuse_method(void* user, rest_channel* channel, rest_request* request)
{
    (void)user;
    (void)request;
    rest_response* response = rest_server_failure(channel, 405, "Incorrect Method");
    char methods[rest_methods_area];
    if (response != nullptr) rest_response_header(response, "Allow", rest_answered_methods(channel->server, methods, sizeof methods));
    return response;
}

// Without a server all methods are named. HEAD is listed when GET is answered, even if it has no
// handler of its own: a server with only GET and POST handlers yields "GET,HEAD,POST,OPTIONS".
const char* rest_answered_methods(const rest_server* server, char* buffer, std::size_t capacity)
{
    std::string methods;
    const rest_server_handlers* handlers = server != nullptr ? &server->handlers : nullptr;
    auto answered = [](auto handler) { return handler != nullptr && handler != rest_refuse_method; };
    if (handlers == nullptr || answered(handlers->get)) methods += "GET,";
    if (handlers == nullptr || answered(handlers->get) || answered(handlers->head)) methods += "HEAD,";
    if (handlers == nullptr || answered(handlers->post)) methods += "POST,";
    if (handlers == nullptr || answered(handlers->put)) methods += "PUT,";
    if (handlers == nullptr || answered(handlers->remove)) methods += "DELETE,";
    methods += "OPTIONS";
    text_format(buffer, capacity, "%s", methods.c_str());
    return buffer;
}

// The links are left unset here; rest_add_socket sets them and must run before the entry is passed
// to rest_remove_socket.
rest_extra_socket* rest_new_extra_socket(int socket, void* object)
{
    auto* entry = static_cast<rest_extra_socket*>(allocate(sizeof(rest_extra_socket), "rest_extra_socket"));
    if (entry == nullptr) return nullptr;
    entry->socket = socket;
    entry->object = object;
    return entry;
}

// The entry must not be in a list yet: adding the last entry again would make it its own
// neighbour.
void rest_add_socket(rest_server* server, rest_extra_socket* entry)
{
    if (server == nullptr || entry == nullptr) return;
    entry->next = nullptr;
    entry->previous = server->last_extra;
    if (server->last_extra != nullptr)
        server->last_extra->next = entry;
    else
        server->first_extra = entry;
    server->last_extra = entry;
}

// Frees the entry but touches neither its socket nor its object, which remain the caller's
// concern.
void rest_remove_socket(rest_server* server, rest_extra_socket* entry)
{
    if (server == nullptr || entry == nullptr) return;
    if (entry->previous != nullptr)
        entry->previous->next = entry->next;
    else if (server->first_extra == entry)
        server->first_extra = entry->next;
    if (entry->next != nullptr)
        entry->next->previous = entry->previous;
    else if (server->last_extra == entry)
        server->last_extra = entry->previous;
    // Otherwise the selected pointer would refer to freed memory.
    if (server->selected_extra == entry) server->selected_extra = nullptr;
    liberate(entry);
}

// The channel is in the server's list before any socket is accepted for it, so a failed accept has
// to take it out again through rest_server_drop.
rest_channel* rest_new_client(rest_server* server)
{
    rest_message("rest_server: rest_new_client ");
    rest_channel* channel = rest_client_channel();
    if (channel == nullptr) return nullptr;
    channel->server = server;
    channel->previous = server->last_channel;
    if (server->last_channel != nullptr)
        server->last_channel->next = channel;
    else
        server->first_channel = channel;
    server->last_channel = channel;
    return channel;
}

// A second call does no harm: the links are null by then, and the comparisons with the first and
// last channel keep the list's ends untouched. The server pointer stays, because handlers still
// need the server's name and methods while the request is served.
void rest_unlink_channel(rest_channel* channel)
{
    rest_server* server = channel != nullptr ? channel->server : nullptr;
    if (server == nullptr) return;
    if (channel->previous != nullptr)
        channel->previous->next = channel->next;
    else if (server->first_channel == channel)
        server->first_channel = channel->next;
    if (channel->next != nullptr)
        channel->next->previous = channel->previous;
    else if (server->last_channel == channel)
        server->last_channel = channel->previous;
    if (server->selected_channel == channel) server->selected_channel = nullptr;
    channel->previous = nullptr;
    channel->next = nullptr;
}

// Unlinking comes first because it reads the channel's links, which must not be relied on after
// the drop.
rest_channel* rest_server_drop(rest_channel* channel, int reason)
{
    rest_unlink_channel(channel);
    return rest_drop_channel(channel, reason);
}

// Gives an empty text instead of null, so callers can pass it straight on as a header value. The
// text belongs to the server and goes with its release.
const char* rest_server_name(const rest_channel* channel)
{
    if (channel == nullptr || channel->server == nullptr || channel->server->name == nullptr) return "";
    return channel->server->name;
}
