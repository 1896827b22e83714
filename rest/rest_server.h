// The library's HTTP/1.1 server: one loop waits on the listening socket, the accepted channels and
// the application's extra sockets, reads one request per channel and answers it through a handler table.
#pragma once

#include "rest/rest.h"

#include <cstdint>

struct rest_server;
struct rest_worker;
struct rest_server_loop;

// An application socket waited on beside the server's own; the object is the application's.
struct rest_extra_socket {
    rest_extra_socket* previous;
    rest_extra_socket* next;
    void* object;
    int socket;
};

// Every entry may be null; the defaults are given per entry. user is passed first to every call.
struct rest_server_handlers {
    void* user;
    // Once before the loop; 0 stops the server (rest_run_server answers 33).
    int (*start)(void* user, rest_server* server);
    // When present every request must carry Basic credentials that this accepts (non-zero).
    int (*authenticate)(void* user, rest_channel* channel, const char* name, const char* password);
    // Handlers give the response (null: no response). Default: 405 "Incorrect Method".
    rest_response* (*get)(void* user, rest_channel* channel, rest_request* request);
    rest_response* (*post)(void* user, rest_channel* channel, rest_request* request);
    rest_response* (*put)(void* user, rest_channel* channel, rest_request* request);
    rest_response* (*remove)(void* user, rest_channel* channel, rest_request* request);  // DELETE
    rest_response* (*head)(void* user, rest_channel* channel, rest_request* request);
    // Default: 200 "OK" with "Allow".
    rest_response* (*options)(void* user, rest_channel* channel, rest_request* request);
    // An extra socket is readable; 0 removes its entry.
    int (*extra_socket)(void* user, rest_server* server, rest_extra_socket* entry);
    // Every request that passed the screening, before it is processed.
    void (*request)(void* user, rest_channel* channel, rest_request* request);
    // Every response (or null) after processing.
    void (*response)(void* user, rest_channel* channel, rest_response* response);
    // When present and answering 0, the request gets no response.
    int (*security)(void* user, rest_channel* channel, rest_request* request);
    void* extra_value;
    // CORS did not supply "Access-Control-Allow-Headers".
    void (*cors)(void* user, rest_channel* channel, rest_request* request, rest_response* response);
    // Worker management (codes below); 0 refuses. Default: the worker runs at once on the loop's thread.
    int (*worker)(void* user, int code, rest_worker* worker);
    // Once, after the "listening" line.
    void (*ready)(void* user);
    // A request the server ended on its own before any other entry saw it: refused by its screening
    // (400, 413, 414, 431, 501, 505), no worker free (503), or unreadable (status 0: no answer went
    // out). method and target (with its query) as far as they could be read, else null. Called on
    // the loop's thread or a worker's.
    void (*refused)(void* user, rest_channel* channel, const char* method, const char* target, int status);
};

struct rest_server {
    unsigned port;
    char* name;
    int select_seconds;
    int select_microseconds;
    int idle_countdown;
    rest_header* extra_headers;  // written into every response before its own headers
    rest_channel* first_channel;
    rest_channel* last_channel;
    rest_channel* selected_channel;
    rest_extra_socket* first_extra;
    rest_extra_socket* last_extra;
    rest_extra_socket* selected_extra;
    struct connection listening;
    rest_server_handlers handlers;
    tls_configuration* configuration;  // not owned: it stays in the configuration cache
    int secure;                        // TLS was asked for: no channel is ever served in plain text
    unsigned handshakes;
    std::uint64_t tls_stamp;  // the TLS files the listening context was built from, as they were then
    socket_watch* watch;  // the wait's work area, grown with the number of sockets
    int watch_capacity;
    int wake;  // readable when a signal or rest_stop_server asks the loop to look at its flags; -1: none
    rest_server_loop* loop;  // the loop's own bookkeeping (answers it holds, pauses)
};

// Worker of the thread mode. The application's worker hook runs rest_run_worker for it on a thread
// of its own; the worker is free again (channel null) when that returns.
struct rest_worker {
    rest_worker* previous;
    rest_worker* next;
    rest_channel* channel;
    rest_request* request;
    int toggle;
    long process;
    void* thread;  // the application's own record of the worker's thread (rest_thread_worker keeps one here)
};

constexpr int rest_worker_created = 1;  // a new worker joined the list
constexpr int rest_worker_start = 3;    // the worker holds a channel and a request: process them
constexpr int rest_worker_end = 4;      // the server stops: end the worker's thread

// Exit codes of rest_run_server.
constexpr int rest_server_stopped = 0;
constexpr int rest_server_no_name = 27;
constexpr int rest_server_refused_start = 33;
constexpr int rest_server_not_created = 40;

// Reasons a channel is dropped for.
constexpr int rest_drop_processed = 4;
constexpr int rest_drop_read_failure = 5;
constexpr int rest_drop_unreadable = 6;
constexpr int rest_drop_no_worker = 7;
constexpr int rest_drop_accept_failure = 8;
constexpr int rest_drop_rejected = 9;

