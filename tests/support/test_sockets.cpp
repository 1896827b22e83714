// Connected socket pairs for the tests.
#include "tests/support/test_sockets.h"

#include <cstdint>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef _WIN32

// A listener bound to loopback with port 0 lets the system pick a free port, which getsockname
// then reports for the client to connect to.
bool test_socket_pair(int ends[2])
{
    int listener = platform_socket_open(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int client = -1;
    // The chain stops at the first call that fails, so client is still -1 unless its socket was
    // opened. One thread suffices because connect completes against the listen queue before accept
    // is called.
    bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 1) == 0 &&
                getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                (client = platform_socket_open(AF_INET, SOCK_STREAM, 0)) >= 0 &&
                ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int accepted = made ? platform_socket_accept(listener, nullptr, nullptr) : -1;
    // The listener is closed on success and failure alike; an accepted connection lives on without
    // it.
    platform_socket_close(listener);
    if (accepted < 0) {
        if (client >= 0) platform_socket_close(client);
        return false;
    }
    ends[0] = client;
    ends[1] = accepted;
    return true;
}

// The int goes through unsigned first, so that widening it to the 64-bit SOCKET does not extend a
// sign bit.
bool test_socket_non_blocking(int socket)
{
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(static_cast<unsigned>(socket)), FIONBIO, &on) == 0;
}

// SO_TYPE can be asked of a socket in any state, connected or not, and fails for a handle that is
// no socket.
bool test_socket_is_open(int socket)
{
    int type = 0;
    int length = sizeof type;
    return getsockopt(static_cast<SOCKET>(static_cast<unsigned>(socket)), SOL_SOCKET, SO_TYPE,
                      reinterpret_cast<char*>(&type), &length) == 0;
}

// When the query fails, flags stays 0 and the answer is false.
bool test_socket_inherited(int socket)
{
    DWORD flags = 0;
    GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(static_cast<unsigned>(socket))), &flags);
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

int test_non_socket_open()
{
    HANDLE device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    return device == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::uintptr_t>(device));
}

void test_non_socket_close(int handle)
{
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(static_cast<unsigned>(handle))));
}

#else

// SOCK_CLOEXEC keeps both ends out of child processes, so test_socket_inherited gives false for
// them.
bool test_socket_pair(int ends[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0; }

// The flags are read first and O_NONBLOCK is added to them, since F_SETFL replaces the whole set.
bool test_socket_non_blocking(int socket)
{
    int flags = fcntl(socket, F_GETFL);
    return flags != -1 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// F_GETFD succeeds for any open descriptor, so here a file counts as open too.
bool test_socket_is_open(int socket) { return fcntl(socket, F_GETFD) != -1; }

bool test_socket_inherited(int socket) { return (fcntl(socket, F_GETFD) & FD_CLOEXEC) == 0; }

int test_non_socket_open() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void test_non_socket_close(int handle) { close(handle); }

#endif
