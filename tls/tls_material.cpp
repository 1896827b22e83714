// Keys, certificates and file signatures made with OpenSSL in memory. Alternative names are built as
// typed entries, never through OpenSSL's text configuration, so a name cannot add other extensions.
#include "tls/tls_material.h"

#include "foundation/file_handle.h"
#include "foundation/memory.h"
#include "platform/platform.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Builds keys, certificates and Ed25519 file signatures with OpenSSL, handing PEM results back as
// text from allocate. Certificate making runs in a fixed order: identity and public key, issuer
// name, extensions, then the signature over all of them. File signing and both ways of checking
// meet in one rule: the bytes are reduced to a SHA-512 digest, and that digest is the message
// Ed25519 signs or verifies. OpenSSL objects sit in owning pointers, so an early return on failure
// releases what was made so far.
constexpr long tls_seconds_per_day = 86400;
constexpr std::size_t tls_signature_size = 64;
// 65536 bytes per read; the block lives on the heap, and its size bounds the memory used whatever
// the length of the file.
constexpr std::size_t tls_read_block = 1 << 16;

// Stateless deleters that let unique_ptr call OpenSSL's own release functions. The methods below
// return at the first failure and rely on these to clean up.
struct tls_bio_free { void operator()(BIO* bio) const { BIO_free(bio); } };
struct tls_key_free { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct tls_x509_free { void operator()(X509* certificate) const { X509_free(certificate); } };
struct tls_names_free { void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); } };
struct tls_md_free { void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); } };
using tls_bio = std::unique_ptr<BIO, tls_bio_free>;
using tls_key = std::unique_ptr<EVP_PKEY, tls_key_free>;
using tls_x509 = std::unique_ptr<X509, tls_x509_free>;
using tls_names = std::unique_ptr<GENERAL_NAMES, tls_names_free>;
using tls_md = std::unique_ptr<EVP_MD_CTX, tls_md_free>;

// Failures here are answered by the result; what OpenSSL queued on the way is dropped so that a
// later report of the thread's errors shows only the connection's own.
struct tls_error_scope {
    // The mark and the pop must run on the same thread, since OpenSSL keeps one error queue per
    // thread. Errors queued before the mark stay; those queued after it go when the scope ends, on
    // success as well as failure.
    tls_error_scope() { ERR_set_mark(); }
    ~tls_error_scope() { ERR_pop_to_mark(); }
};

// What a memory BIO holds, as an allocated text.
char* tls_bio_text(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The bounds keep length + 1 within an int: the largest accepted length, 0x7ffffffe, asks for
    // 0x7fffffff bytes. An empty BIO answers null, not an empty text.
    if (length <= 0 || length >= 0x7fffffff) return nullptr;
    char* text = static_cast<char*>(allocate(static_cast<int>(length) + 1, "tls material"));
    if (text == nullptr) return nullptr;
    // BIO_get_mem_data only lends its buffer, which dies with the BIO, and that buffer has no
    // terminator. Hence the copy and the zero byte added after it.
    std::memcpy(text, data, static_cast<std::size_t>(length));
    text[length] = 0;
    return text;
}

