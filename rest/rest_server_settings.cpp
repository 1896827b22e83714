// Server-wide settings: wait, read and write time-outs, thread mode, CORS wildcard and body limit,
// each set by an operation that answers the previous value; the peer allow and deny lists.
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

// Holds the one process-wide settings record that the server code reads, and the functions that
// change it. The setters swap in a new value as given and answer the old one, so a caller can put
// it back later. Peer addresses become IPv4 numbers appended to one of two fixed-size lists, and a
// stop request is a flag followed by a wake-up.
rest_server_settings_record rest_server_settings;

namespace {

constexpr int rest_peer_not_address = 22;
constexpr int rest_peer_list_full = 28;

// Both parameters deduce Value, so the field and the argument must have the same type. With a
// setting of 30, passing 5 stores 5 and answers 30.
template <class Value> Value rest_exchange(Value& setting, Value value)
{
    Value previous = setting;
    setting = value;
    return previous;
}

// The address is converted before the room is checked, so a malformed one answers 22 even when the
// list is full. Duplicates are not looked for: each takes another place.
int rest_list_peer(std::uint32_t* list, int& count, const char* address)
{
    std::uint32_t number = 0;
    if (socket_ipv4_number(address, &number) == 0) return rest_peer_not_address;
    if (count >= rest_peer_list_capacity) return rest_peer_list_full;
    list[count++] = number;
    return 0;
}

}  // namespace

int rest_set_select_timeout(int seconds) { return rest_exchange(rest_server_settings.select_timeout, seconds); }

int rest_set_read_timeout(int seconds) { return rest_exchange(rest_server_settings.read_timeout, seconds); }

int rest_set_write_timeout(int seconds) { return rest_exchange(rest_server_settings.write_timeout, seconds); }

int rest_set_head_timeout(int seconds) { return rest_exchange(rest_server_settings.head_timeout, seconds); }

int rest_set_handshake_timeout(int seconds) { return rest_exchange(rest_server_settings.handshake_timeout, seconds); }

int rest_set_idle_timeout(int seconds) { return rest_exchange(rest_server_settings.idle_timeout, seconds); }

int rest_set_worker_limit(int count) { return rest_exchange(rest_server_settings.worker_limit, count); }

int rest_set_keep_alive_requests(int count) { return rest_exchange(rest_server_settings.keep_alive_requests, count); }

int rest_set_thread_mode(int mode) { return rest_exchange(rest_server_settings.thread_mode, mode); }

int rest_set_cors_wildcard(int flag) { return rest_exchange(rest_server_settings.cors_wildcard, flag); }

long long rest_set_body_limit(long long bytes) { return rest_exchange(rest_server_settings.body_limit, bytes); }

int rest_allow_peer(const char* address)
{
    return rest_list_peer(rest_server_settings.allowed, rest_server_settings.allowed_count, address);
}

int rest_deny_peer(const char* address)
{
    return rest_list_peer(rest_server_settings.denied, rest_server_settings.denied_count, address);
}

void rest_clear_peer_lists()
{
    // Resetting the counts is enough: the old numbers stay in the arrays, and the next additions
    // overwrite them from index 0.
    rest_server_settings.allowed_count = 0;
    rest_server_settings.denied_count = 0;
}

void rest_stop_server()
{
    // Set before the wake-up, so that a loop roused by it finds the flag already there.
    rest_server_settings.stop = 1;
    platform_wake_watcher();
}

int rest_server_running() { return rest_server_settings.running; }
