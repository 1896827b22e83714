// What the installer tells its user (step announcements, OK lines, the one failure line) and the
// file-system and registry actions that the steps run.
#pragma once

#include <cstddef>

void announce_step(const char* label);
int report_ok();
unsigned install_error(unsigned code, const char* subject, const char* detail);

// File actions: announce their label and paths, act, and return 0 or -1 with errno.
int make_directory(const char* path, int mode);
int remove_directory(const char* path);
int change_directory(const char* path);
int rename_file(const char* old_path, const char* new_path);
int remove_file(const char* path);
// Runs a program from its argument vector (null-terminated; no shell ever sees it). output_path, when
// given, receives its standard output; discard_errors drops its error output; input_text, when given,
// is its standard input (for values that must not show in the process list). Returns the program's
// exit status, or a negative number (errno set) when it could not be run.
int launch_command(const char* const* arguments, const char* output_path = nullptr, bool discard_errors = false,
                   const char* input_text = nullptr);
// make_directory for a directory only the owner may enter (0700), with the same announcements.
int make_private_directory(const char* path);
int query_current_directory(char* buffer, std::size_t size);
// Moves to the parent directory and removes the named tree there; returns code whatever happens.
int remove_tree(int code, const char* path);

// Registry values below HKEY_LOCAL_MACHINE "SOFTWARE\Ostrel" + suffix.
constexpr std::size_t registry_key_area = 256;
constexpr std::size_t registry_value_area = 4096;
int registry_set_value(const char* suffix, const char* name, const char* data, std::size_t length);
int registry_set_number(const char* suffix, const char* name, unsigned number);
char* registry_get_value(const char* suffix, const char* name);