// Null, unparsable text and a failed allocation all give a null key, so callers test one thing.
// The length -1 makes OpenSSL measure the text, which must therefore be zero-terminated.
tls_key tls_read_private_key(const char* pem)
{
    if (pem == nullptr) return nullptr;
    tls_bio bio(BIO_new_mem_buf(pem, -1));
    if (!bio) return nullptr;
    return tls_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

tls_x509 tls_read_certificate(const char* pem)
{
    if (pem == nullptr) return nullptr;
    tls_bio bio(BIO_new_mem_buf(pem, -1));
    if (!bio) return nullptr;
    return tls_x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// private_half selects the PEM kind that is accepted: a private key for signing, a
// SubjectPublicKeyInfo public key for verifying. A file holding the other kind gives null.
tls_key tls_read_key_file(const char* path, bool private_half)
{
    if (path == nullptr) return nullptr;
    tls_bio bio(BIO_new_file(path, "r"));
    if (!bio) return nullptr;
    if (private_half) return tls_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return tls_key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool tls_add_extension(X509* certificate, int nid, int critical, void* value)
{
    // The value is encoded into the certificate, not kept, so the caller still owns it and frees
    // it afterwards. X509V3_ADD_DEFAULT refuses a second extension of the same nid, so each kind
    // can be added once per certificate.
    return X509_add1_ext_i2d(certificate, nid, value, critical, X509V3_ADD_DEFAULT) == 1;
}

// Each alternative name becomes an IP address entry when it reads as one, a DNS entry otherwise.
bool tls_add_alt_names(X509* certificate, const char* const* names)
{
    // With no names the extension is left out altogether. tls_match_subject_alt_names then answers
    // tls_no_san_present and the host is compared with the common name.
    if (names == nullptr || names[0] == nullptr) return true;
    tls_names list(GENERAL_NAMES_new());
    if (!list) return false;
    for (const char* const* name = names; *name != nullptr; name++) {
        GENERAL_NAME* entry = nullptr;
        if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(*name)) {
            entry = GENERAL_NAME_new();
            // GENERAL_NAME_set0_value passes ownership to the entry. The address or text is freed
            // by hand only where no entry was made to take it.
            if (entry != nullptr) GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
            else ASN1_OCTET_STRING_free(address);
        } else {
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            if (text != nullptr && ASN1_STRING_set(text, *name, -1) == 1 && (entry = GENERAL_NAME_new()) != nullptr)
                GENERAL_NAME_set0_value(entry, GEN_DNS, text);
            else ASN1_IA5STRING_free(text);
        }
        // A successful push gives the entry to the list. On failure the entry is still ours,
        // possibly null, which GENERAL_NAME_free accepts; the entries pushed earlier go with the
        // list. One failing name fails the whole certificate.
        if (entry == nullptr || sk_GENERAL_NAME_push(list.get(), entry) == 0) {
            GENERAL_NAME_free(entry);
            return false;
        }
    }
    return tls_add_extension(certificate, NID_subject_alt_name, 0, list.get());
}

// The identifier is the SHA-1 digest (20 bytes) of the source's public key. The source is the
// certificate itself for the subject identifier and the issuer for the authority identifier, so
// its key must already be set. An issuer made here carries the same digest as its own subject
// identifier, which links the two.
bool tls_add_key_identifier(X509* certificate, int nid, X509* source)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_pubkey_digest(source, EVP_sha1(), digest, &length) != 1) return false;
    ASN1_OCTET_STRING* identifier = ASN1_OCTET_STRING_new();
    if (identifier == nullptr || ASN1_OCTET_STRING_set(identifier, digest, static_cast<int>(length)) != 1) {
        ASN1_OCTET_STRING_free(identifier);
        return false;
    }
    bool added = false;
    if (nid == NID_subject_key_identifier) {
        added = tls_add_extension(certificate, nid, 0, identifier);
        ASN1_OCTET_STRING_free(identifier);
        return added;
    }
    AUTHORITY_KEYID* authority = AUTHORITY_KEYID_new();
    if (authority == nullptr) {
        ASN1_OCTET_STRING_free(identifier);
        return false;
    }
    // The authority record owns the identifier from here on, so AUTHORITY_KEYID_free releases
    // both; freeing the identifier separately would free it twice.
    authority->keyid = identifier;
    added = tls_add_extension(certificate, nid, 0, authority);
    AUTHORITY_KEYID_free(authority);
    return added;
}

bool tls_add_constraints(X509* certificate, int authority)
{
    BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
    if (constraints == nullptr) return false;
    // 0xff is the DER encoding of true. No path length is set, so an authority made here puts no
    // limit on the chain below it.
    constraints->ca = authority != 0 ? 0xff : 0;
    // Both extensions here are marked critical: a verifier that does not understand one must
    // reject the certificate rather than ignore the restriction.
    bool added = tls_add_extension(certificate, NID_basic_constraints, 1, constraints);
    BASIC_CONSTRAINTS_free(constraints);
    if (!added) return false;
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    if (usage == nullptr) return false;
    // digitalSignature and keyEncipherment for endpoints; keyCertSign and cRLSign for authorities.
    bool bits = authority != 0 ? ASN1_BIT_STRING_set_bit(usage, 5, 1) == 1 && ASN1_BIT_STRING_set_bit(usage, 6, 1) == 1
                               : ASN1_BIT_STRING_set_bit(usage, 0, 1) == 1 && ASN1_BIT_STRING_set_bit(usage, 2, 1) == 1;
    added = bits && tls_add_extension(certificate, NID_key_usage, 1, usage);
    ASN1_BIT_STRING_free(usage);
    return added;
}

