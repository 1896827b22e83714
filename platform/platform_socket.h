// Sockets as net/ uses them: the system's BSD socket declarations (Winsock 2 on Windows, where the
// calls keep their BSD names and arguments), and the operations in which the two systems differ:
// creating and accepting sockets that child processes do not inherit, closing, sending without the
// signal a vanished peer raises on Linux, the readiness wait, and the error of the last failed call.
// The library starts the socket library once through platform_socket_startup (platform.h).
#pragma once

#include <cstddef>
#include <cstdio>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
constexpr int platform_shutdown_receive = SD_RECEIVE;
constexpr int platform_shutdown_send = SD_SEND;
constexpr int platform_shutdown_both = SD_BOTH;
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
constexpr int platform_shutdown_receive = SHUT_RD;
constexpr int platform_shutdown_send = SHUT_WR;
constexpr int platform_shutdown_both = SHUT_RDWR;
#endif

// Handles are small integers on both systems (a Winsock handle fits an int in practice), never 0, 1
// or 2; -1 fails. Each failure leaves the POSIX error number in errno, mapped from Winsock's own on
// Windows.
int platform_socket_open(int family, int type, int protocol);
int platform_socket_accept(int socket, sockaddr* address, socklen_t* length);
// As platform_socket_accept, the new socket already switched to calls that do not wait.
int platform_socket_accept_waitless(int socket, sockaddr* address, socklen_t* length);
int platform_socket_close(int socket);
// The address family the socket was made for, known before it is bound; AF_UNSPEC when unknown.
int platform_socket_family(int socket);
// Connects; 0, or -1 with the error for platform_socket_error. An address of another family than the
// socket's fails with EAFNOSUPPORT on both systems; a connect that outlasts the socket's send time-out
// (platform_socket_timeout) fails with ETIMEDOUT on both.
int platform_socket_connect(int socket, const sockaddr* address, socklen_t length);
// Sets an integer socket option; 0 or -1.
int platform_socket_option(int socket, int level, int name, int value);
// Lets a listener bind its port again while connections of an earlier one linger: SO_REUSEADDR on
// Linux. Windows allows that by default, and its SO_REUSEADDR would also let another program bind a
// port that is in use and take its connections, so there nothing is set. 0 or -1.
int platform_socket_reuse_address(int socket);
// Bytes sent or received (0 at the end of the stream), or -1; one that outlasts the socket's time-out
// fails with EAGAIN on both systems.
long platform_socket_send(int socket, const char* data, std::size_t length);
long platform_socket_receive(int socket, char* buffer, std::size_t size);
// Sends what the socket takes at once, never waiting for room: the bytes sent, or -1 (EAGAIN when
// none fit). For the last bytes before a close; on Windows the socket stays non-blocking afterwards.
long platform_socket_send_now(int socket, const char* data, std::size_t length);
// Waits for the socket to become readable: 1 readable, 0 time-out, -1 error.
int platform_socket_wait_readable(int socket, long seconds, long microseconds);
// A wait on many sockets (any number, any handle value): ready becomes 1 for each that can be read or
// has failed or closed, or, for an entry with write set, that has room to send. The number ready, 0
// at the time-out, -1 on error (EINTR after a signal).
struct platform_socket_watch {
    int socket;
    int ready;
    int write;
};
int platform_socket_wait_many(platform_socket_watch* watched, int count, long seconds, long microseconds);
// Switches the socket between blocking calls and calls that fail with EAGAIN (EWOULDBLOCK) at once
// when they would wait; 0 or -1.
int platform_socket_blocking(int socket, int blocking);
// Receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) time-out in whole seconds; 0 or -1.
int platform_socket_timeout(int socket, int option, int seconds);
// Sends a whole file on a plain socket without copying it through the process where the system can:
// the bytes sent (fewer after a failed or timed-out send), or -1 when the file cannot be opened.
long long platform_socket_send_file(int socket, const char* path);
// Sends up to count bytes of an open file from offset, never waiting for room: the bytes sent, or -1
// (EAGAIN when none fit). The kernel copies them where it can; elsewhere they pass through a block.
long long platform_socket_send_file_part(int socket, std::FILE* file, long long offset, long long count);

// The POSIX error number of the socket call that failed last (connect, bind, listen...); also left in
// errno.
int platform_socket_error();
