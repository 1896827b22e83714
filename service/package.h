// The package format: one JSON document carrying a scrambled directory tree, its unpacker and its packer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct json_stream;
struct package_staging;

constexpr int package_directory_bit = 0x4000;
constexpr int package_file_bit = 0x8000;
constexpr int package_kind_bits = 0xF000;  // the file-type field of a mode: only the two above are packed
constexpr std::size_t package_mode_text_area = 13;
constexpr std::size_t package_file_name_area = 1024;
constexpr std::size_t package_event_area = 16000;
constexpr std::size_t package_chunk = 2048;
constexpr int package_code_creating_file = 999;

enum class package_direction { pack, unpack };

struct package_entry {
    package_entry* previous;
    package_entry* next;
    char* path;
    std::int64_t size;
    std::int64_t time;
    int mode;
    char mode_text[package_mode_text_area];
};

struct package_list {
    package_entry* first;
    package_entry* last;
    std::int64_t time;
    int count;
    std::uint32_t key;
    package_staging* staging;  // where the entries are written; not owned
};

// Entry list.
package_list* package_list_new();
package_entry* package_list_add(package_list* list, const char* path);
// The same without looking at the file system: an entry read from a package names no local file
// (its mode and size come with it).
package_entry* package_list_append(package_list* list, const char* path);
package_list* package_list_free(package_list* list);
// Unlinks and releases one entry; returns null.
package_entry* package_list_drop(package_list* list, package_entry* entry);
void package_mode_text(package_entry* entry);
void package_print_entry(const package_entry* entry);

// "vorn64<engine>-<system>.json" into buffer (capacity bytes; cut when longer).
void package_file_name(char* buffer, std::size_t capacity);

// Unpacker.
int package_unpack();
int package_unpack_stream(json_stream* reader);
int package_unpack_entries(package_list* list, json_stream* reader);
int package_unpack_entry(package_list* list, json_stream* reader);
int package_write_content(package_list* list, json_stream* reader, package_entry* entry);
// A path the package may create: relative, without drive prefix and without ".." components.
bool package_path_is_safe(const char* path);
// The package directory: one safe path component, neither "" nor ".".
bool package_directory_is_safe(const char* name);

// A tree unpacked out of sight, in a private ".<name>.<uuid>" directory beside the installation
// directory (so on the same file system), and put in place entry by entry only when the caller
// accepts it. Every name is resolved below a held directory without following links.
// start_directory: where the installation directory lies ("." or a path); print_while_staging: the
// entry lines are printed as entries arrive, otherwise as they are put in place. Null on failure.
package_staging* package_staging_open(const char* start_directory, bool print_while_staging);
// Unpacks the package into the staging directory; 0, or -1 when the package departs from the format
// or cannot be staged (after the failure lines the unpacker prints). Always closes the reader.
int package_stage_stream(package_staging* staging, json_stream* reader);
// Puts the staged tree in place: the directories first, then each file in one rename over whatever
// had its name (a link is replaced, never followed). Files the package does not name stay. Records
// install_path. 0, or -1 after a failure line.
int package_staging_commit(package_staging* staging);
// Removes whatever is staged, keeping the record (and its failure line).
void package_staging_clear(package_staging* staging);
// Removes whatever is still staged and releases the record; null.
package_staging* package_staging_discard(package_staging* staging);
// Writing into the staging directory: a directory entry is made there (an existing one is used); a
// file entry gets a new file, or null after the failure line "creating file".
void package_stage_directory(package_staging* staging, const package_entry* entry);
std::FILE* package_stage_file(package_staging* staging, const package_entry* entry);
// Takes the package directory name ("n"): the staging directory is made for it. False when the name
// is unsafe (after its failure line) or the directory cannot be made.
bool package_stage_enter(package_staging* staging, const char* name);
bool package_stage_prints(const package_staging* staging);
// The input of a staging broke off for a reason its reader names itself (a download that failed or
// started again): the unpacker then prints no line of its own about the cut.
void package_staging_abandon(package_staging* staging);
bool package_staging_abandoned(const package_staging* staging);
// A failure of the staging: printed at once when the entry lines are, otherwise kept (the first one)
// for package_staging_failure, so it is told where the package is installed. Returns code.
unsigned package_stage_error(package_staging* staging, unsigned code, const char* subject, const char* detail);
// Prints the failure kept by a quiet staging, if any.
void package_staging_report(const package_staging* staging);
void package_stage_record(package_staging* staging, const package_entry* entry);
// Watches the steps of a staging ("stage": a file was created in the staging directory; "rename": a
// file is about to be put in place), so a test can stop a run at a chosen one; none in the tool
// itself. Returns the previous watcher.
using package_step_function = void (*)(const char* step);
package_step_function package_stage_watch(package_step_function watcher);

// Content coding.
std::size_t package_hex_decode(char* text, std::size_t length);
// The same decoding into bytes (which may be the text itself); the number of bytes made.
std::size_t package_hex_decode_into(unsigned char* bytes, const char* text, std::size_t length);
void package_scramble(std::uint32_t key, unsigned char* bytes, std::size_t length, package_direction direction);

// Packer.
int package_pack(const char* archive_path, const char* output_path);
// Writes the tree of the current directory, the work directory of package_pack, which it removes.
int package_write(const char* output_path, const char* work_directory);
// The ostrel-pack command: <archive.tar.gz> <package.json>; exit status 0, 1 on failure, 2 on misuse.
int package_pack_command(int argument_count, char** argument_list);
