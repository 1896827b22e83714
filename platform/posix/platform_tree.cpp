// Directory handles on Linux: every name is resolved with openat and O_NOFOLLOW against a held
// descriptor, so a link put into the tree while the installer writes into it is never followed.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps one open directory as the base for work on the names in it, so those names still mean the
// same directory after it has been renamed or moved. platform_hold wraps the descriptor, which the
// handle then owns until platform_close_directory closes it; the calls in between only borrow it.
// Apart from the lock, a null handle is refused with EINVAL and failures leave their cause in
// errno.
struct platform_directory {
    int descriptor;
};

namespace {

constexpr int platform_directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Takes over the descriptor in every case: it ends up in the handle or is closed here. A negative
// one passes straight through as null, so the errno of the failed open reaches the caller.
platform_directory* platform_hold(int descriptor)
{
    if (descriptor < 0) return nullptr;
    auto* directory = static_cast<platform_directory*>(std::malloc(sizeof(platform_directory)));
    if (directory == nullptr) {
        close(descriptor);
        errno = ENOMEM;
        return nullptr;
    }
    directory->descriptor = descriptor;
    return directory;
}

// Removes everything inside the directory and closes the descriptor on every path, so callers must
// not use or close it afterwards. The directory itself stays for the caller to remove. A failure
// is remembered but the walk goes on, so as much as possible is gone even when the result is -1.
int platform_empty_directory(int descriptor)
{
    DIR* listing = fdopendir(descriptor);
    if (listing == nullptr) {
        close(descriptor);
        return -1;
    }
    int result = 0;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (unlinkat(dirfd(listing), name.c_str(), 0) == 0) continue;
        // Unlinking a directory gives EISDIR on Linux and EPERM under POSIX. EPERM can also be a
        // real refusal for a file; the O_DIRECTORY open below then fails and the entry still
        // counts as an error.
        if (errno != EISDIR && errno != EPERM) {
            result = -1;
            continue;
        }
        int inner = openat(dirfd(listing), name.c_str(), platform_directory_flags | O_NOFOLLOW);
        // The order matters: AT_REMOVEDIR takes only an empty directory, so the contents must go
        // first.
        if (inner < 0 || platform_empty_directory(inner) != 0 || unlinkat(dirfd(listing), name.c_str(), AT_REMOVEDIR) != 0)
            result = -1;
    }
    // closedir may change errno, so the value is carried across it.
    int error = errno;
    closedir(listing);
    errno = error;
    return result;
}

}  // namespace

platform_directory* platform_open_directory(const char* path)
{
    // No O_NOFOLLOW here: the starting path may lead through links, unlike the names later opened
    // under the handle.
    return platform_hold(open(path, platform_directory_flags));
}

platform_directory* platform_open_directory_at(platform_directory* parent, const char* name, bool create,
                                               bool private_directory)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // An existing entry is accepted and keeps its own mode; 0700 or 0777, less the umask, applies
    // only to a directory made here. Whether the entry really is a directory is settled by the
    // open below, which refuses files and links.
    if (create && mkdirat(parent->descriptor, name, private_directory ? 0700 : 0777) != 0 && errno != EEXIST)
        return nullptr;
    return platform_hold(openat(parent->descriptor, name, platform_directory_flags | O_NOFOLLOW));
}

// Always returns null, so a caller can assign the result to its handle and keep no dangling
// pointer.
platform_directory* platform_close_directory(platform_directory* directory)
{
    if (directory == nullptr) return nullptr;
    close(directory->descriptor);
    std::free(directory);
    return nullptr;
}

std::FILE* platform_create_file_at(platform_directory* parent, const char* name)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // O_EXCL makes the call fail with EEXIST if anything has the name, even a dangling link, so an
    // existing file is never truncated.
    int descriptor =
        openat(parent->descriptor, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) return nullptr;
    std::FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        int error = errno;
        close(descriptor);
        // The file was created by this call, so it is taken away again rather than left behind
        // empty.
        unlinkat(parent->descriptor, name, 0);
        errno = error;
    }
    return file;
}

int platform_rename_at(platform_directory* from, const char* from_name, platform_directory* to, const char* to_name)
{
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // An existing target file is replaced in one step. Both directories must be on the same file
    // system, else this fails with EXDEV.
    return renameat(from->descriptor, from_name, to->descriptor, to_name) == 0 ? 0 : -1;
}

int platform_place_directory_at(platform_directory* from, const char* from_name, platform_directory* moving,
                                platform_directory* to, const char* to_name)
{
    if (from == nullptr || moving == nullptr || to == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The new directory both claims the name, failing if it is taken, and shows which mode a
    // directory made here gets. With a umask of 022 it comes out as 0755, and a moved directory
    // that was 0700 is changed to 0755 before the rename.
    if (mkdirat(to->descriptor, to_name, 0777) != 0) return -1;
    struct stat made;
    struct stat held;
    if (fstatat(to->descriptor, to_name, &made, AT_SYMLINK_NOFOLLOW) != 0 || fstat(moving->descriptor, &held) != 0)
        return -1;
    if (fchmod(moving->descriptor, made.st_mode & 07777) != 0) return -1;
    // rename replaces an empty directory only: anything put into the new one meanwhile makes it fail.
    if (renameat(from->descriptor, from_name, to->descriptor, to_name) == 0) return 0;
    int error = errno;
    // The move did not happen, so the directory gets its earlier mode back; errno still tells why
    // the rename failed.
    fchmod(moving->descriptor, held.st_mode & 07777);
    errno = error;
    return -1;
}

int platform_remove_at(platform_directory* parent, const char* name, bool directory)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return unlinkat(parent->descriptor, name, directory ? AT_REMOVEDIR : 0) == 0 ? 0 : -1;
}

int platform_remove_tree_at(platform_directory* parent, const char* name)
{
    if (parent == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Files and links go at once, a link without touching its target. A missing name fails here
    // and again at the open, so it gives -1 with ENOENT.
    if (unlinkat(parent->descriptor, name, 0) == 0) return 0;
    int inner = openat(parent->descriptor, name, platform_directory_flags | O_NOFOLLOW);
    if (inner < 0) return -1;
    if (platform_empty_directory(inner) != 0) return -1;
    return unlinkat(parent->descriptor, name, AT_REMOVEDIR) == 0 ? 0 : -1;
}

bool platform_lock_directory(platform_directory* directory)
{
    // LOCK_NB makes a held lock an immediate false instead of a wait. The lock belongs to this
    // open of the directory, so a second handle on it conflicts even within one process, and the
    // handle must stay open as long as the lock is needed.
    return directory != nullptr && flock(directory->descriptor, LOCK_EX | LOCK_NB) == 0;
}

int platform_list_directory(platform_directory* directory, void (*visit)(void* context, const char* name),
                            void* context)
{
    if (directory == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A fresh open of the same directory gives the listing its own read position and a descriptor
    // that closedir may close; the handle's own descriptor stays usable.
    int descriptor = openat(directory->descriptor, ".", platform_directory_flags);
    if (descriptor < 0) return -1;
    DIR* listing = fdopendir(descriptor);
    if (listing == nullptr) {
        close(descriptor);
        return -1;
    }
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // The name is valid only during the call, so a visitor that needs it later must copy it.
        if (name != "." && name != "..") visit(context, name.c_str());
    }
    closedir(listing);
    return 0;
}
