// What the server files share and nobody outside rest/ needs: the server-wide settings, the request
// reader that also tells why a request was refused, and the TLS hook of the server.
#pragma once

#include "rest/rest_server.h"

#include <atomic>
#include <cstdint>

struct rest_server_settings_record {
    int select_timeout = 60;
    int read_timeout = 30;
    int write_timeout = 30;
    int thread_mode = 0;
    int cors_wildcard = 0;
    long long body_limit = rest_default_body_limit;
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
