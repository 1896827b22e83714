// What a server context adds to the common build: the application protocol it answers, the
// authorities its certificate request names, and whether sessions resume. One such context serves
// every connection of a configuration, so all of this is set once per build.
#include "tls/tls_internal.h"

#include <openssl/err.h>

namespace {

// Length-prefixed protocol names, in the server's order of preference. The server speaks HTTP/1.1
// and answers HTTP/1.0 requests too.
const unsigned char tls_server_protocols[] = "\x08http/1.1\x08http/1.0";
const unsigned char tls_client_protocols[] = "\x08http/1.1";
// Binds sessions to this kind of server, which OpenSSL requires before it resumes one whose
// handshake asked for a client certificate.
const unsigned char tls_session_context[] = "ostrel-serve";

int tls_select_protocol(SSL*, const unsigned char** chosen, unsigned char* chosen_length, const unsigned char* offered,
                        unsigned offered_length, void*)
{
    unsigned char* match = nullptr;
    if (SSL_select_next_proto(&match, chosen_length, tls_server_protocols, sizeof tls_server_protocols - 1, offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        // A client that offers protocols but none we speak gets the no_application_protocol alert.
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *chosen = match;
    return SSL_TLSEXT_ERR_OK;
}

// The subjects of the trusted authorities, from a PEM file or else a directory of them; null when
// neither gives any.
STACK_OF(X509_NAME)* tls_authority_names(const char* authorities)
{
    ERR_set_mark();
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(authorities);
    if (names == nullptr) {
        names = sk_X509_NAME_new_null();
        if (names != nullptr && SSL_add_dir_cert_subjects_to_stack(names, authorities) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            names = nullptr;
        }
        if (names != nullptr && sk_X509_NAME_num(names) == 0) {
            sk_X509_NAME_free(names);
            names = nullptr;
        }
    }
    // The certificate request simply names no authority when none can be listed.
    ERR_pop_to_mark();
    return names;
}

}  // namespace

void tls_prepare_server_context(SSL_CTX* context, std::uint32_t bits, const char* authorities)
{
    SSL_CTX_set_alpn_select_cb(context, tls_select_protocol, nullptr);
    SSL_CTX_set_session_id_context(context, tls_session_context, sizeof tls_session_context - 1);
    // One TLS 1.3 ticket per connection, not OpenSSL's two: each costs a sealed copy of the session on
    // every handshake, and a client that comes back gets a fresh one on its resumed connection.
    SSL_CTX_set_num_tickets(context, 1);
    if (tls_verify_mode(bits) != SSL_VERIFY_NONE) {
        // A resumed session skips the client certificate's checks: where one is asked for, every
        // connection makes a full handshake.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(context, 0);
    }
    if (authorities == nullptr) return;
    STACK_OF(X509_NAME)* names = tls_authority_names(authorities);
    if (names != nullptr) SSL_CTX_set_client_CA_list(context, names);
}

void tls_prepare_client_context(SSL_CTX* context)
{
    // Returns 0 on success, unlike most of OpenSSL; a client that cannot offer simply offers nothing.
    SSL_CTX_set_alpn_protos(context, tls_client_protocols, sizeof tls_client_protocols - 1);
}
