// HTTP library: message records, body files, transfer and client requests.
// URLs and endpoints, headers, requests, responses and the codecs and tables that messages need.
#pragma once

#include "foundation/temporary_names.h"
#include "net/net.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------------------------------------
// Message records. Every text a record holds is its own (allocate_string), released with it.

struct rest_request;
struct rest_channel;

struct rest_header {
    rest_header* previous;
    rest_header* next;
    rest_request* owner;  // set when a request's own operations append the header; read by rest_drop_header
    char* name;
    char* value;
};

// Body kinds of requests and responses.
constexpr int rest_body_file = 0;  // the body field names a file
constexpr int rest_body_text = 1;  // the body field is the body itself
// The body field names a stored file (a served file, a package): it is streamed like a body file
// but never removed, neither after sending nor when the response is dropped.
constexpr int rest_body_kept_file = 2;

struct rest_request {
    rest_header* first_header;
    rest_header* last_header;
    char* method;
    char* target;
    char* parameters;
    char* version;
    int body_kind;
    int port;
    char* body;
    char* host;
    rest_channel* channel;  // not owned
};

struct rest_response {
    rest_header* first_header;
    rest_header* last_header;
    rest_request* request;  // owned, released with the response
    int status;
    char* version;
    char* reason;
    int body_kind;
    char* body;
    // Server side: milliseconds the loop holds the finished answer before sending it, with no worker
    // waiting meanwhile (0: sent at once). Slows down guessing without costing the server a thread.
    int delay_ms;
};

// Headers. List operations given a null list or record do nothing and return null or their input.
rest_header* rest_create_header(const char* name, const char* value);
rest_header* rest_liberate_header(rest_header* header);
int rest_liberate_headers(rest_header* first);
rest_header* rest_duplicate_headers(rest_header* first);
rest_header* rest_resolve_header(rest_header* first, const char* name);
rest_header* rest_prefix_header(rest_header* head, const char* name, const char* value);
// Links the new header right after the given one; whatever followed it follows the new header.
rest_header* rest_postfix_header(rest_header* header, const char* name, const char* value);
// Appends text (an allocated text the call always takes over) to the header's value.
rest_header* rest_extend_header(rest_header* header, char* text);
// Unlinks an owned header from its request and releases it (null); an unowned one comes back as is.
rest_header* rest_drop_header(rest_header* header);

// Requests.
rest_request* rest_allocate_request();
rest_request* rest_liberate_request(rest_request* request);
rest_header* rest_request_new_header(rest_request* request);
rest_header* rest_request_header(rest_request* request, const char* name, const char* value);
// Stores the body pointer itself; a body held before is not released (detach it first).
rest_request* rest_request_body(rest_request* request, char* body, int body_kind);
rest_request* rest_content_length(rest_request* request, const char* file_name);
rest_request* rest_content_type(rest_request* request, const char* file_name);

// Responses.
rest_response* rest_allocate_response();
rest_response* rest_liberate_response(rest_response* response);
rest_response* rest_drop_response(rest_response* response);
rest_header* rest_response_header(rest_response* response, const char* name, const char* value);
rest_header* rest_response_new_header(rest_response* response);
// Stores the body pointer itself; a body held before is not released (detach it first).
rest_response* rest_response_body(rest_response* response, char* body, int body_kind);
rest_response* rest_response_status(rest_response* response, int status, const char* reason);
rest_response* rest_failure_response(rest_response* response, int status, const char* message);
// The body is the stored file itself (kind rest_body_kept_file): sending or dropping never removes it.
rest_response* rest_file_response(rest_response* response, const char* file_name, const char* content_type);

// Texts, names and tables.
int rest_usable_text(const char* text);
const char* rest_content_extension(const char* content_type);
// The Content-Type sent for a file, by the extension of its name; null when the table has none.
const char* rest_media_type(const char* file_name);

// Base64. The encoder writes nothing but an empty text and answers -1 when the area is too small.
constexpr int rest_base64_malformed = 510;
constexpr int rest_base64_too_long = 511;  // the decoded bytes did not all fit in the output area
int rest_base64_encode(char* output, std::size_t capacity, const void* input, std::size_t length);
int rest_base64_decode(char* text, unsigned char* output, std::size_t capacity, std::size_t* count);

