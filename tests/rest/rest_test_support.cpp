// Helpers of the rest tests: scratch directories, file writing and printable texts that may be null.
// Directories are made with mkdtemp so parallel test processes never share one.
#include "tests/rest/rest_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

rest_scratch_directory::rest_scratch_directory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-rest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

rest_scratch_directory::~rest_scratch_directory()
{
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
    std::filesystem::remove_all(path, ignored);
}

void rest_write_file(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary);
    file << content;
}

bool rest_file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::string rest_shown(const char* text) { return text != nullptr ? "\"" + std::string(text) + "\"" : "(nullptr)"; }
