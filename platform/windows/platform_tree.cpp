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
    HANDLE lock;  // the lock file inside, once the directory is locked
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
    return new platform_directory{path, handle, INVALID_HANDLE_VALUE};
}

std::wstring windows_below(const platform_directory* parent, const char* name)
{
    std::wstring wide = windows_wide_path(name);
    if (wide.empty()) return std::wstring();
    return parent->path + L'\\' + wide;
}

// The full path of name below parent; false with errno when there is no parent or no usable name.
bool windows_name_below(const platform_directory* parent, const char* name, std::wstring* path)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return false;
    }
    *path = windows_below(parent, name);
    if (path->empty()) {
        errno = ENOENT;
        return false;
    }
    return true;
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
    std::wstring path;
    if (!windows_name_below(parent, name, &path)) return nullptr;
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
    if (directory->lock != INVALID_HANDLE_VALUE) CloseHandle(directory->lock);
    delete directory;
    return nullptr;
}

std::FILE* platform_create_file_at(platform_directory* parent, const char* name)
{
    std::wstring path;
    if (!windows_name_below(parent, name, &path)) return nullptr;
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
    std::wstring source;
    std::wstring target;
    if (!windows_name_below(from, from_name, &source) || !windows_name_below(to, to_name, &target)) return -1;
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0 ? 0 : windows_fail();
}

// A directory with a handle open inside it (the lock file) cannot be moved here: callers move its
// entries one by one instead.
int platform_place_directory_at(platform_directory*, const char*, platform_directory*, platform_directory*,
                                const char*)
{
    errno = ENOTSUP;
    return -1;
}

int platform_remove_at(platform_directory* parent, const char* name, bool directory)
{
    std::wstring path;
    if (!windows_name_below(parent, name, &path)) return -1;
    BOOL removed = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return removed != 0 ? 0 : windows_fail();
}

int platform_remove_tree_at(platform_directory* parent, const char* name)
{
    std::wstring path;
    if (!windows_name_below(parent, name, &path)) return -1;
    // Links and junctions below are removed themselves, never what they point to.
    return platform_remove_tree(windows_utf8(path).c_str());
}

bool platform_lock_directory(platform_directory* directory)
{
    if (directory == nullptr) return false;
    if (directory->lock != INVALID_HANDLE_VALUE) return true;
    // A file inside, open without sharing, stands for the lock: nobody else can open it while it is
    // held, and it goes (file and all) with the handle, however its process ends.
    std::wstring path = directory->path + L"\\.ostrel-lock";
    directory->lock = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return directory->lock != INVALID_HANDLE_VALUE;
}

int platform_list_directory(platform_directory* directory, void (*visit)(void* context, const char* name),
                            void* context)
{
    if (directory == nullptr) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory->path + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return windows_fail();
    do {
        std::string name = windows_utf8(found.cFileName, wcslen(found.cFileName));
        if (name != "." && name != "..") visit(context, name.c_str());
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return 0;
}
