// Transport security over OpenSSL 3: TLS configuration files and their option bits, the security
// settings, SSL contexts and handshakes on a connection, certificate verification and RSA texts.
#pragma once

#include "net/net.h"

#include <cstdint>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// Option bits of a configuration ("option" and "mode" attributes).
constexpr std::uint32_t tls_option_debug = 0x0002;
constexpr std::uint32_t tls_option_use_ssl = 0x0004;
constexpr std::uint32_t tls_option_request_peer = 0x0008;
constexpr std::uint32_t tls_option_require_peer = 0x0010;
constexpr std::uint32_t tls_option_der_key = 0x0020;
constexpr std::uint32_t tls_option_der_certificate = 0x0040;
constexpr std::uint32_t tls_option_ssl_compatible = 0x0080;
constexpr std::uint32_t tls_option_internal = 0x0100;
constexpr std::uint32_t tls_option_engine = 0x0200;
constexpr std::uint32_t tls_option_refuse_invalid = 0x0400;
constexpr std::uint32_t tls_option_optimise_local = 0x1000;
constexpr std::uint32_t tls_option_optimise_client = 0x2000;
constexpr std::uint32_t tls_option_accept_invalid = 0x4000;
constexpr std::uint32_t tls_option_self_signed = 0x8000;
constexpr std::uint32_t tls_option_valid_certificate = 0x10000;
constexpr std::uint32_t tls_option_same_ca = 0x20000;
constexpr std::uint32_t tls_option_is_issuer = 0x40000;
// The four level bits, compared as a number: the higher, the stricter.
constexpr std::uint32_t tls_level_mask = 0x3c000;

// One configuration file, loaded once and kept in the process-wide cache.
struct tls_configuration {
    tls_configuration* previous;
    tls_configuration* next;
    char* file;
    char* id;
    char* name;
    char* key;
    char* certificate;
    char* passphrase;
    char* authority;
    std::uint32_t option;
    std::int32_t authenticate;
};

// What context construction reads; each an owned text, null until set.
struct tls_security_settings {
    char* key_file;
    char* certificate_file;
    char* authority_file;
    char* passphrase;
};
extern tls_security_settings tls_security;

struct tls_option_word {
    const char* word;
    std::uint32_t bit;
};
// The words of the "mode" attribute, ending with an empty row.
extern const tls_option_word tls_option_words[];

// Configuration files and settings.
tls_configuration* tls_configuration_load(const char* file_name);
int tls_configuration_apply(tls_configuration* configuration);
tls_configuration* tls_configuration_release(tls_configuration* configuration);
int tls_configuration_purge();
// Copies the caller liberates; null when the configuration names none.
char* tls_configuration_certificate(const char* file_name);
char* tls_configuration_key(const char* file_name);
// 0, or 27 (the setting then empty) when the copy cannot be made; null or empty texts change nothing.
int tls_set_key_file(const char* text);
int tls_set_certificate_file(const char* text);
int tls_set_authority_file(const char* text);
// The authority setting that names the system's own store of trusted roots (Windows' "ROOT" store)
// instead of a file or directory; a "*" can be no part of a Windows file name.
constexpr const char* tls_system_authorities = "*system*";
int tls_set_passphrase(const char* text);
int tls_drop_settings();
// Takes over the text (allocated) and answers the bits of its words.
std::uint32_t tls_parse_mode(char* text);
int tls_show_options(std::uint32_t bits);
// Whether the chain callback accepts every chain (settings file key tls_accept_any_chain).
bool tls_accept_any_chain();

// Contexts and handshakes; 1 ready, 0 failed. Side 0 is the client, 1 the server.
int tls_build_context(connection* link, std::uint32_t bits, int side);
int build_context(connection* link, std::uint32_t bits, int side);
// The context of a model connection (a server's listening one, built with side 1) shared by another
// connection: one context serves every connection of a configuration, so the key, certificates and
// authorities are decoded once and sessions resume across connections. The option bits and the
// is-issuer state live in each SSL object. 1 shared, 0 when the model has no context.
int tls_share_context(connection* link, connection* model);
// A fingerprint of the key, certificate and authority files the settings name (names and
// modification times): a model built from them is current while it stays the same.
std::uint64_t tls_settings_stamp();
// Gives up a connection's context and client SSL object, leaving its socket alone (a model gone stale;
// connections that share its context keep it until they close).
void tls_drop_context(connection* link);
int tls_client_handshake(connection* link, std::uint32_t bits, const char* host);
// The server half for an accepted connection: builds a server context for the connection when it has
// none (shared or its own), then accepts the handshake and checks the client's certificate by the
// bits. At the verifying levels a client certificate whose chain fails is refused inside the
// handshake, with the alert its fault calls for.
int tls_server_handshake(connection* link, std::uint32_t bits);
// The same in steps, for a non-blocking socket: tls_server_start makes the SSL object (1, or 0
// failed); tls_server_continue advances the handshake as far as the socket allows: 1 done and the
// client accepted, 0 failed (reported), or which readiness it waits for.
constexpr int tls_handshake_wants_read = 2;
constexpr int tls_handshake_wants_write = 3;
int tls_server_start(connection* link, std::uint32_t bits);
int tls_server_continue(connection* link, std::uint32_t bits);
int tls_report_errors(const char* label, connection* link);
int tls_passphrase_callback(char* buffer, int size, int writing, void* user);
// An engine reference the caller releases, or null.
struct engine_st* tls_select_engine(const char* id);

// Verification. tls_check_certificate is the chain callback; its argument is the connection.
int tls_check_certificate(X509_STORE_CTX* store, void* link);
int tls_client_verify_callback(int preverified, X509_STORE_CTX* store);
int tls_server_verify_callback(int preverified, X509_STORE_CTX* store);
// 0 accepted, -1 refused.
int tls_check_peer(SSL* ssl, std::uint32_t bits);
int tls_check_client(SSL* ssl, std::uint32_t bits);

// Host names against a certificate.
constexpr int tls_match_found = 0;
constexpr int tls_match_not_found = 1;
constexpr int tls_no_san_present = 2;
constexpr int tls_malformed_certificate = 3;
constexpr int tls_match_error = 4;
int tls_validate_hostname(const char* host, X509* certificate);
int tls_match_subject_alt_names(const char* host, X509* certificate);
int tls_match_common_name(const char* host, X509* certificate);
// "MatchFound", "MatchNotFound", "NoSANPresent", "MalformedCertificate" or "Error".
const char* tls_hostname_result_name(int result);

// RSA texts with OAEP padding and a 2048-bit key: 214-byte pieces, 512 lower-case hex digits each.
// Results are allocated texts; null for an empty text, an unusable key or a block that does not decrypt.
char* rsa_encrypt_text(const char* text, EVP_PKEY* key);
char* rsa_decrypt_text(const char* hexadecimal, EVP_PKEY* key);
char* rsa_encrypt_with_certificate_file(const char* text, const char* file_name);
char* rsa_decrypt_with_key_file(const char* hexadecimal, const char* file_name);
char* rsa_encrypt_with_certificate_text(const char* text, const char* pem);
char* rsa_decrypt_with_key_text(const char* hexadecimal, const char* pem);
