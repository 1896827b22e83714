// Shared helpers for the test suites: scratch directories, whole-file reads and console capture.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

scratch_directory::scratch_directory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path = made;
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

scratch_directory::~scratch_directory()
{
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

void capture_console()
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
}

std::string captured_console()
{
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
