// Decisions about the peer's certificate: the per-certificate callbacks of client and server SSL
// objects, the chain callback that replaces OpenSSL's own unless the internal bit is set, and the
// peer check after the handshake. Every decision follows the option bits.
#include "foundation/diagnostics.h"
#include "platform/platform.h"
#include "tls/tls_internal.h"

#include <cstdio>
#include <openssl/x509v3.h>

namespace {

// Judges the peer's certificate during the handshake and again after it. Unless a setting accepts
// any chain, tls_check_certificate runs OpenSSL's chain walk, in which the client or server
// callback is asked about the certificates one by one and may let a self-signed one pass. The
// callbacks also record in the SSL object's option bits whether a certificate of the chain issued
// our own, and tls_check_certificate reads that record once the walk is over. tls_check_peer later
// works from the verify result that the handshake left in the SSL object.
enum class tls_side { client, server };

// What a callback needs to know about the current step of the walk. The pointers are borrowed from
// OpenSSL and must not be freed.
struct tls_certificate_view {
    X509* certificate;
    int error;
    int depth;
    SSL* ssl;
    std::uint32_t bits;
};

tls_certificate_view tls_view_of(X509_STORE_CTX* store)
{
    tls_certificate_view view = {};
    view.certificate = X509_STORE_CTX_get_current_cert(store);
    view.error = X509_STORE_CTX_get_error(store);
    view.depth = X509_STORE_CTX_get_error_depth(store);
    // OpenSSL stores the SSL object in the store context under this index. A store used outside a
    // connection has none, and bits then stays 0, as if no option were set.
    view.ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (view.ssl != nullptr) view.bits = tls_ssl_bits(view.ssl);
    return view;
}

// The buffer must hold tls_subject_area bytes; a longer subject is cut. Without a certificate the
// line is an empty string, so it can be printed either way.
void tls_subject_line(X509* certificate, char* line)
{
    line[0] = 0;
    if (certificate != nullptr) X509_NAME_oneline(X509_get_subject_name(certificate), line, tls_subject_area);
}

// Marks the SSL object when this certificate issued our own: the same-ca rule reads it back.
void tls_note_issuer(const tls_certificate_view& view)
{
    // The certificate this end presents itself, if it has one. Without it nothing can be compared,
    // and the issuer bit stays unset.
    X509* own = view.ssl != nullptr ? SSL_get_certificate(view.ssl) : nullptr;
    int issued = view.certificate != nullptr && own != nullptr ? X509_check_issued(view.certificate, own)
                                                                : X509_V_ERR_UNSPECIFIED;
    if (tls_debugging()) std::fprintf(stderr, "is issuer: %d\n", issued);
    // The bit is only ever set here, so one matching certificate anywhere in the chain is enough.
    // The caller's view keeps the old bits; later readers must fetch them from the SSL object.
    if (issued == X509_V_OK && view.ssl != nullptr && (view.bits & tls_option_is_issuer) == 0)
        tls_store_ssl_bits(view.ssl, view.bits | tls_option_is_issuer);
}

// Returns 1 to let the walk go on and 0 to stop it with the current error. Only the two
// self-signed errors can be overruled; every other error ends in 0.
int tls_verify_certificate(int preverified, X509_STORE_CTX* store, tls_side side)
{
    rest_message(side == tls_side::client ? "ssltls: clien verify callback" : "ssltls: server verify callback");
    tls_certificate_view view = tls_view_of(store);
    if (tls_debugging()) {
        if (side == tls_side::client)
            std::fprintf(stderr, "mode: %ld preverify:%d\n", static_cast<long>(view.bits), preverified);
        else
            std::fprintf(stderr, "mode: %ld\n", static_cast<long>(view.bits));
    }
    char subject[tls_subject_area];
    tls_subject_line(view.certificate, subject);
    // Comes before the verdict, so that certificates which passed OpenSSL's check are compared as
    // well.
    tls_note_issuer(view);
    if (side == tls_side::client ? tls_tracing() : tls_debugging()) {
        if (preverified == 0)
            std::printf("verify error:num=%d:%s\ndepth=%d:%s\n", view.error,
                        X509_verify_cert_error_string(view.error), view.depth, subject);
        else
            std::printf("depth=%d:%s\n", view.depth, subject);
        if (preverified == 0 && view.error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
            std::printf("issuer= %s\n", "issuer name");
    }
    if (preverified != 0) return 1;
    if (view.error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || view.error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
        // Returning 1 does not reset the error in the store, which is why tls_check_peer has to
        // judge the same two codes again.
        if (tls_self_signed_allowed(view.bits)) return 1;
        std::printf("ERROR: Self-signed cert not allowed (%ld)\n", static_cast<long>(view.bits));
    }
    if (tls_debugging())
        std::fprintf(stderr, "verify error:num=%d:%s\ndepth=%d:%s\n", view.error,
                     X509_verify_cert_error_string(view.error), view.depth, subject);
    return 0;
}

void tls_show_client_ca_names(SSL* ssl)
{
    if (!tls_debugging()) return;
    const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
    // A missing list and an empty one are reported alike. The list belongs to OpenSSL and is not
    // freed here.
    if (names == nullptr || sk_X509_NAME_num(names) == 0) {
        std::fprintf(stderr, "---\nNo client certificate CA names sent\n");
        return;
    }
    std::fprintf(stderr, "---\nAcceptable client certificate CA names\n");
    for (int index = 0; index < sk_X509_NAME_num(names); index++) {
        char name[tls_subject_area];
        X509_NAME_oneline(sk_X509_NAME_value(names, index), name, sizeof name);
        std::fprintf(stderr, "%s\n", name);
    }
}

}  // namespace

// OpenSSL's callback signature has no argument for our own data, so the side is fixed by which of
// the two functions is installed.
int tls_client_verify_callback(int preverified, X509_STORE_CTX* store)
{
    return tls_verify_certificate(preverified, store, tls_side::client);
}

int tls_server_verify_callback(int preverified, X509_STORE_CTX* store)
{
    return tls_verify_certificate(preverified, store, tls_side::server);
}

// Decides on the whole chain: 1 accepts it, 0 refuses it. The argument is the connection and may
// be null.
int tls_check_certificate(X509_STORE_CTX* store, void* argument)
{
    auto* link = static_cast<connection*>(argument);
    // The substitute text is for messages only; the name comparison below gets the real host
    // pointer, null included.
    const char* host = link != nullptr && link->host != nullptr ? link->host : "undefined";
    const char* result_text = "tls_check_certificate() failed";
    // Starts as a refusal, so a walk that fails stays refused unless a rule below says otherwise.
    int result = tls_match_error;
    rest_message("ssltls: check certificate");
    if (tls_tracing()) std::printf("tls_check_certificate(%s)\n", host);
    if (tls_accept_any_chain()) return 1;
    // The SSL object comes from the chain being checked: a server's context, and with it this
    // argument, is shared by all its connections.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // Only a fallback for a store that carries no SSL object; the server's object is preferred
    // when the connection has both.
    if (ssl == nullptr && link != nullptr) ssl = link->server != nullptr ? link->server : link->client;
    // Without an SSL object there are no option bits to judge by, so the chain is refused.
    if (ssl == nullptr) return 0;
    tls_side side = SSL_is_server(ssl) == 1 ? tls_side::server : tls_side::client;
    std::uint32_t bits = tls_ssl_bits(ssl);
    // A client certificate is judged here, inside the handshake, at the levels that verify; below them
    // its chain is left to the check after the handshake.
    if (side == tls_side::server && !tls_level_verifies(bits)) result = tls_match_found;
    // Runs the per-certificate callbacks before it returns, and these may change the option bits.
    int verified = X509_verify_cert(store);
    // The certificate the walk ended on, used only for the messages below.
    X509* current = X509_STORE_CTX_get_current_cert(store);
    if (tls_tracing()) tls_show_client_ca_names(ssl);
    if (verified > 0) {
        // Read again because tls_note_issuer may have set the issuer bit during the walk; the copy
        // taken earlier would make the same-CA rule refuse a good peer.
        bits = tls_ssl_bits(ssl);
        if ((bits & tls_option_same_ca) != 0 && (bits & tls_option_is_issuer) == 0) {
            if (tls_debugging()) std::fprintf(stderr, "\n\nConnection refused: not same CA\n\n");
            // The alert then says the certificate was refused, not that it failed to verify.
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        // Host names are compared only by a client at a level that verifies. A client certificate
        // has no host name to match, so for a server the verified chain is enough.
        if (!tls_level_verifies(bits) || side == tls_side::server) {
            result = tls_match_found;
        } else {
            // The name is the peer's own: its leaf, whichever certificate the walk ended on.
            result = tls_validate_hostname(link != nullptr ? link->host : nullptr, X509_STORE_CTX_get0_cert(store));
            result_text = tls_hostname_result_name(result);
        }
    }
    // Begins as an empty string so that the messages can print it even when tracing is off and no
    // subject was read.
    char subject[tls_subject_area] = "";
    if (tls_tracing()) tls_subject_line(current, subject);
    if (result == tls_match_found) {
        if (tls_debugging())
            std::fprintf(stderr, "https server '%s' has this certificate, which looks good to me:\n%s\n", host,
                         subject);
        return 1;
    }
    if (tls_debugging())
        std::fprintf(stderr, "ERROR: Got '%s' for hostname '%s' and certificate:\n%s\n", result_text, host, subject);
    return 0;
}

// Returns 0 when the peer is acceptable and -1 when it is not.
int tls_check_peer(SSL* ssl, std::uint32_t bits)
{
    if ((bits & tls_option_require_peer) != 0) {
        // Needs its own test because SSL_get_verify_result also gives X509_V_OK when the peer sent
        // no certificate. The call returns a counted reference, hence the X509_free.
        X509* peer = SSL_get1_peer_certificate(ssl);
        if (peer == nullptr) {
            if (tls_debugging())
                std::fprintf(stderr, "SSL_accept(pid=%u,h=%p) => No peer certificate %d \r\n",
                             static_cast<unsigned>(platform_process_id()), static_cast<void*>(ssl), -1);
            return -1;
        }
        X509_free(peer);
    }
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return 0;
    if (result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
        if (tls_self_signed_allowed(bits)) {
            if (tls_debugging()) std::fprintf(stderr, "SSL accepting self-signed cert\n");
            return 0;
        }
        // Goes on to the general refusal below, so a debugging run prints both messages.
        if (tls_debugging()) std::fprintf(stderr, "SSL refusing self-signed cert\n");
    }
    if (tls_debugging())
        std::fprintf(stderr, "SSL_accept(pid=%u,h=%p) => Bad peer certificate %d \r\n",
                     static_cast<unsigned>(platform_process_id()), static_cast<void*>(ssl), static_cast<int>(result));
    return -1;
}

int tls_check_client(SSL* ssl, std::uint32_t bits) { return tls_check_peer(ssl, bits); }
