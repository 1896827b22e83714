// serve: the service and the depot on the library's HTTP server. Requests go to a fixed pool of
// worker threads, so a client that downloads a large package slowly holds one thread and no more;
// each request leaves one line in the log on standard output.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "rest/rest_server.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The depot takes no request bodies; anything larger is refused before it reaches a disk.
constexpr long long depot_body_limit = 64 * 1024;
// Requests waiting for a worker thread; beyond this a request is answered 503 at once.
constexpr std::size_t depot_queue_limit = 128;

// Set while the loop's own thread answers a request that found the queue full.
thread_local bool depot_queue_full = false;

const char depot_serve_help[] =
    "usage: ostrel-depot serve DIR [--port N]\n"
    "Runs the service (/yst/api.php), the depot (/ostrel/depot/current/, /ostrel-SYSTEM) and /health\n"
    "in the foreground with the port, listen address, TLS configuration, threads and time-outs of\n"
    "DIR/depot.conf; --port takes the place of the port there, for several serve processes of one\n"
    "depot. One line per request goes to standard output; SIGTERM or SIGINT end it.\n";

// The worker threads and the workers waiting for one.
struct depot_pool {
    std::mutex lock;
    std::condition_variable waiting_changed;
    std::deque<rest_worker*> waiting;
    std::vector<std::thread> threads;
    bool ending = false;
};

// What the log line of a request needs until its answer is known, by channel.
struct depot_pending {
    std::string method;
    std::string path;
    std::string query;
    bool has_query = false;
    std::string peer;
    long long bytes = -1;
};

struct depot_service {
    depot* opened = nullptr;
    depot_pool pool;
    std::mutex log_lock;
    std::map<const rest_channel*, depot_pending> pending;
};

void depot_pool_run(depot_pool* pool)
{
    for (;;) {
        rest_worker* worker = nullptr;
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            pool->waiting_changed.wait(hold, [pool] { return pool->ending || !pool->waiting.empty(); });
            if (pool->waiting.empty()) return;
            worker = pool->waiting.front();
            pool->waiting.pop_front();
        }
        rest_run_worker(worker);
    }
}

// Work already handed out is finished before the threads end.
void depot_pool_stop(depot_pool* pool)
{
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->ending = true;
    }
    pool->waiting_changed.notify_all();
    for (std::thread& thread : pool->threads)
        if (thread.joinable()) thread.join();
    pool->threads.clear();
}

int depot_worker_hook(void* user, int code, rest_worker* worker)
{
    depot_pool* pool = &static_cast<depot_service*>(user)->pool;
    if (code == rest_worker_start) {
        bool full = false;
        {
            std::lock_guard<std::mutex> hold(pool->lock);
            if (pool->ending) return 0;
            full = pool->waiting.size() >= depot_queue_limit;
            if (!full) pool->waiting.push_back(worker);
        }
        if (full) {
            // Answered here, without a database or a hash: a short 503 rather than a dropped line.
            depot_queue_full = true;
            rest_run_worker(worker);
            depot_queue_full = false;
            return 1;
        }
        pool->waiting_changed.notify_one();
    } else if (code == rest_worker_end) {
        depot_pool_stop(pool);
    }
    return 1;
}

const char* depot_header(rest_request* request, const char* name)
{
    for (rest_header* header = request->first_header; header != nullptr; header = header->next)
        if (text_equal_nocase(header->name, name)) return header->value;
    return nullptr;
}

// The peer's address without its port; behind the trusted proxy, the client that proxy names.
std::string depot_peer(depot* opened, rest_channel* channel, rest_request* request)
{
    char* text = socket_address_text(&channel->connection.peer);
    std::string peer = text != nullptr ? text : "-";
    liberate(text);
    std::size_t colon = peer.rfind(':');
    if (colon != std::string::npos) peer.erase(colon);
    if (peer.size() > 2 && peer.front() == '[' && peer.back() == ']') peer = peer.substr(1, peer.size() - 2);
    const std::string& proxy = opened->settings.trusted_proxy;
    const char* forwarded = request != nullptr ? depot_header(request, "X-Forwarded-For") : nullptr;
    if (proxy.empty() || peer != proxy || forwarded == nullptr) return peer;
    std::string chain = forwarded;
    std::size_t comma = chain.rfind(',');
    std::string client = chain.substr(comma == std::string::npos ? 0 : comma + 1);
    client.erase(0, client.find_first_not_of(' '));
    client.erase(client.find_last_not_of(' ') + 1);
    bool address = !client.empty() && client.size() < 64 &&
                   client.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
    return address ? client : peer;
}

