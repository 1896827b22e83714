// Termination requests on Linux: SIGINT and SIGTERM are recorded by a handler that only sets a flag
// and writes one byte to a pipe, so a loop waiting on the pipe wakes and does the rest itself.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Made once and kept for the life of the process: a handler may still run while it is undone.
int platform_watch_pipe[2] = {-1, -1};
volatile std::sig_atomic_t platform_pending_request = 0;
struct sigaction platform_previous_interrupt = {};
struct sigaction platform_previous_terminate = {};
bool platform_watching = false;

void platform_poke()
{
    if (platform_watch_pipe[1] < 0) return;
    int saved = errno;
    // A full pipe already wakes the reader; the byte that does not fit is not needed.
    [[maybe_unused]] ssize_t ignored = ::write(platform_watch_pipe[1], "!", 1);
    errno = saved;
}

void platform_termination_handler(int signal)
{
    platform_pending_request = signal == SIGINT ? platform_interrupt_request : platform_terminate_request;
    platform_poke();
}

}  // namespace

int platform_watch_termination()
{
    if (platform_watch_pipe[0] < 0 && ::pipe2(platform_watch_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    if (!platform_watching) {
        struct sigaction action = {};
        action.sa_handler = platform_termination_handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &platform_previous_interrupt);
        sigaction(SIGTERM, &action, &platform_previous_terminate);
        platform_watching = true;
    }
    return platform_watch_pipe[0];
}

void platform_unwatch_termination()
{
    if (!platform_watching) return;
    sigaction(SIGINT, &platform_previous_interrupt, nullptr);
    sigaction(SIGTERM, &platform_previous_terminate, nullptr);
    platform_watching = false;
}

int platform_take_termination()
{
    char drained[64];
    while (platform_watch_pipe[0] >= 0 && ::read(platform_watch_pipe[0], drained, sizeof drained) > 0) {
    }
    int request = platform_pending_request;
    platform_pending_request = 0;
    return request;
}

void platform_wake_watcher() { platform_poke(); }
