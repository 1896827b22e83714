// Directory handles on Windows: the directory is held open (so it cannot be renamed away) and each
// name below it is checked for a reparse point before use, so a link or junction is never followed.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

struct platform_directory {
    std::wstring path;
    HANDLE handle;
};

namespace {

bool windows_is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

platform_directory* windows_hold(const std::wstring& path)
{
    HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows_fail();
        return nullptr;
    }
    return new platform_directory{path, handle};
}

std::wstring windows_below(const platform_directory* parent, const char* name)
{
    std::wstring wide = windows_wide_path(name);
    if (wide.empty()) return std::wstring();
    return parent->path + L'\\' + wide;
}

bool windows_remove_below(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(path.c_str()) != 0;
    bool removed = true;
    if (!windows_is_link(attributes)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                removed = windows_remove_below(path + L'\\' + name) && removed;
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    return RemoveDirectoryW(path.c_str()) != 0 && removed;
}

}  // namespace

platform_directory* platform_open_directory(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (wide.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return windows_hold(wide);
}

platform_directory* platform_open_directory_at(platform_directory* parent, const char* name, bool create, bool)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::wstring path = windows_below(parent, name);
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    if (create && CreateDirectoryW(path.c_str(), nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
        windows_fail();
        return nullptr;
    }
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        windows_fail();
        return nullptr;
    }
    if (windows_is_link(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return nullptr;
    }
    return windows_hold(path);
}

platform_directory* platform_close_directory(platform_directory* directory)
{
    if (directory == nullptr) return nullptr;
    CloseHandle(directory->handle);
    delete directory;
    return nullptr;
}

std::FILE* platform_create_file_at(platform_directory* parent, const char* name)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::wstring path = windows_below(parent, name);
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // CREATE_NEW fails on any existing name, a link included.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows_fail();
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr) _close(descriptor);
    return file;
}

int platform_rename_at(platform_directory* from, const char* from_name, platform_directory* to, const char* to_name)
{
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::wstring source = windows_below(from, from_name);
    std::wstring target = windows_below(to, to_name);
    if (source.empty() || target.empty()) {
        errno = ENOENT;
        return -1;
    }
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0 ? 0 : windows_fail();
}

int platform_remove_at(platform_directory* parent, const char* name, bool directory)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::wstring path = windows_below(parent, name);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    BOOL removed = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return removed != 0 ? 0 : windows_fail();
}

int platform_remove_tree_at(platform_directory* parent, const char* name)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::wstring path = windows_below(parent, name);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return windows_remove_below(path) ? 0 : windows_fail();
}
