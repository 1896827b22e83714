// The unpacker: reads a package event by event and recreates its tree below the current directory,
// so memory use does not depend on the package size. Paths come from the network and are checked
// before anything is created for them; a package that ends early never counts as unpacked.
#include "service/package.h"

#include "foundation/bounded_text.h"
#include "foundation/file_handle.h"
#include "foundation/installation_settings.h"
#include "foundation/steps.h"
#include "foundation/text_readers.h"
#include "json/json.h"
#include "platform/platform.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned package_code_json = 40;
constexpr std::size_t package_staging_area = 64 * 1024;  // above the largest chunk one event can carry

// What the top-level object of a package has given so far, and where the unpacking started.
struct package_unpacking {
    json_stream* reader;
    package_list* list;
    package_staging* staging;
    bool entered;  // the package directory is named and its staging directory made
    bool counted;  // "i"
    bool timed;    // "t": the content key is set
    bool marked;   // "e"
    bool listed;   // "d": every entry was unpacked
    char buffer[package_event_area];
};

bool package_is_separator(char c) { return c == '/' || c == '\\'; }

// A number member: the decimal value of the next event, which must be a value with digits. Zero
// counts as missing unless it is allowed.
bool package_read_number(json_stream* reader, char* buffer, std::int64_t* number, bool zero_allowed)
{
    if (json_pull_next(reader, buffer, package_event_area) != JSON_VALUE) return false;
    const char* end = nullptr;
    std::int64_t value = text_read_decimal(buffer, &end);
    if (end == buffer) return false;
    if (value == 0 && !zero_allowed) return false;
    *number = value;
    return true;
}

// Counts and modes are 32-bit members; times and sizes keep all 64 bits, the packer's range.
std::int32_t package_to_32_bits(std::int64_t number)
{
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(number);
}

bool package_refuse_unsafe(package_staging* staging, const char* path)
{
    if (package_path_is_safe(path)) return false;
    package_stage_error(staging, package_code_creating_file, path, "unsafe path");
    return true;
}

// One member of the top-level object, its key in the buffer; false when the package departs from
// the format there.
bool package_read_member(package_unpacking& unpacking)
{
    json_stream* reader = unpacking.reader;
    char* buffer = unpacking.buffer;
    std::int64_t number = 0;
    if (std::strcmp(buffer, "n") == 0) {
        // One package directory: a second one would leave the unpacker below where it started.
        if (unpacking.entered) return false;
        if (json_pull_next(reader, buffer, package_event_area) != JSON_VALUE) return false;
        unpacking.entered = package_stage_enter(unpacking.staging, buffer);
        return unpacking.entered;
    }
    if (std::strcmp(buffer, "e") == 0) {
        if (json_pull_next(reader, buffer, package_event_area) != JSON_VALUE) return false;
        unpacking.marked = std::strcmp(buffer, "X25519") == 0;
        return unpacking.marked;
    }
    if (std::strcmp(buffer, "i") == 0) {
        if (!package_read_number(reader, buffer, &number, false)) return false;
        unpacking.list->count = package_to_32_bits(number);
        unpacking.counted = true;
        return true;
    }
    if (std::strcmp(buffer, "t") == 0) {
        if (!package_read_number(reader, buffer, &number, false)) return false;
        unpacking.list->time = number;
        unpacking.list->key = static_cast<std::uint32_t>(number);
        unpacking.timed = true;
        return true;
    }
    if (std::strcmp(buffer, "d") == 0) {
        // Entries are only ever written inside the package directory, with the package's own key.
        if (!unpacking.entered || !unpacking.timed) return false;
        if (json_pull_next(reader, buffer, package_event_area) != JSON_ARRAY_START) return false;
        unpacking.listed = package_unpack_entries(unpacking.list, reader) == JSON_END;
        return unpacking.listed;
    }
    return false;
}

bool package_has_every_part(const package_unpacking& unpacking)
{
    return unpacking.entered && unpacking.counted && unpacking.timed && unpacking.marked && unpacking.listed;
}