// Basic authentication. User, colon and password together hold at most 1023 characters.
constexpr std::size_t rest_basic_area = 1024;
char* rest_basic_authorization(const char* user, const char* password);
rest_header* rest_basic_header(const char* user, const char* password);
// 1 with both buffers filled; 0 when the value is no Basic value or a part does not fit its buffer.
int rest_basic_credentials(const char* value, char* user, std::size_t user_capacity, char* password,
                           std::size_t password_capacity);

// HTTP dates and failure pages.
rest_header* rest_date_header(rest_response* response, const char* name, std::time_t time);
char* rest_failure_page(int status, const char* message);

// ---------------------------------------------------------------------------------------------
// URLs and endpoints.

struct rest_url {
    char* scheme;
    char* host;
    std::uint32_t port;  // 0: not given
    char* path;
};

constexpr std::size_t rest_url_area = 8192;

rest_url* rest_allocate_url();
rest_url* rest_analyse_url(const char* text);
rest_url* rest_validate_url(rest_url* url);
rest_url* rest_liberate_url(rest_url* url);
rest_url* rest_proxy_url(const char* text);
// Replaces the proxy setting (null or empty: none) as if "_HTTP_PROXY" had named it. A proxy
// "http://user:password@host:port" gets the credentials in Proxy-Authorization, and only it does.
int rest_set_proxy(const char* url);
// The proxy's endpoint (scheme, host, port) of the setting, or null when there is none; owned by the
// caller. credentials (when given) receives the Proxy-Authorization value, or stays empty; an area of
// rest_proxy_credentials_area bytes holds any value rest_basic_authorization makes.
constexpr std::size_t rest_proxy_credentials_area = 2 * rest_basic_area;
rest_url* rest_proxy_endpoint(char* credentials, std::size_t capacity);
char* rest_url_text(const rest_url* url, const char* suffix);
char* rest_url_service(const rest_url* url);
char* rest_url_site(const rest_url* url);
char* rest_url_address(const rest_url* url);
char* rest_url_with_scheme(char* text, const char* scheme);
const char* rest_default_scheme();
// The buffer, or null (buffer left empty) when the result does not fit in capacity bytes.
char* rest_absolute_url(char* buffer, std::size_t capacity, const char* text);

// ---------------------------------------------------------------------------------------------
// Message transfer: one channel per connection, a 16000-byte buffer used both ways, and the reading
// of a response whose body always lands in a file under "rest/".

struct rest_server;        // the HTTP server that accepted a channel
struct tls_configuration;  // a loaded TLS configuration file

constexpr int rest_channel_area = 16000;
constexpr int rest_channel_server_texts = 5;
// The status line and header lines of a message may take this many bytes together, and so may the
// trailer lines of a chunked body; past it the message is refused.
constexpr std::size_t rest_head_limit = 64 * 1024;

// Where the dump of a request being written stands, so that only its secrets are masked.
enum class rest_dump_stage { request_line, headers, body };

// Bounds a client caller sets on the response of one request; zero means none. A body longer than
// body_limit is refused as it arrives (603 "Response Too Large"); a response of which fewer than
// minimum_rate bytes per second arrive over rate_window seconds ends like one from a silent peer
// (603 "Response Timeout"), so a peer that trickles cannot hold the caller.
struct rest_transfer_bounds {
    long long body_limit;
    long long minimum_rate;
    unsigned rate_window;
};

struct rest_body_stream;

