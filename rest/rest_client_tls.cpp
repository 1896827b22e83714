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

}  // namespace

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