bool tls_set_identity(X509* certificate, const tls_certificate_request* request, EVP_PKEY* subject)
{
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    // The top bit of a DER integer is its sign. A first byte of 0x9c becomes 0x1c, which leaves
    // 127 random bits.
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool serial_set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    // Version numbers count from zero: 2 means X.509 version 3, the one that allows the extensions
    // added later.
    if (!serial_set || X509_set_version(certificate, 2) != 1) return false;
    long start = static_cast<long>(request->start_days) * tls_seconds_per_day;
    // The end is counted from the start, not from now. start_days -1 and days 30 give -86400 and
    // 2505600 seconds: valid since yesterday and for 29 more days.
    long end = start + static_cast<long>(request->days) * tls_seconds_per_day;
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), start) == nullptr) return false;
    if (X509_gmtime_adj(X509_getm_notAfter(certificate), end) == nullptr) return false;
    // This is the certificate's own name object, not a copy, so adding the entry changes the
    // certificate directly.
    X509_NAME* name = X509_get_subject_name(certificate);
    const char* common_name = request->common_name != nullptr ? request->common_name : "";
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) != 1)
        return false;
    return X509_set_pubkey(certificate, subject) == 1;
}

// Ed25519 signs the message itself; the other key kinds sign a SHA-256 digest of it.
const EVP_MD* tls_signing_digest(EVP_PKEY* key)
{
    return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// Feeds the file to SHA-512 block by block; digest and length are meaningful only when the result
// is true. The digest takes 64 bytes, which fits EVP_MAX_MD_SIZE.
bool tls_file_digest(const char* path, unsigned char digest[EVP_MAX_MD_SIZE], unsigned* length)
{
    file_handle file(platform_open_file(path, "rb"));
    tls_md context(EVP_MD_CTX_new());
    if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) return false;
    std::unique_ptr<unsigned char[]> block(new unsigned char[tls_read_block]);
    for (std::size_t got; (got = std::fread(block.get(), 1, tls_read_block, file.get())) > 0;)
        if (EVP_DigestUpdate(context.get(), block.get(), got) != 1) return false;
    // fread answers 0 both at the end of the file and on a read error. Without this test, a file
    // that failed halfway would yield the digest of its first part.
    if (std::ferror(file.get())) return false;
    return EVP_DigestFinal_ex(context.get(), digest, length) == 1;
}

}  // namespace

char* tls_file_sha512(const char* path)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (path == nullptr || !tls_file_digest(path, digest, &length)) return nullptr;
    static const char digits[] = "0123456789abcdef";
    char text[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned index = 0; index < length; index++) {
        // The high four bits come first: byte 0xa7 gives 'a' then '7'. The 64 digest bytes fill
        // positions 0 to 127 and the terminator goes to 128.
        text[2 * index] = digits[digest[index] >> 4];
        text[2 * index + 1] = digits[digest[index] & 15];
    }
    text[2 * length] = 0;
    return allocate_string(text);
}

namespace {

constexpr int tls_rsa_bits = 2048;

// Two searches for the same kind of RSA key: the first to find one stops the other.
struct tls_key_race {
    std::atomic<bool> found{false};
};

// Called by OpenSSL at each step of the search; 0 abandons it.
int tls_race_step(EVP_PKEY_CTX* context)
{
    const auto* race = static_cast<const tls_key_race*>(EVP_PKEY_CTX_get_app_data(context));
    // Relaxed order is enough because the flag only says stop; the key itself passes between the
    // threads through join.
    return race->found.load(std::memory_order_relaxed) ? 0 : 1;
}

EVP_PKEY* tls_rsa_search(tls_key_race* race)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(context, tls_rsa_bits) == 1) {
        // The race pointer must be in place before the callback is used, since tls_race_step
        // dereferences it without a null test.
        EVP_PKEY_CTX_set_app_data(context, race);
        EVP_PKEY_CTX_set_cb(context, tls_race_step);
        // A search abandoned by the callback ends here as a failure, just like a real one, and
        // answers null without setting found.
        if (EVP_PKEY_generate(context, &key) != 1) key = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    if (key != nullptr) race->found = true;
    return key;
}