struct rest_channel {
    rest_channel* previous;  // server side: links in the server's channel list
    rest_channel* next;
    rest_server* server;
    char buffer[rest_channel_area];
    int size;      // rest_channel_area
    int fill;      // bytes held: waiting to be written, or last read (-1 after a failed read)
    int position;  // next byte to take when reading
    int error;     // errno of the last read or write that failed; 0 while none has
    rest_dump_stage dump_stage;
    struct connection connection;
    tls_configuration* configuration;               // not owned: it stays in the configuration cache
    rest_transfer_bounds bounds;                    // client side: the caller's bounds on the response
    long long window_bytes;                         // bytes read since window_start
    long long window_start;                         // milliseconds on a steady clock; 0: not started
    rest_body_stream* body_stream;                  // client side: the caller may read the body itself
    char* server_texts[rest_channel_server_texts];  // server side only, released with the channel
    rest_header* server_header;
    // Server side: where the channel stands in the loop, and when that state runs out (milliseconds
    // on a steady clock; 0: never).
    int server_state;
    long long server_deadline;
    int served;  // requests answered on the connection
    // Server side: bytes the loop read ahead (a whole request head, and what followed it); reads of
    // the channel take them before anything else. Allocated, released with the channel.
    char* pending;
    int pending_capacity;
    int pending_fill;
    int pending_position;
    // Server side: when send_part is set, only send_count bytes of the body from send_first go out
    // (a range; 0 for HEAD and 304).
    int send_part;
    long long send_first;
    long long send_count;
    // Server side: the open file the answer's body comes from (its length and validators were taken
    // from it, so they describe these very bytes), send_left bytes from send_offset; a body larger
    // than the buffer is sent by the loop as the socket takes it. send_remove names a body file made
    // for the exchange, removed once it is closed; send_keep: the connection serves another request.
    std::FILE* send_file;
    long long send_offset;
    long long send_left;
    char* send_remove;
    int send_keep;
    int head_request;  // client side: the request was HEAD, so its answer has no body
};

// Trace lines of headers go to log_message only while this is non-zero (off unless a caller sets it).
extern int header_trace;

rest_channel* rest_client_channel();
rest_channel* rest_close_channel(rest_channel* channel);
// Reasons on the client side: 1 nothing was read, 2 no response record was made, 3 the response was read.
rest_channel* rest_drop_channel(rest_channel* channel, int reason);
int rest_write_connection(rest_channel* channel);
// Once a read has failed (a reset, the idle time-out) the data has ended: later calls give -1 at once.
int rest_read_connection(rest_channel* channel);
int rest_clear_buffer(rest_channel* channel);
int rest_flush_buffer(rest_channel* channel);
// While the flag is set every buffer written is first printed, with secrets shown as ***.
int rest_set_request_dump(int flag);

// Writing. rest_client_write: 1 written or nothing waiting, 0 failed (buffer kept). rest_put and
// rest_put_file: 1, or 0 once a write failed; texts longer than the buffer pass through it in pieces.
int rest_client_write(rest_channel* channel);
int rest_put(rest_channel* channel, const char* text, const char* tail);
int rest_put_file(rest_channel* channel, const char* file_name);
// Writes the request; a failed write stops the writing and shows when the response is read.
rest_request* rest_client_send_request(rest_channel* channel, rest_request* request);

// Reading. Tokens and lines longer than the buffer are cut at rest_channel_area bytes; the rest of
// the line is read and dropped, so the message stays in step.
int rest_getc(rest_channel* channel);
char* rest_get_token(rest_channel* channel, int terminator);
char* rest_get_line(rest_channel* channel);
char* rest_get_value(rest_channel* channel);
int rest_skip_line(rest_channel* channel);
// Leading hexadecimal digits of the next line (1023 characters are looked at; the rest is dropped).
long long rest_chunk_size(rest_channel* channel);

// How reading a message, or a part of it, ended. Anything but complete means the message did not
// arrive whole: no partial body file is left, and the caller answers with a failure of its own.
enum class rest_read_result {
    complete,        // read whole, or ended where the protocol lets it end
    head_too_large,  // the head or the trailer lines passed rest_head_limit
    truncated,       // the data ended (or could not be read) before the body did
    not_stored,      // the body file could not be created or written
    timed_out,       // the peer stayed silent past the idle time-out, or sent too little too slowly
    too_large,       // the body passed the caller's body limit
};
// The reason a made-up answer names for a read that did not complete ("Response Truncated", ...).
const char* rest_read_failure(rest_read_result result);

// Header lines up to the empty line, continuation lines joined to the header before them; for
// responses and (on the server) requests alike. A head cut short by the end of the data is kept as
// it came.
rest_response* rest_read_headers(rest_channel* channel, rest_response* response, rest_read_result* result = nullptr);
rest_request* rest_read_headers(rest_channel* channel, rest_request* request, rest_read_result* result = nullptr);
// Bodies into a new file below "rest/" named for the content type (null: "tmp"), readable by its
// owner only. *file receives the name of the complete file (allocated), and stays null otherwise.
rest_read_result rest_read_declared_body(rest_channel* channel, long long length, const char* content_type,
                                         char** file);
