// The staging area of an unpacking: the tree is written into a private directory beside the
// installation directory and only moved into place, file by file in single renames, once accepted,
// so a package that fails (cut short, malformed, unsigned, a full disk) changes nothing installed.
// A first installation, with no installation directory yet, takes the staged tree in one rename.
#include "service/package.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "foundation/temporary_names.h"
#include "json/json.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the commit needs of each entry, in package order.
struct package_staged {
    std::string path;
    std::int64_t size;
    int mode;
};

// A directory below a root, resolved once for a run of entries that share it.
struct package_cached_directory {
    std::string path;
    platform_directory* handle;
};

}  // namespace

struct package_staging {
    std::string start_path;
    platform_directory* start;
    platform_directory* stage;  // null until the package names its directory
    std::string name;
    std::string stage_name;
    bool print_while_staging;
    bool abandoned;
    bool placed;  // the staged tree itself became the installation directory
    bool failed;  // a failure line is kept
    unsigned failure_code;
    std::string failure_subject;
    std::string failure_detail;
    std::vector<package_staged> entries;
    package_cached_directory stage_parent;
};

namespace {

package_step_function package_stage_watcher = nullptr;

void package_stage_step(const char* step)
{
    if (package_stage_watcher != nullptr) package_stage_watcher(step);
}

constexpr std::size_t package_uuid_length = 36;

// Staging directories of the same package directory beside this one.
struct package_sweep {
    std::string prefix;
    std::string own;
    std::vector<std::string> found;
};

void package_sweep_visit(void* context, const char* name)
{
    auto* sweep = static_cast<package_sweep*>(context);
    std::string entry = name;
    if (entry.size() == sweep->prefix.size() + package_uuid_length && entry.rfind(sweep->prefix, 0) == 0 &&
        entry != sweep->own)
        sweep->found.push_back(entry);
}

// A run killed while staging leaves its staging directory behind. Each run holds the lock of its
// own, so one whose lock can be taken belongs to no live run and goes; a live run's stays.
void package_remove_stale(package_staging* staging)
{
    package_sweep sweep{"." + staging->name + ".", staging->stage_name, {}};
    if (platform_list_directory(staging->start, package_sweep_visit, &sweep) != 0) return;
    for (const std::string& name : sweep.found) {
        platform_directory* stale = platform_open_directory_at(staging->start, name.c_str(), false);
        bool unused = platform_lock_directory(stale);
        platform_close_directory(stale);
        if (unused) platform_remove_tree_at(staging->start, name.c_str());
    }
}

bool package_stage_separator(char c) { return platform_is_path_separator(c); }

// Splits a path into its parent part and its last component, trailing separators dropped.
void package_split(const std::string& path, std::string* parent, std::string* last)
{
    std::size_t end = path.size();
    while (end > 0 && package_stage_separator(path[end - 1])) end--;
    std::size_t start = end;
    while (start > 0 && !package_stage_separator(path[start - 1])) start--;
    *parent = path.substr(0, start);
    *last = path.substr(start, end - start);
}

// Opens the directory a relative path names below root, one component at a time, never through a
// link; with create, missing components are made. Null with errno.
platform_directory* package_walk(platform_directory* root, const std::string& path, bool create)
{
    platform_directory* current = platform_open_directory_at(root, ".", false);
    std::size_t at = 0;
    while (current != nullptr && at < path.size()) {
        std::size_t end = at;
        while (end < path.size() && !package_stage_separator(path[end])) end++;
        std::string part = path.substr(at, end - at);
        at = end < path.size() ? end + 1 : end;
        if (part.empty() || part == ".") continue;
        platform_directory* next = platform_open_directory_at(current, part.c_str(), create);
        int error = errno;
        platform_close_directory(current);
        errno = error;
        current = next;
    }
    return current;
}

platform_directory* package_cached_walk(package_cached_directory& cache, platform_directory* root,
                                        const std::string& path)
{
    if (cache.handle != nullptr && cache.path == path) return cache.handle;
    cache.handle = platform_close_directory(cache.handle);
    cache.handle = package_walk(root, path, false);
    cache.path = path;
    return cache.handle;
}

void package_print_staged(const package_staged& staged)
{
    package_entry entry{};
    entry.path = const_cast<char*>(staged.path.c_str());
    entry.size = staged.size;
    entry.mode = staged.mode;
    package_mode_text(&entry);
    package_print_entry(&entry);
}

// The installation directory below the start directory: made when missing, refused when a link.
platform_directory* package_open_installation(package_staging* staging)
{
    announce_step("change directory");
    announce_step(staging->name.c_str());
    platform_directory* installation = platform_open_directory_at(staging->start, staging->name.c_str(), true);
    if (installation == nullptr) install_error(package_code_creating_file, staging->name.c_str(), "creating file");
    return installation;
}

// Every directory of the package in the installation tree, before a single file moves.
bool package_make_directories(package_staging* staging, platform_directory* installation)
{
    for (const package_staged& staged : staging->entries) {
        if ((staged.mode & package_directory_bit) == 0) continue;
        platform_directory* made = package_walk(installation, staged.path, true);
        if (made == nullptr) {
            install_error(package_code_creating_file, staged.path.c_str(), "creating file");
            return false;
        }
        platform_close_directory(made);
    }
    return true;
}

// A first installation: the whole staged tree becomes the installation directory in one rename.
bool package_place_tree(package_staging* staging)
{
    package_stage_step("rename");
    staging->placed = platform_place_directory_at(staging->start, staging->stage_name.c_str(), staging->stage,
                                                  staging->start, staging->name.c_str()) == 0;
    return staging->placed;
}

// With installation null the files are in place already and are only listed.
bool package_move_files(package_staging* staging, platform_directory* installation)
{
    package_cached_directory from{std::string(), nullptr};
    package_cached_directory to{std::string(), nullptr};
    bool moved = true;
    for (const package_staged& staged : staging->entries) {
        if (!staging->print_while_staging) {
            package_print_staged(staged);
            if ((staged.mode & package_directory_bit) != 0) {
                announce_step("create directory");
                announce_step(staged.path.c_str());
            }
        }
        if ((staged.mode & package_directory_bit) != 0 || installation == nullptr) continue;
        std::string parent;
        std::string last;
        package_split(staged.path, &parent, &last);
        package_stage_step("rename");
        platform_directory* source = package_cached_walk(from, staging->stage, parent);
        platform_directory* target = package_cached_walk(to, installation, parent);
        if (source == nullptr || target == nullptr ||
            platform_rename_at(source, last.c_str(), target, last.c_str()) != 0) {
            install_error(package_code_creating_file, staged.path.c_str(), "creating file");
            moved = false;
            break;
        }
    }
    platform_close_directory(from.handle);
    platform_close_directory(to.handle);
    return moved;
}

void package_record_installation_path(const package_staging* staging)
{
    const char* start = staging->start_path.c_str();
    const char* colon = std::strchr(start, ':');
    if (colon != nullptr) start = colon + 1;
    installation_settings_record& settings = installation_settings;
    text_format(settings.install_path, sizeof settings.install_path, "%s%c%s", start, platform_path_separator,
                staging->name.c_str());
}

}  // namespace