// The time to find an RSA key's primes varies widely from one search to the next (tens to hundreds of
// milliseconds), so two searches run at once on two threads and the first key found is kept: the
// expected wait is about halved while the caller has nothing else to do.
EVP_PKEY* tls_generate_rsa()
{
    tls_key_race race;
    EVP_PKEY* other = nullptr;
    std::thread helper;
    try {
        // The helper writes to locals of this call by reference, so the call must not return
        // before the helper has ended.
        helper = std::thread([&race, &other] {
            other = tls_rsa_search(&race);
            ERR_clear_error();  // an abandoned search leaves its failure in this thread's queue
        });
    } catch (...) {
        // No second thread: one search alone finds a key too.
    }
    EVP_PKEY* mine = tls_rsa_search(&race);
    // Waits for the helper before other is read. If its search lost, the flag makes it give up at
    // its next callback step.
    if (helper.joinable()) helper.join();
    // Both searches can succeed when they finish close together; ours is then kept and the other
    // key freed. If ours was abandoned, other holds the winner, or null when both failed.
    if (mine == nullptr) return other;
    EVP_PKEY_free(other);
    return mine;
}

}  // namespace

char* tls_generate_key_pem(int kind)
{
    tls_error_scope errors;
    tls_key key;
    // An unknown kind matches no branch, leaves the key null and so answers null below.
    if (kind == tls_key_rsa) key.reset(tls_generate_rsa());
    else if (kind == tls_key_ec) key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    else if (kind == tls_key_ed25519) key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    tls_bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio) return nullptr;
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return nullptr;
    return tls_bio_text(bio.get());
}

char* tls_public_key_pem(const char* private_key_pem)
{
    tls_error_scope errors;
    tls_key key = tls_read_private_key(private_key_pem);
    tls_bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return nullptr;
    return tls_bio_text(bio.get());
}

char* tls_make_certificate_pem(const tls_certificate_request* request)
{
    tls_error_scope errors;
    if (request == nullptr) return nullptr;
    tls_key subject = tls_read_private_key(request->subject_key_pem);
    tls_x509 certificate(X509_new());
    // Identity comes first: a self-signed certificate reads its own subject name and public key
    // back below, as issuer name and key identifiers.
    if (!subject || !certificate || !tls_set_identity(certificate.get(), request, subject.get())) return nullptr;
    // The issuer certificate alone decides this; when it is null, issuer_key_pem is not read.
    bool self_signed = request->issuer_certificate_pem == nullptr;
    tls_x509 issuer = self_signed ? nullptr : tls_read_certificate(request->issuer_certificate_pem);
    tls_key issuer_key = self_signed ? nullptr : tls_read_private_key(request->issuer_key_pem);
    if (!self_signed && (!issuer || !issuer_key)) return nullptr;
    X509* issuer_record = self_signed ? certificate.get() : issuer.get();
    EVP_PKEY* signing_key = self_signed ? subject.get() : issuer_key.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer_record)) != 1) return nullptr;
    if (!tls_add_constraints(certificate.get(), request->authority)) return nullptr;
    if (!tls_add_key_identifier(certificate.get(), NID_subject_key_identifier, certificate.get())) return nullptr;
    if (!tls_add_key_identifier(certificate.get(), NID_authority_key_identifier, issuer_record)) return nullptr;
    if (!tls_add_alt_names(certificate.get(), request->alt_names)) return nullptr;
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // change after it would invalidate the certificate. The digest follows the signing key, so an
    // RSA issuer uses SHA-256 even for an Ed25519 subject.
    if (X509_sign(certificate.get(), signing_key, tls_signing_digest(signing_key)) <= 0) return nullptr;
    tls_bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) return nullptr;
    return tls_bio_text(bio.get());
}