// Content bytes are decoded straight into one staging area and go to the file in large writes,
// so each byte is copied once between the package text and the file.
struct package_output {
    std::FILE* file;
    std::size_t used;
    std::int64_t written;
    unsigned char staged[package_staging_area];
};

bool package_flush(package_output& output)
{
    bool complete = std::fwrite(output.staged, 1, output.used, output.file) == output.used;
    output.written += static_cast<std::int64_t>(output.used);
    output.used = 0;
    return complete;
}

bool package_write_chunk(package_output& output, std::uint32_t key, const char* text)
{
    std::size_t length = std::strlen(text);
    if (length == 0) return true;
    if (output.used + length / 2 > sizeof output.staged) {
        if (!package_flush(output)) return false;
    }
    unsigned char* bytes = output.staged + output.used;
    std::size_t made = package_hex_decode_into(bytes, text, length);
    if (made != length / 2) return false;
    package_scramble(key, bytes, made, package_direction::unpack);
    output.used += made;
    return true;
}

// The end of a file's content: everything staged is written and the file holds exactly the
// entry's size. A content that ended with the input was cut short; the caller reports that.
int package_finish_file(package_staging* staging, json_stream* reader, package_output& output, file_handle& file,
                        const package_entry* entry)
{
    if (reader->end != 0) return JSON_ERROR;
    bool flushed = package_flush(output);
    bool closed = std::fclose(file.release()) == 0;
    if (!flushed || !closed) return JSON_VALUE;
    if (output.written != entry->size) {
        package_stage_error(staging, package_code_creating_file, entry->path, "incorrect size");
        return JSON_VALUE;
    }
    return JSON_END;
}

}  // namespace

bool package_path_is_safe(const char* path)
{
    if (path == nullptr) return false;
    if (package_is_separator(path[0])) return false;
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
    for (const char* part = path; *part != 0;) {
        std::size_t length = 0;
        while (part[length] != 0 && !package_is_separator(part[length])) length++;
        if (length == 2 && part[0] == '.' && part[1] == '.') return false;
        part += length;
        if (*part != 0) part++;
    }
    return true;
}

bool package_directory_is_safe(const char* name)
{
    if (!package_path_is_safe(name)) return false;
    if (name[0] == 0 || std::strcmp(name, ".") == 0) return false;
    for (const char* at = name; *at != 0; at++)
        if (package_is_separator(*at)) return false;
    return true;
}

int package_unpack()
{
    char name[package_file_name_area];
    package_file_name(name, sizeof name);
    json_stream* reader = json_pull_open(name);
    if (reader == nullptr) return static_cast<int>(install_error(package_code_json, name, "json parser"));
    return package_unpack_stream(reader);
}

int package_unpack_stream(json_stream* reader)
{
    package_staging* staging = package_staging_open(".", true);
    if (staging == nullptr) {
        install_error(static_cast<unsigned>(errno), ".", "current directory");
        json_pull_close(reader);
        return -1;
    }
    int result = package_stage_stream(staging, reader);
    if (result == 0) result = package_staging_commit(staging);
    package_staging_discard(staging);
    return result;
}

int package_stage_stream(package_staging* staging, json_stream* reader)
{
    auto unpacking = std::make_unique<package_unpacking>();
    unpacking->reader = reader;
    unpacking->staging = staging;
    unpacking->list = package_list_new();
    if (unpacking->list != nullptr) unpacking->list->staging = staging;
    bool read = unpacking->list != nullptr;
    int event = JSON_ERROR;
    while (read) {
        event = json_pull_next(reader, unpacking->buffer, package_event_area);
        if (event != JSON_KEY) break;
        read = package_read_member(*unpacking);
    }
    // The top-level object ends with its brace, and the input with it. A package cut short (a
    // download that broke off) or without its parts must never pass as unpacked; that failure is
    // named here, since nothing before it noticed.
    bool closed = read && event == JSON_END && reader->end == 0;
    bool cut = reader->end != 0 && !closed;
    bool ends_there = false;
    if (closed) {
        int after = json_pull_next(reader, unpacking->buffer, package_event_area);
        ends_there = after == JSON_END && reader->end != 0;
    }
    bool parts = package_has_every_part(*unpacking);
    if ((cut || (closed && !parts)) && !package_staging_abandoned(staging))
        package_stage_error(staging, package_code_creating_file, reader->path, "incomplete package");
    bool whole = ends_there && parts;
    json_pull_close(reader);
    unpacking->list = package_list_free(unpacking->list);
    return whole ? 0 : -1;
}

