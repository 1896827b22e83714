/*
 * Gives fuzz harnesses a scratch directory to run in and ends the process when a check fails. The
 * first call of fuzz_box makes the directory "box" inside a fresh temporary one and moves the
 * process into it; later calls only return its path. File names are used as given, so relative
 * ones land in the box only after that first call.
 */
#include "fuzz/fuzz_support.h"

#include "foundation/memory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// mkdtemp replaces the X characters in place, so this must be a writable array; the exit handler
// later reads the finished name from it.
char fuzz_top[] = "/tmp/ostrel-fuzz-XXXXXX";

void fuzz_remove_top()
{
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_top, ignored);
}

std::string fuzz_make_box()
{
    char* top = fuzz_top;
    if (mkdtemp(top) == nullptr) fuzz_fail("cannot make the scratch directory");
    std::atexit(fuzz_remove_top);
    std::string box = std::string(top) + "/box";
    std::filesystem::create_directory(box);
    if (chdir(box.c_str()) != 0) fuzz_fail("cannot enter the scratch directory");
    // Failure messages go to standard error and stay visible.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fuzz_fail("cannot silence standard output");
    return box;
}

}  // namespace

const std::string& fuzz_box()
{
    static const std::string box = fuzz_make_box();
    return box;
}

void fuzz_clear_box()
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fuzz_box()))
        std::filesystem::remove_all(entry.path(), ignored);
}

void fuzz_check_confined()
{
    std::error_code error;
    if (std::filesystem::current_path(error) != fuzz_box()) fuzz_fail("the current directory moved");
    // The parent was made for the box alone, so any other entry there came from a path that
    // climbed out.
    std::filesystem::path top = std::filesystem::path(fuzz_box()).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(top))
        if (entry.path().filename() != "box") fuzz_fail("something was written outside the scratch directory");
}

void fuzz_write_file(const char* name, const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) fuzz_fail("cannot write the input file");
    if (size > 0 && std::fwrite(data, 1, size, file) != size) fuzz_fail("cannot write the input file");
    std::fclose(file);
}

std::string fuzz_read_file(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void fuzz_fail(const char* reason)
{
    std::fprintf(stderr, "\nfuzz harness: %s\n", reason);
    // abort skips the exit handlers, so the scratch directory remains after a failure.
    std::abort();
}

fuzz_balance::fuzz_balance() : held(allocations - liberations) {}

void fuzz_balance::check() const
{
    // Only the difference of the counters is compared, so allocations held before construction do
    // not count.
    if (allocations - liberations != held) fuzz_fail("traced memory was not given back");
}
