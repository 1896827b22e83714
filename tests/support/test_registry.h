// The registry as the installer tests see it, read independently of the code under test: on Linux
// the directory tree under OSTREL_REGISTRY_ROOT in the test's scratch directory, on Windows the real
// HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel (of Wine's private prefix when the tests run under Wine).
#pragma once

#include <string>
#include <vector>

// Starts a test with no product key at all; the scratch path holds the Linux stand-in.
void test_registry_reset(const std::string& scratch_path);
// Removes what the test wrote.
void test_registry_release();

// The data of a value below SOFTWARE\Ostrel\<key>; on Windows it must be REG_SZ stored without a
// terminating zero, else the text says what was found instead. Empty when the value is missing.
std::string test_registry_value(const std::string& key, const std::string& name);
bool test_registry_has_value(const std::string& key, const std::string& name);
bool test_registry_has_key(const std::string& key);
// The data of every value of a key.
std::vector<std::string> test_registry_values(const std::string& key);

#ifdef _WIN32
// Makes SOFTWARE\Ostrel a volatile key: the system then refuses to create the lasting keys below it,
// the way it refuses a user without administrator rights.
bool test_registry_make_product_key_volatile();
#endif