package_staging* package_staging_open(const char* start_directory, bool print_while_staging)
{
    char current[install_path_area];
    std::string start_path = start_directory != nullptr ? start_directory : ".";
    if (start_path == ".") {
        if (platform_current_directory(current, sizeof current) != 0) return nullptr;
        start_path = current;
    }
    platform_directory* start = platform_open_directory(start_path.c_str());
    if (start == nullptr) return nullptr;
    auto* staging = new package_staging{start_path, start, nullptr, std::string(), std::string(),
                                        print_while_staging, false, false, false, 0, std::string(), std::string(),
                                        {}, {std::string(), nullptr}};
    return staging;
}

bool package_stage_enter(package_staging* staging, const char* name)
{
    if (!package_directory_is_safe(name)) {
        package_stage_error(staging, package_code_creating_file, name, "unsafe path");
        return false;
    }
    char* uuid = rest_uuid();
    if (uuid == nullptr) return false;
    staging->name = name;
    staging->stage_name = std::string(".") + name + "." + uuid;
    liberate(uuid);
    staging->stage = platform_open_directory_at(staging->start, staging->stage_name.c_str(), true, true);
    if (staging->stage == nullptr) {
        package_stage_error(staging, static_cast<unsigned>(errno), staging->stage_name.c_str(), "create directory");
        return false;
    }
    platform_lock_directory(staging->stage);
    package_remove_stale(staging);
    return true;
}

