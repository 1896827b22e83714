// File-system actions of the steps: each announces its label and paths, acts, and leaves errno
// for the caller's failure line.
#include "foundation/steps.h"

#include "platform/platform.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

int make_directory(const char* path, int mode)
{
    (void)mode;  // callers pass 0666; directories get the platform's default permissions
    announce_step("create directory");
    announce_step(path);
    return platform_make_directory(path);
}

int remove_directory(const char* path)
{
    announce_step("remove directory");
    announce_step(path);
    return platform_remove_directory(path);
}

int change_directory(const char* path)
{
    announce_step("change directory");
    announce_step(path);
    return platform_change_directory(path);
}

int rename_file(const char* old_path, const char* new_path)
{
    announce_step("rename file");
    announce_step(old_path);
    announce_step(new_path);
    return platform_rename_no_replace(old_path, new_path);
}

int remove_file(const char* path)
{
    announce_step("delete file");
    announce_step(path);
    return platform_remove_file(path);
}

int make_private_directory(const char* path)
{
    announce_step("create directory");
    announce_step(path);
    return platform_make_private_directory(path);
}

int launch_command(const char* const* arguments, const char* output_path, bool discard_errors, const char* input_text)
{
    std::string command;
    for (const char* const* argument = arguments; argument != nullptr && *argument != nullptr; argument++) {
        if (!command.empty()) command += ' ';
        command += *argument;
    }
    announce_step("launch command");
    announce_step(command.c_str());
    return platform_spawn(arguments, output_path, discard_errors, input_text);
}

int query_current_directory(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size < 2) {
        errno = ERANGE;
        return -1;
    }
    if (platform_current_directory(buffer, size - 1) != 0) return -1;
    // Only a real drive prefix ("C:") is dropped; a colon elsewhere is part of a name.
    if (std::isalpha(static_cast<unsigned char>(buffer[0])) && buffer[1] == ':')
        std::memmove(buffer, buffer + 2, std::strlen(buffer + 2) + 1);
    return 0;
}

int remove_tree(int code, const char* path)
{
    change_directory("..");
    // Announced as the command it has always been, whichever way the platform removes the tree.
    announce_step("launch command");
    announce_step((std::string("rm -rf -- ") + (path != nullptr ? path : "")).c_str());
    if (path != nullptr) platform_remove_tree(path);
    return code;
}