rest_response* depot_response(rest_channel* channel, const depot_answer* answer, const char* server_name)
{
    if (answer == nullptr) return rest_server_failure(channel, 500, "Internal Server Error");
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    rest_response_status(response, answer->status, answer->reason);
    response->version = allocate_string("HTTP/1.1");
    rest_response_header(response, "Server", server_name);
    if (answer->authenticate != nullptr) rest_response_header(response, "WWW-Authenticate", answer->authenticate);
    // A refused credential is held by the server's loop, not by a worker, before it goes out.
    response->delay_ms = static_cast<int>(answer->delay);
    if (answer->varies) rest_response_header(response, "Vary", "Accept-Encoding");
    if (answer->file != nullptr) {
        // The coding describes the file as stored: ranges and validators count its bytes as sent.
        if (answer->encoding != nullptr) rest_response_header(response, "Content-Encoding", answer->encoding);
        return rest_file_response(response, answer->file, answer->content_type);
    }
    rest_response_header(response, "Content-Type", answer->content_type);
    rest_response_header(response, "Content-Length", std::to_string(answer->length).c_str());
    // Answers of the service are never kept by a cache on the way.
    rest_response_header(response, "Cache-Control", "no-store");
    rest_response_body(response, allocate_string(answer->text), rest_body_text);
    return response;
}

rest_response* depot_get(void* user, rest_channel* channel, rest_request* request)
{
    auto* service = static_cast<depot_service*>(user);
    std::string peer = depot_peer(service->opened, channel, request);
    depot_question question{request->method,
                            request->target,
                            request->parameters,
                            depot_header(request, "Authorization"),
                            peer.c_str(),
                            depot_header(request, "Accept-Encoding")};
    depot_answer* answer = depot_queue_full ? depot_answer_busy() : depot_answer_question(service->opened, &question);
    if (answer != nullptr) {
        std::lock_guard<std::mutex> hold(service->log_lock);
        auto found = service->pending.find(channel);
        if (found != service->pending.end()) {
            found->second.bytes = answer->length;
            found->second.peer = peer;
        }
    }
    rest_response* response = depot_response(channel, answer, service->opened->settings.server_name.c_str());
    depot_answer_release(answer);
    return response;
}

void depot_request_seen(void* user, rest_channel* channel, rest_request* request)
{
    auto* service = static_cast<depot_service*>(user);
    depot_pending pending;
    pending.method = request->method != nullptr ? request->method : "-";
    pending.path = request->target != nullptr ? request->target : "-";
    pending.has_query = request->parameters != nullptr;
    if (pending.has_query) pending.query = request->parameters;
    pending.peer = depot_peer(service->opened, channel, nullptr);
    std::lock_guard<std::mutex> hold(service->log_lock);
    service->pending[channel] = pending;
}

