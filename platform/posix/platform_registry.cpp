// The Windows registry, kept as directories and files: HKEY_LOCAL_MACHINE
// is the directory named by OSTREL_REGISTRY_ROOT, a key is a directory, a value a file holding exactly its data.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string registry_key_directory(const char* key_path)
{
    std::string directory = platform_registry_root();
    directory += '/';
    for (const char* c = key_path; *c != 0; c++) directory += (*c == '\\') ? '/' : *c;
    return directory;
}

// Creates every missing directory of the path, as creating a key creates its missing parents.
bool registry_create_directories(const std::string& directory)
{
    for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        std::string part = directory.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat made;
    return stat(directory.c_str(), &made) == 0 && S_ISDIR(made.st_mode);
}

bool registry_write_all(int descriptor, const char* data, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// The value is written beside its final name and renamed over it, so a reader never sees half a value.
int registry_replace_value(const std::string& directory, const char* name, const char* data, std::size_t length)
{
    std::string final_name = directory + '/' + name;
    std::string temporary = directory + "/." + name + ".XXXXXX";
    int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) return platform_registry_cannot_set;
    bool written = registry_write_all(descriptor, data, length);
    int saved = errno;
    if (close(descriptor) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && platform_replace_file(temporary.c_str(), final_name.c_str()) == 0) return 0;
    if (written) saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return platform_registry_cannot_set;
}

}  // namespace

const char* platform_registry_root()
{
    const char* root = std::getenv("OSTREL_REGISTRY_ROOT");
    return root != nullptr && *root != 0 ? root : "/var/lib/ostrel/registry";
}

int platform_registry_write(const char* key_path, const char* name, const char* data, std::size_t length)
{
    std::string directory = registry_key_directory(key_path);
    struct stat key;
    if (stat(directory.c_str(), &key) == 0) {
        if (!S_ISDIR(key.st_mode)) {
            errno = ENOTDIR;
            return platform_registry_cannot_open;
        }
        if (access(directory.c_str(), W_OK | X_OK) != 0) return platform_registry_cannot_open;
    } else if (errno == ENOENT) {
        if (!registry_create_directories(directory)) return platform_registry_cannot_create;
    } else {
        return platform_registry_cannot_open;
    }
    return registry_replace_value(directory, name, data != nullptr ? data : "", data != nullptr ? length : 0);
}

long platform_registry_read(const char* key_path, const char* name, char* buffer, std::size_t capacity)
{
    std::string path = registry_key_directory(key_path) + '/' + name;
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    std::size_t total = 0;
    char probe;
    for (;;) {
        // One byte more than fits tells a value that is too long from one that fills the buffer exactly.
        char* into = total < capacity ? buffer + total : &probe;
        std::size_t room = total < capacity ? capacity - total : 1;
        ssize_t got = read(descriptor, into, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || (got > 0 && total >= capacity)) {
            if (got > 0) errno = ERANGE;
            close(descriptor);
            return -1;
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    close(descriptor);
    return static_cast<long>(total);
}