int tls_sign_file(const char* private_key_path, const char* file_path, const char* signature_path)
{
    tls_error_scope errors;
    tls_key key = tls_read_key_file(private_key_path, true);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_length = 0;
    // Other key kinds are refused, as the signature format is fixed at 64 raw Ed25519 bytes.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return tls_signature_unreadable;
    if (!tls_file_digest(file_path, digest, &digest_length)) return tls_signature_unreadable;
    tls_md context(EVP_MD_CTX_new());
    unsigned char signature[tls_signature_size];
    std::size_t length = sizeof signature;
    // No digest is named because Ed25519 takes the message whole; here that message is the 64-byte
    // SHA-512 result. length goes in as the room available and comes back as the bytes written.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, digest, digest_length) != 1)
        return tls_signature_unreadable;
    // Opening with "wb" empties an existing signature file, so this waits until the new signature
    // is ready.
    file_handle output(platform_open_file(signature_path, "wb"));
    if (!output || std::fwrite(signature, 1, length, output.get()) != length) return tls_signature_unreadable;
    // fwrite may only have filled a buffer; flushing brings a full disk to light before success is
    // reported.
    return std::fflush(output.get()) == 0 ? 0 : tls_signature_unreadable;
}

namespace {

int tls_verify_bytes(const char* public_key_path, const unsigned char* digest, unsigned digest_length,
                     const char* signature_path)
{
    tls_key key = tls_read_key_file(public_key_path, false);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return tls_signature_unreadable;
    // One byte more than a signature, so that a longer file reads as 65 bytes and fails the length
    // test instead of passing on its first 64.
    unsigned char signature[tls_signature_size + 1];
    std::size_t length = 0;
    {
        file_handle input(platform_open_file(signature_path, "rb"));
        if (!input) return tls_signature_unreadable;
        length = std::fread(signature, 1, sizeof signature, input.get());
    }
    if (length != tls_signature_size) return tls_signature_mismatch;
    tls_md context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return tls_signature_unreadable;
    // Only 1 means valid. EVP_DigestVerify may answer 0 or a negative number otherwise, and both
    // count as a mismatch.
    return EVP_DigestVerify(context.get(), signature, length, digest, digest_length) == 1 ? 0 : tls_signature_mismatch;
}

}  // namespace

int tls_verify_file(const char* public_key_path, const char* file_path, const char* signature_path)
{
    tls_error_scope errors;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_length = 0;
    if (!tls_file_digest(file_path, digest, &digest_length)) return tls_signature_unreadable;
    return tls_verify_bytes(public_key_path, digest, digest_length, signature_path);
}

// Holds the running SHA-512 state between calls: begin, any number of updates, then either
// tls_verify_digest or tls_digest_free, each of which ends its life.
struct tls_digest {
    EVP_MD_CTX* context;
};

tls_digest* tls_digest_begin()
{
    tls_md context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) return nullptr;
    auto* digest = static_cast<tls_digest*>(allocate(sizeof(tls_digest), "tls_digest"));
    if (digest == nullptr) return nullptr;
    // Ownership leaves the smart pointer only once the record exists; until then a failed return
    // frees the context.
    digest->context = context.release();
    return digest;
}

// Pieces may be of any size, as only their order affects the digest. The caller must heed -1,
// since the failure is not recorded for tls_verify_digest to see.
int tls_digest_update(tls_digest* digest, const void* bytes, std::size_t length)
{
    if (digest == nullptr) return -1;
    return EVP_DigestUpdate(digest->context, bytes, length) == 1 ? 0 : -1;
}

int tls_verify_digest(tls_digest* digest, const char* public_key_path, const char* signature_path)
{
    tls_error_scope errors;
    if (digest == nullptr) return tls_signature_unreadable;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    bool ended = EVP_DigestFinal_ex(digest->context, bytes, &length) == 1;
    // The digest is released before the outcome is looked at, so a non-null digest is consumed on
    // every path and the caller must not use or free it again.
    tls_digest_free(digest);
    if (!ended) return tls_signature_unreadable;
    return tls_verify_bytes(public_key_path, bytes, length, signature_path);
}

tls_digest* tls_digest_free(tls_digest* digest)
{
    if (digest == nullptr) return nullptr;
    // The context goes first, because its pointer is stored in the record that liberate releases.
    EVP_MD_CTX_free(digest->context);
    return liberate(digest);
}
