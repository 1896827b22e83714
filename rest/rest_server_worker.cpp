// Workers of the thread mode: one process-wide list of worker records, reused once their channel is
// done. The application's worker hook runs each worker's processing on a thread of its own; the list
// is guarded here, since the loop hands out work while workers finish theirs.
#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <mutex>
#include <thread>

namespace {

rest_worker* rest_first_worker = nullptr;
rest_worker* rest_last_worker = nullptr;
std::mutex rest_worker_lock;

int rest_call_worker_hook(rest_server* server, int code, rest_worker* worker)
{
    const rest_server_handlers& handlers = server->handlers;
    if (handlers.worker != nullptr) return handlers.worker(handlers.user, code, worker);
    // Without a hook the work is done at once, on the loop's own thread.
    if (code == rest_worker_start) rest_run_worker(worker);
    return 1;
}

// A free worker taken for channel and request, or a new one; null when memory runs out.
rest_worker* rest_take_worker(rest_channel* channel, rest_request* request, bool& created)
{
    std::lock_guard<std::mutex> guard(rest_worker_lock);
    rest_worker* worker = rest_first_worker;
    int busy = 0;
    while (worker != nullptr && worker->channel != nullptr) {
        worker = worker->next;
        busy++;
    }
    created = worker == nullptr;
    // The pool grows to its bound and no further; past it the request is refused, not queued.
    if (created && busy >= rest_server_settings.worker_limit) return nullptr;
    if (created) {
        worker = static_cast<rest_worker*>(allocate(sizeof(rest_worker), "rest_worker"));
        if (worker == nullptr) return nullptr;
        worker->process = platform_process_id();
        worker->previous = rest_last_worker;
        if (rest_last_worker != nullptr)
            rest_last_worker->next = worker;
        else
            rest_first_worker = worker;
        rest_last_worker = worker;
    }
    worker->channel = channel;
    worker->request = request;
    return worker;
}

void rest_free_worker(rest_worker* worker)
{
    std::lock_guard<std::mutex> guard(rest_worker_lock);
    worker->channel = nullptr;
    worker->request = nullptr;
}

}  // namespace

rest_worker* rest_start_worker(rest_channel* channel, rest_request* request)
{
    rest_server* server = channel->server;
    bool created = false;
    rest_worker* worker = rest_take_worker(channel, request, created);
    if (worker == nullptr) return nullptr;
    if (created && rest_call_worker_hook(server, rest_worker_created, worker) == 0) {
        rest_free_worker(worker);
        return nullptr;
    }
    worker->toggle = worker->toggle != 0 ? 0 : 1;
    if (rest_call_worker_hook(server, rest_worker_start, worker) == 0) {
        rest_free_worker(worker);
        return nullptr;
    }
    return worker;
}

void rest_run_worker(rest_worker* worker)
{
    rest_channel* channel = nullptr;
    rest_request* request = nullptr;
    {
        std::lock_guard<std::mutex> guard(rest_worker_lock);
        channel = worker->channel;
        request = worker->request;
    }
    // A channel without a request still has its request to be read, which may take a while.
    if (channel != nullptr && request == nullptr) rest_serve_channel(channel, channel->server->port);
    if (channel != nullptr && request != nullptr) rest_process_message(channel, request);
    rest_free_worker(worker);
}

void rest_end_workers(rest_server* server)
{
    rest_worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(rest_worker_lock);
        worker = rest_first_worker;
        rest_first_worker = nullptr;
        rest_last_worker = nullptr;
    }
    // The hook ends each worker's thread, so no worker is running once its record is released.
    while (worker != nullptr) {
        rest_worker* next = worker->next;
        if (server != nullptr) rest_call_worker_hook(server, rest_worker_end, worker);
        liberate(worker);
        worker = next;
    }
}

int rest_thread_worker(void* user, int code, rest_worker* worker)
{
    (void)user;
    auto* thread = static_cast<std::thread*>(worker->thread);
    if (code != rest_worker_start && code != rest_worker_end) return 1;
    // The worker is free again, so its last thread has finished its work or is about to.
    if (thread != nullptr) {
        thread->join();
        delete thread;
        worker->thread = nullptr;
    }
    if (code == rest_worker_end) return 1;
    try {
        worker->thread = new std::thread(rest_run_worker, worker);
    } catch (...) {
        return 0;
    }
    return 1;
}
