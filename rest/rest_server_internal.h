// What the server files share and nobody outside rest/ needs: the server-wide settings, the request
// reader that also tells why a request was refused, and the TLS hook of the server.
#pragma once

#include "rest/rest_server.h"

#include <atomic>
#include <cstdint>
#include <string>

struct rest_server_settings_record {
    int select_timeout = 60;
    int read_timeout = 30;
    int write_timeout = 30;
    int thread_mode = 0;
    int cors_wildcard = 0;
    long long body_limit = rest_default_body_limit;
    int head_timeout = 30;
    int handshake_timeout = 10;
    int idle_timeout = 10;
    int keep_alive_requests = 100;
    int worker_limit = 256;
    std::uint32_t allowed[rest_peer_list_capacity] = {};
    int allowed_count = 0;
    std::uint32_t denied[rest_peer_list_capacity] = {};
    int denied_count = 0;
    std::atomic<int> stop{0};
    std::atomic<int> running{0};
};

extern rest_server_settings_record rest_server_settings;

constexpr int rest_thread_mode_workers = 1;

// As rest_read_request; a request refused for its size gives null and refusal 413.
rest_request* rest_server_read_request(rest_channel* channel, unsigned port, int* refusal);
constexpr int rest_status_too_large = 413;

// Takes a termination request recorded by the signal handler: its log line, and the stop flag.
void rest_take_signal();

// The server's name for its lines and its "Server" header ("" before it has one).
const char* rest_server_name(const rest_channel* channel);

// TLS of the server, the one place that knows how it is set up. rest_server_secure at creation
// (1 ready, 0 failed with errno); rest_server_handshake per accepted channel (1 ready, 0 failed, and
// the channel must be dropped; options receives the option bits for the failure line);
// rest_server_insecure when the server is released.
int rest_server_secure(rest_server* server, const char* tls);
int rest_server_handshake(rest_server* server, rest_channel* channel, unsigned* options);
void rest_server_insecure(rest_server* server);
// The same handshake without waiting, for a channel whose socket does not block: begin prepares it
// (1, or 0 failed), each step goes as far as the peer's bytes allow.
constexpr int rest_step_done = 1;
constexpr int rest_step_failed = -1;
constexpr int rest_step_again = -2;
int rest_server_handshake_begin(rest_server* server, rest_channel* channel, unsigned* options);
int rest_server_handshake_step(rest_channel* channel);
// Reads what the channel has without waiting: bytes (> 0), 0 at the end, rest_step_again when nothing
// is there yet, rest_step_failed.
int rest_server_receive(rest_channel* channel, char* buffer, int size);

// The refusal hook told of a request the server ends itself: with method and target, or with what was
// read of its head (the request line gives them). rest_refusal_head copies the request line the
// channel read ahead, before a reader takes it (empty when no hook listens).
void rest_report_refusal(rest_channel* channel, int status, const char* method, const char* target);
void rest_report_refused_head(rest_channel* channel, int status, const char* head, int length);
std::string rest_refusal_head(const rest_channel* channel);

// Removes the request's body file (the server made it) and releases the request; null.
rest_request* rest_discard_request(rest_request* request);

// Sends the answer, releases request and response, and ends the channel; 0.
int rest_finish_message(rest_channel* channel, rest_response* response, rest_request* request);

// The loop's bookkeeping. Milliseconds on a steady clock; an answer with a delay handed to the loop
// (true: the loop owns channel, response and request now); the time the first held answer is due
// (0: none); the sending of those due.
long long rest_steady_milliseconds();
rest_server_loop* rest_open_loop();
void rest_close_loop(rest_server* server);
bool rest_hold_answer(rest_channel* channel, rest_response* response, rest_request* request);
long long rest_next_held(rest_server* server);
void rest_send_held(rest_server* server);

// Where a channel of the server stands: its TLS handshake, the wait for its request head (also
// between requests of a kept connection), with a worker or the loop for the rest of the exchange,
// or a lingering close after a refusal.
constexpr int rest_state_handshake = 1;
constexpr int rest_state_head = 2;
constexpr int rest_state_served = 3;
constexpr int rest_state_lingering = 4;

// The verdict on the bytes of a request head read so far: incomplete, complete (head_end then the
// offset past its empty line), or the status that refuses it (400, 414, 431, 501, 505).
constexpr int rest_head_incomplete = 0;
constexpr int rest_head_complete = 1;
int rest_judge_head(const char* data, int fill, int line_limit, int head_limit, int* head_end);

// A new channel of the loop: its socket stops blocking, and its handshake or head wait begins.
void rest_start_channel(rest_server* server, rest_channel* channel);
void rest_expect_head(rest_channel* channel);
// The loop's step for a channel the wait found readable.
void rest_channel_ready(rest_server* server, rest_channel* channel);
// Answers the status and closes after a short drain of what the peer still sends; the channel is
// out of the loop's list already.
void rest_refuse_channel(rest_channel* channel, int status);
// A channel given back to the loop in a state (head: kept open; lingering); false when it cannot be.
bool rest_return_channel(rest_channel* channel, int state);
void rest_relink_channel(rest_server* server, rest_channel* channel);
// Links a channel at the end of the server's list.
void rest_link_channel(rest_server* server, rest_channel* channel);
// The first deadline among the loop's channels (0: none), and the drop of those past theirs.
long long rest_next_deadline(const rest_server* server);
void rest_expire_channels(rest_server* server);
// When the listening socket is to be left out of the wait (descriptors ran out), and the notes that
// say so once; the channels the last wait found readable.
bool rest_listening_paused(rest_server* server);
void rest_pause_listening(rest_server* server);
void rest_resume_listening(rest_server* server);
rest_channel** rest_ready_channels(rest_server* server, int* count);
void rest_note_ready(rest_server* server, rest_channel* channel, bool first);
// What rest_select_sockets found: nothing, the listening socket (perhaps among others), others.
constexpr int rest_wait_none = 0;
constexpr int rest_wait_listening = 1;
constexpr int rest_wait_other = 2;
// Reads the channel's request and answers it on this thread; 0.
int rest_serve_channel(rest_channel* channel, unsigned port);

// HTTP/1.1 for an answer about to go out: validators, 304, a byte range, HEAD without the body.
void rest_shape_answer(rest_channel* channel, rest_request* request, rest_response* response);
// Puts count bytes of the file from first through the channel; 1, or 0 once a write failed.
int rest_put_file_part(rest_channel* channel, const char* file_name, long long first, long long count);
// The default of every method handler: 405 with the methods the server answers.
rest_response* rest_refuse_method(void* user, rest_channel* channel, rest_request* request);
// The methods the server answers ("GET,HEAD,OPTIONS"...), in buffer.
const char* rest_answered_methods(const rest_server* server, char* buffer, std::size_t capacity);
