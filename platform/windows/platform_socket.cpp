// Winsock 2: start-up, non-inherited sockets, closesocket, WSAPoll for the readiness wait, and
// Winsock's error codes as the POSIX numbers the socket layer's failure lines and tables use.
#include "platform/platform_socket.h"
#include "platform/platform.h"

#include "platform/windows/windows_support.h"

#include <cerrno>
#include <climits>
#include <vector>

namespace {

// The version word the tool has always asked for: 1.1.
constexpr WORD windows_socket_version = 0x0101;
constexpr long windows_milliseconds_per_second = 1000;
constexpr long windows_microseconds_per_millisecond = 1000;

struct windows_socket_error_pair {
    int code;
    int error;
};

const windows_socket_error_pair windows_socket_errors[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAESOCKTNOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEPFNOSUPPORT, EAFNOSUPPORT},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAELOOP, ELOOP},
    {WSAENAMETOOLONG, ENAMETOOLONG},
    {WSAEHOSTDOWN, EHOSTUNREACH},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
};

// Codes without a POSIX number (WSANOTINITIALISED and the like) pass through: they lie above 10000,
// clear of every errno value.
int windows_socket_errno_of(int code)
{
    for (const windows_socket_error_pair& pair : windows_socket_errors)
        if (pair.code == code) return pair.error;
    return code;
}

int windows_socket_fail()
{
    platform_socket_error();
    return -1;
}

// A send or receive that outlasted the socket's time-out says WSAETIMEDOUT; Linux says EAGAIN there,
// and the callers read EAGAIN as "the peer stayed silent" on both systems.
int windows_transfer_fail()
{
    if (WSAGetLastError() == WSAETIMEDOUT) {
        errno = EAGAIN;
        return -1;
    }
    return windows_socket_fail();
}

SOCKET windows_handle(int socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }

// -1 stays -1 (INVALID_SOCKET); anything else is the system's handle value.
SOCKET windows_handle_of(int socket) { return socket < 0 ? INVALID_SOCKET : windows_handle(socket); }

int windows_blocking(SOCKET handle, bool blocking)
{
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(handle, FIONBIO, &non_blocking);
}

int windows_connect_within(SOCKET handle, const sockaddr* address, socklen_t length, DWORD milliseconds)
{
    if (windows_blocking(handle, false) != 0) return windows_socket_fail();
    int result = ::connect(handle, address, length);
    if (result != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        WSAPOLLFD watched = {};
        watched.fd = handle;
        watched.events = POLLWRNORM;
        int ready = WSAPoll(&watched, 1, milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds));
        int failure = 0;
        int size = sizeof failure;
        if (ready == 0)
            failure = WSAETIMEDOUT;
        else if (ready == SOCKET_ERROR)
            failure = WSAGetLastError();
        else if (getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size) != 0)
            failure = WSAGetLastError();
        result = failure == 0 ? 0 : SOCKET_ERROR;
        WSASetLastError(failure);
    }
    int saved = WSAGetLastError();
    windows_blocking(handle, true);
    if (result == 0) return 0;
    WSASetLastError(saved);
    return windows_socket_fail();
}

}  // namespace

int platform_socket_startup()
{
    WSADATA data;
    return WSAStartup(windows_socket_version, &data);
}

int platform_socket_error()
{
    errno = windows_socket_errno_of(WSAGetLastError());
    return errno;
}

int platform_socket_open(int family, int type, int protocol)
{
    // Not inherited: the tool runs external programs, which must not keep a connection open. Kernel
    // handles are non-zero multiples of four, so none is ever 0, 1 or 2.
    SOCKET made = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) return windows_socket_fail();
    return static_cast<int>(made);
}

int platform_socket_accept(int socket, sockaddr* address, socklen_t* length)
{
    SOCKET accepted = ::accept(windows_handle_of(socket), address, length);
    if (accepted == INVALID_SOCKET) return windows_socket_fail();
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(accepted);
}

int platform_socket_accept_waitless(int socket, sockaddr* address, socklen_t* length)
{
    int accepted = platform_socket_accept(socket, address, length);
    if (accepted >= 0 && platform_socket_blocking(accepted, 0) != 0) {
        int error = errno;
        platform_socket_close(accepted);
        errno = error;
        return -1;
    }
    return accepted;
}

int platform_socket_family(int socket)
{
    // getsockname fails on a socket that is not bound yet; the protocol record knows the family at once.
    WSAPROTOCOL_INFOW protocol = {};
    int length = sizeof protocol;
    if (getsockopt(windows_handle_of(socket), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&protocol),
                   &length) != 0)
        return AF_UNSPEC;
    return protocol.iAddressFamily;
}

int platform_socket_connect(int socket, const sockaddr* address, socklen_t length)
{
    int family = platform_socket_family(socket);
    if (address != nullptr && family != AF_UNSPEC && address->sa_family != family) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return windows_socket_fail();
    }
    // Winsock's blocking connect ignores the send time-out, so a connect under one runs without
    // blocking and waits for the answer that long.
    DWORD limit = 0;
    int size = sizeof limit;
    SOCKET handle = windows_handle_of(socket);
    if (getsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&limit), &size) != 0 || limit == 0)
        return ::connect(handle, address, length) == 0 ? 0 : windows_socket_fail();
    return windows_connect_within(handle, address, length, limit);
}

