// RSA text encryption with OAEP padding: pieces of at most 214 bytes, each encrypted into one
// 2048-bit block written as 512 lower-case hexadecimal digits; decryption reverses it block by block.
#include "foundation/file_handle.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"
#include "tls/tls_internal.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string>

namespace {

// Encrypts text to hexadecimal and back with an RSA key read from a PEM file or from PEM text. The
// four entry points that take a file or PEM text load a key, clear OpenSSL's error queue and pass
// the key to rsa_encrypt_text or rsa_decrypt_text, which do the work and leave the key with their
// caller. Both check the key, prepare one context for the whole text and loop over independent
// blocks. A failure at any step gives null, without partial output.
constexpr std::size_t rsa_block_bytes = 256;  // a 2048-bit key
// OAEP takes two 20-byte SHA-1 hashes and two more bytes from the block: 256 - 2 * 20 - 2 = 214.
constexpr std::size_t rsa_piece_bytes = 214;  // what OAEP with SHA-1 leaves of a block
constexpr std::size_t rsa_block_digits = 2 * rsa_block_bytes;

// Release types like this one let a unique_ptr free the OpenSSL object on every early return.
struct rsa_context_release {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using rsa_context = std::unique_ptr<EVP_PKEY_CTX, rsa_context_release>;

struct rsa_key_release {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using rsa_key = std::unique_ptr<EVP_PKEY, rsa_key_release>;

struct rsa_bio_release {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Only 2048-bit RSA keys fit the block sizes of the text format.
bool rsa_usable(EVP_PKEY* key)
{
    // The null test comes first, so a key that failed to load is refused here and the loaders need
    // no check of their own.
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
           static_cast<std::size_t>(EVP_PKEY_get_size(key)) == rsa_block_bytes;
}

// Gives a context ready for repeated calls in one direction, or null. The padding can only be set
// after the init call, and both directions must use the same one or decryption fails.
rsa_context rsa_prepare(EVP_PKEY* key, bool encrypting)
{
    rsa_context context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context) return nullptr;
    int ready = encrypting ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get());
    if (ready <= 0 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0) return nullptr;
    return context;
}

// Copies the text into memory from allocate, since the std::string dies with its function, and
// adds the terminating zero.
char* rsa_result(const std::string& text)
{
    auto* result = static_cast<char*>(allocate(static_cast<int>(text.size() + 1), "unknown"));
    if (result == nullptr) return nullptr;
    std::memcpy(result, text.data(), text.size());
    result[text.size()] = 0;
    return result;
}

// A character that is no hexadecimal digit counts as 0 instead of stopping the conversion, so
// damage of this kind is left for the decryption of the block to detect.
int rsa_digit_value(char digit)
{
    int value = text_hex_digit(static_cast<unsigned char>(digit));
    return value < 0 ? 0 : value;
}

// Takes ownership of the certificate and frees it. The key stays valid because X509_get_pubkey
// returns a reference of its own, which the caller must free.
EVP_PKEY* rsa_certificate_key(X509* certificate)
{
    if (certificate == nullptr) return nullptr;
    EVP_PKEY* key = X509_get_pubkey(certificate);
    X509_free(certificate);
    return key;
}

}  // namespace

char* rsa_encrypt_text(const char* text, EVP_PKEY* key)
{
    if (text == nullptr || *text == 0 || !rsa_usable(key)) return nullptr;
    rsa_context context = rsa_prepare(key, true);
    if (!context) return nullptr;
    static const char digits[] = "0123456789abcdef";
    std::size_t length = std::strlen(text);
    std::string hexadecimal;
    // Room for all blocks at once: 300 bytes give (300 / 214 + 1) * 512 = 1024 digits. An exact
    // multiple of 214 reserves one block too many, which does no harm.
    hexadecimal.reserve((length / rsa_piece_bytes + 1) * rsa_block_digits);
    for (std::size_t at = 0; at < length; at += rsa_piece_bytes) {
        // The last piece may be shorter: 300 bytes are cut into 214 and 86.
        std::size_t piece = std::min(rsa_piece_bytes, length - at);
        unsigned char block[rsa_block_bytes];
        // OpenSSL reads the buffer's capacity from this variable and writes the output length
        // back, so it is set anew for each block.
        std::size_t written = sizeof block;
        if (EVP_PKEY_encrypt(context.get(), block, &written, reinterpret_cast<const unsigned char*>(text + at),
                             piece) <= 0 ||
            written != sizeof block) {
            // Errors left in the thread's queue could make a later SSL_get_error on an unrelated
            // connection report a failure.
            ERR_clear_error();
            return nullptr;
        }
        for (unsigned char byte : block) {
            hexadecimal.push_back(digits[byte >> 4]);
            hexadecimal.push_back(digits[byte & 0x0f]);
        }
    }
    return rsa_result(hexadecimal);
}

char* rsa_decrypt_text(const char* hexadecimal, EVP_PKEY* key)
{
    if (hexadecimal == nullptr || *hexadecimal == 0 || !rsa_usable(key)) return nullptr;
    std::size_t length = std::strlen(hexadecimal);
    // A cut block cannot be decrypted; it is damage like any other.
    if (length % rsa_block_digits != 0) return nullptr;
    rsa_context context = rsa_prepare(key, false);
    if (!context) return nullptr;
    std::string text;
    for (std::size_t at = 0; at < length; at += rsa_block_digits) {
        unsigned char block[rsa_block_bytes];
        // Two digits make one byte, the high half first: "3f" becomes 3 << 4 | 15 = 63.
        for (std::size_t byte = 0; byte < rsa_block_bytes; byte++)
            block[byte] = static_cast<unsigned char>(rsa_digit_value(hexadecimal[at + 2 * byte]) << 4 |
                                                     rsa_digit_value(hexadecimal[at + 2 * byte + 1]));
        // Larger than the 214 bytes a piece can hold, because OpenSSL wants room for a full block
        // when it decrypts.
        unsigned char plain[rsa_block_bytes];
        std::size_t written = sizeof plain;
        if (EVP_PKEY_decrypt(context.get(), plain, &written, block, sizeof block) <= 0) {
            ERR_clear_error();
            return nullptr;
        }
        text.append(reinterpret_cast<const char*>(plain), written);
    }
    return rsa_result(text);
}

char* rsa_encrypt_with_certificate_file(const char* text, const char* file_name)
{
    if (file_name == nullptr) return nullptr;
    file_handle file(platform_open_file(file_name, "r"));
    if (!file) return nullptr;
    rsa_key key(rsa_certificate_key(PEM_read_X509(file.get(), nullptr, nullptr, nullptr)));
    // A failed read leaves errors in the queue and a null key; the queue is emptied here and the
    // null key is refused by the next call.
    ERR_clear_error();
    return rsa_encrypt_text(text, key.get());
}

char* rsa_decrypt_with_key_file(const char* hexadecimal, const char* file_name)
{
    if (file_name == nullptr) return nullptr;
    file_handle file(platform_open_file(file_name, "r"));
    if (!file) return nullptr;
    // An encrypted key takes the passphrase setting; nobody is ever prompted on a terminal.
    rsa_key key(PEM_read_PrivateKey(file.get(), nullptr, tls_passphrase_callback, nullptr));
    ERR_clear_error();
    return rsa_decrypt_text(hexadecimal, key.get());
}

char* rsa_encrypt_with_certificate_text(const char* text, const char* pem)
{
    if (pem == nullptr) return nullptr;
    // The length -1 makes OpenSSL measure the text up to its terminating zero. The BIO reads the
    // caller's memory without copying it, so pem must stay unchanged until the key is read.
    std::unique_ptr<BIO, rsa_bio_release> memory(BIO_new_mem_buf(pem, -1));
    if (!memory) return nullptr;
    rsa_key key(rsa_certificate_key(PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr)));
    ERR_clear_error();
    return rsa_encrypt_text(text, key.get());
}

char* rsa_decrypt_with_key_text(const char* hexadecimal, const char* pem)
{
    if (pem == nullptr) return nullptr;
    std::unique_ptr<BIO, rsa_bio_release> memory(BIO_new_mem_buf(pem, -1));
    if (!memory) return nullptr;
    rsa_key key(PEM_read_bio_PrivateKey(memory.get(), nullptr, tls_passphrase_callback, nullptr));
    ERR_clear_error();
    return rsa_decrypt_text(hexadecimal, key.get());
}
