// BSD sockets on Linux: close-on-exec creation and accepting above descriptor 2, MSG_NOSIGNAL sends, ppoll for the
// readiness wait (a select descriptor set has room for descriptors below 1024 only), errno as it is.
#include "platform/platform_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long posix_microseconds_per_second = 1000000;
constexpr long posix_nanoseconds_per_microsecond = 1000;
// Descriptors below this one are standard input, output and error.
constexpr int posix_first_free_descriptor = 3;

// A descriptor the system handed out as 0, 1 or 2 (when one of them was closed) moved above them:
// 0 reads as "no socket" to the socket layer, and 1 and 2 would send console lines to a peer.
int posix_lift_descriptor(int descriptor)
{
    if (descriptor < 0 || descriptor >= posix_first_free_descriptor) return descriptor;
    int lifted = fcntl(descriptor, F_DUPFD_CLOEXEC, posix_first_free_descriptor);
    int error = errno;
    ::close(descriptor);
    errno = error;
    return lifted;
}

}  // namespace

int platform_socket_error() { return errno; }

int platform_socket_open(int family, int type, int protocol)
{
    // Close-on-exec: the tool runs external programs, which must not inherit a connection.
    int made = posix_lift_descriptor(::socket(family, type | SOCK_CLOEXEC, protocol));
    return made < 0 ? -1 : made;
}

int platform_socket_accept(int socket, sockaddr* address, socklen_t* length)
{
    return posix_lift_descriptor(::accept4(socket, address, length, SOCK_CLOEXEC));
}

int platform_socket_accept_waitless(int socket, sockaddr* address, socklen_t* length)
{
    // One call instead of an accept and two fcntl calls per connection.
    return posix_lift_descriptor(::accept4(socket, address, length, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

int platform_socket_family(int socket)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_UNSPEC;
    return address.ss_family;
}

int platform_socket_connect(int socket, const sockaddr* address, socklen_t length)
{
    if (::connect(socket, address, length) == 0) return 0;
    // A blocking connect whose send time-out runs out reports that it is still in progress.
    if (errno == EINPROGRESS) errno = ETIMEDOUT;
    return -1;
}

int platform_socket_close(int socket) { return ::close(socket) == 0 ? 0 : -1; }

int platform_socket_option(int socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0 ? 0 : -1;
}

int platform_socket_reuse_address(int socket) { return platform_socket_option(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

long platform_socket_send(int socket, const char* data, std::size_t length)
{
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here, never a signal.
    return static_cast<long>(::send(socket, data, length, MSG_NOSIGNAL));
}

long platform_socket_send_now(int socket, const char* data, std::size_t length)
{
    return static_cast<long>(::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long platform_socket_receive(int socket, char* buffer, std::size_t size)
{
    return static_cast<long>(::recv(socket, buffer, size, 0));
}

int platform_socket_wait_readable(int socket, long seconds, long microseconds)
{
    long whole = seconds + microseconds / posix_microseconds_per_second;
    long rest = microseconds % posix_microseconds_per_second;
    timespec limit = {whole, rest * posix_nanoseconds_per_microsecond};
    pollfd watched = {socket, POLLIN, 0};
    int ready = ppoll(&watched, 1, &limit, nullptr);
    if (ready <= 0) return ready;
    if ((watched.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int platform_socket_wait_many(platform_socket_watch* watched, int count, long seconds, long microseconds)
{
    // poll, so no descriptor number is too large and no count too high.
    std::vector<pollfd> polled(static_cast<std::size_t>(count));
    for (int at = 0; at < count; at++) {
        polled[at] = {watched[at].socket, static_cast<short>(watched[at].write != 0 ? POLLOUT : POLLIN), 0};
        watched[at].ready = 0;
    }
    long whole = seconds + microseconds / posix_microseconds_per_second;
    long rest = microseconds % posix_microseconds_per_second;
    timespec limit = {whole, rest * posix_nanoseconds_per_microsecond};
    int ready = ppoll(polled.data(), polled.size(), &limit, nullptr);
    if (ready <= 0) return ready;
    for (int at = 0; at < count; at++)
        watched[at].ready = (polled[at].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
    return ready;
}

int platform_socket_blocking(int socket, int blocking)
{
    // One call, where reading the flags and writing them back takes two.
    int waitless = blocking != 0 ? 0 : 1;
    return ::ioctl(socket, FIONBIO, &waitless) == 0 ? 0 : -1;
}

int platform_socket_timeout(int socket, int option, int seconds)
{
    timeval limit = {seconds, 0};
    return ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit) == 0 ? 0 : -1;
}

long long platform_socket_send_file(int socket, const char* path)
{
    // Sent by the kernel straight from the page cache.
    int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    struct stat status = {};
    if (::fstat(file, &status) != 0) {
        ::close(file);
        return -1;
    }
    // sendfile waits for room as long as the peer likes, whatever the send time-out says: the
    // socket stops blocking, and the wait for room is bounded by that time-out instead.
    timeval limit = {};
    socklen_t size = sizeof limit;
    int wait = -1;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &size) == 0 && (limit.tv_sec > 0 || limit.tv_usec > 0))
        wait = static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
    int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags >= 0) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    long long sent = 0;
    while (sent < status.st_size) {
        ssize_t part = ::sendfile(socket, file, nullptr, static_cast<std::size_t>(status.st_size - sent));
        if (part < 0 && errno == EINTR) continue;
        if (part < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room = {socket, POLLOUT, 0};
            if (::poll(&room, 1, wait) > 0) continue;
            errno = EAGAIN;
            break;
        }
        if (part <= 0) break;
        sent += part;
    }
    int error = errno;
    if (flags >= 0) ::fcntl(socket, F_SETFL, flags);
    ::close(file);
    errno = error;
    return sent;
}

long long platform_socket_send_file_part(int socket, std::FILE* file, long long offset, long long count)
{
    int descriptor = ::fileno(file);
    if (descriptor < 0) return -1;
    off_t from = static_cast<off_t>(offset);
    for (;;) {
        // The socket does not block (the caller waits for room), so this sends what fits now.
        ssize_t part = ::sendfile(socket, descriptor, &from, static_cast<std::size_t>(count));
        if (part < 0 && errno == EINTR) continue;
        return static_cast<long long>(part);
    }
}