void depot_response_seen(void* user, rest_channel* channel, rest_response* response)
{
    auto* service = static_cast<depot_service*>(user);
    std::lock_guard<std::mutex> hold(service->log_lock);
    depot_pending pending;
    auto found = service->pending.find(channel);
    if (found != service->pending.end()) {
        pending = found->second;
        service->pending.erase(found);
    }
    // A file answer turned into a part (206), a 304 or a 416 sends what its head says, not the file.
    const rest_header* length = response != nullptr ? rest_resolve_header(response->first_header, "Content-Length") : nullptr;
    if (response != nullptr && response->status != 200 && pending.bytes >= 0)
        pending.bytes = length != nullptr && length->value != nullptr ? std::atoll(length->value) : 0;
    if (pending.bytes < 0)
        pending.bytes = response != nullptr && response->body_kind == rest_body_text && response->body != nullptr
                            ? static_cast<long long>(std::strlen(response->body))
                            : 0;
    depot_question question{pending.method.c_str(), pending.path.c_str(),
                            pending.has_query ? pending.query.c_str() : nullptr, nullptr,
                            pending.peer.empty() ? "-" : pending.peer.c_str()};
    std::string line = depot_log_line(&question, response != nullptr ? response->status : 0, pending.bytes);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Requests the server ended before the depot saw them (refused heads, a full worker pool, bodies
// over the limit, requests never read whole) get their line too, masked as every other.
void depot_refusal_seen(void* user, rest_channel* channel, const char* method, const char* target, int status)
{
    auto* service = static_cast<depot_service*>(user);
    std::string path = target != nullptr ? target : "-";
    std::string query;
    std::size_t mark = path.find('?');
    if (mark != std::string::npos) {
        query = path.substr(mark + 1);
        path.erase(mark);
    }
    std::string peer = depot_peer(service->opened, channel, nullptr);
    depot_question question{method != nullptr ? method : "-", path.c_str(),
                            mark != std::string::npos ? query.c_str() : nullptr, nullptr, peer.c_str()};
    std::string line = depot_log_line(&question, status, 0);
    std::lock_guard<std::mutex> hold(service->log_lock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

int depot_start(void* user, rest_server* server)
{
    (void)server;
    auto* service = static_cast<depot_service*>(user);
    try {
        for (unsigned index = 0; index < service->opened->settings.threads; index++)
            service->pool.threads.emplace_back(depot_pool_run, &service->pool);
    } catch (...) {
        depot_pool_stop(&service->pool);
        return 0;
    }
    return 1;
}

void depot_ready(void* user)
{
    auto* service = static_cast<depot_service*>(user);
    std::fprintf(stderr, "ostrel-depot: serving %s on port %u\n", service->opened->directory.c_str(),
                 service->opened->settings.port);
}

// The server listens on every address; a depot for this host alone admits loopback peers only.
bool depot_apply_listen(const std::string& listen, std::string* problem)
{
    rest_clear_peer_lists();
    if (listen == "0.0.0.0" || listen == "*") return true;
    if (listen == "127.0.0.1" || listen == "localhost") return rest_allow_peer("127.0.0.1") == 0;
    *problem = "listen takes 0.0.0.0 (every address) or 127.0.0.1 (this host only)";
    return false;
}

}  // namespace

int depot_serve_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_serve_help, stdout);
        return depot_exit_ok;
    }
    const char* port_text = argument_count == 4 && std::strcmp(argument_list[2], "--port") == 0 ? argument_list[3] : nullptr;
    const char* end = nullptr;
    std::int64_t port_given = port_text != nullptr ? text_read_decimal(port_text, &end) : 0;
    if ((argument_count != 2 && port_text == nullptr) ||
        (port_text != nullptr && (end == port_text || *end != 0 || port_given < 1 || port_given > 65535)))
        return depot_misuse("usage: ostrel-depot serve DIR [--port N]");
    std::string problem;
    depot* opened = depot_open(argument_list[1], &problem);
    if (opened != nullptr && port_text != nullptr) opened->settings.port = static_cast<unsigned>(port_given);
    // Request bodies, TLS files and served files are all found below the depot directory.
    if (opened != nullptr && platform_change_directory(opened->directory.c_str()) != 0)
        problem = opened->directory + ": cannot be entered";
    if (opened != nullptr && problem.empty()) depot_apply_listen(opened->settings.listen, &problem);
    if (opened == nullptr || !problem.empty()) {
        depot_close(opened);
        depot_complain("serve: " + problem);
        return depot_exit_failure;
    }
    platform_socket_startup();
    rest_set_read_timeout(static_cast<int>(opened->settings.read_timeout));
    rest_set_write_timeout(static_cast<int>(opened->settings.write_timeout));
    rest_set_thread_mode(1);
    rest_set_body_limit(depot_body_limit);
    auto* service = new depot_service;
    service->opened = opened;
    rest_server_handlers handlers{};
    handlers.user = service;
    handlers.start = depot_start;
    handlers.get = depot_get;
    handlers.request = depot_request_seen;
    handlers.response = depot_response_seen;
    handlers.worker = depot_worker_hook;
    handlers.ready = depot_ready;
    handlers.refused = depot_refusal_seen;
    int code = rest_run_server(opened->settings.server_name.c_str(), opened->settings.port,
                               opened->settings.tls.c_str(), &handlers);
    depot_pool_stop(&service->pool);
    delete service;
    unsigned port = opened->settings.port;
    depot_close(opened);
    if (code == rest_server_not_created) {
        depot_complain("serve: port " + std::to_string(port) + " cannot be listened on (is another program using it?)");
        return depot_exit_failure;
    }
    if (code != rest_server_stopped) {
        depot_complain("serve: the server stopped with code " + std::to_string(code));
        return depot_exit_failure;
    }
    return depot_exit_ok;
}
