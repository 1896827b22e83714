// Private keys held by a "pkcs11" engine. OpenSSL 3 keeps the engine interface only as a deprecated
// one, so every use of it stays in this file, which alone asks for those declarations.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "foundation/diagnostics.h"
#include "tls/tls_internal.h"

#include <cstdio>
#include <openssl/engine.h>
#include <openssl/err.h>

namespace {

constexpr const char* tls_engine_id = "pkcs11";

}  // namespace

ENGINE* tls_select_engine(const char* id)
{
    if (id == nullptr) return nullptr;
    ENGINE_load_builtin_engines();
    ENGINE* engine = ENGINE_by_id(id);
    if (engine == nullptr) {
        if (check_debug() != 0) std::printf("engine: %s\n", id);
        tls_report_errors("invalid engine", nullptr);
        return nullptr;
    }
    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 0) {
        if (check_debug() != 0) std::printf("engine: %s\n", ENGINE_get_id(engine));
        tls_report_errors("can't use that engine", nullptr);
        ENGINE_free(engine);
        return nullptr;
    }
    return engine;
}

int tls_engine_private_key(connection* link, SSL_CTX* context, const char* key)
{
    ENGINE* engine = tls_select_engine(tls_engine_id);
    if (engine == nullptr) {
        tls_notify_failure(link);
        return 0;
    }
    EVP_PKEY* private_key = ENGINE_load_private_key(engine, key, nullptr, nullptr);
    if (private_key == nullptr) {
        tls_report_errors("ENGINE_load_private_key", link);
        tls_notify_failure(link);
        ENGINE_free(engine);
        return 0;
    }
    int used = SSL_CTX_use_PrivateKey(context, private_key);
    EVP_PKEY_free(private_key);
    if (used != 1) {
        tls_report_errors("SSL_CTX_use_PrivateKey", link);
        tls_notify_failure(link);
        ENGINE_free(engine);
        return 0;
    }
    ENGINE_free(engine);
    return 1;
}
