// What the files of the tls module share and nobody outside it needs: the one-time OpenSSL start,
// the option bits stored in a context, the engine key, the trace conditions and the level rule.
#pragma once

#include "tls/tls.h"

#include <cstdint>

// Memory ran out while storing a setting.
constexpr int tls_code_no_memory = 27;
// X509_NAME_oneline areas: subject lines are cut at this length.
constexpr int tls_subject_area = 256;

void tls_init();

// The option bits a context carries as its application data.
std::uint32_t tls_context_bits(const SSL_CTX* context);
void tls_store_context_bits(SSL_CTX* context, std::uint32_t bits);
// The option bits of one SSL object: the callbacks read them and may add is-issuer, which thus
// concerns one connection even where many share a context. An object that was given none answers
// its context's.
std::uint32_t tls_ssl_bits(const SSL* ssl);
void tls_store_ssl_bits(SSL* ssl, std::uint32_t bits);

// SSL verify mode of an SSL object from the option bits: the level decides whether the peer is
// asked for a certificate and whether one must come.
int tls_verify_mode(std::uint32_t bits);

// A server context's additions: the protocol it answers (http/1.1), the authorities its certificate
// request names (from the authority file or directory; none when it cannot be read) and, where a
// client certificate is asked for, no resumed sessions.
void tls_prepare_server_context(SSL_CTX* context, std::uint32_t bits, const char* authorities);
// A client context offers http/1.1.
void tls_prepare_client_context(SSL_CTX* context);

// Loads the private key named by the key setting through the "pkcs11" engine into the context;
// 1 done, 0 failed (reported, failure callback called, engine released).
int tls_engine_private_key(connection* link, SSL_CTX* context, const char* key);

// Calls the connection's failure callback when it has one.
void tls_notify_failure(connection* link);

// Trace conditions: the debug flag alone, or the debug flag or the TLS trace switch.
bool tls_debugging();
bool tls_tracing();

// The three levels of strictness the rules compare against.
bool tls_level_same_ca(std::uint32_t bits);
bool tls_level_verifies(std::uint32_t bits);
// internal, accept-invalid or self-signed: a self-signed peer is acceptable.
bool tls_self_signed_allowed(std::uint32_t bits);
