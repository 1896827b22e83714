// Key and certificate material made in memory (the installer's identity for one run, a depot's test
// authority and server certificate), and detached Ed25519 signatures of packages and executables.
#pragma once

#include <cstddef>

constexpr int tls_key_rsa = 1;      // 2048 bits
constexpr int tls_key_ec = 2;       // P-256
constexpr int tls_key_ed25519 = 3;

// A new private key as unencrypted PKCS#8 PEM (allocated text), or null.
char* tls_generate_key_pem(int kind);
// The public half of a private key in PEM (SubjectPublicKeyInfo), allocated; null on failure.
char* tls_public_key_pem(const char* private_key_pem);

struct tls_certificate_request {
    const char* subject_key_pem = nullptr;         // the private key whose public half is certified
    const char* common_name = nullptr;
    const char* const* alt_names = nullptr;        // DNS names or IP addresses, null-terminated; may be null
    int start_days = 0;                            // validity starts this many days from now (may be negative)
    int days = 365;                                // and lasts this many days
    int authority = 0;                             // 1: a certificate authority that signs others
    const char* issuer_certificate_pem = nullptr;  // null: self-signed with the subject key
    const char* issuer_key_pem = nullptr;
};

// A certificate in PEM (allocated text), or null when a key or the issuer cannot be read.
char* tls_make_certificate_pem(const tls_certificate_request* request);

// Detached signatures: Ed25519 over the SHA-512 digest of the file's bytes, so any file size is signed
// and checked with flat memory; the signature file holds the 64 raw signature bytes.
constexpr int tls_signature_unreadable = 1;  // key, file or signature cannot be read (errno may say why)
constexpr int tls_signature_mismatch = 2;    // the signature does not belong to this file and key
int tls_sign_file(const char* private_key_path, const char* file_path, const char* signature_path);
// 0 when signature_path holds a valid signature of file_path by the key's owner.
int tls_verify_file(const char* public_key_path, const char* file_path, const char* signature_path);
// The same check over bytes read once as they arrive: a SHA-512 digest fed piece by piece, then
// checked against the signature file (the digest is released either way; 0 when it is valid).
struct tls_digest;
tls_digest* tls_digest_begin();
int tls_digest_update(tls_digest* digest, const void* bytes, std::size_t length);
int tls_verify_digest(tls_digest* digest, const char* public_key_path, const char* signature_path);
tls_digest* tls_digest_free(tls_digest* digest);
// The SHA-512 digest of a file's bytes as 128 lower-case hexadecimal digits (allocated), or null.
char* tls_file_sha512(const char* path);
