// The loop's side of a connection: its TLS handshake and its request head are read without waiting,
// as far as the peer's bytes go, each under a deadline; a head that is whole goes on to be served, a
// malformed one is answered at once, and a refused request is followed by a short lingering close so
// that the client reads its answer instead of a reset.
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"
#include "tls/tls.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr int rest_pending_start = 4096;
// A lingering close drains at most this much, for at most this long.
constexpr int rest_linger_bytes = 1024 * 1024;
constexpr long long rest_linger_milliseconds = 2000;

long long rest_after_seconds(int seconds)
{
    return seconds > 0 ? rest_steady_milliseconds() + static_cast<long long>(seconds) * 1000 : 0;
}

// Room for more bytes of the head; false once the area holds the whole head limit and more.
bool rest_pending_room(rest_channel* channel)
{
    if (channel->pending_fill < channel->pending_capacity) return true;
    constexpr int limit = static_cast<int>(rest_head_limit) + 1;
    if (channel->pending_capacity >= limit) return false;
    int capacity = std::min(limit, std::max(rest_pending_start, channel->pending_capacity * 2));
    auto* area = static_cast<char*>(allocate(capacity, "pending"));
    if (area == nullptr) return false;
    if (channel->pending != nullptr)
        std::memcpy(area, channel->pending, static_cast<std::size_t>(channel->pending_fill));
    liberate(channel->pending);
    channel->pending = area;
    channel->pending_capacity = capacity;
    return true;
}

const char* rest_status_reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Refused";
    }
}

// Everything of the head read so far, and what the peer sent after it; a failed read drops it.
bool rest_take_input(rest_channel* channel)
{
    for (;;) {
        if (!rest_pending_room(channel)) return true;
        int got = rest_server_receive(channel, channel->pending + channel->pending_fill,
                                      channel->pending_capacity - channel->pending_fill);
        if (got == rest_step_again) return true;
        if (got <= 0) return false;
        // The first byte ends the idle wait; from now on the whole head has its own deadline.
        if (channel->pending_fill == 0) channel->server_deadline = rest_after_seconds(rest_server_settings.head_timeout);
        channel->pending_fill += got;
    }
}

void rest_head_step(rest_server* server, rest_channel* channel)
{
    if (!rest_take_input(channel)) {
        rest_message("rest_server: head: read failure");
        // A request cut off half-way is a request all the same; a connection closed between requests is not.
        if (channel->pending_fill > 0) rest_report_refused_head(channel, 0, channel->pending, channel->pending_fill);
        rest_server_drop(channel, rest_drop_read_failure);
        return;
    }
    if (channel->pending_fill == 0) return;
    int head_end = 0;
    int verdict = rest_judge_head(channel->pending, channel->pending_fill, channel->size,
                                  static_cast<int>(rest_head_limit), &head_end);
    if (verdict == rest_head_incomplete) return;
    if (verdict != rest_head_complete) {
        rest_report_refused_head(channel, verdict, channel->pending, channel->pending_fill);
        rest_unlink_channel(channel);
        rest_refuse_channel(channel, verdict);
        return;
    }
    channel->pending_position = 0;
    rest_unlink_channel(channel);
    // The rest of the exchange (the body, the answer) runs with blocking calls under the socket's
    // read and write time-outs, on a worker when there are workers.
    platform_socket_blocking(channel->connection.socket, 1);
    channel->server_state = rest_state_served;
    rest_accept_message(channel, server->port);
}

void rest_handshake_step(rest_server* server, rest_channel* channel)
{
    int step = rest_server_handshake_step(channel);
    if (step == rest_step_again) return;
    if (step == rest_step_failed) {
        log_format("SERVER:rest server(pid=%u,tls,socket=%u,handshake=%u,failure=%u)",
                   static_cast<unsigned>(platform_process_id()), static_cast<unsigned>(channel->connection.socket),
                   channel->configuration != nullptr ? channel->configuration->option : 0u, server->handshakes);
        rest_server_drop(channel, rest_drop_rejected);
        return;
    }
    rest_message("SERVER:accept(tls)");
    rest_expect_head(channel);
    // The client's first record may have come with its last handshake bytes.
    rest_head_step(server, channel);
}

