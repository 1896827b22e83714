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

// Captures what the code under test prints on standard output.
void capture_console();
std::string captured_console();

// Blocks still held since the balance was made; 0 when the scenario released all it took.
struct allocation_balance {
    std::uint64_t start = allocations - liberations;
    std::int64_t held() const { return static_cast<std::int64_t>(allocations - liberations - start); }
};
