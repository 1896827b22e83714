// Reading a message byte by byte from the channel buffer: bytes, tokens, lines, header values and
// chunk-size lines. The buffer is refilled only when it runs empty.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "rest/rest.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// An orderly end reads as zero bytes for ever; after this many in a row the data has ended.
constexpr int rest_empty_reads = 6;
constexpr std::size_t rest_chunk_line_area = 1024;

int rest_hex_digit(char character)
{
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

}  // namespace

int rest_getc(rest_channel* channel)
{
    if (channel->position < channel->fill) return static_cast<unsigned char>(channel->buffer[channel->position++]);
    for (int empty = 0; empty < rest_empty_reads; empty++) {
        int result = rest_read_connection(channel);
        if (result < 0) return -1;
        if (result > 0) return static_cast<unsigned char>(channel->buffer[channel->position++]);
    }
    return -1;
}

char* rest_get_token(rest_channel* channel, int terminator)
{
    auto capacity = static_cast<std::size_t>(channel->size);
    char* area = static_cast<char*>(allocate(channel->size + 1, "unknown"));
    if (area == nullptr) return nullptr;
    std::size_t stored = 0;
    for (;;) {
        int byte = rest_getc(channel);
        if (byte == -1 || byte == terminator || byte == '\n') break;
        if (byte == '\r') continue;
        // Past the work area the token is cut; the rest of it is read and dropped.
        if (stored < capacity) area[stored++] = static_cast<char>(byte);
    }
    char* token = nullptr;
    if (stored > 0) {
        area[stored] = 0;
        token = allocate_string(area);
    }
    liberate(area);
    return token;
}

char* rest_get_line(rest_channel* channel)
{
    return rest_get_token(channel, '\n');
}

char* rest_get_value(rest_channel* channel)
{
    int byte = 0;
    do {
        byte = rest_getc(channel);
        if (byte == -1) return nullptr;
    } while (byte == ' ' || byte == '\t');
    // The byte just taken came from the buffer, so stepping back reads it again.
    channel->position--;
    return rest_get_line(channel);
}

int rest_skip_line(rest_channel* channel)
{
    for (;;) {
        int byte = rest_getc(channel);
        if (byte == -1) return -1;
        if (byte == '\n') return '\n';
    }
}

long long rest_chunk_size(rest_channel* channel)
{
    char line[rest_chunk_line_area];
    std::size_t stored = 0;
    for (;;) {
        int byte = rest_getc(channel);
        if (byte == -1 || byte == '\n') break;
        if (byte == '\r') continue;
        if (stored < sizeof line - 1) line[stored++] = static_cast<char>(byte);
    }
    line[stored] = 0;
    if (check_debug() != 0) std::printf("CHUNK HEAD: %s\n", line);
    long long size = 0;
    for (const char* at = line; rest_hex_digit(*at) >= 0; at++) {
        // A size past what a 64-bit count holds could never be read anyway; it stays at the largest.
        if (size > (LLONG_MAX - 15) / 16) return LLONG_MAX;
        size = size * 16 + rest_hex_digit(*at);
    }
    return size;
}
