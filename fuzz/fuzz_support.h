// Shared pieces of the fuzz harnesses: a scratch directory that is the current directory for the
// whole run, the input written to a file there, and the check that every input gives back all the
// memory it took through the traced allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes /tmp/ostrel-fuzz-XXXXXX/box once per process and enters the box (removed again at exit);
// standard output goes to /dev/null, since the library prints its entry and failure lines there.
// Gives the box's path. Paths given to libFuzzer must be absolute, since the harness moves.
const std::string& fuzz_box();
// Removes everything inside the box.
void fuzz_clear_box();
// Stops the run when anything but the box appeared beside it, or the current directory moved.
void fuzz_check_confined();

void fuzz_write_file(const char* name, const std::uint8_t* data, std::size_t size);
std::string fuzz_read_file(const char* name);

// Stops the run (libFuzzer keeps the input as a crash) with a reason on standard error.
[[noreturn]] void fuzz_fail(const char* reason);

// Notes the traced allocation counters; check() stops the run when blocks were left over.
struct fuzz_balance {
    std::uint64_t held;
    fuzz_balance();
    void check() const;
};