void rest_linger_step(rest_channel* channel)
{
    char scrap[rest_channel_area];
    for (;;) {
        int got = rest_server_receive(channel, scrap, sizeof scrap);
        if (got == rest_step_again) return;
        channel->pending_fill += std::max(got, 0);
        if (got <= 0 || channel->pending_fill > rest_linger_bytes) {
            rest_server_drop(channel, rest_drop_processed);
            return;
        }
    }
}

bool rest_token_byte(char byte)
{
    auto code = static_cast<unsigned char>(byte);
    return code > 0x20 && code < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", byte) == nullptr;
}

bool rest_token(const char* begin, const char* end)
{
    return begin < end && std::all_of(begin, end, rest_token_byte);
}

bool rest_known_token(const char* begin, const char* end)
{
    static const char* const known[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "TRACE"};
    auto length = static_cast<std::size_t>(end - begin);
    return std::any_of(std::begin(known), std::end(known), [&](const char* name) {
        return std::strlen(name) == length && std::memcmp(name, begin, length) == 0;
    });
}

// The request line without its line end: 0 when it is acceptable, else the status refusing it.
int rest_judge_request_line(const char* begin, const char* end)
{
    const char* first = std::find(begin, end, ' ');
    if (first == end) return 400;
    const char* second = std::find(first + 1, end, ' ');
    if (second == end || std::find(second + 1, end, ' ') != end) return 400;
    if (!rest_token(begin, first) || second == first + 1) return 400;
    for (const char* at = first + 1; at < second; at++)
        if (static_cast<unsigned char>(*at) <= 0x20 || *at == 0x7f) return 400;
    const char* version = second + 1;
    auto digit = [](char byte) { return byte >= '0' && byte <= '9'; };
    if (end - version != 8 || std::memcmp(version, "HTTP/", 5) != 0 || !digit(version[5]) || version[6] != '.' ||
        !digit(version[7]))
        return 400;
    if (std::memcmp(version, "HTTP/1.1", 8) != 0 && std::memcmp(version, "HTTP/1.0", 8) != 0) {
        log_message("QUREST: Incorrect REST Version");
        return 505;
    }
    if (!rest_known_token(begin, first)) {
        log_message(std::string(begin, first).c_str());
        log_message("QUREST: Incorrect REST Method");
        return 501;
    }
    return 0;
}

// A header line without its line end: a name right before a colon, or a continuation. The name's
// bytes are judged later, by the screening that reports what they try.
bool rest_header_line_usable(const char* begin, const char* end, bool first)
{
    if (*begin == ' ' || *begin == '\t') return !first;
    const char* colon = std::find(begin, end, ':');
    return colon != begin && colon != end &&
           std::none_of(begin, colon, [](char byte) { return static_cast<unsigned char>(byte) <= 0x20; });
}

}  // namespace

int rest_judge_head(const char* data, int fill, int line_limit, int head_limit, int* head_end)
{
    const char* at = data;
    const char* end = data + fill;
    // Empty lines before the request line are skipped, as clients may send them after a body.
    while (at < end && (*at == '\r' || *at == '\n'))
        at++;
    bool request_line = true;
    bool first_header = true;
    while (at < end) {
        const char* line_end = std::find(at, end, '\n');
        if (line_end == end) break;
        const char* text_end = line_end > at && line_end[-1] == '\r' ? line_end - 1 : line_end;
        // A NUL byte would cut the texts made of the line short unseen.
        if (std::find(at, line_end, '\0') != line_end) return 400;
        if (text_end - at > line_limit) return request_line ? 414 : 431;
        if (request_line) {
            int status = rest_judge_request_line(at, text_end);
            if (status != 0) return status;
        } else if (text_end == at) {
            *head_end = static_cast<int>(line_end + 1 - data);
            return rest_head_complete;
        } else if (!rest_header_line_usable(at, text_end, first_header)) {
            return 400;
        } else {
            first_header = false;
        }
        request_line = false;
        at = line_end + 1;
    }
    // The line in progress is judged by its length so far, the head by all it holds.
    if (end - at > line_limit) return request_line ? 414 : 431;
    if (fill > head_limit) return 431;
    return rest_head_incomplete;
}

