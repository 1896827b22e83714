// What the transfer, client and server files share and nobody outside rest/ needs: the TLS set-up
// hook of the opener, the masking of secrets in everything that is echoed or traced, the body copy.
#pragma once

#include "rest/rest.h"

#include <cstddef>
#include <cstdio>
#include <string>

// Turns a connected channel into a TLS channel for host with the named configuration; 1 ready,
// 0 failed (the failure is logged, errno tells why). The only place that knows how TLS is set up.
int rest_client_secure(rest_channel* channel, const char* host, const char* tls);

// The text shown for a request target or URL: values of query parameters named secret, password or
// key (any letter case) read ***. Null reads as the empty text.
std::string rest_shown_target(const char* target);
// The value shown for a header: *** for credentials, the value itself otherwise (null reads as "").
const char* rest_shown_value(const char* name, const char* value);
// A written buffer as the request dump shows it: up to its first NUL, with credential header lines
// and query secrets of request lines masked.
std::string rest_shown_buffer(const char* data, std::size_t length);

// Copies up to due bytes from the channel to the file, refilling the buffer whenever it runs empty.
// Answers the bytes that reached the file; fewer than due when the data ended or a write failed.
long long rest_copy_bytes(rest_channel* channel, std::FILE* file, long long due);
