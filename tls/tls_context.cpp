// SSL contexts: the one-time OpenSSL start, a context built from the security settings and the
// option bits (certificate, key, authorities, callbacks) with a client's SSL object, and a server's
// context shared by its connections.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "platform/platform.h"
#include "tls/tls_internal.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <openssl/err.h>

namespace {

bool tls_started = false;

constexpr std::size_t tls_context_line_area = 256;
constexpr std::size_t tls_client_read_area = 64 * 1024;
// Marks bits stored in an SSL object, so that stored bits of 0 differ from none.
constexpr std::uintptr_t tls_bits_stored = 0x80000000U;

// Fails the build with a label: the OpenSSL errors reported, then the failure callback.
int tls_fail(const char* label, connection* link)
{
    tls_report_errors(label, link);
    tls_notify_failure(link);
    return 0;
}

// Empty settings take their defaults; false when one of them cannot be stored.
bool tls_fill_defaults()
{
    if (tls_security.key_file == nullptr && tls_set_key_file("server.pem") != 0) return false;
    if (tls_security.certificate_file == nullptr && tls_set_certificate_file("root.pem") != 0) return false;
    if (tls_security.authority_file == nullptr && tls_set_authority_file("calist.pem") != 0) return false;
    // No passphrase is built in: an empty setting leaves it unset, and the callback then gives 0.
    if (tls_security.passphrase == nullptr && tls_set_passphrase(tool_settings.tls_passphrase.c_str()) != 0)
        return false;
    return true;
}

int tls_use_certificate(SSL_CTX* context, std::uint32_t bits)
{
    if ((bits & tls_option_der_certificate) != 0)
        return SSL_CTX_use_certificate_file(context, tls_security.certificate_file, SSL_FILETYPE_ASN1);
    return SSL_CTX_use_certificate_chain_file(context, tls_security.certificate_file);
}

// One certificate of the system's store into the context's store. One that OpenSSL cannot read, or
// one already there, is left out: the others still count.
void tls_add_system_authority(const unsigned char* der, std::size_t size, void* user)
{
    if (size > static_cast<std::size_t>(INT_MAX)) return;
    const unsigned char* cursor = der;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (certificate == nullptr) return;
    X509_STORE_add_cert(static_cast<X509_STORE*>(user), certificate);
    X509_free(certificate);
}

// The system's trusted roots; an empty store is no failure here, the peer's chain then fails to verify.
int tls_load_system_authorities(SSL_CTX* context)
{
    ERR_set_mark();
    int count = platform_system_authorities(tls_add_system_authority, SSL_CTX_get_cert_store(context));
    int error = errno;
    ERR_pop_to_mark();
    if (count >= 0) return 1;
    if (tls_tracing()) std::printf("system authorities: %s\n", platform_error_text(error));
    return 0;
}

// An authority setting is tried as a file first, then as a directory of hashed certificates.
int tls_load_authorities(SSL_CTX* context)
{
    if (std::strcmp(tls_security.authority_file, tls_system_authorities) == 0)
        return tls_load_system_authorities(context);
    // The failed file attempt must not leave its errors queued behind a directory that works.
    ERR_set_mark();
    if (SSL_CTX_load_verify_locations(context, tls_security.authority_file, nullptr) == 1) {
        ERR_clear_last_mark();
        return 1;
    }
    if (SSL_CTX_load_verify_locations(context, nullptr, tls_security.authority_file) == 1) {
        ERR_pop_to_mark();
        return 1;
    }
    ERR_clear_last_mark();
    return 0;
}

}  // namespace

void tls_init()
{
    if (tls_started) return;
    tls_started = true;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
}

bool tls_debugging() { return check_debug() != 0; }

bool tls_tracing() { return check_debug() != 0 || tls_debug != 0; }

bool tls_level_same_ca(std::uint32_t bits) { return (bits & tls_level_mask) >= tls_option_same_ca; }

bool tls_level_verifies(std::uint32_t bits) { return (bits & tls_level_mask) >= tls_option_self_signed; }

