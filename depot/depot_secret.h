// Secrets of the depot: API keys (256 random bits, so a fast hash is enough) are stored as their
// SHA-256, the depot password (chosen by a person) as a salted slow hash; both are compared in
// constant time. Random keys and session texts come from OpenSSL's generator.
#pragma once

#include <string>

// "pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>" of the secret, or "" when it cannot be made.
std::string depot_hash_secret(const std::string& secret, unsigned iterations);
// "sha256$<digest hex>" of a random API key, or "" when it cannot be made.
std::string depot_hash_key(const std::string& key);
// True when the stored hash is a key hash of the current kind (older records are slow hashes).
bool depot_hash_is_fast(const std::string& stored);
// True when the secret matches the stored hash, of either kind. A malformed hash never matches.
bool depot_verify_secret(const std::string& secret, const std::string& stored);
// Spends the time of one verification against a hash like the stored one and answers false, so that
// an unknown name takes as long to refuse as a wrong secret.
bool depot_verify_nothing(const std::string& secret, const std::string& like);
// Slow hashes computed by this process so far (made or checked): what credentials really cost.
unsigned long long depot_slow_hash_count();
// Lower-case hexadecimal text of count random bytes, or "" when the generator fails.
std::string depot_random_hex(std::size_t count);
// The password in the crypt(3) form that web servers read from an htpasswd file (yescrypt), or "".
std::string depot_web_server_hash(const std::string& password);
// Compares two texts in time that depends only on their lengths.
bool depot_same_text(const std::string& first, const std::string& second);
// Overwrites a secret held in memory before it is released.
void depot_forget(std::string& secret);
