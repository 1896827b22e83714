// Stream sockets over IPv4 and IPv6 held as small integer handles, and the connection record through
// which every plain or TLS read and write of the library passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include "platform/platform_socket.h"

// Socket handles: -1 is no socket or a failure; 0 is "no socket" to socket_close and socket_shutdown.
constexpr int socket_none = -1;
// socket_connect makes at most this many attempts after the first one.
constexpr unsigned socket_connect_retries = 15;
// The largest TCP port: a larger number is refused, never cut to 16 bits (which names another port).
constexpr unsigned socket_last_port = 65535;
// Peer address texts and the dotted host address buffer.
constexpr std::size_t socket_address_text_area = 64;
constexpr std::size_t socket_host_address_area = 48;
// Shutdown directions, as the platform numbers them.
constexpr int socket_receive = platform_shutdown_receive;
constexpr int socket_send = platform_shutdown_send;
constexpr int socket_both = platform_shutdown_both;

// Address family setting: IPv4 until configuration switches it.
void socket_use_ipv6();
void socket_use_ipv4();
int socket_family();
int socket_address_length();

// Sockets are not inherited by child processes and never handed out as 0 to 2 (0 reads as "no
// socket", 1 and 2 are the console). Results as documented per operation: -1 (or a negative value)
// for failures unless noted.
int socket_create(int family, int type, int protocol);
// Connecting gives the socket the idle time-out of the settings (network_timeout): the connect and
// every later read or write fail once the peer stays silent that long (see socket_timed_out).
// 0 connected; -1 the host did not resolve; EINVAL a port past socket_last_port; else the error
// number of the last failed attempt (ETIMEDOUT when the time-out ran out).
int socket_connect(int socket, const char* host, unsigned port);
// 1 connected; 0 failed in a way worth another attempt; -1 failed for good (a port past
// socket_last_port too).
int socket_try_connect(int socket, const char* host, unsigned port);
// 1 listening on the wildcard address; 0 bind failed; -1 listen failed, the port did not resolve or
// is past socket_last_port.
int socket_listen(int socket, unsigned port);
// 1 when the error number of a failed read, write or connect says the idle time-out ran out.
int socket_timed_out(int error);
int socket_accept(int socket, sockaddr* address, socklen_t* length);
// As socket_accept, the new socket's calls not waiting (for a loop that waits on many).
int socket_accept_waitless(int socket, sockaddr* address, socklen_t* length);
// 1 readable; 0 time-out; -1 error.
int socket_select(int socket, int seconds, int microseconds);
// One descriptor of a wait on many; ready is set to 1 when it can be read (or has failed or closed),
// or, with write set, when it has room to send.
struct socket_watch {
    int socket;
    int ready;
    int write;
};
// Waits for readability of any of count descriptors, with no limit on their number or values:
// the number of ready ones, 0 at the time-out, -1 on error (errno; EINTR after a signal).
int socket_wait(socket_watch* watched, int count, int seconds, int microseconds);
// Receive and send time-outs in whole seconds; 0 or -1 with errno.
int socket_read_timeout(int socket, int seconds);
int socket_write_timeout(int socket, int seconds);
int socket_write(int socket, const char* text);
// Sends the whole file on a plain socket without copying it through the process: the bytes sent
// (fewer after a failed or timed-out send), or -1 when the file cannot be opened.
long long socket_send_file(int socket, const char* path);
// Up to count bytes of an open file from offset, sent without waiting for room: bytes, or -1 (EAGAIN
// when none fit).
long long socket_send_file_part(int socket, std::FILE* file, long long offset, long long count);
int socket_recv(int socket, char* buffer, int size);
int socket_shutdown(int socket, int direction);
int socket_terminate(int socket);
int socket_close(int socket);

struct connection;
// The next byte (0-255) read through the connection, or -1.
int socket_getc(connection* link);
// Reads one line into buffer, which must hold length + 1 bytes; returns the characters stored.
int socket_getline(connection* link, char* buffer, int length);

// "a.b.c.d:port" or the bracketed IPv6 form, allocated (release with liberate); null when it fails.
char* socket_address_text(const sockaddr_storage* address);
// 1 and the peer's IPv4 address in network order (also an IPv4 peer seen through an IPv6 socket);
// 0 for any other address.
int socket_peer_ipv4(const sockaddr_storage* address, std::uint32_t* number);
// 1 and the address of dotted IPv4 text in network order; 0 when the text is none.
int socket_ipv4_number(const char* text, std::uint32_t* number);
int socket_host_known(const char* host);
// 1 and the dotted first address in buffer (socket_host_address_area bytes) when the host's first
// address is IPv4; 0 otherwise, leaving buffer untouched.
int socket_host_address(char* buffer, const char* host);

// OpenSSL's own record types, named here only so the connection can carry them.
struct ssl_st;
struct ssl_ctx_st;

struct connection {
    void* user = nullptr;
    ssl_st* client = nullptr;
    ssl_st* server = nullptr;
    ssl_ctx_st* context = nullptr;
    const char* host = nullptr;  // not owned
    int socket = 0;
    sockaddr_storage peer = {};
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    void (*on_failure)(void* user) = nullptr;
};

// Non-zero while the last TLS context built asked for TLS tracing.
extern int tls_debug;

int connection_read(connection* link, char* buffer, int size);
int connection_write(connection* link, const char* data, int length);
int connection_close(connection* link, int full);

// The TLS halves of the three operations above.
int tls_read(ssl_st* ssl, char* buffer, int size);
int tls_write(ssl_st* ssl, const char* data, int length);
int tls_close_connection(connection* link, int full);
// A server connection's close_notify, sent once and without waiting (connection_close sends it; a
// caller that half-closes the socket first sends it before). 1 sent whole, 0 nothing or not all.
int tls_close_notify(connection* link);

// Trace points around every change of TLS state; they take no lock.
void security_lock(int number, const char* label);
void security_unlock(int number, const char* label);
