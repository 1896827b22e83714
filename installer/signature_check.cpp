// Detached signatures of downloaded code: the package and the tool's own executable are used only
// when the depot's Ed25519 key signed them, so a mirror or a host on the way cannot slip in other code.
#include "installer/service_steps.h"

#include "foundation/steps.h"
#include "installer/package_download.h"
#include "foundation/tool_settings.h"
#include "rest/rest.h"
#include "service/service.h"
#include "tls/tls_material.h"

namespace {

constexpr int signature_status_ok = 200;
constexpr unsigned code_signature = 500;

}  // namespace

namespace {

// Fetches the detached signature and hands its file to verify (0 when it holds).
template <class Verify>
unsigned signature_fetch_check(const char* signature_url, rest_header* headers, const char* subject, Verify verify)
{
    const char* public_key = tool_settings.depot_public_key_file.c_str();
    rest_client_report report{};
    rest_response* response = service_fetch(signature_url, headers, service_signature_limit, &report);
    if (unsigned code = connection_failure(report)) {
        rest_drop_response(response);
        return code;
    }
    if (response == nullptr) return install_error(code_signature, subject, "signature");
    bool has_file = response->body_kind == rest_body_file && response->body != nullptr;
    bool valid = response->status == signature_status_ok && has_file && verify(public_key, response->body) == 0;
    if (has_file) service_remove_file(response->body);
    rest_drop_response(response);
    return valid ? 0 : install_error(code_signature, subject, "signature");
}

}  // namespace

unsigned signature_check(const char* file, const char* signature_url, rest_header* headers, const char* subject)
{
    return signature_fetch_check(signature_url, headers, subject, [file](const char* key, const char* signature) {
        return tls_verify_file(key, file, signature);
    });
}

unsigned signature_check_download(package_download& download, const char* signature_url, rest_header* headers,
                                  const char* subject)
{
    return signature_fetch_check(signature_url, headers, subject, [&download](const char* key, const char* signature) {
        return package_download_verify(download, key, signature);
    });
}
