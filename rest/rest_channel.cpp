// The channel of one connection: its 16000-byte buffer, the raw reads and writes through the
// connection record, and its release when the response has been read or sending failed.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t rest_channel_trace_area = 256;
constexpr int rest_read_shown_bytes = 8;

void rest_release_channel(rest_channel* channel)
{
    for (char*& text : channel->server_texts)
        text = liberate(text);
    rest_liberate_headers(channel->server_header);
    channel->server_header = nullptr;
    channel->pending = liberate(channel->pending);
    rest_close_body_file(channel);
    // The TLS configuration stays in the configuration cache; the channel only forgets it.
    channel->configuration = nullptr;
    liberate(channel);
}

long long rest_now_milliseconds()
{
    using namespace std::chrono;
    // Never 0, which marks a window not started.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

}  // namespace

bool rest_rate_failed(rest_channel* channel, long long bytes)
{
    const rest_transfer_bounds& bounds = channel->bounds;
    if (bounds.minimum_rate <= 0 || bounds.rate_window == 0) return false;
    long long now = rest_now_milliseconds();
    if (channel->window_start == 0) channel->window_start = now;
    if (bytes > 0) channel->window_bytes += bytes;
    long long window = static_cast<long long>(bounds.rate_window) * 1000;
    if (now - channel->window_start < window) return false;
    bool failed = channel->window_bytes < bounds.minimum_rate * bounds.rate_window;
    channel->window_start = now;
    channel->window_bytes = 0;
    return failed;
}

void rest_start_rate_window(rest_channel* channel)
{
    if (channel->bounds.minimum_rate > 0 && channel->window_start == 0) channel->window_start = rest_now_milliseconds();
}

void rest_close_body_file(rest_channel* channel)
{
    if (channel->send_file != nullptr) std::fclose(channel->send_file);
    channel->send_file = nullptr;
    channel->send_left = 0;
    // Kept while the file was open: a system that cannot remove an open file would leave it behind.
    if (channel->send_remove != nullptr && check_debug() == 0) platform_remove_file(channel->send_remove);
    channel->send_remove = liberate(channel->send_remove);
}

rest_channel* rest_client_channel()
{
    void* memory = allocate(static_cast<int>(sizeof(rest_channel)), "unknown");
    if (memory == nullptr) return nullptr;
    rest_channel* channel = new (memory) rest_channel{};
    channel->size = rest_channel_area;
    return channel;
}

rest_channel* rest_close_channel(rest_channel* channel)
{
    if (channel == nullptr) return nullptr;
    connection_close(&channel->connection, 1);
    rest_release_channel(channel);
    return nullptr;
}

rest_channel* rest_drop_channel(rest_channel* channel, int reason)
{
    if (channel == nullptr) return nullptr;
    char line[rest_channel_trace_area];
    auto identifier = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(channel));
    text_format(line, sizeof line, "rest_server: drop client %lx from %u", static_cast<unsigned long>(identifier),
                static_cast<unsigned>(reason));
    rest_message(line);
    text_format(line, sizeof line, "rest_server: connection close (socket=%u)",
                static_cast<unsigned>(channel->connection.socket));
    rest_message(line);
    connection_close(&channel->connection, 1);
    // The server keeps the ends of its list itself; the channel only leaves its neighbours.
    if (channel->previous != nullptr) channel->previous->next = channel->next;
    if (channel->next != nullptr) channel->next->previous = channel->previous;
    rest_release_channel(channel);
    return nullptr;
}

int rest_write_connection(rest_channel* channel)
{
    rest_message("rest_client: write conection: entry");
    int result = connection_write(&channel->connection, channel->buffer, channel->fill);
    if (result < 0) channel->error = errno;
    rest_message("rest_client: write conection: exit");
    return result;
}

int rest_read_connection(rest_channel* channel)
{
    channel->position = 0;
    // Reading again after a reset or a time-out would only wait for another time-out.
    if (channel->fill < 0) return -1;
    if (channel->pending != nullptr) {
        // What the server's loop read ahead comes first, in pieces of the buffer's size.
        int count = std::min(channel->size, channel->pending_fill - channel->pending_position);
        std::memcpy(channel->buffer, channel->pending + channel->pending_position, static_cast<std::size_t>(count));
        channel->pending_position += count;
        if (channel->pending_position >= channel->pending_fill) channel->pending = liberate(channel->pending);
        channel->fill = count;
        if (count > 0) return count;
    }
    rest_message("rest_client: read conection: entry");
    rest_start_rate_window(channel);
    channel->fill = connection_read(&channel->connection, channel->buffer, channel->size);
    if (channel->fill < 0) channel->error = errno;
    // Over TLS the record layer counts the bytes as they come off the socket (rest_client_secure).
    if (channel->connection.client == nullptr && channel->fill >= 0 && rest_rate_failed(channel, channel->fill)) {
        channel->fill = -1;
        channel->error = ETIMEDOUT;
    }
    rest_message("rest_client: read conection: exit");
    if (check_debug() != 0) {
        char line[rest_channel_trace_area];
        int shown = std::clamp(channel->fill, 0, rest_read_shown_bytes);
        text_format(line, sizeof line, "rest_client: read %u bytes : %.*s", static_cast<unsigned>(channel->fill), shown,
                    channel->buffer);
        rest_message(line);
    }
    return channel->fill;
}

int rest_clear_buffer(rest_channel* channel)
{
    channel->fill = 0;
    channel->position = 0;
    return 0;
}

int rest_flush_buffer(rest_channel* channel)
{
    if (channel->fill == 0) return 0;
    int result = rest_write_connection(channel);
    rest_clear_buffer(channel);
    return result;
}