// Chunks up to the last one (its trailer lines are the caller's); *total counts the bytes stored.
rest_read_result rest_read_chunked_body(rest_channel* channel, const char* content_type, char** file,
                                        unsigned long long* total);
// The response's body by its headers; a body that did not complete leaves no file and no name. The
// answer to HEAD, and 1xx, 204 and 304 answers, have none whatever their headers say.
rest_response* rest_read_body(rest_channel* channel, rest_response* response, rest_read_result* result = nullptr);
// A response that did not arrive whole comes back as a failure page with status 603 and the reason
// of rest_read_failure, never as the peer's answer with a short body.
rest_response* rest_read_response(rest_channel* channel, rest_read_result* result = nullptr);
// Both release the channel whatever happens. Null when nothing could be read (result: truncated, or
// timed_out when the peer never answered).
rest_response* rest_accept_response(rest_channel* channel, rest_read_result* result = nullptr);
rest_response* rest_client_accept_response(rest_channel* channel, const char* agent,
                                           rest_read_result* result = nullptr);
// Called while a body is copied into its file, with the bytes so far and the declared length (-1 when
// the body is chunked): the installer shows its package download with it. None by default; answers
// the function it replaces.
using rest_progress_function = void (*)(long long received, long long expected);
rest_progress_function rest_set_body_progress(rest_progress_function function);

// Trace lines handed to log_message.
void trace_client_request(const char* prefix, const char* method, const rest_url* url);
void trace_client_response(const char* prefix, const rest_response* response);
int trace_server_request(const char* prefix, const rest_request* request);
int trace_server_response(const char* prefix, const rest_response* response);
int trace_headers(const char* prefix, const rest_header* first, const char* direction);

// ---------------------------------------------------------------------------------------------
// Client requests. Each call takes over the caller's header list (and body file name where there is
// one) and answers a response, made up with status 599-603 after a local failure; null only for a
// null URL (or a try-GET whose run flag went to 0). A URL starting with "!" is requested as is:
// no authentication retry, no redirection.

constexpr int rest_status_null_url = 599;
constexpr int rest_status_url_analysis = 600;
constexpr int rest_status_url_validation = 601;
constexpr int rest_status_client_failure = 602;
// 603 also answers a response that did not arrive whole, with the reason of rest_read_failure, and a
// request whose writing ran into the idle time-out ("Request Timeout").
constexpr int rest_status_request_failure = 603;
// Redirections followed in one call; the response to the last one followed is returned as it is.
constexpr int rest_redirection_limit = 20;
// Openings of one rest_open_client when connects are interrupted.
constexpr int rest_open_attempts = 60;

rest_response* rest_client_get_request(const char* url, const char* tls, const char* agent, rest_header* headers);

// Why a call answered 602 "Client Failure": what failed, for which endpoint, in the words of the
// system or the TLS layer.
enum class rest_open_failure {
    none,
    unreachable,        // no connection: the host is unknown, refused it or did not answer
    tls_configuration,  // the TLS configuration file could not be used
    untrusted,          // the peer's certificate chain did not verify against the authorities
    name_mismatch,      // the peer's certificate does not name the host asked for
    handshake,          // the TLS handshake failed otherwise
    proxy,              // the proxy refused or broke the tunnel to the origin
};
constexpr std::size_t rest_failure_area = 256;
struct rest_client_report {
    rest_open_failure failure;
    char host[rest_failure_area];    // host and port of the failed connection ("name:port")
    char reason[rest_failure_area];  // the system's or the TLS layer's words; for name_mismatch the
                                     // name checked, for tls_configuration the file
};
// A body the caller reads as it arrives, without a body file. accept is asked once the head of each
// response is read; when it answers nonzero the response comes back without its body and the channel
// stays open in the stream: rest_body_stream_read gives the body's bytes (coding removed), and
// rest_body_stream_close closes the channel. Start with a zeroed record with context and accept set.
enum class rest_stream_coding { to_close, declared_length, chunked };
struct rest_body_stream {
    void* context;
    int (*accept)(void* context, const rest_response* response);
    rest_channel* channel;  // while a body is held
    rest_stream_coding coding;
    long long left;   // bytes still due of the declared length or the current chunk
    long long taken;  // bytes handed out
    bool between;     // chunked: a chunk ended and its line end is still to read
    bool ended;       // the body was read whole
    rest_read_result result;  // why the reading stopped before the end (complete while it has not)
};
// Bytes read into area (at most capacity); 0 at the end of the body, -1 when it stopped before (the
// reason in result).
long long rest_body_stream_read(rest_body_stream* stream, char* area, std::size_t capacity);
void rest_body_stream_close(rest_body_stream* stream);
// Inside the reading of a response: whether the stream takes this body (the channel is then held).
bool rest_body_stream_takes(rest_channel* channel, const rest_response* response);

