// A response body read by the caller as it arrives: the channel stays open after the head and the
// body's bytes come out of the channel buffer with the length or chunk framing taken off, so a
// download can be hashed and unpacked on the way without a body file.
#include "foundation/text_readers.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <algorithm>
#include <cstring>

namespace {

const char* rest_stream_header(const rest_response* response, const char* name)
{
    const rest_header* header = rest_resolve_header(response->first_header, name);
    return header != nullptr ? header->value : nullptr;
}

long long rest_stream_fail(rest_body_stream* stream, rest_read_result result)
{
    stream->result = result;
    return -1;
}

// Makes bytes available in the channel buffer; false at the end of the data.
bool rest_stream_fill(rest_channel* channel)
{
    while (channel->fill - channel->position < 1)
        if (rest_read_connection(channel) < 1) return false;
    return true;
}

// The next chunk's size (0 for the last one); false when the framing is broken or the data ended.
bool rest_stream_next_chunk(rest_body_stream* stream)
{
    rest_channel* channel = stream->channel;
    if (stream->between && rest_skip_line(channel) != '\n') return false;
    stream->between = false;
    long long size = 0;
    if (rest_take_chunk_size(channel, &size) != 1 || size < 0) return false;
    stream->left = size;
    stream->between = true;
    return true;
}

}  // namespace

bool rest_body_stream_takes(rest_channel* channel, const rest_response* response)
{
    rest_body_stream* stream = channel->body_stream;
    if (stream == nullptr || stream->accept == nullptr || stream->channel != nullptr) return false;
    if (stream->accept(stream->context, response) == 0) return false;
    stream->channel = channel;
    stream->taken = 0;
    stream->between = false;
    stream->ended = false;
    stream->result = rest_read_result::complete;
    const char* length = rest_stream_header(response, "Content-Length");
    const char* coding = rest_stream_header(response, "Transfer-Encoding");
    if (length != nullptr) {
        stream->coding = rest_stream_coding::declared_length;
        stream->left = text_read_decimal(length);
    } else if (coding != nullptr && text_equal_nocase(coding, "chunked")) {
        stream->coding = rest_stream_coding::chunked;
        stream->left = 0;
    } else {
        stream->coding = rest_stream_coding::to_close;
        stream->left = 0;
    }
    return true;
}

long long rest_body_stream_read(rest_body_stream* stream, char* area, std::size_t capacity)
{
    if (stream == nullptr || stream->channel == nullptr) return -1;
    if (stream->ended) return 0;
    if (stream->result != rest_read_result::complete) return -1;
    rest_channel* channel = stream->channel;
    if (stream->coding == rest_stream_coding::chunked && stream->left == 0) {
        if (!rest_stream_next_chunk(stream)) return rest_stream_fail(stream, rest_data_end(channel));
        if (stream->left == 0) {
            stream->ended = true;
            return 0;
        }
    }
    if (stream->coding == rest_stream_coding::declared_length && stream->left <= 0) {
        stream->ended = true;
        return 0;
    }
    if (!rest_stream_fill(channel)) {
        if (stream->coding == rest_stream_coding::to_close && rest_data_end(channel) != rest_read_result::timed_out) {
            stream->ended = true;
            return 0;
        }
        return rest_stream_fail(stream, rest_data_end(channel));
    }
    long long available = channel->fill - channel->position;
    long long part = std::min<long long>(available, static_cast<long long>(capacity));
    if (stream->coding != rest_stream_coding::to_close) part = std::min(part, stream->left);
    long long limit = channel->bounds.body_limit;
    if (limit > 0 && stream->taken + part > limit) return rest_stream_fail(stream, rest_read_result::too_large);
    std::memcpy(area, channel->buffer + channel->position, static_cast<std::size_t>(part));
    channel->position += static_cast<int>(part);
    stream->taken += part;
    if (stream->coding != rest_stream_coding::to_close) stream->left -= part;
    return part;
}

void rest_body_stream_close(rest_body_stream* stream)
{
    if (stream == nullptr || stream->channel == nullptr) return;
    stream->channel = rest_close_channel(stream->channel);
}
