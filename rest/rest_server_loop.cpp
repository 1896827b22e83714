// The loop's own bookkeeping: answers that a handler asked to be held for a while before they go out,
// and channels given back after their answer (kept open, or closing). Workers hand them back and are
// free at once; the loop sends a held answer when its time comes, so it costs a channel and its
// memory, never a thread. Also the pause of the listening socket while descriptors are short.
#include "foundation/diagnostics.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

struct rest_held_answer {
    rest_channel* channel;
    rest_response* response;
    rest_request* request;
    long long due;
};

// A pause of accepting lets closing channels give their descriptors back.
constexpr long long rest_listening_pause = 250;

struct rest_server_loop {
    std::mutex lock;
    std::vector<rest_held_answer> held;
    std::vector<rest_channel*> returned;
    std::vector<rest_channel*> ready;
    long long paused_until = 0;
    bool exhausted = false;
    std::thread::id owner = std::this_thread::get_id();  // the thread that runs the loop
};

namespace {

// Logged, and shown on the console when the verbose switch is on: an operator watches for these.
void rest_server_note(const char* line)
{
    log_message(line);
    if (check_verbose() != 0) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
}

}  // namespace

long long rest_steady_milliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

rest_server_loop* rest_open_loop() { return new (std::nothrow) rest_server_loop; }

void rest_close_loop(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr) return;
    // The workers have ended: nobody adds to the lists any more.
    for (rest_channel* channel : loop->returned)
        rest_drop_channel(channel, rest_drop_processed);
    for (rest_held_answer& answer : loop->held) {
        if (answer.response->request != answer.request) rest_discard_request(answer.request);
        rest_discard_request(answer.response->request);
        answer.response->request = nullptr;
        rest_drop_response(answer.response);
        rest_drop_channel(answer.channel, rest_drop_processed);
    }
    delete loop;
    server->loop = nullptr;
}

bool rest_hold_answer(rest_channel* channel, rest_response* response, rest_request* request)
{
    rest_server* server = channel->server;
    if (response->delay_ms <= 0 || server == nullptr || server->loop == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(server->loop->lock);
        try {
            server->loop->held.push_back({channel, response, request, rest_steady_milliseconds() + response->delay_ms});
        } catch (...) {
            return false;
        }
    }
    // The loop may be waiting with a longer time-out than this answer's delay.
    platform_wake_watcher();
    return true;
}

bool rest_return_channel(rest_channel* channel, int state)
{
    rest_server* server = channel->server;
    if (server == nullptr || server->loop == nullptr) return false;
    channel->server_state = state;
    {
        std::lock_guard<std::mutex> guard(server->loop->lock);
        try {
            server->loop->returned.push_back(channel);
        } catch (...) {
            return false;
        }
    }
    // The loop itself (no workers) looks at its list before it waits again: no wake-up call needed.
    if (std::this_thread::get_id() != server->loop->owner) platform_wake_watcher();
    return true;
}

long long rest_next_held(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr) return 0;
    std::lock_guard<std::mutex> guard(loop->lock);
    if (!loop->returned.empty()) return rest_steady_milliseconds();
    long long next = loop->paused_until;
    for (const rest_held_answer& answer : loop->held)
        if (next == 0 || answer.due < next) next = answer.due;
    return next;
}

void rest_send_held(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr) return;
    std::vector<rest_held_answer> due;
    std::vector<rest_channel*> returned;
    {
        std::lock_guard<std::mutex> guard(loop->lock);
        returned.swap(loop->returned);
        long long now = rest_steady_milliseconds();
        auto split = std::stable_partition(loop->held.begin(), loop->held.end(),
                                           [now](const rest_held_answer& answer) { return answer.due > now; });
        due.assign(split, loop->held.end());
        loop->held.erase(split, loop->held.end());
    }
    for (rest_held_answer& answer : due)
        rest_finish_message(answer.channel, answer.response, answer.request);
    for (rest_channel* channel : returned)
        rest_relink_channel(server, channel);
}

bool rest_listening_paused(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr || loop->paused_until == 0) return false;
    if (rest_steady_milliseconds() < loop->paused_until) return true;
    loop->paused_until = 0;
    return false;
}

void rest_pause_listening(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr) return;
    loop->paused_until = rest_steady_milliseconds() + rest_listening_pause;
    if (loop->exhausted) return;
    loop->exhausted = true;
    rest_server_note("SERVER:accept paused: no descriptors left, serving the open connections");
}

void rest_resume_listening(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr || !loop->exhausted) return;
    loop->exhausted = false;
    rest_server_note("SERVER:accepting again");
}

rest_channel** rest_ready_channels(rest_server* server, int* count)
{
    rest_server_loop* loop = server->loop;
    *count = loop != nullptr ? static_cast<int>(loop->ready.size()) : 0;
    return *count > 0 ? loop->ready.data() : nullptr;
}

void rest_note_ready(rest_server* server, rest_channel* channel, bool first)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr) return;
    if (first) loop->ready.clear();
    if (channel == nullptr) return;
    try {
        loop->ready.push_back(channel);
    } catch (...) {
        // The channel stays readable: the next wait finds it again.
    }
}
