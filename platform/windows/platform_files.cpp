// Files and directories on Windows through the wide functions, so names outside the ANSI code page
// survive. Both separators are read. Renames never replace an existing file unless asked to.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <io.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Modes made up for platform_file_status_of, since Windows keeps no POSIX mode: the type in the
// high bits, fixed permissions in the low ones. A read-only file loses the write bits, so 0644
// becomes 0444.
constexpr int windows_directory_mode = 0x4000 | 0755;
constexpr int windows_file_mode = 0x8000 | 0644;
constexpr int windows_link_mode = 0xA000 | 0777;
constexpr int windows_write_bits = 0222;

// An empty wide path means the name was empty or not UTF-8; the call would act on something else.
bool windows_usable(const std::wstring& path)
{
    if (!path.empty()) return true;
    // A conversion error already in errno is kept; anything else is reported as a missing name.
    if (errno != EILSEQ) errno = ENOENT;
    return false;
}

}  // namespace

bool platform_is_path_separator(char c) { return c == '/' || c == '\\'; }

// A leading separator is enough, so \dir and \\server\share both count; otherwise a drive letter
// and a colon are needed, as in C:\dir. The cast matters because isalpha is undefined for negative
// values, which bytes of non-ASCII names have where char is signed.
bool platform_path_is_absolute(const char* path)
{
    if (path == nullptr || *path == 0) return false;
    if (platform_is_path_separator(path[0])) return true;
    return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

int platform_make_directory(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    return CreateDirectoryW(wide.c_str(), nullptr) ? 0 : windows_fail();
}

// _isatty answers nonzero for any character device, not just a console; the result is brought down
// to 1 or 0, and a null stream gives 0.
int platform_is_terminal(std::FILE* stream) { return stream != nullptr && _isatty(_fileno(stream)) ? 1 : 0; }

int platform_remove_directory(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    // Only an empty directory can be removed this way; platform_remove_tree handles one with
    // contents.
    return RemoveDirectoryW(wide.c_str()) ? 0 : windows_fail();
}

int platform_change_directory(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    // The current directory belongs to the whole process, so this changes what relative paths mean
    // for every thread.
    return SetCurrentDirectoryW(wide.c_str()) ? 0 : windows_fail();
}

int platform_rename_no_replace(const char* old_path, const char* new_path)
{
    std::wstring from = windows_wide_path(old_path);
    std::wstring to = windows_wide_path(new_path);
    if (!windows_usable(from) || !windows_usable(to)) return -1;
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : windows_fail();
}

int platform_replace_file(const char* old_path, const char* new_path)
{
    std::wstring from = windows_wide_path(old_path);
    std::wstring to = windows_wide_path(new_path);
    if (!windows_usable(from) || !windows_usable(to)) return -1;
    // Without MOVEFILE_COPY_ALLOWED a file is not moved to another volume, so the old and new
    // paths must share one. Write-through holds the return back until the move has reached the
    // disk.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0
                                                                                                   : windows_fail();
}

int platform_remove_file(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    return DeleteFileW(wide.c_str()) ? 0 : windows_fail();
}

std::FILE* platform_open_file(const char* path, const char* mode)
{
    std::wstring wide = windows_wide_path(path);
    std::wstring wide_mode = windows_wide(mode);
    if (!windows_usable(wide)) return nullptr;
    // The C runtime treats an empty mode as an invalid parameter, which by default ends the
    // process, so it becomes an ordinary EINVAL here.
    if (wide_mode.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wide.c_str(), wide_mode.c_str());
}

std::FILE* platform_open_named_file(const char* path, const char* mode) { return platform_open_file(path, mode); }

int platform_sync_path(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    // A directory cannot be flushed on Windows; its entries are the file system's own business there.
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return windows_fail();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
    // FlushFileBuffers needs a handle with write access, although nothing is written. Sharing
    // everything lets the open succeed beside other users of the file that allow writing.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return windows_fail();
    BOOL flushed = FlushFileBuffers(file);
    // The error is recorded before CloseHandle can disturb it, and errno is then carried across
    // the close.
    if (!flushed) windows_fail();
    int error = errno;
    CloseHandle(file);
    errno = error;
    return flushed ? 0 : -1;
}

int platform_file_modified(const char* path, std::int64_t* seconds)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return windows_fail();
    // File times count 100 ns steps from 1601.
    ULARGE_INTEGER time;
    // The halves are copied one by one because a FILETIME need not be aligned for a 64-bit read.
    time.LowPart = data.ftLastWriteTime.dwLowDateTime;
    time.HighPart = data.ftLastWriteTime.dwHighDateTime;
    // A stamp of 116444736010000000 steps is 11644473601 seconds after 1601, which gives 1, one
    // second into 1970. Fractions of a second are dropped, and both sides are made signed before
    // subtracting so that times before 1970 come out negative.
    constexpr unsigned long long steps_per_second = 10000000ULL;
    constexpr unsigned long long seconds_1601_to_1970 = 11644473600ULL;
    *seconds = static_cast<std::int64_t>(time.QuadPart / steps_per_second) -
               static_cast<std::int64_t>(seconds_1601_to_1970);
    return 0;
}

