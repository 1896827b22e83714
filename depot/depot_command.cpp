// The ostrel-depot command line: one word chooses the command, each command reads its own
// arguments. Exit status 0 on success, 1 with one line on standard error on failure, 2 on misuse.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include "foundation/file_handle.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Matches the first argument against a constant table of commands and hands the rest of the
// command line to the function found there, whose result becomes the exit status. The same table
// feeds the usage text, so an entry added to it is both callable and listed. Help that was asked
// for goes to standard output, while a missing or unknown command gets its usage text on standard
// error. The other functions serve the commands: complaints, misuse, the help test and writing a
// file with a given mode.
struct depot_command_entry {
    const char* word;
    // argument_list[0] is the command word here, not the program name.
    int (*run)(int argument_count, char** argument_list);
    const char* summary;
};

const depot_command_entry depot_commands[] = {
    {"init", depot_init_command, "init DIR [--host NAME]... [--database URL]   make a new depot directory"},
    {"add-account", depot_add_account_command, "add-account DIR NAME                         add an account, print its API key once"},
    {"set-depot-password", depot_set_depot_password_command,
     "set-depot-password DIR USER                  set the depot user; the password comes from stdin"},
    {"registrations", depot_registrations_command, "registrations DIR [--since YYYY-MM-DD]       list the recorded installations"},
    {"publish", depot_publish_command, "publish DIR PACKAGE.json                     check, sign and publish a package"},
    {"gc", depot_gc_command, "gc DIR                                       remove what interrupted publishes left"},
    {"publish-tool", depot_publish_tool_command, "publish-tool DIR FILE SYSTEM --version X.Y.Z sign and publish the tool for a system"},
    {"nginx-config", depot_nginx_config_command, "nginx-config DIR                             print an nginx configuration for the depot"},
    {"serve", depot_serve_command, "serve DIR                                    run the service and depot in the foreground"},
};

void depot_usage(std::FILE* to)
{
    std::fprintf(to, "usage: ostrel-depot COMMAND ARGUMENTS (ostrel-depot COMMAND --help for one command)\n");
    for (const depot_command_entry& command : depot_commands) std::fprintf(to, "  ostrel-depot %s\n", command.summary);
}

}  // namespace

void depot_complain(const std::string& text) { std::fprintf(stderr, "ostrel-depot: %s\n", text.c_str()); }

int depot_misuse(const std::string& text)
{
    depot_complain(text);
    return depot_exit_misuse;
}

bool depot_wants_help(int argument_count, char** argument_list)
{
    // Index 0 is the command word, so the search starts at 1.
    for (int index = 1; index < argument_count; index++)
        if (std::strcmp(argument_list[index], "--help") == 0 || std::strcmp(argument_list[index], "-h") == 0)
            return true;
    return false;
}

bool depot_write_file(const std::string& path, const std::string& content, unsigned mode)
{
    {
        // The handle lives only inside this block and is gone before the mode is set below.
        file_handle file(std::fopen(path.c_str(), "wb"));
        if (!file) return false;
        if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) return false;
        // fwrite may have filled only the stream's buffer, so a full disk can show up first here.
        if (std::fflush(file.get()) != 0) return false;
    }
    std::error_code failure;
    // replace sets exactly these bits, whatever the umask left at creation, and with an error code
    // passed in a failure gives false instead of an exception.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode),
                                 std::filesystem::perm_options::replace, failure);
    return !failure;
}

int depot_main(int argument_count, char** argument_list)
{
    if (argument_count < 2) {
        depot_usage(stderr);
        return depot_exit_misuse;
    }
    const char* word = argument_list[1];
    if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0 || std::strcmp(word, "help") == 0) {
        depot_usage(stdout);
        return depot_exit_ok;
    }
    // For "ostrel-depot gc DIR" the command gets a count of 2 instead of 3, and a list that starts
    // at "gc".
    for (const depot_command_entry& command : depot_commands)
        if (std::strcmp(word, command.word) == 0) return command.run(argument_count - 1, argument_list + 1);
    depot_complain(std::string("unknown command \"") + word + "\"");
    depot_usage(stderr);
    return depot_exit_misuse;
}
