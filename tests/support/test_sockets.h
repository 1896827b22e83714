// Connected stream sockets for tests that play the peer themselves: a Unix socket pair on Linux, a
// loopback TCP pair on Windows, which has no socketpair. Close the ends with platform_socket_close.
#pragma once

#include "platform/platform_socket.h"

// true with both ends in ends[0] and ends[1].
bool test_socket_pair(int ends[2]);

// Makes reads, writes and accepts on the socket fail with EAGAIN instead of waiting; true when done.
bool test_socket_non_blocking(int socket);
// Whether the handle is an open socket, and whether child processes would inherit it.
bool test_socket_is_open(int socket);
bool test_socket_inherited(int socket);
// An open handle that is not a socket (a null device), and its release.
int test_non_socket_open();
void test_non_socket_close(int handle);