void rest_expect_head(rest_channel* channel)
{
    channel->server_state = rest_state_head;
    channel->server_deadline = rest_after_seconds(rest_server_settings.idle_timeout);
}

void rest_start_channel(rest_server* server, rest_channel* channel)
{
    platform_socket_blocking(channel->connection.socket, 0);
    if (server->secure == 0) {
        rest_expect_head(channel);
        return;
    }
    server->handshakes++;
    unsigned options = 0;
    channel->server_state = rest_state_handshake;
    channel->server_deadline = rest_after_seconds(rest_server_settings.handshake_timeout);
    if (rest_server_handshake_begin(server, channel, &options) == 0) {
        log_format("SERVER:rest server(pid=%u,tls,socket=%u,handshake=%u,failure=%u)",
                   static_cast<unsigned>(platform_process_id()), static_cast<unsigned>(channel->connection.socket),
                   options, server->handshakes);
        rest_server_drop(channel, rest_drop_rejected);
    }
}

void rest_channel_ready(rest_server* server, rest_channel* channel)
{
    switch (channel->server_state) {
    case rest_state_handshake:
        rest_handshake_step(server, channel);
        return;
    case rest_state_lingering:
        rest_linger_step(channel);
        return;
    default:
        rest_head_step(server, channel);
        return;
    }
}

void rest_refuse_channel(rest_channel* channel, int status)
{
    platform_socket_blocking(channel->connection.socket, 1);
    rest_response* response = rest_server_failure(channel, status, rest_status_reason(status));
    if (response != nullptr && response->version == nullptr) response->version = allocate_string("HTTP/1.1");
    int sent = rest_transmit_response(channel, response, nullptr);
    rest_drop_response(response);
    if (sent == 0 || !rest_return_channel(channel, rest_state_lingering)) rest_drop_channel(channel, rest_drop_processed);
}

void rest_relink_channel(rest_server* server, rest_channel* channel)
{
    rest_link_channel(server, channel);
    platform_socket_blocking(channel->connection.socket, 0);
    if (channel->server_state == rest_state_lingering) {
        // Only the answer's way out is closed: the peer's remaining bytes are read and dropped.
        if (channel->connection.server == nullptr) socket_shutdown(channel->connection.socket, socket_send);
        channel->pending = liberate(channel->pending);
        channel->pending_capacity = 0;
        channel->pending_fill = 0;
        channel->server_deadline = rest_steady_milliseconds() + rest_linger_milliseconds;
        rest_linger_step(channel);
        return;
    }
    rest_expect_head(channel);
    if (channel->pending_fill > 0) channel->server_deadline = rest_after_seconds(rest_server_settings.head_timeout);
    // A kept connection may hold the next request already (read ahead, or inside the TLS layer).
    rest_head_step(server, channel);
}

long long rest_next_deadline(const rest_server* server)
{
    long long next = 0;
    for (const rest_channel* channel = server->first_channel; channel != nullptr; channel = channel->next)
        if (channel->server_deadline != 0 && (next == 0 || channel->server_deadline < next))
            next = channel->server_deadline;
    return next;
}

void rest_expire_channels(rest_server* server)
{
    long long now = rest_steady_milliseconds();
    rest_channel* channel = server->first_channel;
    while (channel != nullptr) {
        rest_channel* next = channel->next;
        if (channel->server_deadline != 0 && channel->server_deadline <= now) {
            rest_message("rest_server: channel deadline passed");
            if (channel->server_state == rest_state_head && channel->pending_fill > 0)
                rest_report_refused_head(channel, 0, channel->pending, channel->pending_fill);
            rest_server_drop(channel, rest_drop_read_failure);
        }
        channel = next;
    }
}
