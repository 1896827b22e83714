// The server loop: creation, start and ready hooks, the listening lines, then wait, accept and read
// until a signal or rest_stop_server asks it to stop; then the workers end and everything is released.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest_server_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int rest_idle_turns = 5000;
// Connections taken from the backlog in one turn, so a burst does not wait a turn each.
constexpr int rest_accepts_per_turn = 16;
constexpr std::size_t rest_run_line_area = 1024;

const char* rest_environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// Logged, and printed between blank lines when the verbose switch is on.
void rest_announce(const char* line)
{
    log_message(line);
    if (check_verbose() != 0) std::printf("\n%s\n", line);
}

// One turn of the loop; false when the loop must stop.
bool rest_turn(rest_server* server)
{
    if (--server->idle_countdown <= 0) {
        server->idle_countdown = rest_idle_turns;
        return true;
    }
    int selected = rest_select_sockets(server);
    rest_send_held(server);
    if (selected < 0) {
        if (errno == EINTR) {
            rest_take_signal();
            return true;
        }
        rest_message("rest_server: select interrupt errno != EINTR");
        return false;
    }
    if (selected == 0 || rest_server_settings.stop != 0) {
        rest_expire_channels(server);
        return true;
    }
    int count = 0;
    rest_channel** ready = rest_ready_channels(server, &count);
    // The list may change as channels are served; the ready ones were noted before any of that.
    std::vector<rest_channel*> channels(ready, ready + count);
    for (rest_channel* channel : channels) {
        rest_message("rest_server: accept message");
        rest_channel_ready(server, channel);
    }
    if (selected == rest_wait_listening) {
        rest_message("rest_server: accept connection");
        for (int accepted = 0; accepted < rest_accepts_per_turn; accepted++)
            if (rest_accept_connection(server) != 0) break;
    }
    // Only once the ready channels are served: the wait's results name channels that expiry frees.
    rest_expire_channels(server);
    rest_extra_socket* entry = server->selected_extra;
    if (entry == nullptr) return true;
    const rest_server_handlers& handlers = server->handlers;
    if (handlers.extra_socket != nullptr && handlers.extra_socket(handlers.user, server, entry) == 0)
        rest_remove_socket(server, entry);
    return true;
}

}  // namespace

int rest_run_server(const char* name, unsigned port, const char* tls, const rest_server_handlers* handlers)
{
    rest_server_settings.running = 0;
    // A client that leaves in the middle of a file sent by the kernel must not end the server.
    platform_socket_startup();
    const char* user = rest_environment("OZUUSER", "tarvel");
    const char* home = rest_environment("OZUHOME", "/home/tarvel");
    rest_environment("OZUGROUP", "users");
    rest_server* server = rest_create_server(port, tls, handlers);
    if (server == nullptr) return rest_server_not_created;
    server->name = allocate_string(name != nullptr ? name : "");
    if (server->name == nullptr) {
        rest_release_server(server);
        return rest_server_no_name;
    }
    rest_end_workers(nullptr);
    const rest_server_handlers& table = server->handlers;
    if (table.start != nullptr && table.start(table.user, server) == 0) {
        rest_release_server(server);
        return rest_server_refused_start;
    }
    rest_server_settings.stop = 0;
    server->wake = platform_watch_termination();
    server->idle_countdown = rest_idle_turns;
    char line[rest_run_line_area];
    text_format(line, sizeof line, "REST Server %s : listening on port : %u", server->name, port);
    rest_announce(line);
    text_format(line, sizeof line, "REST Server %s : running as %s in %s", server->name, user, home);
    log_message(line);
    if (table.ready != nullptr) table.ready(table.user);
    while (rest_server_settings.stop == 0) {
        rest_server_settings.running = 1;
        if (!rest_turn(server)) break;
    }
    text_format(line, sizeof line, "REST Server %s : shuting down", server->name);
    rest_announce(line);
    rest_server_settings.running = 0;
    rest_end_workers(server);
    platform_unwatch_termination();
    platform_take_termination();
    rest_release_server(server);
    return rest_server_stopped;
}
