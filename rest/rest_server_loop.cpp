// The loop's own bookkeeping: answers that a handler asked to be held for a while before they go out.
// Workers hand such an answer back and are free at once; the loop sends it when its time comes, so a
// held answer costs a channel and its memory, never a thread.
#include "foundation/diagnostics.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

struct rest_held_answer {
    rest_channel* channel;
    rest_response* response;
    rest_request* request;
    long long due;
};

struct rest_server_loop {
    std::mutex lock;
    std::vector<rest_held_answer> held;
};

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
    // The workers have ended: nobody adds to the list any more.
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

long long rest_next_held(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr) return 0;
    std::lock_guard<std::mutex> guard(loop->lock);
    long long next = 0;
    for (const rest_held_answer& answer : loop->held)
        if (next == 0 || answer.due < next) next = answer.due;
    return next;
}

void rest_send_held(rest_server* server)
{
    rest_server_loop* loop = server->loop;
    if (loop == nullptr) return;
    std::vector<rest_held_answer> due;
    {
        std::lock_guard<std::mutex> guard(loop->lock);
        long long now = rest_steady_milliseconds();
        auto split = std::stable_partition(loop->held.begin(), loop->held.end(),
                                           [now](const rest_held_answer& answer) { return answer.due > now; });
        due.assign(split, loop->held.end());
        loop->held.erase(split, loop->held.end());
    }
    for (rest_held_answer& answer : due)
        rest_finish_message(answer.channel, answer.response, answer.request);
}
