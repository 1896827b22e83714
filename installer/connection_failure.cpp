// The failure line of an exchange that never reached its peer: the host and port that could not be
// reached, the certificate that was refused and why, the name it was checked against. Without it
// such failures would read as a refused key or an empty answer.
#include "installer/service_steps.h"

#include "foundation/bounded_text.h"
#include "foundation/steps.h"

namespace {

constexpr unsigned code_connection = 602;  // the client's own status for a connection it could not use
constexpr unsigned code_tls_configuration = 500;
constexpr std::size_t failure_detail_area = 2 * rest_failure_area + 64;

}  // namespace

unsigned connection_failure(const rest_client_report& report)
{
    char detail[failure_detail_area];
    switch (report.failure) {
    case rest_open_failure::none:
        return 0;
    case rest_open_failure::unreachable:
        text_format(detail, sizeof detail, "%s unreachable (%s)", report.host, report.reason);
        return install_error(code_connection, "connection", detail);
    case rest_open_failure::tls_configuration:
        text_format(detail, sizeof detail, "%s unusable", report.reason);
        return install_error(code_tls_configuration, "tls", detail);
    case rest_open_failure::untrusted:
        text_format(detail, sizeof detail, "%s not trusted (%s)", report.host, report.reason);
        return install_error(code_connection, "certificate", detail);
    case rest_open_failure::name_mismatch:
        text_format(detail, sizeof detail, "%s does not name %s", report.host, report.reason);
        return install_error(code_connection, "certificate", detail);
    case rest_open_failure::handshake:
        text_format(detail, sizeof detail, "%s handshake failed (%s)", report.host, report.reason);
        return install_error(code_connection, "tls", detail);
    case rest_open_failure::proxy:
        text_format(detail, sizeof detail, "%s %s", report.host, report.reason);
        return install_error(code_connection, "proxy", detail);
    }
    return 0;
}
