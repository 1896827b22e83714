// Salted PBKDF2-HMAC-SHA256 hashes with their iteration count and salt stored beside the digest, so
// that a later release may raise the count without losing older hashes; plain SHA-256 for random
// keys, which no dictionary holds; constant-time comparisons.
#include "depot/depot_secret.h"

#include "foundation/text_readers.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t depot_salt_bytes = 16;
// SHA-256 gives 32 bytes. The comparisons read exactly this many from the stored digest, so a
// parsed digest of another size must be refused before it reaches them.
constexpr std::size_t depot_digest_bytes = 32;
constexpr const char* depot_hash_scheme = "pbkdf2-sha256";
constexpr const char* depot_key_scheme = "sha256$";
// Bounds both new hashes and counts read back from a record. It also keeps the count within int,
// which PKCS5_PBKDF2_HMAC takes.
constexpr unsigned depot_largest_iterations = 100000000;

// The high half of each byte comes first, so the byte 175 (0xaf) becomes "af" and the text is
// twice as long as the input.
std::string depot_hex(const unsigned char* bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t index = 0; index < count; index++) {
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 15]);
    }
    return text;
}

// Empty text and an odd number of digits are refused. After a bad digit the vector may hold the
// bytes read so far, so callers use it only when the result is true.
bool depot_unhex(const std::string& text, std::vector<unsigned char>* bytes)
{
    if (text.empty() || text.size() % 2 != 0) return false;
    bytes->clear();
    for (std::size_t index = 0; index < text.size(); index += 2) {
        int high = text_hex_digit(text[index]);
        int low = text_hex_digit(text[index + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// Atomic because several threads may hash at once.
std::atomic<unsigned long long> depot_slow_hashes{0};

bool depot_pbkdf2(const std::string& secret, const unsigned char* salt, std::size_t salt_length, unsigned iterations,
                  unsigned char* digest, std::size_t digest_length)
{
    // Counted before the derivation, so an attempt that fails is included.
    depot_slow_hashes++;
    return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt, static_cast<int>(salt_length),
                             static_cast<int>(iterations), EVP_sha256(), static_cast<int>(digest_length),
                             digest) == 1;
}

// The three fields after the scheme; false when the text is not a hash of ours.
bool depot_read_hash(const std::string& stored, unsigned* iterations, std::vector<unsigned char>* salt,
                     std::vector<unsigned char>* digest)
{
    // With "pbkdf2-sha256$1000$<salt>$<digest>" the prefix is 14 characters, so first is 14, the
    // count fills 14 to 17 and second is 18.
    std::string prefix = std::string(depot_hash_scheme) + "$";
    if (stored.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t first = prefix.size();
    std::size_t second = stored.find('$', first);
    if (second == std::string::npos) return false;
    std::size_t third = stored.find('$', second + 1);
    if (third == std::string::npos) return false;
    const char* end = nullptr;
    std::int64_t count = text_read_decimal(stored.c_str() + first, &end);
    // The number must end exactly at the second dollar sign, so "1000x$" is refused rather than
    // read as 1000.
    if (end != stored.c_str() + second || count < 1 || count > depot_largest_iterations) return false;
    *iterations = static_cast<unsigned>(count);
    // The salt may have any length except zero, since its size travels with it, but the digest
    // must be full length. The last field runs to the end of the text, so trailing characters make
    // the record malformed.
    return depot_unhex(stored.substr(second + 1, third - second - 1), salt) &&
           depot_unhex(stored.substr(third + 1), digest) && digest->size() == depot_digest_bytes;
}

bool depot_sha256(const std::string& secret, unsigned char* digest)
{
    unsigned int length = 0;
    return EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
           length == depot_digest_bytes;
}

// The caller has already matched the key scheme, so the substr that skips it stays within the
// text.
bool depot_verify_key(const std::string& secret, const std::string& stored)
{
    std::vector<unsigned char> expected;
    unsigned char digest[depot_digest_bytes];
    bool readable = depot_unhex(stored.substr(std::strlen(depot_key_scheme)), &expected) &&
                    expected.size() == depot_digest_bytes;
    // The digest is made whatever the stored text holds, so a malformed record costs the same.
    bool made = depot_sha256(secret, digest);
    // readable is tested first because expected may be shorter than the 32 bytes the comparison
    // reads.
    bool same = readable && made && CRYPTO_memcmp(digest, expected.data(), sizeof digest) == 0;
    OPENSSL_cleanse(digest, sizeof digest);
    return same;
}

}  // namespace

std::string depot_hash_key(const std::string& key)
{
    unsigned char digest[depot_digest_bytes];
    if (!depot_sha256(key, digest)) return std::string();
    std::string stored = depot_key_scheme + depot_hex(digest, sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    return stored;
}

// The match must be at position 0: "pbkdf2-sha256$" also contains "sha256$", but at position 7,
// and so counts as slow.
bool depot_hash_is_fast(const std::string& stored) { return stored.rfind(depot_key_scheme, 0) == 0; }

std::string depot_hash_secret(const std::string& secret, unsigned iterations)
{
    unsigned char salt[depot_salt_bytes];
    unsigned char digest[depot_digest_bytes];
    if (iterations < 1 || iterations > depot_largest_iterations) return std::string();
    // A fresh salt for each call makes two hashes of the same secret differ, so stored hashes can
    // be checked only through depot_verify_secret, not by comparing texts.
    if (RAND_bytes(salt, sizeof salt) != 1) return std::string();
    if (!depot_pbkdf2(secret, salt, sizeof salt, iterations, digest, sizeof digest)) return std::string();
    std::string stored = std::string(depot_hash_scheme) + "$" + std::to_string(iterations) + "$" +
                         depot_hex(salt, sizeof salt) + "$" + depot_hex(digest, sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    return stored;
}

// The count and salt come from the stored text, not from a current setting, so a hash made with
// 1000 iterations is checked with 1000 whatever new ones use.
bool depot_verify_secret(const std::string& secret, const std::string& stored)
{
    if (depot_hash_is_fast(stored)) return depot_verify_key(secret, stored);
    unsigned iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    if (!depot_read_hash(stored, &iterations, &salt, &expected)) return false;
    unsigned char digest[depot_digest_bytes];
    if (!depot_pbkdf2(secret, salt.data(), salt.size(), iterations, digest, sizeof digest)) return false;
    bool same = CRYPTO_memcmp(digest, expected.data(), sizeof digest) == 0;
    OPENSSL_cleanse(digest, sizeof digest);
    return same;
}

// Takes the same branch, count and salt as depot_verify_secret would for this hash, then discards
// the digest. An unreadable slow hash costs no derivation in either function.
bool depot_verify_nothing(const std::string& secret, const std::string& like)
{
    unsigned iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    unsigned char digest[depot_digest_bytes];
    if (depot_hash_is_fast(like))
        depot_sha256(secret, digest);
    else if (depot_read_hash(like, &iterations, &salt, &expected))
        depot_pbkdf2(secret, salt.data(), salt.size(), iterations, digest, sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    return false;
}

unsigned long long depot_slow_hash_count() { return depot_slow_hashes.load(); }

std::string depot_random_hex(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    // A count of 32 gives 64 characters; zero gives the empty text, just as a failure does.
    if (count == 0 || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return std::string();
    std::string text = depot_hex(bytes.data(), count);
    OPENSSL_cleanse(bytes.data(), count);
    return text;
}

std::string depot_web_server_hash(const std::string& password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null random bytes let the library draw its own salt, and the cost of 0 selects its
    // default for yescrypt.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return std::string();
    // crypt_data is tens of kilobytes, so it is kept off the thread's stack; make_unique also
    // zeroes it.
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    // Failure may show as null or as a text starting with '*', so only a result starting with '$'
    // is accepted. It is copied here because hashed points into data, which is wiped next.
    std::string result = hashed != nullptr && hashed[0] == '$' ? hashed : "";
    OPENSSL_cleanse(data.get(), sizeof *data);
    return result;
}

bool depot_same_text(const std::string& first, const std::string& second)
{
    // The comparison below reads the same number of bytes from both texts, so their lengths must
    // agree first.
    if (first.size() != second.size()) return false;
    return CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0;
}

void depot_forget(std::string& secret)
{
    // Must come before clear, which only sets the length to zero and leaves the characters in the
    // buffer.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}
