// The unpacker: reads a package event by event and recreates its tree below the current directory,
// so memory use does not depend on the package size. Paths come from the network and are checked
// before anything is created for them.
#include "service/package.h"

#include "foundation/bounded_text.h"
#include "foundation/file_handle.h"
#include "foundation/installation_settings.h"
#include "foundation/steps.h"
#include "json/json.h"
#include "platform/platform.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned package_code_json = 40;
constexpr std::size_t package_staging_area = 64 * 1024;  // above the largest chunk one event can carry

// A number member as the format stores it: a signed 32-bit integer read from its leading digits,
// wrapping like the packer's 32-bit arithmetic. 0 (or no digits) counts as missing.
std::int32_t package_number(const char* text)
{
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<std::uint32_t>(*text++ - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

// The next event must be a value; its number must be nonzero unless zero is allowed.
bool package_read_number(json_stream* reader, char* buffer, std::int32_t* number, bool zero_allowed)
{
    if (json_pull_next(reader, buffer, package_event_area) != JSON_VALUE) return false;
    if (!zero_allowed && package_number(buffer) == 0) return false;
    if (zero_allowed && !std::isdigit(static_cast<unsigned char>(buffer[buffer[0] == '-' || buffer[0] == '+'])))
        return false;
    *number = package_number(buffer);
    return true;
}

// Both separators, whatever the platform: a package made for Windows may use either.
bool package_is_separator(char c) { return c == '/' || c == '\\'; }

bool package_refuse_unsafe(const char* path)
{
    if (package_path_is_safe(path)) return false;
    install_error(package_code_creating_file, path, "unsafe path");
    return true;
}

// Enters (creating when needed) the package directory and records it as the installation path.
bool package_enter_directory(const char* name)
{
    if (package_refuse_unsafe(name)) return false;
    if (change_directory(name) != 0 && (make_directory(name, 438) != 0 || change_directory(name) != 0)) return false;
    installation_settings_record& settings = installation_settings;
    if (query_current_directory(settings.install_path, install_path_area - 1) != 0)
        text_format(settings.install_path, sizeof settings.install_path, "%c%s", platform_path_separator, name);
    return true;
}

// Content bytes are decoded straight into one staging area and go to the file in large writes,
// so each byte is copied once between the package text and the file.
struct package_output {
    std::FILE* file;
    std::size_t used;
    unsigned char staged[package_staging_area];
};

bool package_flush(package_output& output)
{
    bool written = std::fwrite(output.staged, 1, output.used, output.file) == output.used;
    output.used = 0;
    return written;
}

bool package_write_chunk(package_output& output, std::uint32_t key, const char* text)
{
    std::size_t length = std::strlen(text);
    if (length == 0) return true;
    if (output.used + length / 2 > sizeof output.staged && !package_flush(output)) return false;
    unsigned char* bytes = output.staged + output.used;
    std::size_t made = package_hex_decode_into(bytes, text, length);
    if (made != length / 2) return false;
    package_scramble(key, bytes, made, package_direction::unpack);
    output.used += made;
    return true;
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
    package_list* list = package_list_new();
    char buffer[package_event_area];
    int entered = 0;
    bool timed = false;
    bool read = list != nullptr;
    int event = JSON_ERROR;
    while (read && (event = json_pull_next(reader, buffer, package_event_area)) == JSON_KEY) {
        std::int32_t number = 0;
        if (std::strcmp(buffer, "n") == 0) {
            // One package directory: a second name would leave the unpacker below where it started.
            read = entered == 0 && json_pull_next(reader, buffer, package_event_area) == JSON_VALUE &&
                   package_enter_directory(buffer);
            if (read) entered++;
        } else if (std::strcmp(buffer, "e") == 0) {
            read = json_pull_next(reader, buffer, package_event_area) == JSON_VALUE &&
                   std::strcmp(buffer, "X25519") == 0;
        } else if (std::strcmp(buffer, "i") == 0) {
            read = package_read_number(reader, buffer, &number, false);
            list->count = number;
        } else if (std::strcmp(buffer, "t") == 0) {
            read = package_read_number(reader, buffer, &number, false);
            list->time = number;
            list->key = static_cast<std::uint32_t>(number);
            timed = read;
        } else if (std::strcmp(buffer, "d") == 0) {
            // Entries are only ever written inside the package directory, with the package's own key.
            read = entered != 0 && timed && json_pull_next(reader, buffer, package_event_area) == JSON_ARRAY_START &&
                   package_unpack_entries(list, reader) == JSON_END;
        } else {
            read = false;
        }
    }
    bool succeeded = read && event == JSON_END;
    json_pull_close(reader);
    list = package_list_free(list);
    if (entered != 0 && change_directory("..") != 0) succeeded = false;
    return succeeded ? 0 : -1;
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
        // A written entry is not needed again: dropping it keeps memory flat however many entries come.
        if (event == JSON_END) {
            package_list_drop(list, entry);
            return JSON_END;
        }
        if (event != JSON_KEY) return JSON_ERROR;
        std::int32_t number = 0;
        if (std::strcmp(buffer, "n") == 0) {
            if (json_pull_next(reader, buffer, package_event_area) != JSON_VALUE) return JSON_ERROR;
            if (package_refuse_unsafe(buffer)) return JSON_ERROR;
            entry = package_list_add(list, buffer);
            if (entry == nullptr) return JSON_ERROR;
        } else if (entry == nullptr) {
            return JSON_ERROR;
        } else if (std::strcmp(buffer, "o") == 0) {
            if (!package_read_number(reader, buffer, &number, false)) return JSON_ERROR;
            entry->mode = number;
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
    package_print_entry(entry);
    bool directory = (entry->mode & package_directory_bit) != 0;
    file_handle file;
    if (directory) {
        make_directory(entry->path, 438);  // an existing directory is used as it is
    } else {
        file.reset(std::fopen(entry->path, "wb"));
        if (!file) return static_cast<int>(install_error(package_code_creating_file, entry->path, "creating file"));
        std::setvbuf(file.get(), nullptr, _IONBF, 0);  // the staging area is the buffer
    }
    list->key += static_cast<std::uint32_t>(entry->time) + static_cast<std::uint32_t>(entry->size);
    auto output = std::make_unique<package_output>();
    output->file = file.get();
    char buffer[package_event_area];
    for (;;) {
        int event = json_pull_next(reader, buffer, package_event_area);
        if (event != JSON_VALUE) {
            if (!directory && event == JSON_END && !package_flush(*output)) return JSON_VALUE;
            if (file && std::fclose(file.release()) != 0 && event == JSON_END) return JSON_VALUE;
            return event;
        }
        if (!directory && !package_write_chunk(*output, list->key, buffer)) return JSON_VALUE;
    }
}
