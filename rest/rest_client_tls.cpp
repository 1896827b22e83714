// TLS set-up of a client channel, the one place the opener asks for it: the named configuration is
// loaded and applied, then the handshake runs with its option bits and the peer's host name. A
// failure fails the open, so a request is never sent in plain text instead; what failed is told
// apart (an untrusted chain, a certificate for another name, the handshake itself) for the caller.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "platform/platform.h"
#include "rest/rest_client_internal.h"
#include "tls/tls.h"

#include <cerrno>

namespace {

void rest_report_tls(rest_client_report* report, rest_open_failure failure, const char* host, unsigned port,
                     const char* reason)
{
    if (report == nullptr) return;
    report->failure = failure;
    text_format(report->host, sizeof report->host, "%s:%u", host, port);
    text_copy(report->reason, sizeof report->reason, reason);
}

// Why the handshake with host failed, read from what the SSL object kept of it.
void rest_report_handshake(rest_client_report* report, SSL* ssl, const char* host, unsigned port, int error)
{
    if (report == nullptr) return;
    long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verified != X509_V_OK) {
        rest_report_tls(report, rest_open_failure::untrusted, host, port,
                        X509_verify_cert_error_string(verified));
        return;
    }
    STACK_OF(X509)* chain = ssl != nullptr ? SSL_get_peer_cert_chain(ssl) : nullptr;
    X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    if (leaf != nullptr && tls_validate_hostname(host, leaf) != tls_match_found) {
        rest_report_tls(report, rest_open_failure::name_mismatch, host, port, host);
        return;
    }
    rest_report_tls(report, rest_open_failure::handshake, host, port,
                    error != 0 ? platform_error_text(error) : "handshake failed");
}

// Every read of the socket under the TLS records: a peer that trickles the bytes of a record would
// otherwise hold one record read for as long as it likes, each byte just inside the idle time-out.
long rest_count_socket_bytes(BIO* bio, int operation, const char*, std::size_t, int, long, int result,
                             std::size_t* processed)
{
    if (operation != (BIO_CB_READ | BIO_CB_RETURN)) return result;
    auto* channel = reinterpret_cast<rest_channel*>(BIO_get_callback_arg(bio));
    long long bytes = result > 0 && processed != nullptr ? static_cast<long long>(*processed) : 0;
    if (channel == nullptr || !rest_rate_failed(channel, bytes)) return result;
    BIO_clear_retry_flags(bio);
    errno = ETIMEDOUT;
    return -1;
}

void rest_watch_socket_bytes(rest_channel* channel)
{
    if (channel->bounds.minimum_rate <= 0 || channel->connection.client == nullptr) return;
    BIO* bio = SSL_get_rbio(channel->connection.client);
    if (bio == nullptr) return;
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(channel));
    BIO_set_callback_ex(bio, rest_count_socket_bytes);
}

}  // namespace

void rest_secure_bounds(rest_channel* channel, const rest_transfer_bounds& bounds)
{
    channel->bounds = bounds;
    rest_watch_socket_bytes(channel);
}

int rest_client_secure(rest_channel* channel, const char* host, unsigned port, const char* tls,
                       rest_client_report* report)
{
    tls_configuration* configuration = tls_configuration_load(tls);
    if (configuration == nullptr) {
        log_format("rest_open_client:failure:tls_configuration_load:%s", tls);
        rest_report_tls(report, rest_open_failure::tls_configuration, host, port, tls);
        return 0;
    }
    channel->configuration = configuration;
    tls_configuration_apply(configuration);
    channel->connection.host = host;
    errno = 0;
    if (tls_client_handshake(&channel->connection, configuration->option, host) != 0) return 1;
    int error = errno;
    log_format("rest_open_client:failure:tls_client_handshake:%u:%s", static_cast<unsigned>(error),
               platform_error_text(error));
    rest_report_handshake(report, channel->connection.client, host, port, error);
    errno = error;
    return 0;
}
