// Our layer over the Windows interfaces the product targets (registry, processes,
// UUIDs, socket start-up, files). Everything else in the tree stays free of POSIX-only calls for these jobs.
#pragma once

#include <cstddef>
#include <cstdio>

long platform_process_id();

// Starts the socket library; on this platform it cannot fail. SIGPIPE is ignored from here on,
// so a peer that closes early never kills the tool.
int platform_socket_startup();

// Termination requests (an interrupt or a terminate signal). While watched, each request is recorded
// and makes the watch descriptor readable, so a loop waiting on it wakes at once.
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

// Runs a program from an argument vector (no shell). output_path, when given, receives its standard
// output; discard_errors sends its error output to /dev/null; input_text, when given, is its whole
// standard input (otherwise it shares ours). Returns the program's exit status (128 + signal when
// killed), or -1 with errno when it could not be run.
int platform_spawn(const char* const* arguments, const char* output_path, bool discard_errors,
                   const char* input_text = nullptr);
// The login name of the user the process runs as, or "" when it has none.
const char* platform_user_name();
// Sends standard output to a new file (created or truncated, owner only) until it is restored, so
// that a library routine that prints can run quietly. A handle for the restore, or -1 with errno.
int platform_redirect_output(const char* path);
void platform_restore_output(int saved);
// Replaces the process with the program; returns -1 with errno only when that fails.
int platform_replace_process(const char* path, const char* const* arguments);

// File actions: 0, or -1 with errno. Paths may use the backslash of the product's original platform
// as a directory separator.
int platform_make_directory(const char* path);
// A directory only its owner may enter (0700), for working material such as keys.
int platform_make_private_directory(const char* path);
int platform_remove_directory(const char* path);
int platform_change_directory(const char* path);
int platform_rename_no_replace(const char* old_path, const char* new_path);
int platform_remove_file(const char* path);
// fopen with the path's backslashes taken as separators.
std::FILE* platform_open_file(const char* path, const char* mode);
// 1 when the stream is a terminal (for progress lines meant for a person), else 0.
int platform_is_terminal(std::FILE* stream);
// A new file open for writing bytes, readable and writable by its owner only whatever the umask;
// null with errno when the name exists already (a link included) or the file cannot be made.
std::FILE* platform_create_private_file(const char* path);
// The current directory as the system names it, in capacity bytes; 0 or -1 with errno.
int platform_current_directory(char* buffer, std::size_t capacity);
// Who besides its owner may reach an open file: whether the group or others may write it, and
// whether others may read it. 0, or -1 with errno.
int platform_file_reach(std::FILE* file, bool* group_or_others_write, bool* others_read);

// Registry values below HKEY_LOCAL_MACHINE; key paths use backslashes between their parts.
constexpr int platform_registry_cannot_open = 30;
constexpr int platform_registry_cannot_create = 40;
constexpr int platform_registry_cannot_set = 78;
const char* platform_registry_root();
// Writes one value atomically; 0, or one of the codes above with errno set.
int platform_registry_write(const char* key_path, const char* name, const char* data, std::size_t length);
// Reads one value into buffer (at most capacity bytes, no terminating zero added); the byte count,
// or -1 when the key or value is missing or the value is longer than capacity.
long platform_registry_read(const char* key_path, const char* name, char* buffer, std::size_t capacity);

// 16 random bytes with the version 4 and variant bits set.
void platform_uuid(unsigned char bytes[16]);