bool tls_self_signed_allowed(std::uint32_t bits)
{
    return (bits & (tls_option_internal | tls_option_accept_invalid | tls_option_self_signed)) != 0;
}

std::uint32_t tls_context_bits(const SSL_CTX* context)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(SSL_CTX_get_app_data(context)));
}

void tls_store_context_bits(SSL_CTX* context, std::uint32_t bits)
{
    SSL_CTX_set_app_data(context, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bits)));
}

std::uint32_t tls_ssl_bits(const SSL* ssl)
{
    auto stored = reinterpret_cast<std::uintptr_t>(SSL_get_app_data(ssl));
    if ((stored & tls_bits_stored) == 0) return tls_context_bits(SSL_get_SSL_CTX(ssl));
    return static_cast<std::uint32_t>(stored & ~tls_bits_stored);
}

void tls_store_ssl_bits(SSL* ssl, std::uint32_t bits)
{
    SSL_set_app_data(ssl, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bits) | tls_bits_stored));
}

int tls_verify_mode(std::uint32_t bits)
{
    std::uint32_t copy = bits;
    if (tls_level_same_ca(copy))
        copy |= tls_option_require_peer;
    else if (tls_level_verifies(copy))
        copy |= tls_option_request_peer;
    else
        copy &= ~(tls_option_require_peer | tls_option_request_peer);
    if ((copy & tls_option_require_peer) != 0) return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if ((copy & tls_option_request_peer) != 0) return SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    return SSL_VERIFY_NONE;
}

void tls_notify_failure(connection* link)
{
    if (link != nullptr && link->on_failure != nullptr) link->on_failure(link->user);
}

int tls_passphrase_callback(char* buffer, int size, int, void*)
{
    rest_message("ssltls: password callback");
    const char* passphrase = tls_security.passphrase;
    if (passphrase == nullptr || *passphrase == 0 || buffer == nullptr || size < 1) return 0;
    std::size_t length = std::strlen(passphrase);
    if (static_cast<std::size_t>(size) < length + 1) return 0;
    std::memcpy(buffer, passphrase, length + 1);
    return static_cast<int>(length);
}

int tls_report_errors(const char* label, connection* link)
{
    // A client connection never learns its peer's address record; an empty one is not shown.
    if (link != nullptr && link->peer.ss_family != AF_UNSPEC) {
        char* peer = socket_address_text(&link->peer);
        if (peer != nullptr) {
            char line[tls_context_line_area];
            text_format(line, sizeof line, "TLS REMOTE:%s", peer);
            log_message(line);
            liberate(peer);
        }
    }
    int count = 0;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        count++;
        char text[tls_context_line_area];
        ERR_error_string_n(code, text, sizeof text);
        log_format("SSL ERR(%s) : %lu : %s", label != nullptr ? label : "", code, text);
    }
    return count;
}

int tls_build_context(connection* link, std::uint32_t bits, int side)
{
    security_lock(0, "build_context");
    tls_debug = static_cast<int>(bits & tls_option_debug);
    int result = build_context(link, bits, side);
    security_unlock(0, "build_context");
    return result;
}

namespace {

// The start every context of a connection shares: trace line, defaults, a fresh context replacing
// any earlier one, modes, the option bits and the chain callback. Null when it failed (reported).
SSL_CTX* tls_new_context(connection* link, std::uint32_t bits, int side)
{
    if (tls_tracing()) {
        auto identifier = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(link));
        log_format("build ssl context( x=%lx, h=%u, m=%u, s=%u )", identifier, static_cast<unsigned>(link->socket),
                   bits, static_cast<unsigned>(side));
    }
    tls_init();
    if (!tls_fill_defaults()) {
        tls_notify_failure(link);
        return nullptr;
    }
    const SSL_METHOD* method = TLS_method();
    if (method == nullptr) {
        tls_fail((bits & tls_option_ssl_compatible) != 0 ? "SSLv23_method" : "TLS_method", link);
        return nullptr;
    }
    // A context left by an earlier build on this connection goes first; the connection owns one.
    if (link->context != nullptr) SSL_CTX_free(link->context);
    link->context = SSL_CTX_new(method);
    SSL_CTX* context = link->context;
    if (context == nullptr) {
        tls_fail("SSL_CTX_new", link);
        return nullptr;
    }
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    // A client reads its connection only through the SSL object, so several records may come in with
    // one receive. A server's connections are watched with select, which cannot see what OpenSSL
    // would hold back, so it reads record by record.
    if (side == 0) {
        SSL_CTX_set_read_ahead(context, 1);
        SSL_CTX_set_default_read_buffer_len(context, tls_client_read_area);
        tls_prepare_client_context(context);
    }
    tls_store_context_bits(context, bits);
    if ((bits & tls_option_internal) == 0) SSL_CTX_set_cert_verify_callback(context, tls_check_certificate, link);
    SSL_CTX_set_default_passwd_cb(context, tls_passphrase_callback);
    return context;
}

