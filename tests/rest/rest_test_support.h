// Helpers of the rest tests: a scratch directory to work in, file writing, and the proof that a
// scenario gave back every block it allocated.
#pragma once

#include "foundation/memory.h"

#include <cstdint>
#include <string>

// A fresh directory under the system's temporary directory, current for the length of a test.
struct rest_scratch_directory {
    std::string path;
    std::string previous;
    rest_scratch_directory();
    ~rest_scratch_directory();
    rest_scratch_directory(const rest_scratch_directory&) = delete;
    rest_scratch_directory& operator=(const rest_scratch_directory&) = delete;
};

void rest_write_file(const std::string& path, const std::string& content);
bool rest_file_exists(const std::string& path);

// Blocks still held since the balance was made; 0 when the scenario released all it took.
struct rest_allocation_balance {
    std::uint64_t start = allocations - liberations;
    std::int64_t held() const { return static_cast<std::int64_t>(allocations - liberations - start); }
};

// Texts that may be null compare as strings, with null apart from every text.
std::string rest_shown(const char* text);