package_step_function package_stage_watch(package_step_function watcher)
{
    package_step_function previous = package_stage_watcher;
    package_stage_watcher = watcher;
    return previous;
}

bool package_stage_prints(const package_staging* staging) { return staging->print_while_staging; }

void package_staging_abandon(package_staging* staging)
{
    if (staging != nullptr) staging->abandoned = true;
}

bool package_staging_abandoned(const package_staging* staging) { return staging != nullptr && staging->abandoned; }

unsigned package_stage_error(package_staging* staging, unsigned code, const char* subject, const char* detail)
{
    if (staging == nullptr || staging->print_while_staging) return install_error(code, subject, detail);
    if (!staging->failed) {
        staging->failed = true;
        staging->failure_code = code;
        staging->failure_subject = subject != nullptr ? subject : "";
        staging->failure_detail = detail != nullptr ? detail : "";
    }
    return code;
}

void package_staging_report(const package_staging* staging)
{
    if (staging == nullptr || !staging->failed) return;
    install_error(staging->failure_code, staging->failure_subject.c_str(), staging->failure_detail.c_str());
}

void package_stage_record(package_staging* staging, const package_entry* entry)
{
    staging->entries.push_back(package_staged{entry->path, entry->size, entry->mode});
}

void package_stage_directory(package_staging* staging, const package_entry* entry)
{
    if (staging->print_while_staging) {
        announce_step("create directory");
        announce_step(entry->path);
    }
    platform_directory* made = package_walk(staging->stage, entry->path, true);
    platform_close_directory(made);  // a directory that cannot be made fails the files that need it
    package_stage_record(staging, entry);
}

std::FILE* package_stage_file(package_staging* staging, const package_entry* entry)
{
    std::string parent;
    std::string last;
    package_split(entry->path, &parent, &last);
    platform_directory* directory = last.empty() || last == "." || last == ".."
                                        ? nullptr
                                        : package_cached_walk(staging->stage_parent, staging->stage, parent);
    std::FILE* file = nullptr;
    if (directory != nullptr) {
        file = platform_create_file_at(directory, last.c_str());
        // A name the package gives twice: the later content wins, as when it was written in place.
        if (file == nullptr && errno == EEXIST && platform_remove_at(directory, last.c_str(), false) == 0)
            file = platform_create_file_at(directory, last.c_str());
    }
    if (file == nullptr) {
        package_stage_error(staging, package_code_creating_file, entry->path, "creating file");
        return nullptr;
    }
    package_stage_record(staging, entry);
    package_stage_step("stage");
    return file;
}

int package_staging_commit(package_staging* staging)
{
    if (staging == nullptr || staging->stage == nullptr) return -1;
    staging->stage_parent.handle = platform_close_directory(staging->stage_parent.handle);
    bool done;
    if (package_place_tree(staging)) {
        announce_step("change directory");
        announce_step(staging->name.c_str());
        done = package_move_files(staging, nullptr);
    } else {
        platform_directory* installation = package_open_installation(staging);
        if (installation == nullptr) return -1;
        done = package_make_directories(staging, installation) && package_move_files(staging, installation);
        platform_close_directory(installation);
    }
    announce_step("change directory");
    announce_step(staging->start_path.c_str());
    if (done) package_record_installation_path(staging);
    return done ? 0 : -1;
}

void package_staging_clear(package_staging* staging)
{
    if (staging == nullptr) return;
    staging->stage_parent.handle = platform_close_directory(staging->stage_parent.handle);
    if (staging->stage != nullptr) {
        staging->stage = platform_close_directory(staging->stage);
        if (!staging->placed) platform_remove_tree_at(staging->start, staging->stage_name.c_str());
    }
    staging->entries.clear();
}

package_staging* package_staging_discard(package_staging* staging)
{
    if (staging == nullptr) return nullptr;
    package_staging_clear(staging);
    platform_close_directory(staging->start);
    delete staging;
    return nullptr;
}
