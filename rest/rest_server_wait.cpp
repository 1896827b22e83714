// The loop's wait: the listening socket (unless accepting is paused), every channel and every extra
// socket (and the wake-up descriptor) in one poll, no longer than until the first deadline; then
// what is ready: the listening socket, every ready channel, the first ready extra socket.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

constexpr std::size_t rest_wait_trace_area = 128;


void rest_wait_trace(const char* format, int socket)
{
    char line[rest_wait_trace_area];
    text_format(line, sizeof line, format, static_cast<unsigned>(socket));
    rest_message(line);
}

// Grows the work area to hold count entries; false when memory runs out.
bool rest_watch_room(rest_server* server, int count)
{
    if (count <= server->watch_capacity) return true;
    int capacity = count * 2;
    auto* area = static_cast<socket_watch*>(allocate(static_cast<int>(sizeof(socket_watch)) * capacity, "watch"));
    if (area == nullptr) return false;
    liberate(server->watch);
    server->watch = area;
    server->watch_capacity = capacity;
    return true;
}

void rest_trace_sockets(const rest_server* server)
{
    if (check_rest_debug() == 0) return;
    std::string line = "server: select_sockets(" + std::to_string(static_cast<unsigned>(server->listening.socket));
    for (const rest_channel* channel = server->first_channel; channel != nullptr; channel = channel->next)
        line.append(",").append(std::to_string(static_cast<unsigned>(channel->connection.socket)));
    for (const rest_extra_socket* entry = server->first_extra; entry != nullptr; entry = entry->next)
        line.append(";").append(std::to_string(static_cast<unsigned>(entry->socket)));
    line += ")";
    rest_message(line.c_str());
}

// The configured wait, cut short when the loop has something to do before it ends.
long long rest_wait_milliseconds(rest_server* server)
{
    long long wait = static_cast<long long>(server->select_seconds) * 1000 + server->select_microseconds / 1000;
    for (long long next : {rest_next_held(server), rest_next_deadline(server)})
        if (next != 0) wait = std::max(0LL, std::min(wait, next - rest_steady_milliseconds()));
    return wait;
}

}  // namespace

void rest_take_signal()
{
    int request = platform_take_termination();
    if (request == 0) return;
    log_message(request == platform_interrupt_request ? "SIGNAL:SIGINT termination request"
                                                      : "SIGNAL:SIGTERM termination request");
    rest_server_settings.stop = 1;
}

int rest_select_sockets(rest_server* server)
{
    // Without descriptors the listening socket stays readable: it waits out the pause.
    bool listening = !rest_listening_paused(server);
    int count = (listening ? 1 : 0) + (server->wake >= 0 ? 1 : 0);
    for (const rest_channel* channel = server->first_channel; channel != nullptr; channel = channel->next)
        count++;
    for (const rest_extra_socket* entry = server->first_extra; entry != nullptr; entry = entry->next)
        count++;
    if (!rest_watch_room(server, count)) {
        errno = ENOMEM;
        return -1;
    }
    // Same order as the lists, so the answer below walks them in step with the work area.
    socket_watch* watch = server->watch;
    int at = 0;
    if (listening) watch[at++] = {server->listening.socket, 0, 0};
    for (const rest_channel* channel = server->first_channel; channel != nullptr; channel = channel->next)
        watch[at++] = {channel->connection.socket, 0, channel->server_state == rest_state_sending ? 1 : 0};
    for (const rest_extra_socket* entry = server->first_extra; entry != nullptr; entry = entry->next)
        watch[at++] = {entry->socket, 0, 0};
    if (server->wake >= 0) watch[at++] = {server->wake, 0, 0};
    rest_trace_sockets(server);
    server->selected_channel = nullptr;
    server->selected_extra = nullptr;
    rest_note_ready(server, nullptr, true);
    long long wait = rest_wait_milliseconds(server);
    int result = socket_wait(watch, count, static_cast<int>(wait / 1000), static_cast<int>(wait % 1000) * 1000);
    if (result <= 0) {
        rest_message("server: socket not selected");
        return result;
    }
    if (server->wake >= 0 && watch[count - 1].ready != 0) rest_take_signal();
    at = 0;
    int found = rest_wait_none;
    if (listening && watch[at++].ready != 0) {
        rest_wait_trace("server: primary socket selected(%u)", server->listening.socket);
        found = rest_wait_listening;
    }
    // Every ready channel is served in this turn: one busy peer cannot keep the others waiting.
    for (rest_channel* channel = server->first_channel; channel != nullptr; channel = channel->next)
        if (watch[at++].ready != 0) {
            if (server->selected_channel == nullptr) server->selected_channel = channel;
            rest_note_ready(server, channel, false);
            rest_wait_trace("server: secondary socket selected(%u)", channel->connection.socket);
            if (found == rest_wait_none) found = rest_wait_other;
        }
    for (rest_extra_socket* entry = server->first_extra; entry != nullptr; entry = entry->next)
        if (watch[at++].ready != 0 && server->selected_extra == nullptr) {
            server->selected_extra = entry;
            rest_wait_trace("server: extended socket selected(%u)", entry->socket);
            if (found == rest_wait_none) found = rest_wait_other;
        }
    return found;
}