// rest_client_get_request with bounds on the response (null: none) and, when report is given, the
// cause of a 602 answer written into it.
rest_response* rest_client_get_bounded(const char* url, const char* tls, const char* agent, rest_header* headers,
                                       const rest_transfer_bounds* bounds, rest_client_report* report);
// rest_client_get_bounded whose body, when stream accepts it, is left to the caller to read.
rest_response* rest_client_get_streamed(const char* url, const char* tls, const char* agent, rest_header* headers,
                                        const rest_transfer_bounds* bounds, rest_client_report* report,
                                        rest_body_stream* stream);
rest_response* rest_client_get_request_body(const char* url, const char* tls, const char* agent, rest_header* headers,
                                            char* body);
rest_response* rest_client_delete_request(const char* url, const char* tls, const char* agent, rest_header* headers);
rest_response* rest_client_delete_request_body(const char* url, const char* tls, const char* agent,
                                               rest_header* headers, char* body);
rest_response* rest_client_head_request(const char* url, const char* tls, const char* agent, rest_header* headers);
rest_response* rest_client_post_request(const char* url, const char* tls, const char* agent, char* body,
                                        rest_header* headers);
rest_response* rest_client_patch_request(const char* url, const char* tls, const char* agent, char* body,
                                         rest_header* headers);
rest_response* rest_client_put_request(const char* url, const char* tls, const char* agent, char* body,
                                       rest_header* headers);
// The caller supplies the multipart headers; the body file is sent without any header added.
rest_response* rest_client_multipart_put_request(const char* url, const char* tls, const char* agent, char* body,
                                                 rest_header* headers);
// Probes the port first; run (when given) stops the call with null as soon as it reads 0.
rest_response* rest_client_try_get_request(const char* url, const char* tls, const char* agent, rest_header* headers,
                                           int attempts, const volatile int* run);

// A connected channel, over TLS when a TLS configuration name is given; null on failure.
rest_channel* rest_open_client(const char* host, unsigned port, const char* tls);
rest_channel* rest_open_probed_client(const char* host, unsigned port, const char* tls, int attempts,
                                      const volatile int* run);
int rest_client_probe(const char* host, unsigned port, const char* tls, int attempts, const volatile int* run);
int rest_probe_service(const char* host, unsigned port, const char* tls, int attempts, const volatile int* run);

// The request of one attempt: request line, "Host" and "User-Agent"; null when it cannot be made.
rest_request* rest_client_new_request(const char* agent, const char* method, const rest_url* endpoint);
// Headers for a retry answering a Basic challenge, or null.
rest_header* rest_client_check_authentication(rest_response* response, const char* url, rest_request* request,
                                              rest_header* headers);
// The URL to follow (allocated), or null.
char* rest_client_check_redirection(rest_response* response, const char* url, rest_request* request);
// Takes over location (allocated) and answers it or the URL built from it against the current URL.
char* rest_client_handle_redirection(char* location, const char* url);
rest_header* rest_client_handle_cookies(rest_response* response, rest_header* list);

// The library's default credentials for Basic challenges; none unless configured (the installer
// configures none). Setting copies both texts; nulls clear them.
const char* get_default_user();
const char* get_default_password();
int rest_set_default_credentials(const char* user, const char* password);
