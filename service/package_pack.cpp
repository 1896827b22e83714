// The packer: extracts a gzip-compressed tar archive into a work directory and writes the tree found
// there as one package document, each file scrambled and written as hexadecimal chunks. Only what
// the unpacker will install is packed: a package that could not be installed is no package.
#include "service/package.h"

#include "foundation/bounded_text.h"
#include "foundation/file_handle.h"
#include "foundation/steps.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr std::size_t package_name_area = 64;
// The longest entry path packed, the longest the unpacker's systems are sure to take.
constexpr std::size_t package_path_limit = 4093;
constexpr std::size_t package_output_buffer = 64 * 1024;
constexpr unsigned package_code_archive = 5;  // the system's input/output error: the archive did not extract

struct package_list_releaser {
    void operator()(package_list* list) const { package_list_free(list); }
};

// Writes the members of objects and arrays with their separators.
struct package_writer {
    std::FILE* out;
    bool first = true;  // no separator before the first member or element of a container

    void separator()
    {
        if (!first) std::fputc(',', out);
        first = false;
    }
    // Paths are escaped where JSON needs it: a quote or backslash in a name written raw would
    // end the string early or be read back as an escape, naming a different file.
    void string_member(const char* key, const char* value)
    {
        separator();
        std::fprintf(out, "\"%s\":\"", key);
        for (const char* c = value != nullptr ? value : ""; *c != 0; c++) {
            auto byte = static_cast<unsigned char>(*c);
            if (byte == '"' || byte == '\\')
                std::fprintf(out, "\\%c", byte);
            else if (byte < 0x20)
                std::fprintf(out, "\\u%04x", byte);
            else
                std::fputc(byte, out);
        }
        std::fputc('"', out);
    }
    void number_member(const char* key, unsigned long long value)
    {
        separator();
        std::fprintf(out, "\"%s\":%llu", key, value);
    }
    void open_array(const char* key)
    {
        separator();
        std::fprintf(out, "\"%s\":[", key);
        first = true;
    }
    void open_object()
    {
        separator();
        std::fputc('{', out);
        first = true;
    }
    void close(char bracket)
    {
        std::fputc(bracket, out);
        first = false;
    }
};

void package_write_hex_chunk(package_writer& writer, const unsigned char* bytes, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    char text[2 * package_chunk + 2];
    std::size_t at = 0;
    text[at++] = '"';
    for (std::size_t i = 0; i < length; i++) {
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 15];
    }
    text[at++] = '"';
    writer.separator();
    std::fwrite(text, 1, at, writer.out);
}

// The file's bytes as chunks; false when the file cannot be read whole (its entry would then
// carry less than its size, and the package would not install).
bool package_write_entry_content(package_writer& writer, const package_entry* entry, std::uint32_t key)
{
    if (!(entry->mode & package_file_bit)) return true;
    file_handle in(platform_open_named_file(entry->path, "rb"));
    if (!in) return false;
    unsigned char chunk[package_chunk];
    for (std::int64_t left = entry->size; left > 0;) {
        std::size_t length = left < static_cast<std::int64_t>(package_chunk) ? static_cast<std::size_t>(left)
                                                                             : package_chunk;
        if (std::fread(chunk, 1, length, in.get()) != length) return false;
        package_scramble(key, chunk, length, package_direction::pack);
        package_write_hex_chunk(writer, chunk, length);
        left -= static_cast<std::int64_t>(length);
    }
    return true;
}

bool package_refuse(const char* path, const char* detail)
{
    install_error(package_code_creating_file, path, detail);
    return false;
}

// One path of the tree as an entry, refused unless it is a regular file or a directory under a
// name the unpacker accepts.
bool package_add_path(package_list* list, const std::string& path)
{
    if (path.size() > package_path_limit) return package_refuse(path.c_str(), "path too long");
    if (!package_path_is_safe(path.c_str())) return package_refuse(path.c_str(), "unsafe path");
    package_entry* entry = package_list_add(list, path.c_str());
    if (entry == nullptr) return package_refuse(path.c_str(), "entry list");
    int kind = entry->mode & package_kind_bits;
    if (kind != package_file_bit && kind != package_directory_bit)
        return package_refuse(path.c_str(), "not a regular file or directory");
    return true;
}

// The names in a directory of the tree, in byte order, so the same archive gives the same package.
bool package_names(const std::string& directory, std::vector<std::string>* names)
{
    std::error_code error;
    std::filesystem::directory_iterator listing(directory.empty() ? "." : directory, error);
    for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error))
        names->push_back(listing->path().filename().string());
    if (error) return package_refuse(directory.c_str(), "cannot be read");
    std::sort(names->begin(), names->end());
    return true;
}