int platform_socket_close(int socket) { return closesocket(windows_handle_of(socket)) == 0 ? 0 : windows_socket_fail(); }

int platform_socket_option(int socket, int level, int name, int value)
{
    return setsockopt(windows_handle_of(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : windows_socket_fail();
}

int platform_socket_reuse_address(int socket)
{
    (void)socket;
    return 0;
}

long platform_socket_send(int socket, const char* data, std::size_t length)
{
    // Winsock raises no signal; a send takes at most INT_MAX bytes, the caller sends the rest.
    int part = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    int sent = ::send(windows_handle_of(socket), data, part, 0);
    return sent == SOCKET_ERROR ? windows_transfer_fail() : sent;
}

long platform_socket_send_now(int socket, const char* data, std::size_t length)
{
    // Winsock has no per-call flag for this: the socket itself becomes non-blocking.
    u_long non_blocking = 1;
    if (ioctlsocket(windows_handle_of(socket), FIONBIO, &non_blocking) != 0) return windows_transfer_fail();
    return platform_socket_send(socket, data, length);
}

long platform_socket_receive(int socket, char* buffer, std::size_t size)
{
    int part = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int got = ::recv(windows_handle_of(socket), buffer, part, 0);
    return got == SOCKET_ERROR ? windows_transfer_fail() : got;
}

int platform_socket_wait_readable(int socket, long seconds, long microseconds)
{
    // Rounded up, so a wait of a few microseconds is not turned into none at all.
    long long milliseconds = static_cast<long long>(seconds) * windows_milliseconds_per_second +
                             (microseconds + windows_microseconds_per_millisecond - 1) / windows_microseconds_per_millisecond;
    if (milliseconds > INT_MAX) milliseconds = INT_MAX;
    WSAPOLLFD watched = {};
    watched.fd = windows_handle_of(socket);
    watched.events = POLLRDNORM;
    int ready = WSAPoll(&watched, 1, static_cast<int>(milliseconds));
    if (ready == SOCKET_ERROR) return windows_socket_fail();
    if (ready == 0) return 0;
    if ((watched.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int platform_socket_wait_many(platform_socket_watch* watched, int count, long seconds, long microseconds)
{
    std::vector<WSAPOLLFD> polled(static_cast<std::size_t>(count));
    for (int at = 0; at < count; at++) {
        polled[at].fd = windows_handle_of(watched[at].socket);
        polled[at].events = watched[at].write != 0 ? POLLWRNORM : POLLRDNORM;
        watched[at].ready = 0;
    }
    long long milliseconds = static_cast<long long>(seconds) * windows_milliseconds_per_second +
                             (microseconds + windows_microseconds_per_millisecond - 1) / windows_microseconds_per_millisecond;
    if (milliseconds > INT_MAX) milliseconds = INT_MAX;
    if (count == 0) {
        Sleep(static_cast<DWORD>(milliseconds));  // WSAPoll refuses an empty set
        return 0;
    }
    int ready = WSAPoll(polled.data(), static_cast<ULONG>(count), static_cast<int>(milliseconds));
    if (ready == SOCKET_ERROR) return windows_socket_fail();
    for (int at = 0; at < count; at++)
        watched[at].ready = (polled[at].revents & (POLLRDNORM | POLLWRNORM | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
    return ready;
}

int platform_socket_blocking(int socket, int blocking)
{
    u_long mode = blocking != 0 ? 0 : 1;
    return ioctlsocket(windows_handle_of(socket), FIONBIO, &mode) == 0 ? 0 : windows_socket_fail();
}

int platform_socket_timeout(int socket, int option, int seconds)
{
    // Winsock takes the time-out as a number of milliseconds.
    DWORD milliseconds = seconds <= 0 ? 0 : static_cast<DWORD>(seconds) * windows_milliseconds_per_second;
    return setsockopt(windows_handle_of(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&milliseconds),
                      sizeof milliseconds) == 0
               ? 0
               : windows_socket_fail();
}

long long platform_socket_send_file(int socket, const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return windows_fail();
    // Read in large blocks and sent on: Winsock's TransmitFile is not on every edition's fast path.
    std::vector<char> block(1 << 16);
    long long sent = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr) || got == 0) break;
        DWORD offset = 0;
        while (offset < got) {
            long part = platform_socket_send(socket, block.data() + offset, got - offset);
            if (part <= 0) {
                CloseHandle(file);
                return sent;
            }
            offset += static_cast<DWORD>(part);
            sent += part;
        }
    }
    CloseHandle(file);
    return sent;
}

long long platform_socket_send_file_part(int socket, std::FILE* file, long long offset, long long count)
{
    // No kernel copy on this path: one block read at the offset, then what the socket takes of it.
    char block[1 << 14];
    std::size_t want = count < static_cast<long long>(sizeof block) ? static_cast<std::size_t>(count) : sizeof block;
    if (_fseeki64(file, offset, SEEK_SET) != 0) return -1;
    std::size_t got = std::fread(block, 1, want, file);
    if (got == 0) {
        errno = EIO;
        return -1;
    }
    return platform_socket_send_now(socket, block, got);
}
