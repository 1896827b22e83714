// Secrets of the depot: API keys and the depot password are stored only as salted slow hashes and
// compared in constant time; random keys and session texts come from OpenSSL's generator.
#pragma once

#include <string>

// "pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>" of the secret, or "" when it cannot be made.
std::string depot_hash_secret(const std::string& secret, unsigned iterations);
// True when the secret matches the stored hash. A malformed hash never matches.
bool depot_verify_secret(const std::string& secret, const std::string& stored);
// Spends the time of one verification against the given iteration count and answers false, so that
// an unknown name takes as long to refuse as a wrong secret.
bool depot_verify_nothing(const std::string& secret, unsigned iterations);
// Lower-case hexadecimal text of count random bytes, or "" when the generator fails.
std::string depot_random_hex(std::size_t count);
// The password in the crypt(3) form that web servers read from an htpasswd file (yescrypt), or "".
std::string depot_web_server_hash(const std::string& password);
// Compares two texts in time that depends only on their lengths.
bool depot_same_text(const std::string& first, const std::string& second);
// Overwrites a secret held in memory before it is released.
void depot_forget(std::string& secret);
