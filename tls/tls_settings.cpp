// The process-wide security settings that context construction reads: key, certificate and
// authority files and the passphrase, each replaced only by a non-empty, different text.
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "foundation/text_readers.h"
#include "tls/tls_internal.h"

#include <cstring>

tls_security_settings tls_security = {};

namespace {

int tls_set_setting(char** setting, const char* text)
{
    // An empty attribute in a configuration file must not clear what an earlier one set.
    if (text == nullptr || *text == 0) return 0;
    if (*setting != nullptr && std::strcmp(*setting, text) == 0) return 0;
    *setting = liberate(*setting);
    *setting = allocate_string(text);
    return *setting != nullptr ? 0 : tls_code_no_memory;
}

}  // namespace

int tls_set_key_file(const char* text) { return tls_set_setting(&tls_security.key_file, text); }

int tls_set_certificate_file(const char* text) { return tls_set_setting(&tls_security.certificate_file, text); }

int tls_set_authority_file(const char* text) { return tls_set_setting(&tls_security.authority_file, text); }

int tls_set_passphrase(const char* text) { return tls_set_setting(&tls_security.passphrase, text); }

int tls_drop_settings()
{
    tls_security.key_file = liberate(tls_security.key_file);
    tls_security.certificate_file = liberate(tls_security.certificate_file);
    tls_security.authority_file = liberate(tls_security.authority_file);
    tls_security.passphrase = liberate(tls_security.passphrase);
    return 0;
}

bool tls_accept_any_chain() { return text_equal_nocase(tool_settings.tls_accept_any_chain.c_str(), "yes"); }