// Runs a server until it is stopped; tls names a TLS configuration (null or empty: plain HTTP).
int rest_run_server(const char* name, unsigned port, const char* tls, const rest_server_handlers* handlers);
rest_server* rest_create_server(unsigned port, const char* tls, const rest_server_handlers* handlers);
rest_server* rest_release_server(rest_server* server);
// The server owns an added entry (made with allocate) and releases it when it is removed.
rest_extra_socket* rest_new_extra_socket(int socket, void* object);
void rest_add_socket(rest_server* server, rest_extra_socket* entry);
void rest_remove_socket(rest_server* server, rest_extra_socket* entry);
// Asks the loop to stop; safe from any thread and from a signal handler.
void rest_stop_server();
// 1 while a loop runs.
int rest_server_running();

// Server-wide settings; each setter answers the previous value.
int rest_set_select_timeout(int seconds);
int rest_set_read_timeout(int seconds);
int rest_set_write_timeout(int seconds);
// Deadlines of a connection, in seconds: its whole request head (default 30), its TLS handshake
// (default 10), and the wait for a first byte, also between requests on a kept connection (default 10).
int rest_set_head_timeout(int seconds);
int rest_set_handshake_timeout(int seconds);
int rest_set_idle_timeout(int seconds);
// Requests answered on one connection before it is closed (default 100; 1: none kept open).
int rest_set_keep_alive_requests(int count);
int rest_set_thread_mode(int mode);  // bit 0: workers
// Workers busy at once (default 256); a request beyond them is answered 503 at once.
int rest_set_worker_limit(int count);
int rest_set_cors_wildcard(int flag);
// Request bodies above this many bytes are refused with 413 (default 64 MiB).
long long rest_set_body_limit(long long bytes);
constexpr long long rest_default_body_limit = 64LL * 1024 * 1024;

// Peer IPv4 addresses, up to 256 per list. An empty allow list admits everyone; a listed deny wins.
constexpr int rest_peer_list_capacity = 256;
// 0 added; 22 not a dotted IPv4 address; 28 the list is full.
int rest_allow_peer(const char* address);
int rest_deny_peer(const char* address);
void rest_clear_peer_lists();

// The loop's parts, in the order a request meets them.
int rest_select_sockets(rest_server* server);
int rest_accept_connection(rest_server* server);
int rest_accept_message(rest_channel* channel, unsigned port);
// A request read from the channel, or null when none can be read (also when its body is over the
// limit; nothing of it is kept on disk then). Works on any connected channel, a socket pair's too.
rest_request* rest_read_request(rest_channel* channel, unsigned port);
// The absolute URL of the request's Host header, kept in its host field; null without Host.
const char* rest_request_url(rest_request* request);
// Answers the request and drops the channel (also when no answer is given); 0.
int rest_process_message(rest_channel* channel, rest_request* request);
rest_response* rest_process_request_chain(rest_channel* channel, rest_request* request);
rest_response* rest_process_request(rest_channel* channel, rest_request* request);
// A failure page from this server (with its "Server" header).
rest_response* rest_server_failure(rest_channel* channel, int status, const char* message);
int rest_transmit_response(rest_channel* channel, rest_response* response, rest_request* request);
// The server's own channel list: a new channel at its end, and a channel leaving it.
rest_channel* rest_new_client(rest_server* server);
void rest_unlink_channel(rest_channel* channel);
// Unlinks and drops a channel of the server.
rest_channel* rest_server_drop(rest_channel* channel, int reason);

// Workers. A channel and request are handed to a free worker; rest_run_worker processes them.
rest_worker* rest_start_worker(rest_channel* channel, rest_request* request);
void rest_run_worker(rest_worker* worker);
// Sends rest_worker_end for every worker and releases the list (null server: no hook is called).
void rest_end_workers(rest_server* server);

// A worker hook that runs every worker's processing on a thread of its own.
int rest_thread_worker(void* user, int code, rest_worker* worker);

// GET and HEAD handlers serving the files below a directory read-only; the table's user data is the
// directory. Other files than regular ones, and names that are no files, give 404.
rest_response* rest_directory_get(void* root, rest_channel* channel, rest_request* request);
rest_response* rest_directory_head(void* root, rest_channel* channel, rest_request* request);
// Serves a directory read-only (GET and HEAD) from the command line:
// ostrel-serve [--verbose] [--threads] PORT DIRECTORY [TLS-CONFIGURATION]; answers rest_run_server's code.
int rest_directory_server(int argument_count, char** arguments);
// The file below root that a request target names, in buffer; 0 when the target may not name one
// (a "..", a backslash, a control byte, an encoded one of those, or no room): 400 for the caller.
int rest_directory_path(char* buffer, std::size_t capacity, const char* root, const char* target);
