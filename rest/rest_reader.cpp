// Reading a message byte by byte from the channel buffer: bytes, tokens, lines, header values and
// chunk-size lines, each optionally within a byte budget. The buffer is refilled only when it runs empty.
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <climits>
#include <cstdio>
#include <string>

namespace {

// An orderly end reads as zero bytes for ever; after this many in a row the data has ended.
constexpr int rest_empty_reads = 6;
constexpr std::size_t rest_chunk_line_area = 1024;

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

int rest_take(rest_channel* channel, rest_budget* budget)
{
    if (budget != nullptr) {
        if (budget->left == 0) {
            budget->exceeded = true;
            return -1;
        }
        budget->left--;
    }
    return rest_getc(channel);
}

char* rest_take_token(rest_channel* channel, int terminator, rest_budget* budget)
{
    auto capacity = static_cast<std::size_t>(channel->size);
    std::string token;
    for (;;) {
        int byte = rest_take(channel, budget);
        if (byte == -1 || byte == terminator || byte == '\n') break;
        if (byte == '\r') continue;
        // Past the work area the token is cut; the rest of it is read and dropped.
        if (token.size() < capacity) token += static_cast<char>(byte);
    }
    return token.empty() ? nullptr : allocate_string(token.c_str());
}

char* rest_take_value(rest_channel* channel, rest_budget* budget)
{
    int byte = 0;
    do {
        byte = rest_take(channel, budget);
        if (byte == -1) return nullptr;
    } while (byte == ' ' || byte == '\t');
    // The byte just taken came from the buffer, so stepping back reads it again.
    channel->position--;
    if (budget != nullptr) budget->left++;
    return rest_take_token(channel, '\n', budget);
}

char* rest_get_token(rest_channel* channel, int terminator) { return rest_take_token(channel, terminator, nullptr); }

char* rest_get_line(rest_channel* channel) { return rest_get_token(channel, '\n'); }

char* rest_get_value(rest_channel* channel) { return rest_take_value(channel, nullptr); }

int rest_skip_line(rest_channel* channel)
{
    for (;;) {
        int byte = rest_getc(channel);
        if (byte == -1) return -1;
        if (byte == '\n') return '\n';
    }
}

int rest_take_chunk_size(rest_channel* channel, long long* size)
{
    char line[rest_chunk_line_area];
    std::size_t stored = 0;
    int byte = 0;
    for (;;) {
        byte = rest_getc(channel);
        if (byte == -1 || byte == '\n') break;
        if (byte == '\r') continue;
        if (stored < sizeof line - 1) line[stored++] = static_cast<char>(byte);
    }
    line[stored] = 0;
    if (check_debug() != 0) std::printf("CHUNK HEAD: %s\n", line);
    *size = 0;
    const char* at = line;
    for (; text_hex_digit(*at) >= 0; at++) {
        // A size past what a 64-bit count holds could never be read anyway; it stays at the largest.
        if (*size > (LLONG_MAX - 15) / 16)
            *size = LLONG_MAX;
        else
            *size = *size * 16 + text_hex_digit(*at);
    }
    if (byte == -1) return -1;
    return at != line ? 1 : 0;
}

long long rest_chunk_size(rest_channel* channel)
{
    long long size = 0;
    rest_take_chunk_size(channel, &size);
    return size;
}

rest_read_result rest_data_end(const rest_channel* channel)
{
    if (channel->fill < 0 && socket_timed_out(channel->error) != 0) return rest_read_result::timed_out;
    return rest_read_result::truncated;
}
