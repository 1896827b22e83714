// Detached signatures of downloaded code: the package and the tool's own executable are used only
// when the depot's Ed25519 key signed them, so a mirror or a host on the way cannot slip in other code.
#include "installer/service_steps.h"

#include "foundation/bounded_text.h"
#include "foundation/tool_settings.h"
#include "rest/rest.h"
#include "service/service.h"
#include "tls/tls_material.h"

namespace {

constexpr int signature_status_ok = 200;

}  // namespace

bool signature_valid(const char* file, const char* signature_url, rest_header* headers, bool through_proxy,
                     const char* signature_file)
{
    const char* public_key = tool_settings.depot_public_key_file.c_str();
    if (through_proxy) {
        rest_liberate_headers(headers);
        if (service_download(signature_url, signature_file) == nullptr) return false;
        bool valid = tls_verify_file(public_key, file, signature_file) == 0;
        service_remove_file(signature_file);
        return valid;
    }
    rest_response* response = service_fetch(signature_url, headers);
    if (response == nullptr) return false;
    bool has_file = response->body_kind == rest_body_file && response->body != nullptr;
    bool valid = response->status == signature_status_ok && has_file &&
                 tls_verify_file(public_key, file, response->body) == 0;
    if (has_file) service_remove_file(response->body);
    rest_drop_response(response);
    return valid;
}
