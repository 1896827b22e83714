// Sending an answer: the Date and the three security headers added unless present, the trace line
// and echo, then status line, the server's extra headers, the response's headers and the body,
// through the channel buffer. Only body files the library made for the exchange are removed.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/file_handle.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "rest/rest_client_internal.h"
#include "rest/rest_server_internal.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

namespace {

constexpr std::size_t rest_status_area = 16;
constexpr std::size_t rest_secure_piece = 1024 * 1024;

void rest_default_header(rest_response* response, const char* name, const char* value)
{
    if (rest_resolve_header(response->first_header, name) == nullptr) rest_response_header(response, name, value);
}

void rest_echo_response(const rest_response* response)
{
    if (check_verbose() == 0) return;
    std::printf("   Rest Server Response : %s %u %s \n", response->version != nullptr ? response->version : "",
                static_cast<unsigned>(response->status), response->reason != nullptr ? response->reason : "");
    if (check_rest_debug() == 0) return;
    for (const rest_header* header = response->first_header; header != nullptr; header = header->next)
        if (header->name != nullptr)
            std::printf("   %s: %s \n", header->name, header->value != nullptr ? header->value : "");
}

int rest_put_headers(rest_channel* channel, const rest_header* first)
{
    for (const rest_header* header = first; header != nullptr; header = header->next) {
        if (header->name == nullptr) continue;
        if (rest_put(channel, header->name, ": ") == 0 ||
            rest_put(channel, header->value != nullptr ? header->value : "", "\r\n") == 0)
            return 0;
    }
    return 1;
}

// The length the response gives for its body, or -1.
long long rest_declared_body(const rest_response* response)
{
    const rest_header* length = rest_resolve_header(response->first_header, "Content-Length");
    if (length == nullptr || length->value == nullptr) return -1;
    const char* end = nullptr;
    long long value = text_read_decimal(length->value, &end);
    return end != length->value && value >= 0 ? value : -1;
}

// Over TLS the kernel cannot send the file: it goes through the SSL object in pieces far larger
// than the channel buffer, which OpenSSL cuts into full records itself.
int rest_stream_file_secure(rest_channel* channel, const char* file_name)
{
    file_handle file(platform_open_file(file_name, "rb"));
    if (!file) return 1;
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    if (rest_client_write(channel) == 0) return 0;
    // Not zero-filled: every byte written is one just read.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[rest_secure_piece]);
    if (!piece) return rest_put_file(channel, file_name);
    for (;;) {
        std::size_t got = std::fread(piece.get(), 1, rest_secure_piece, file.get());
        if (got == 0) return 1;
        for (std::size_t done = 0; done < got;) {
            int written = connection_write(&channel->connection, piece.get() + done, static_cast<int>(got - done));
            if (written <= 0) {
                log_message("failure:rest_client_write");
                return 0;
            }
            done += static_cast<std::size_t>(written);
        }
    }
}

// A file whose declared length fits beside the head goes out with it in one write, read in one go
// without a stream buffer. A larger one follows the head straight from the kernel on a plain
// connection, in large pieces over TLS; without a length it passes through the channel buffer.
int rest_put_body_file(rest_channel* channel, const char* file_name, long long length)
{
    if (length >= 0 && length < channel->size - channel->fill) {
        file_handle file(platform_open_file(file_name, "rb"));
        if (!file) return 1;
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
        std::size_t got = std::fread(channel->buffer + channel->fill, 1, static_cast<std::size_t>(length), file.get());
        channel->fill += static_cast<int>(got);
        return 1;
    }
    const connection& link = channel->connection;
    if (length < 0) return rest_put_file(channel, file_name);
    if (link.client != nullptr || link.server != nullptr) return rest_stream_file_secure(channel, file_name);
    if (rest_client_write(channel) == 0) return 0;
    long long sent = socket_send_file(link.socket, file_name);
    if (sent > 0) channel->connection.sent += static_cast<std::uint32_t>(sent);
    return sent >= 0 ? 1 : 0;
}

// A body that fits beside the head goes out with it in one write; a larger one stays in the open file.
int rest_put_small_file(rest_channel* channel)
{
    // The file was just opened, at its start. Where long is 32 bits a farther start is refused
    // rather than cut.
    if (channel->send_offset > LONG_MAX ||
        (channel->send_offset > 0 &&
         std::fseek(channel->send_file, static_cast<long>(channel->send_offset), SEEK_SET) != 0))
        return 0;
    if (channel->send_left > channel->size - channel->fill) return 1;
    std::size_t got = std::fread(channel->buffer + channel->fill, 1, static_cast<std::size_t>(channel->send_left),
                                 channel->send_file);
    channel->fill += static_cast<int>(got);
    bool whole = static_cast<long long>(got) == channel->send_left;
    rest_close_body_file(channel);
    return whole ? 1 : 0;
}

int rest_put_response(rest_channel* channel, const rest_response* response)
{
    char status[rest_status_area];
    text_format(status, sizeof status, "%u", static_cast<unsigned>(response->status));
    if (rest_put(channel, response->version != nullptr ? response->version : "HTTP/1.1", " ") == 0 ||
        rest_put(channel, status, " ") == 0 ||
        rest_put(channel, response->reason != nullptr ? response->reason : "", "\r\n") == 0)
        return 0;
    const rest_header* extra = channel->server != nullptr ? channel->server->extra_headers : nullptr;
    if (rest_put_headers(channel, extra) == 0 || rest_put_headers(channel, response->first_header) == 0 ||
        rest_put(channel, "", "\r\n") == 0)
        return 0;
    if (response->body == nullptr || channel->send_part != 0) return 1;
    if (channel->send_file != nullptr) return rest_put_small_file(channel);
    switch (response->body_kind) {
    case rest_body_file:
    case rest_body_kept_file:
        return rest_put_body_file(channel, response->body, rest_declared_body(response));
    case rest_body_text:
        return rest_put(channel, response->body, "");
    default:
        return 1;
    }
}

// The rest of the open body file through the channel buffer, waiting for the peer as a worker may.
int rest_put_open_file(rest_channel* channel)
{
    if (rest_client_write(channel) == 0) return 0;
    while (channel->send_left > 0) {
        long long want = channel->send_left < channel->size ? channel->send_left : channel->size;
        std::size_t got = std::fread(channel->buffer, 1, static_cast<std::size_t>(want), channel->send_file);
        // Cut short (the file shrank): the client sees a short body rather than a hang.
        if (got == 0) return 0;
        channel->fill = static_cast<int>(got);
        channel->send_left -= static_cast<long long>(got);
        if (rest_client_write(channel) == 0) return 0;
    }
    rest_close_body_file(channel);
    return 1;
}

int rest_compose_answer(rest_channel* channel, rest_response* response, rest_request* request)
{
    if (request != nullptr && response->request == nullptr) response->request = request;
    if (rest_resolve_header(response->first_header, "Date") == nullptr)
        rest_date_header(response, "Date", std::time(nullptr));
    rest_default_header(response, "Strict-Transport-Security", "max-age=63072000; includeSubdomains;");
    rest_default_header(response, "X-Content-Type-Options", "nosniff");
    rest_default_header(response, "X-XSS-Protection", "1; mode=block");
    // Unless the connection is kept for the next request, saying it closes keeps HTTP/1.1 clients
    // from sending a second request on it.
    rest_default_header(response, "Connection", "close");
    trace_server_response(rest_server_name(channel), response);
    rest_echo_response(response);
    // The buffer still holds the request; from here on it carries the answer.
    rest_clear_buffer(channel);
    return rest_put_response(channel, response);
}

void rest_after_answer(rest_channel* channel, rest_response* response)
{
    channel->send_part = 0;
    // A body file made for this answer goes; a stored file (kept kind) stays where it is. One still
    // open for the loop goes when the loop closes it.
    if (response->body_kind == rest_body_file && response->body != nullptr && channel->send_remove == nullptr &&
        check_debug() == 0)
        platform_remove_file(response->body);
}

}  // namespace

int rest_transmit_response(rest_channel* channel, rest_response* response, rest_request* request)
{
    if (channel == nullptr || response == nullptr || response->status == 0) return 0;
    int sent = rest_compose_answer(channel, response, request) != 0 && rest_client_write(channel) != 0 ? 1 : 0;
    if (sent != 0 && channel->send_file != nullptr) sent = rest_put_open_file(channel);
    rest_close_body_file(channel);
    rest_after_answer(channel, response);
    return sent;
}

int rest_transmit_answer(rest_channel* channel, rest_response* response, rest_request* request)
{
    if (channel == nullptr || response == nullptr || response->status == 0) return 0;
    if (rest_compose_answer(channel, response, request) == 0) {
        rest_close_body_file(channel);
        rest_after_answer(channel, response);
        return 0;
    }
    // The head waits in the buffer, the body in the open file: the loop sends both.
    if (channel->send_file != nullptr) {
        rest_after_answer(channel, response);
        return rest_transmit_handed;
    }
    int sent = rest_client_write(channel);
    rest_after_answer(channel, response);
    return sent;
}
