// Our layer over the operating system interfaces the product was written for (registry, processes,
// UUIDs, socket start-up, files). One half per system, chosen at build time: posix/ for Linux, where
// the Windows interfaces are stood in for, and windows/ for the product's own platform. Everything
// else in the tree stays free of system calls for these jobs.
//
// Texts are UTF-8 on both halves; failures leave a POSIX error number in errno on both (the Windows
// half maps the system's own codes), so failure lines read alike everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

long platform_process_id();

// Starts the socket library (Winsock 2 on Windows, version 1.1 asked for); 0, or the library's own
// non-zero result. On Linux it cannot fail: SIGPIPE is ignored from here on, so a peer that closes
// early never kills the tool.
int platform_socket_startup();

// Termination requests (an interrupt or a terminate signal on Linux; Ctrl+C, Ctrl+Break, closing the
// console or shutdown on Windows). While watched, each request is recorded and makes the watch
// descriptor readable, so a loop waiting on it wakes at once. On Windows the descriptor is a socket, so
// socket_wait can watch it among the others.
constexpr int platform_interrupt_request = 1;
constexpr int platform_terminate_request = 2;
// Starts watching; the descriptor to wait on, or -1.
int platform_watch_termination();
// Gives the signals back to the handlers they had before.
void platform_unwatch_termination();
// The request recorded since the last call (0: none); empties the watch descriptor.
int platform_take_termination();
// Makes the watch descriptor readable from any thread, so the waiting loop looks at its flags.
void platform_wake_watcher();

// The command line as UTF-8 texts: on Windows read again from the wide command line, since the
// arguments main receives are in the ANSI code page; elsewhere the given list itself. Lives as long
// as the process.
char** platform_arguments(int* count, char** given);

// Runs a program from an argument vector (never through a shell or cmd.exe; on Windows each argument
// is quoted so the child's runtime splits the line back into the same vector, and a program named
// without a path is taken from the system directory or the running program's own directory, never
// from the current directory or the search path). output_path, when
// given, receives its standard output; discard_errors drops its error output; input_text, when given,
// is its whole standard input (otherwise it shares ours). Returns the program's exit status (128 +
// signal when killed on Linux), or -1 with errno when it could not be run.
int platform_spawn(const char* const* arguments, const char* output_path, bool discard_errors,
                   const char* input_text = nullptr);
// The login name of the user the process runs as, or "" when it has none.
const char* platform_user_name();
// Sends standard output to a new file (created or truncated; owner only on Linux, as the folder's
// access list gives on Windows) until it is restored, so that a library routine that prints can run
// quietly. A handle for the restore, or -1 with errno.
int platform_redirect_output(const char* path);
void platform_restore_output(int saved);
// Replaces the process with the program; returns -1 with errno only when that fails. Windows has no
// replacement: there the program runs and this process ends with its status.
// input_text, when given, is the new program's whole standard input (a secret it must not find on its
// command line).
int platform_replace_process(const char* path, const char* const* arguments, const char* input_text = nullptr);

// The running program's own file, as the system knows it (not argv[0]); 0 or -1 with errno.
int platform_program_path(char* buffer, std::size_t capacity);
// Whether the file is a program of this system: ELF on Linux, PE on Windows. 1 yes, 0 no, -1 with
// errno when it cannot be read.
int platform_is_program(const char* path);
// Lets the file be run (0755 on Linux; nothing to do on Windows). 0 or -1 with errno.
int platform_make_executable(const char* path);
// Puts the new program file in the place of the running program: one rename on Linux; on Windows,
// where a running .exe cannot be replaced, the running one is renamed aside to aside_path first and
// comes back when the new one cannot be moved in. 0, or -1 with errno and program_path untouched.
int platform_replace_program(const char* new_path, const char* program_path, const char* aside_path);

// The settings file of the tool when OSTREL_INSTALL_CONFIG names none.
const char* platform_default_settings_path();

// The authorities a site trusts when its settings name no trust_file: the system's bundle file on
// Linux; empty on Windows, whose authorities live in the system's certificate store instead.
const char* platform_default_trust_file();
// Hands each certificate of the system's own store of trusted root authorities to add, in its DER
// form: the "ROOT" store on Windows. The number handed over, or -1 with errno (ENOSYS on Linux, where
// trusted authorities are files).
using platform_authority_sink = void (*)(const unsigned char* der, std::size_t size, void* user);
int platform_system_authorities(platform_authority_sink add, void* user);

// Paths. Windows reads both separators and writes the backslash.
#ifdef _WIN32
constexpr char platform_path_separator = '\\';
#else
constexpr char platform_path_separator = '/';
#endif
bool platform_is_path_separator(char c);
// Starts at a root: a separator, or on Windows also a drive ("C:").
bool platform_path_is_absolute(const char* path);

