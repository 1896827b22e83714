// Shared helpers for the test suites: scratch directories, whole-file reads and console capture.
#include "tests/support/test_support.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

// The directory is entered at once, so tests can use bare file names and still write only inside
// it.
scratch_directory::scratch_directory()
{
    // A random name made afresh until one is free: create_directory fails on an existing one.
    for (int attempt = 0; path.empty(); attempt++) {
        // A hundred failed attempts point to a temporary directory that cannot be written, not to
        // name clashes.
        if (attempt == 100) std::abort();
        unsigned char bytes[16];
        platform_uuid(bytes);
        char name[32];
        // Six random bytes give twelve hexadecimal digits: 12 + 12 characters and the terminating
        // zero take 25 of the 32 bytes.
        std::snprintf(name, sizeof name, "ostrel-test-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                      bytes[4], bytes[5]);
        std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
        std::error_code failed;
        if (std::filesystem::create_directory(candidate, failed)) path = candidate.string();
    }
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

// The directory is left before it is removed, because Windows refuses to delete a current
// directory. The error codes keep the destructor from throwing.
scratch_directory::~scratch_directory()
{
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
    std::filesystem::remove_all(path, ignored);
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, the same as an empty one.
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

// The link itself is examined, not its target, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Text still buffered from before is flushed first, or it would land in the capture.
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

void test_set_environment(const char* name, const char* value)
{
#ifdef _WIN32
    // An empty value removes the variable on Windows, which is what a test that sets one wants unset.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

std::string test_program_path(const std::string& name)
{
#ifdef _WIN32
    wchar_t own[32768];
    DWORD length = GetModuleFileNameW(nullptr, own, 32768);
    return (std::filesystem::path(std::wstring(own, length)).parent_path() / (name + ".exe")).string();
#else
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
#endif
}

bool test_under_wine()
{
#ifdef _WIN32
    // Every Windows process has ntdll.dll loaded, but only Wine's exports wine_get_version.
    HMODULE system = GetModuleHandleW(L"ntdll.dll");
    return system != nullptr && GetProcAddress(system, "wine_get_version") != nullptr;
#else
    return false;
#endif
}
