// Taking in connections and their requests: a channel per accepted socket, checked against the peer
// lists, given its time-outs and its TLS handshake; then one request read and handed on, inline or
// to a worker. Failures drop the channel with their reason and leave the loop running.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

constexpr std::size_t rest_accept_line_area = 256;
constexpr unsigned rest_code_allocation = 27;
constexpr unsigned rest_code_rejected = 400;
constexpr unsigned rest_code_accept = 500;
constexpr int rest_worker_not_started = 27;

int rest_accept_failure(unsigned code)
{
    install_error(code, "rest server", "accept connection");
    return 0;
}

bool rest_listed(const std::uint32_t* list, int count, std::uint32_t address)
{
    return std::find(list, list + count, address) != list + count;
}

// Deny list first, then the allow list when it has entries. A peer without an IPv4 address is in no
// list, so a non-empty allow list keeps it out.
const char* rest_peer_refusal(const rest_channel* channel)
{
    std::uint32_t address = 0;
    bool ipv4 = socket_peer_ipv4(&channel->connection.peer, &address) != 0;
    const rest_server_settings_record& settings = rest_server_settings;
    if (ipv4 && rest_listed(settings.denied, settings.denied_count, address)) return "SERVER:black_list_failure";
    if (settings.allowed_count > 0 && !(ipv4 && rest_listed(settings.allowed, settings.allowed_count, address)))
        return "SERVER:white_list_failure";
    return nullptr;
}

bool rest_set_timeouts(int socket)
{
    rest_message("SERVER:rest_socket_rw_timeout");
    const rest_server_settings_record& settings = rest_server_settings;
    if (settings.read_timeout > 0) {
        rest_message("SERVER:rest_socket_read_timeout");
        if (socket_read_timeout(socket, settings.read_timeout) != 0) return false;
    }
    if (settings.write_timeout > 0) {
        rest_message("SERVER:rest_socket_write_timeout");
        if (socket_write_timeout(socket, settings.write_timeout) != 0) return false;
    }
    return true;
}

void rest_accepted_trace(const char* format, int socket)
{
    char line[rest_accept_line_area];
    text_format(line, sizeof line, format, static_cast<unsigned>(socket));
    rest_message(line);
}

}  // namespace

int rest_accept_connection(rest_server* server)
{
    rest_message("SERVER:create_client");
    rest_channel* channel = rest_new_client(server);
    if (channel == nullptr) return rest_accept_failure(rest_code_allocation);
    rest_message("SERVER:accept_socket");
    socklen_t length = sizeof channel->connection.peer;
    int socket = socket_accept(server->listening.socket, reinterpret_cast<sockaddr*>(&channel->connection.peer),
                               &length);
    if (socket < 0) {
        int error = errno;
        // Nothing was accepted; socket 0 tells the close that there is nothing to close.
        channel->connection.socket = 0;
        rest_server_drop(channel, rest_drop_accept_failure);
        if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR) return 1;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            rest_pause_listening(server);
            return 1;
        }
        log_message("SERVER:accept_failure");
        rest_accept_failure(rest_code_accept);
        return 1;
    }
    rest_resume_listening(server);
    channel->connection.socket = socket;
    const char* refusal = rest_peer_refusal(channel);
    if (refusal != nullptr) {
        log_message(refusal);
        rest_accept_failure(rest_code_rejected);
        rest_server_drop(channel, rest_drop_rejected);
        return 0;
    }
    if (!rest_set_timeouts(socket)) {
        log_message("SERVER:rw_timeout_configuration_failure");
        rest_accept_failure(rest_code_accept);
        rest_server_drop(channel, rest_drop_rejected);
        return 0;
    }
    rest_accepted_trace(server->secure == 0 ? "SERVER:accept(notls,socket=%u)" : "SERVER:accept_handshake(socket=%u)",
                        socket);
    rest_start_channel(server, channel);
    return 0;
}

int rest_accept_message(rest_channel* channel, unsigned port)
{
    // From here on the channel is the request's: the loop no longer waits on it, and whoever
    // serves it (this thread or a worker) ends it or gives it back when the answer is out.
    rest_unlink_channel(channel);
    if ((rest_server_settings.thread_mode & rest_thread_mode_workers) == 0) {
        rest_message("rest_server: thread process message");
        return rest_serve_channel(channel, port);
    }
    rest_message("rest_server: start thread ");
    if (rest_start_worker(channel, nullptr) == nullptr) {
        rest_message("rest_server: start thread: failure ");
        // No worker is free and no more may start: the client hears so instead of waiting.
        rest_report_refused_head(channel, 503, channel->pending, channel->pending_fill);
        rest_refuse_channel(channel, 503);
        return rest_worker_not_started;
    }
    rest_message("rest_server: thread started");
    return 0;
}

int rest_serve_channel(rest_channel* channel, unsigned port)
{
    rest_message("rest_accept_message: read");
    // The reader takes the head the loop read ahead; a refusal still names its request line.
    std::string head = rest_refusal_head(channel);
    if (rest_read_connection(channel) <= 0) {
        rest_message("rest_accept_message: read: failure");
        if (!head.empty()) rest_report_refused_head(channel, 0, head.data(), static_cast<int>(head.size()));
        rest_drop_channel(channel, rest_drop_read_failure);
        return 0;
    }
    int refusal = 0;
    rest_request* request = rest_server_read_request(channel, port, &refusal);
    if (request == nullptr) {
        rest_message("rest_accept_message: consume: failure");
        rest_report_refused_head(channel, refusal, head.data(), static_cast<int>(head.size()));
        if (refusal != 0) {
            rest_refuse_channel(channel, refusal);
            return 0;
        }
        rest_drop_channel(channel, rest_drop_unreadable);
        return 0;
    }
    return rest_process_message(channel, request);
}