// Asks the open stream, not a path, so the answer stays with this file even if its name now leads
// elsewhere. Pipes, consoles and other non-regular files are refused with EINVAL, and the outputs
// are written only on success.
int platform_open_file_facts(std::FILE* file, std::int64_t* size, std::int64_t* modified)
{
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0) return -1;
    if ((status.st_mode & _S_IFMT) != _S_IFREG) {
        errno = EINVAL;
        return -1;
    }
    *size = static_cast<std::int64_t>(status.st_size);
    *modified = static_cast<std::int64_t>(status.st_mtime);
    return 0;
}

std::int64_t platform_file_size(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    // Opened for its attributes only, shared with every other user; a link leads to its target.
    HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return windows_fail();
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) {
        windows_fail();
        int error = errno;
        CloseHandle(file);
        errno = error;
        return -1;
    }
    CloseHandle(file);
    // FILE_FLAG_BACKUP_SEMANTICS above is what lets a directory be opened at all; without it the
    // open would fail and this clearer EISDIR would never be reached.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. A high
    // half of 1 and a low half of 5 give 4294967301.
    return (static_cast<std::int64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
}

int platform_current_directory(char* buffer, std::size_t capacity)
{
    // With no buffer the call returns the size including the terminator, while the second call
    // returns the length without it: for C:\tmp that is 7 and then 6. A length not below the first
    // size means the directory changed in between to a longer one, and this counts as a failure.
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return windows_fail();
    std::wstring wide(needed, L'\0');
    DWORD length = GetCurrentDirectoryW(needed, wide.data());
    if (length == 0 || length >= needed) return windows_fail();
    std::string text = windows_utf8(wide.data(), length);
    // Capacity is counted in UTF-8 bytes with the terminator, not in wide characters: a path of
    // four characters with one two-byte letter needs 6. Nothing is written when it does not fit.
    if (text.size() + 1 > capacity) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int platform_file_status_of(const char* path, platform_file_status* status)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return windows_fail();
    // A reparse point (link, junction) is reported as a link and never followed, as on Linux.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        status->mode = windows_link_mode;
    else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        status->mode = windows_directory_mode;
    else
        status->mode = windows_file_mode;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) status->mode &= ~windows_write_bits;
    status->size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // The bit is set in the file mode and in the link mode 0xA000 as well, so it is only
    // directories whose size is forced to 0.
    if ((status->mode & 0x8000) == 0) status->size = 0;
    return 0;
}

namespace {

// Depth first; a link or junction is removed itself, never what it points to. Read-only files go too,
// as they would with rm -rf.
bool windows_remove_tree(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // An entry that is already gone counts as removed, so platform_remove_tree succeeds on a
    // missing name, unlike platform_remove_file.
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
    // DeleteFileW and RemoveDirectoryW refuse read-only entries, so the attribute has to be
    // cleared first.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(path.c_str()) != 0;
    bool removed = true;
    // Going into a junction would delete the files of its target; skipping the walk leaves only
    // the link for RemoveDirectoryW below.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                // The recursive call stands on the left of && so that it still runs after an
                // earlier failure; the other way round, the first failure would leave all later
                // entries untouched.
                removed = windows_remove_tree(path + L'\\' + name) && removed;
            } while (FindNextFileW(search, &found));
            // The search handle keeps the directory open, so it must be closed before the
            // directory can be removed.
            FindClose(search);
        }
    }
    // Removal is tried even after a failure inside, but the result stays false in that case.
    return RemoveDirectoryW(path.c_str()) != 0 && removed;
}

}  // namespace

int platform_remove_tree(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (!windows_usable(wide)) return -1;
    return windows_remove_tree(wide) ? 0 : windows_fail();
}

const char* platform_default_settings_path() { return "C:\\ProgramData\\Ostrel\\install.conf"; }
