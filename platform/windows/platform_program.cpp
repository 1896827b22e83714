// The running program's own file on Windows: where it is, whether a file is a PE program, and its
// replacement, which needs a step more than on Linux: a running .exe cannot be overwritten or
// removed, but it can be renamed, so it steps aside before the new one moves into its name.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr long windows_pe_offset_at = 0x3c;

}  // namespace

int platform_program_path(char* buffer, std::size_t capacity)
{
    if (buffer == nullptr || capacity < 2) {
        errno = ERANGE;
        return -1;
    }
    wchar_t wide[32768];
    DWORD length = GetModuleFileNameW(nullptr, wide, sizeof wide / sizeof wide[0]);
    if (length == 0 || length >= sizeof wide / sizeof wide[0]) return windows_fail();
    std::string text = windows_utf8(wide, length);
    if (text.size() >= capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int platform_is_program(const char* path)
{
    std::FILE* file = platform_open_file(path, "rb");
    if (file == nullptr) return -1;
    unsigned char head[64] = {};
    bool program = std::fread(head, 1, sizeof head, file) == sizeof head && head[0] == 'M' && head[1] == 'Z';
    if (program) {
        long offset = static_cast<long>(head[windows_pe_offset_at]) | static_cast<long>(head[windows_pe_offset_at + 1]) << 8 |
                      static_cast<long>(head[windows_pe_offset_at + 2]) << 16 |
                      static_cast<long>(head[windows_pe_offset_at + 3]) << 24;
        unsigned char signature[4] = {};
        program = offset > 0 && std::fseek(file, offset, SEEK_SET) == 0 &&
                  std::fread(signature, 1, sizeof signature, file) == sizeof signature &&
                  std::memcmp(signature, "PE\0\0", sizeof signature) == 0;
    }
    std::fclose(file);
    return program ? 1 : 0;
}

int platform_make_executable(const char* path)
{
    (void)path;  // Windows runs a file by its name and format
    return 0;
}

int platform_replace_program(const char* new_path, const char* program_path, const char* aside_path)
{
    std::wstring fresh = windows_wide_path(new_path);
    std::wstring program = windows_wide_path(program_path);
    std::wstring aside = windows_wide_path(aside_path);
    if (fresh.empty() || program.empty() || aside.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (!MoveFileExW(program.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return windows_fail();
    if (MoveFileExW(fresh.c_str(), program.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    int error = windows_fail() < 0 ? errno : EIO;
    MoveFileExW(aside.c_str(), program.c_str(), MOVEFILE_WRITE_THROUGH);
    errno = error;
    return -1;
}
