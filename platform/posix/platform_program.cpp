// The running program's own file on Linux: where it is, whether a file is a program of this system,
// and the one rename that puts a new version in its place.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int platform_program_path(char* buffer, std::size_t capacity)
{
    if (buffer == nullptr || capacity < 2) {
        errno = ERANGE;
        return -1;
    }
    ssize_t length = readlink("/proc/self/exe", buffer, capacity - 1);
    if (length < 0) return -1;
    if (static_cast<std::size_t>(length) >= capacity - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buffer[length] = 0;
    return 0;
}

int platform_is_program(const char* path)
{
    std::FILE* file = platform_open_file(path, "rb");
    if (file == nullptr) return -1;
    unsigned char magic[4] = {};
    std::size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    return got == sizeof magic && std::memcmp(magic, "\x7f" "ELF", sizeof magic) == 0 ? 1 : 0;
}

int platform_make_executable(const char* path) { return chmod(path, 0755) == 0 ? 0 : -1; }

int platform_replace_program(const char* new_path, const char* program_path, const char* aside_path)
{
    (void)aside_path;  // a running program's file may be replaced by a rename here
    return std::rename(new_path, program_path) == 0 ? 0 : -1;
}
