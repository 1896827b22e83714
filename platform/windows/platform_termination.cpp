// Termination requests on Windows: Ctrl+C is an interrupt; Ctrl+Break, closing the console, logging
// off and shutdown are terminate requests. The console handler (run by the system on a thread of its
// own) records the request and writes one byte to a loopback socket pair, so a loop waiting on the
// pair's reading end with the other sockets wakes and does the rest itself.
#include "platform/platform.h"
#include "platform/platform_socket.h"

#include <atomic>

namespace {

// Made once and kept for the life of the process: a handler may still run while it is undone.
int windows_watch_pair[2] = {-1, -1};
std::atomic<int> windows_pending_request{0};
bool windows_watching = false;

SOCKET windows_socket(int socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }

bool windows_make_pair()
{
    int listener = platform_socket_open(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    int writer = -1;
    bool made = ::bind(windows_socket(listener), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(windows_socket(listener), 1) == 0 &&
                getsockname(windows_socket(listener), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                (writer = platform_socket_open(AF_INET, SOCK_STREAM, 0)) >= 0 &&
                platform_socket_connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int reader = made ? platform_socket_accept(listener, nullptr, nullptr) : -1;
    platform_socket_close(listener);
    if (reader < 0) {
        if (writer >= 0) platform_socket_close(writer);
        return false;
    }
    // Draining must never block the loop that takes the request.
    u_long non_blocking = 1;
    ioctlsocket(windows_socket(reader), FIONBIO, &non_blocking);
    windows_watch_pair[0] = reader;
    windows_watch_pair[1] = writer;
    return true;
}

void windows_poke()
{
    if (windows_watch_pair[1] < 0) return;
    // A full socket already wakes the reader; the byte that does not fit is not needed.
    platform_socket_send(windows_watch_pair[1], "!", 1);
}

BOOL WINAPI windows_console_handler(DWORD event)
{
    windows_pending_request = event == CTRL_C_EVENT ? platform_interrupt_request : platform_terminate_request;
    windows_poke();
    return TRUE;
}

}  // namespace

int platform_watch_termination()
{
    if (windows_watch_pair[0] < 0 && !windows_make_pair()) return -1;
    if (!windows_watching) {
        SetConsoleCtrlHandler(windows_console_handler, TRUE);
        windows_watching = true;
    }
    return windows_watch_pair[0];
}

void platform_unwatch_termination()
{
    if (!windows_watching) return;
    SetConsoleCtrlHandler(windows_console_handler, FALSE);
    windows_watching = false;
}

int platform_take_termination()
{
    char drained[64];
    while (windows_watch_pair[0] >= 0 && platform_socket_receive(windows_watch_pair[0], drained, sizeof drained) > 0) {
    }
    return windows_pending_request.exchange(0);
}

void platform_wake_watcher() { windows_poke(); }