// The extracted tree, walked where it lies (no listing of tar's is read: it escapes names):
// every directory comes before what it holds, and directory paths end with "/".
bool package_walk(package_list* list)
{
    std::vector<std::string> pending;
    std::vector<std::string> names;
    if (!package_names("", &names)) return false;
    pending.assign(names.rbegin(), names.rend());
    while (!pending.empty()) {
        std::string path = pending.back();
        pending.pop_back();
        std::error_code error;
        bool directory = std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::directory;
        if (!package_add_path(list, directory ? path + "/" : path)) return false;
        if (!directory) continue;
        names.clear();
        if (!package_names(path, &names)) return false;
        for (auto name = names.rbegin(); name != names.rend(); ++name)
            pending.push_back(path + "/" + *name);
    }
    return true;
}

}  // namespace

int package_pack(const char* archive_path, const char* output_path)
{
    // The output is named from where the packer started, not from inside its work directory.
    std::string output = output_path != nullptr ? output_path : "";
    if (!output.empty() && !platform_path_is_absolute(output.c_str())) {
        char here[4096];
        if (query_current_directory(here, sizeof here) != 0)
            return static_cast<int>(install_error(static_cast<unsigned>(errno), ".", "current directory"));
        output = std::string(here) + platform_path_separator + output;
    }
    char work[package_name_area];
    text_format(work, sizeof work, "vpk%lu", static_cast<unsigned long>(std::time(nullptr)));
    if (make_directory(work, 438) != 0)
        return static_cast<int>(install_error(static_cast<unsigned>(errno), work, "create directory"));
    if (change_directory(work) != 0) {
        int error = errno;
        remove_directory(work);
        return static_cast<int>(install_error(static_cast<unsigned>(error), work, "change directory"));
    }
    std::string archive = archive_path != nullptr ? archive_path : "";
    if (archive.empty() || !platform_path_is_absolute(archive.c_str()))
        archive = std::string("..") + platform_path_separator + archive;
    const char* arguments[] = {"tar", "-x", "-z", "-f", archive.c_str(), nullptr};
    int status = launch_command(arguments, nullptr, true);
    if (status < 0) {
        int error = errno;
        remove_tree(error, work);
        return static_cast<int>(install_error(static_cast<unsigned>(error), "tar", "launch command"));
    }
    // An archive that tar cannot extract would otherwise become a package that cannot be installed.
    if (status != 0) {
        remove_tree(0, work);
        return static_cast<int>(install_error(package_code_archive, archive_path, "archive extraction"));
    }
    return package_write(output.c_str(), work);
}

int package_write(const char* output_path, const char* work_directory)
{
    std::unique_ptr<package_list, package_list_releaser> list(package_list_new());
    if (!list) {
        install_error(1, work_directory, "entry list");
        return remove_tree(1, work_directory);
    }
    if (!package_walk(list.get())) {
        list.reset();
        return remove_tree(1, work_directory);
    }
    file_handle out(platform_open_file(output_path, "wb"));
    if (!out) {
        install_error(2, output_path, "create package");
        list.reset();
        return remove_tree(2, work_directory);
    }
    std::setvbuf(out.get(), nullptr, _IOFBF, package_output_buffer);
    package_writer writer{out.get()};
    writer.open_object();
    writer.string_member("n", "wvorn64");
    writer.number_member("i", static_cast<unsigned long long>(list->count));
    writer.number_member("t", static_cast<unsigned long long>(list->time));
    writer.string_member("e", "X25519");
    writer.open_array("d");
    bool whole = true;
    for (const package_entry* entry = list->first; entry != nullptr && whole; entry = entry->next) {
        package_print_entry(entry);
        writer.open_object();
        writer.string_member("n", entry->path);
        writer.number_member("o", static_cast<unsigned long long>(entry->mode));
        writer.number_member("t", static_cast<unsigned long long>(entry->time));
        writer.number_member("s", static_cast<unsigned long long>(entry->size));
        writer.open_array("d");
        list->key += static_cast<std::uint32_t>(entry->size) + static_cast<std::uint32_t>(entry->time);
        whole = package_write_entry_content(writer, entry, list->key);
        if (!whole) install_error(static_cast<unsigned>(errno), entry->path, "cannot be read");
        writer.close(']');
        writer.close('}');
    }
    writer.close(']');
    writer.close('}');
    bool written = !std::ferror(out.get());
    written = std::fclose(out.release()) == 0 && written;
    int error = errno;
    list.reset();
    int result = remove_tree(0, work_directory);
    // A package that could not be written whole is no package: nothing of it is left behind.
    if (!whole || !written) std::remove(output_path);
    if (!whole) return 1;
    if (!written) return static_cast<int>(install_error(static_cast<unsigned>(error), output_path, "write package"));
    return result;
}

int package_pack_command(int argument_count, char** argument_list)
{
    if (argument_count != 3) {
        std::fprintf(stderr, "usage: ostrel-pack <archive.tar.gz> <package.json>\n");
        return 2;
    }
    return package_pack(argument_list[1], argument_list[2]) == 0 ? 0 : 1;
}
