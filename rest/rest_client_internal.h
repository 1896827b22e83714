// What the transfer, client and server files share and nobody outside rest/ needs: reading within a
// byte budget, the body copy, the TLS set-up hook of the opener and the masking of secrets in what is
// echoed or traced.
#pragma once

#include "rest/rest.h"

#include <cstddef>
#include <cstdio>
#include <string>

// Bytes a reader may still take from the channel; wanting one more marks the budget exceeded.
struct rest_budget {
    std::size_t left;
    bool exceeded;
};

// rest_getc, rest_get_token and rest_get_value within a budget (null: without limit).
int rest_take(rest_channel* channel, rest_budget* budget);
char* rest_take_token(rest_channel* channel, int terminator, rest_budget* budget);
char* rest_take_value(rest_channel* channel, rest_budget* budget);
// The next chunk-size line: 1 with the size of its leading hexadecimal digits, 0 when it has no
// digit, -1 when the data ended before its line feed.
int rest_take_chunk_size(rest_channel* channel, long long* size);
// Copies up to due bytes from the channel to the file, refilling the buffer whenever it runs empty;
// copied (when given) receives the bytes that reached the file.
rest_read_result rest_copy_bytes(rest_channel* channel, std::FILE* file, long long due, long long* copied = nullptr);
// How the data ended for a reader that wanted more: the idle time-out, or the end of the data.
rest_read_result rest_data_end(const rest_channel* channel);

// Releases an answer the library read for its own use (a challenge answered, a redirection, a
// probe): its body file goes whatever the status, unless debugging keeps every body file.
rest_response* rest_discard_response(rest_response* response);

// Same scheme, host (both in any letter case) and port; a URL without a host has no origin.
bool rest_client_same_origin(const char* first, const char* second);
// The headers the request after a redirection from url to next sends: a copy of the caller's
// (addressed to first) without their credentials and cookies unless next is first's origin, with the
// cookies the response set when next is the response's own origin.
rest_header* rest_client_redirect_headers(rest_response* response, rest_header* headers, const char* first,
                                          const char* url, const char* next);

// The caller's minimum rate on a channel, counted over whole windows of rate_window seconds: true when
// the window that just ended brought too little (a peer that trickles), however steadily. bytes are
// those just read. rest_start_rate_window starts the first window before the first read.
bool rest_rate_failed(rest_channel* channel, long long bytes);
void rest_start_rate_window(rest_channel* channel);

// Turns a connected channel into a TLS channel for host with the named configuration; 1 ready,
// 0 failed (the failure is logged, errno tells why, and report, when given, says what failed). The
// only place that knows how TLS is set up.
int rest_client_secure(rest_channel* channel, const char* host, unsigned port, const char* tls,
                       rest_client_report* report);
// Sets the caller's bounds on an opened channel (over TLS, the socket's bytes are counted too).
void rest_secure_bounds(rest_channel* channel, const rest_transfer_bounds& bounds);
// rest_open_client that says in report (when given) why it failed.
rest_channel* rest_open_reporting(const char* host, unsigned port, const char* tls, rest_client_report* report);
// A channel to host:port through a CONNECT tunnel of the proxy, secured with TLS for host; null on
// failure, with report filled.
rest_channel* rest_open_tunnel(const rest_url* proxy, const char* credentials, const char* host, unsigned port,
                               const char* tls, rest_client_report* report);

// The text shown for a request target or URL: values of query parameters named secret, password or
// key (any letter case) read ***. Null reads as the empty text.
std::string rest_shown_target(const char* target);
// The value shown for a header: *** for credentials, the value itself otherwise (null reads as "").
const char* rest_shown_value(const char* name, const char* value);
// A written buffer as the request dump shows it, up to its first NUL: the query secrets of the request
// line and the values of credential headers masked, everything else (body included) as written.
// stage tells where the buffer starts in its request and is moved on past its complete lines.
std::string rest_shown_buffer(const char* data, std::size_t length, rest_dump_stage* stage);

// Closes the file an answer's body came from, and removes it when it was made for the exchange.
void rest_close_body_file(rest_channel* channel);