// File actions: 0, or -1 with errno. Paths may use the backslash of Windows as a directory separator,
// on Linux too, unless said otherwise.
int platform_make_directory(const char* path);
// A directory only its owner may enter (0700), for working material such as keys.
int platform_make_private_directory(const char* path);
int platform_remove_directory(const char* path);
int platform_change_directory(const char* path);
int platform_rename_no_replace(const char* old_path, const char* new_path);
// Puts the file in the place of new_path in one step: a reader sees the old or the new file, never none.
int platform_replace_file(const char* old_path, const char* new_path);
int platform_remove_file(const char* path);
// Removes a directory tree (or a single file) as rm -rf does, links themselves and not their targets:
// on Linux by running rm, on Windows by walking the tree. 0, or -1 with errno.
int platform_remove_tree(const char* path);
// 1 when the stream is a terminal (for progress lines meant for a person), else 0.
int platform_is_terminal(std::FILE* stream);
// A new file open for writing bytes, readable and writable by its owner only whatever the umask;
// null with errno when the name exists already (a link included) or the file cannot be made.
std::FILE* platform_create_private_file(const char* path);
// Opens a file as std::fopen does, its name read as UTF-8 on both systems (the C runtime of Windows
// would read it in the ANSI code page, where most names of other scripts have no form). Null with errno.
std::FILE* platform_open_file(const char* path, const char* mode);
// The same for a name taken exactly as it is (a package entry, a name found on disk): on Linux a
// backslash stays part of the name.
std::FILE* platform_open_named_file(const char* path, const char* mode);
// The size in bytes of the regular file a path names, links followed; -1 with errno otherwise.
std::int64_t platform_file_size(const char* path);
// Writes a file's data, or a directory's entries, through to the disk before it returns, so that a
// rename that follows cannot outlive what it names after a power cut. 0, or -1 with errno.
int platform_sync_path(const char* path);
// The last modification of the file a path names, links followed, in seconds since 1970 (UTC); 0,
// or -1 with errno.
int platform_file_modified(const char* path, std::int64_t* seconds);
// The size and last modification (as above) of an open file, so both describe the very bytes read
// from it; 0, or -1 with errno (EINVAL when it is no regular file).
int platform_open_file_facts(std::FILE* file, std::int64_t* size, std::int64_t* modified);
// The current directory as the system names it, in capacity bytes; 0 or -1 with errno.
int platform_current_directory(char* buffer, std::size_t capacity);
// Who besides its owner may reach an open file: whether the group or others may write it, and
// whether others may read it. 0, or -1 with errno.
int platform_file_reach(std::FILE* file, bool* group_or_others_write, bool* others_read);
// Whether an open file belongs to the user the process runs as or to the system's own administrator
// (root; on Windows the system account or the administrators). 0, or -1 with errno.
int platform_file_owner_trusted(std::FILE* file, bool* trusted);

// What a path is, links not followed; mode holds the POSIX type and permission bits (0x4000 directory,
// 0x8000 regular file), which Windows makes up from its attributes.
struct platform_file_status {
    int mode;
    std::int64_t size;
};
// 0, or -1 with errno when the path does not exist or cannot be examined.
int platform_file_status_of(const char* path, platform_file_status* status);

// The text of a POSIX error number, socket errors included (which Windows' own table lacks).
const char* platform_error_text(int error);

// Registry values below HKEY_LOCAL_MACHINE; key paths use backslashes between their parts.
constexpr int platform_registry_cannot_open = 30;
constexpr int platform_registry_cannot_create = 40;
constexpr int platform_registry_cannot_set = 78;
// Where HKEY_LOCAL_MACHINE is: the directory standing in for it, or "HKEY_LOCAL_MACHINE" itself.
const char* platform_registry_root();
// Writes one REG_SZ value atomically; 0, or one of the codes above with errno set.
int platform_registry_write(const char* key_path, const char* name, const char* data, std::size_t length);
// Reads one value into buffer (at most capacity bytes, no terminating zero added); the byte count,
// or -1 when the key or value is missing or the value is longer than capacity.
long platform_registry_read(const char* key_path, const char* name, char* buffer, std::size_t capacity);

// 16 random bytes from the system's generator with the version 4 and variant bits set.
void platform_uuid(unsigned char bytes[16]);

// Directories held open while entries are made and moved below them: each name is one component
// taken relative to its parent and never followed when it is a link, so nobody who can change the
// tree meanwhile can send a write outside it.
struct platform_directory;
// A directory by its path (links on the way are followed: the caller names where to start); null
// with errno.
platform_directory* platform_open_directory(const char* path);
// The entry name of parent as a directory. A link there is refused (ELOOP or ENOTDIR). With create,
// a missing one is made first: owner only when private_directory, else with the default permissions.
// Null with errno.
platform_directory* platform_open_directory_at(platform_directory* parent, const char* name, bool create,
                                               bool private_directory = false);
platform_directory* platform_close_directory(platform_directory* directory);
// A new file name in parent, open for writing bytes; null with errno when the name exists (a link
// included) or the file cannot be made.
std::FILE* platform_create_file_at(platform_directory* parent, const char* name);
// Moves an entry in one step, replacing a file (or a link, never its target) of the new name.
int platform_rename_at(platform_directory* from, const char* from_name, platform_directory* to, const char* to_name);
// Puts the directory moving (held open, the entry from_name of from) in place as to_name of to in one
// step, when to has no such entry yet: to_name is made first with the default permissions, which
// moving takes, and is replaced only while it is still empty. 0, or -1 with errno (EEXIST when
// to_name was there; ENOTSUP where a directory cannot be moved so, as on Windows).
int platform_place_directory_at(platform_directory* from, const char* from_name, platform_directory* moving,
                                platform_directory* to, const char* to_name);
// Removes a file (or a link) or, with directory, an empty directory; 0 or -1 with errno.
int platform_remove_at(platform_directory* parent, const char* name, bool directory);
// Removes what lies below the entry name of parent, then the entry, links themselves and not their
// targets; 0 or -1 with errno.
int platform_remove_tree_at(platform_directory* parent, const char* name);
// Takes the directory's lock, which lasts while this handle stays open and ends with its process
// (however it ends): true when taken, false when another process holds it.
bool platform_lock_directory(platform_directory* directory);
// Calls visit with the name of every entry of the directory but "." and ".."; 0 or -1 with errno.
int platform_list_directory(platform_directory* directory, void (*visit)(void* context, const char* name),
                            void* context);
