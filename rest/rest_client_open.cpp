// Opening the connection of one request: a socket connected to the endpoint, retried when the
// connect is interrupted, then TLS when a configuration is named; and the probing opens of the try-GET.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/steps.h"
#include "rest/rest.h"
#include "platform/platform.h"
#include "rest/rest_client_internal.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t rest_open_message_area = 1024;
constexpr const char* rest_probe_agent = "QUORL/AGENT";

bool rest_running(const volatile int* run)
{
    return run == nullptr || *run != 0;
}

// A channel holding a fresh stream socket; null (everything released) when either cannot be made.
rest_channel* rest_socket_channel(bool report)
{
    rest_channel* channel = rest_client_channel();
    if (channel == nullptr) {
        log_message("error allocating rest client");
        return nullptr;
    }
    channel->connection.socket = socket_create(socket_family(), SOCK_STREAM, 0);
    if (channel->connection.socket >= 0) return channel;
    int error = errno;
    log_format("rest_open_client:failure:socket_create:%u:%s", static_cast<unsigned>(error), platform_error_text(error));
    if (report && check_debug() != 0) install_error(static_cast<unsigned>(error), "socket_create", "errno");
    // Nothing was opened; socket 0 tells the close that there is nothing to close.
    channel->connection.socket = 0;
    rest_close_channel(channel);
    errno = error;
    return nullptr;
}

void rest_report_unreachable(rest_client_report* report, const char* host, unsigned port, const char* reason)
{
    if (report == nullptr) return;
    report->failure = rest_open_failure::unreachable;
    text_format(report->host, sizeof report->host, "%s:%u", host, port);
    text_copy(report->reason, sizeof report->reason, reason);
}

}  // namespace

rest_channel* rest_open_client(const char* host, unsigned port, const char* tls)
{
    return rest_open_reporting(host, port, tls, nullptr);
}

rest_channel* rest_open_reporting(const char* host, unsigned port, const char* tls, rest_client_report* report)
{
    char trace[rest_open_message_area];
    text_format(trace, sizeof trace, "rest_client: open_client %s %u", host != nullptr ? host : "", port);
    rest_message(trace);
    // Without a host the connect would go to this machine's wildcard address.
    if (port == 0 || port > socket_last_port || host == nullptr) return nullptr;
    for (int opening = 1;; opening++) {
        rest_channel* channel = rest_socket_channel(false);
        if (channel == nullptr) return nullptr;
        int result = socket_connect(channel->connection.socket, host, port);
        if (result == 0) {
            if (tls == nullptr) return channel;
            if (rest_client_secure(channel, host, port, tls, report) != 0) return channel;
            int error = errno;
            rest_close_channel(channel);
            errno = error;
            return nullptr;
        }
        if (result == -1) {
            log_format("rest_open_client:failure:gethostbyname(%s:%u)", host, port);
            rest_report_unreachable(report, host, port, "unknown host");
            rest_close_channel(channel);
            return nullptr;
        }
        log_format("rest_open_client:failure:socket_connect:%u:%s(%s:%u)", static_cast<unsigned>(result),
                      platform_error_text(result), host, port);
        rest_close_channel(channel);
        errno = result;
        if ((result == EINTR || result == EAGAIN) && opening < rest_open_attempts) continue;
        if (result == ETIMEDOUT) log_message("rest_open_client:failure:socket_connect(timeout)");
        rest_report_unreachable(report, host, port, platform_error_text(result));
        errno = result;
        return nullptr;
    }
}

rest_channel* rest_open_probed_client(const char* host, unsigned port, const char* tls, int attempts,
                                      const volatile int* run)
{
    if (port == 0 || port > socket_last_port || host == nullptr) return nullptr;
    rest_channel* probe = rest_socket_channel(true);
    if (probe == nullptr) return nullptr;
    int connected = 0;
    while (connected == 0 && rest_running(run) && attempts > 0) {
        connected = socket_try_connect(probe->connection.socket, host, port);
        if (connected == -1) {
            rest_close_channel(probe);
            return nullptr;
        }
        if (connected == 0) attempts--;
    }
    rest_close_channel(probe);
    // The probe only shows that the service answers; the request gets a connection of its own.
    if (connected != 1) return nullptr;
    return rest_open_client(host, port, tls);
}

int rest_client_probe(const char* host, unsigned port, const char* tls, int attempts, const volatile int* run)
{
    rest_channel* channel = rest_open_probed_client(host, port, tls, attempts, run);
    if (channel == nullptr) return 0;
    rest_close_channel(channel);
    return 1;
}

int rest_probe_service(const char* host, unsigned port, const char* tls, int attempts, const volatile int* run)
{
    if (rest_usable_text(host) == 0 || socket_host_known(host) == 0) return 0;
    char url[rest_url_area];
    if (!text_format(url, sizeof url, "%s://%s:%u/-/", rest_usable_text(tls) != 0 ? "https" : "http", host, port))
        return 0;
    rest_response* response = rest_client_try_get_request(url, tls, rest_probe_agent, nullptr, attempts, run);
    // Only an answer read from the service counts; a made-up one carries no request.
    int answered = response != nullptr && response->request != nullptr ? 1 : 0;
    rest_discard_response(response);
    return answered;
}
