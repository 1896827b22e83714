// Files and directories on Linux. Renames never replace an existing file unless asked to, as on
// Windows, the product's target, where callers rely on a rename failing over an existing name. Paths
// written for that platform may separate directories with a backslash; they are read the same way here.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Wraps Linux file calls behind the platform interface, mostly returning 0 or a value on success
// and -1 or a null stream on failure, with errno telling why. Many functions pass their path
// through platform_path first, which works on a copy and turns each backslash into a slash.
// Others, such as platform_replace_file, platform_file_status_of and platform_remove_tree, hand
// the path on exactly as given, so a backslash stays part of the name there. The functions that
// take an open stream ask its descriptor instead of a path.
std::string platform_path(const char* path)
{
    // A null path becomes an empty one, which the system calls refuse with ENOENT.
    std::string native = path != nullptr ? path : "";
    for (char& c : native)
        if (c == '\\') c = '/';
    return native;
}

}  // namespace

// The umask trims the mode: 0777 under a umask of 022 gives 0755.
int platform_make_directory(const char* path) { return mkdir(platform_path(path).c_str(), 0777) == 0 ? 0 : -1; }

int platform_make_private_directory(const char* path)
{
    // The mode is given at creation, so the directory is never open to others, not even briefly.
    return mkdir(platform_path(path).c_str(), 0700) == 0 ? 0 : -1;
}

int platform_remove_directory(const char* path) { return rmdir(platform_path(path).c_str()) == 0 ? 0 : -1; }

int platform_change_directory(const char* path) { return chdir(platform_path(path).c_str()) == 0 ? 0 : -1; }

int platform_rename_no_replace(const char* old_path, const char* new_path)
{
    std::string from = platform_path(old_path);
    std::string to = platform_path(new_path);
    // The kernel checks and renames in one step; an existing target gives EEXIST.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Other errors are final; only a missing flag or call leads to the fallback below.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without RENAME_NOREPLACE: check, then rename.
    struct stat existing;
    // lstat, not stat, so a symbolic link that points nowhere still counts as an existing name.
    if (lstat(to.c_str(), &existing) == 0) {
        errno = EEXIST;
        return -1;
    }
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int platform_remove_file(const char* path) { return unlink(platform_path(path).c_str()) == 0 ? 0 : -1; }

std::FILE* platform_open_file(const char* path, const char* mode)
{
    return std::fopen(platform_path(path).c_str(), mode);
}

int platform_is_terminal(std::FILE* stream) { return stream != nullptr && isatty(fileno(stream)) ? 1 : 0; }

std::FILE* platform_create_private_file(const char* path)
{
    std::string native = platform_path(path);
    // O_EXCL makes an existing name, even a link, fail with EEXIST, and the 0600 mode applies from
    // creation.
    int descriptor = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0) return nullptr;
    std::FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        // close and unlink may change errno, so the error of fdopen is kept. Without the unlink,
        // the empty file would make the next attempt fail on O_EXCL.
        int error = errno;
        close(descriptor);
        unlink(native.c_str());
        errno = error;
    }
    return file;
}

std::FILE* platform_open_named_file(const char* path, const char* mode) { return std::fopen(path, mode); }

std::int64_t platform_file_size(const char* path)
{
    struct stat status;
    if (stat(platform_path(path).c_str(), &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

int platform_sync_path(const char* path)
{
    // Reading access is enough for fsync, and it also lets a directory be opened, whose sync makes
    // renames inside it durable.
    int descriptor = open(platform_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    int synced = fsync(descriptor);
    int error = errno;
    close(descriptor);
    errno = error;
    return synced;
}

int platform_file_modified(const char* path, std::int64_t* seconds)
{
    struct stat status;
    if (stat(platform_path(path).c_str(), &status) != 0) return -1;
    *seconds = static_cast<std::int64_t>(status.st_mtime);
    return 0;
}

int platform_open_file_facts(std::FILE* file, std::int64_t* size, std::int64_t* modified)
{
    struct stat status;
    // Asks the open file, so a rename over its path meanwhile cannot mix two files. Bytes still in
    // the stream's buffer are not counted.
    if (fstat(fileno(file), &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    *size = static_cast<std::int64_t>(status.st_size);
    *modified = static_cast<std::int64_t>(status.st_mtime);
    return 0;
}

int platform_current_directory(char* buffer, std::size_t capacity)
{
    // The closing zero needs room too: "/tmp" takes a capacity of 5, and less fails with ERANGE.
    return getcwd(buffer, capacity) != nullptr ? 0 : -1;
}

int platform_replace_file(const char* old_path, const char* new_path)
{
    return std::rename(old_path, new_path) == 0 ? 0 : -1;
}

bool platform_is_path_separator(char c) { return c == '/'; }

bool platform_path_is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

int platform_file_status_of(const char* path, platform_file_status* status)
{
    struct stat found;
    // A symbolic link is described itself, not its target; the mode carries the file type bits
    // besides the permissions.
    if (lstat(path, &found) != 0) return -1;
    status->mode = static_cast<int>(found.st_mode);
    status->size = static_cast<std::int64_t>(found.st_size);
    return 0;
}

const char* platform_error_text(int error) { return std::strerror(error); }

int platform_remove_tree(const char* path)
{
    // "--" keeps a path that starts with a hyphen from being read as an option of rm.
    const char* arguments[] = {"rm", "-rf", "--", path, nullptr};
    int status = platform_spawn(arguments, nullptr, false);
    // A positive status is rm's own failure, which sets no errno here; at -1 platform_spawn has
    // already set it.
    if (status > 0) errno = EIO;
    return status == 0 ? 0 : -1;
}

const char* platform_default_settings_path() { return "/etc/ostrel/install.conf"; }

int platform_file_reach(std::FILE* file, bool* group_or_others_write, bool* others_read)
{
    struct stat status;
    // On -1 both outputs keep their old values. For example, mode 0664 sets both, and 0640 sets
    // neither.
    if (file == nullptr || fstat(fileno(file), &status) != 0) return -1;
    *group_or_others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    *others_read = (status.st_mode & S_IROTH) != 0;
    return 0;
}

int platform_file_owner_trusted(std::FILE* file, bool* trusted)
{
    struct stat status;
    if (file == nullptr || fstat(fileno(file), &status) != 0) return -1;
    *trusted = status.st_uid == geteuid() || status.st_uid == 0;
    return 0;
}
