// Shared helpers for the test suites: a fresh temporary directory that is the current directory
// for the length of a test, file reading, capture of the console and the allocation balance.
#pragma once

#include "foundation/memory.h"

#include <cstdint>
#include <string>

// Makes a fresh directory under the system's temporary directory and enters it; leaves and
// removes it again on destruction.
struct scratch_directory {
    std::string path;
    std::string previous;
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// A program built beside the running test executable (".exe" added on Windows).
std::string test_program_path(const std::string& name);

// True when the Windows build runs under Wine, whose sockets differ from Windows' in a few answers
// the tests name where they allow for them.
bool test_under_wine();

// Sets an environment variable of this process; null removes it.
void test_set_environment(const char* name, const char* value);

// Captures what the code under test prints on standard output.
void capture_console();
std::string captured_console();

// Blocks still held since the balance was made; 0 when the scenario released all it took.
struct allocation_balance {
    std::uint64_t start = allocations - liberations;
    std::int64_t held() const { return static_cast<std::int64_t>(allocations - liberations - start); }
};