int package_unpack_entries(package_list* list, json_stream* reader)
{
    char buffer[package_event_area];
    for (;;) {
        int event = json_pull_next(reader, buffer, package_event_area);
        if (event != JSON_OBJECT_START) return event;
        event = package_unpack_entry(list, reader);
        if (event != JSON_END) return event;
    }
}

int package_unpack_entry(package_list* list, json_stream* reader)
{
    char buffer[package_event_area];
    package_entry* entry = nullptr;
    for (;;) {
        int event = json_pull_next(reader, buffer, package_event_area);
        if (event == JSON_END) {
            if (reader->end != 0) return JSON_ERROR;  // the entry was cut short
            // A written entry is not needed again: dropping it keeps memory flat however many entries come.
            package_list_drop(list, entry);
            return JSON_END;
        }
        if (event != JSON_KEY) return JSON_ERROR;
        std::int64_t number = 0;
        if (std::strcmp(buffer, "n") == 0) {
            if (json_pull_next(reader, buffer, package_event_area) != JSON_VALUE) return JSON_ERROR;
            if (package_refuse_unsafe(list->staging, buffer)) return JSON_ERROR;
            entry = package_list_append(list, buffer);
            if (entry == nullptr) return JSON_ERROR;
        } else if (entry == nullptr) {
            return JSON_ERROR;
        } else if (std::strcmp(buffer, "o") == 0) {
            if (!package_read_number(reader, buffer, &number, false)) return JSON_ERROR;
            entry->mode = package_to_32_bits(number);
            package_mode_text(entry);
        } else if (std::strcmp(buffer, "t") == 0) {
            if (!package_read_number(reader, buffer, &number, false)) return JSON_ERROR;
            entry->time = number;
        } else if (std::strcmp(buffer, "s") == 0) {
            // An empty file is a file of size 0.
            if (!package_read_number(reader, buffer, &number, true)) return JSON_ERROR;
            entry->size = number;
        } else if (std::strcmp(buffer, "d") == 0) {
            if (json_pull_next(reader, buffer, package_event_area) != JSON_ARRAY_START) return JSON_ERROR;
            event = package_write_content(list, reader, entry);
            if (event != JSON_END) return event;
        } else {
            return JSON_ERROR;
        }
    }
}

int package_write_content(package_list* list, json_stream* reader, package_entry* entry)
{
    package_staging* staging = list->staging;
    if (staging == nullptr) return JSON_ERROR;
    if (package_stage_prints(staging)) package_print_entry(entry);
    bool directory = (entry->mode & package_directory_bit) != 0;
    file_handle file;
    if (directory) {
        package_stage_directory(staging, entry);  // an existing directory is used as it is
    } else {
        file.reset(package_stage_file(staging, entry));
        if (!file) return package_code_creating_file;
        std::setvbuf(file.get(), nullptr, _IONBF, 0);  // the staging area is the buffer
    }
    list->key += static_cast<std::uint32_t>(entry->time) + static_cast<std::uint32_t>(entry->size);
    auto output = std::make_unique<package_output>();
    output->file = file.get();
    char buffer[package_event_area];
    for (;;) {
        int event = json_pull_next(reader, buffer, package_event_area);
        if (event == JSON_VALUE) {
            if (directory) continue;  // a directory's values are ignored
            if (!package_write_chunk(*output, list->key, buffer)) return JSON_VALUE;
            continue;
        }
        if (directory) return event == JSON_END && reader->end != 0 ? JSON_ERROR : event;
        if (event != JSON_END) return event;
        return package_finish_file(staging, reader, *output, file, entry);
    }
}