// The SSL object of a built context, with the verify mode of the bits.
int tls_new_ssl(connection* link, std::uint32_t bits)
{
    if (link->client != nullptr) SSL_free(link->client);
    link->client = SSL_new(link->context);
    if (link->client == nullptr) return tls_fail("SSL_new", link);
    tls_store_ssl_bits(link->client, bits);
    SSL_set_verify(link->client, tls_verify_mode(bits), tls_client_verify_callback);
    return 1;
}

// A fingerprint step: FNV-1a over the bytes of a value.
void tls_stamp_add(std::uint64_t* stamp, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < size; at++) {
        *stamp ^= bytes[at];
        *stamp *= 1099511628211ULL;
    }
}

void tls_stamp_file(std::uint64_t* stamp, const char* name)
{
    if (name == nullptr) return;
    tls_stamp_add(stamp, name, std::strlen(name) + 1);
    // One look per file, since every handshake takes the stamp: the modification time changes with
    // each write or replacement (and a directory's with each entry added or removed).
    std::error_code error;
    auto changed = std::filesystem::last_write_time(name, error);
    long long when = error ? -1 : static_cast<long long>(changed.time_since_epoch().count());
    tls_stamp_add(stamp, &when, sizeof when);
}

}  // namespace

int build_context(connection* link, std::uint32_t bits, int side)
{
    SSL_CTX* context = tls_new_context(link, bits, side);
    if (context == nullptr) return 0;
    if (tls_use_certificate(context, bits) != 1) return tls_fail("SSL_use_certificate_chain_file", link);
    if ((bits & tls_option_engine) != 0) {
        if (tls_engine_private_key(link, context, tls_security.key_file) == 0) return 0;
    } else {
        int type = (bits & tls_option_der_key) != 0 ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM;
        if (SSL_CTX_use_PrivateKey_file(context, tls_security.key_file, type) != 1)
            return tls_fail("SSL_CTX_use_PrivateKey_file", link);
    }
    if (tls_load_authorities(context) != 1) return tls_fail("SSL_CTX_load_verify_locations", link);
    if (side == 1) tls_prepare_server_context(context, bits, tls_security.authority_file);
    if (SSL_CTX_check_private_key(context) != 1) {
        std::printf("Private key does not match the public certificate\n");
        return 0;
    }
    return tls_new_ssl(link, bits);
}

int tls_share_context(connection* link, connection* model)
{
    if (model == nullptr || model->context == nullptr) return 0;
    // One more reference: the connection's close gives it back, and a context replaced on the model
    // lives on until the last connection made from it closes.
    if (SSL_CTX_up_ref(model->context) != 1) return 0;
    if (link->context != nullptr) SSL_CTX_free(link->context);
    link->context = model->context;
    return 1;
}

void tls_drop_context(connection* link)
{
    if (link->client != nullptr) SSL_free(link->client);
    link->client = nullptr;
    if (link->context != nullptr) SSL_CTX_free(link->context);
    link->context = nullptr;
}

std::uint64_t tls_settings_stamp()
{
    std::uint64_t stamp = 14695981039346656037ULL;
    tls_stamp_file(&stamp, tls_security.key_file);
    tls_stamp_file(&stamp, tls_security.certificate_file);
    tls_stamp_file(&stamp, tls_security.authority_file);
    return stamp;
}
