// Shared helpers for the test suites: a fresh temporary directory that is the current directory
// for the length of a test, file reading, and capture of the console.
#pragma once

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
