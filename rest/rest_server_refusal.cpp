// Requests the server ends on its own, before any handler sees them (refused by the screening of
// their head or for their size, no worker free, unreadable), told to the application's refusal hook
// so that its log misses none of them.
#include "rest/rest_server_internal.h"

#include <algorithm>
#include <string>

void rest_report_refusal(rest_channel* channel, int status, const char* method, const char* target)
{
    if (channel == nullptr || channel->server == nullptr) return;
    const rest_server_handlers& handlers = channel->server->handlers;
    if (handlers.refused != nullptr) handlers.refused(handlers.user, channel, method, target, status);
}

void rest_report_refused_head(rest_channel* channel, int status, const char* head, int length)
{
    if (channel == nullptr || channel->server == nullptr || channel->server->handlers.refused == nullptr) return;
    const char* at = head != nullptr ? head : "";
    const char* end = at + std::max(length, 0);
    // Empty lines before the request line are skipped, as the head's reader skips them.
    while (at < end && (*at == '\r' || *at == '\n'))
        at++;
    const char* line_end = std::find_if(at, end, [](char byte) { return byte == '\r' || byte == '\n'; });
    const char* first = std::find(at, line_end, ' ');
    std::string method(at, first);
    const char* target_begin = first < line_end ? first + 1 : line_end;
    std::string target(target_begin, std::find(target_begin, line_end, ' '));
    rest_report_refusal(channel, status, method.empty() ? nullptr : method.c_str(),
                        target.empty() ? nullptr : target.c_str());
}

std::string rest_refusal_head(const rest_channel* channel)
{
    if (channel->server == nullptr || channel->server->handlers.refused == nullptr || channel->pending == nullptr)
        return std::string();
    const char* at = channel->pending + channel->pending_position;
    const char* end = channel->pending + channel->pending_fill;
    // The first lines are enough: empty ones, then the request line.
    const char* line_end = at;
    while (line_end < end && (*line_end == '\r' || *line_end == '\n'))
        line_end++;
    line_end = std::find(line_end, end, '\n');
    return std::string(at, line_end);
}
