// Releases: every publish makes a new directory below releases/ holding the whole set of packages
// and signatures, and current is a link to one of them, replaced by one rename. A reader that went
// through the link sees one release from start to end, so a package and its signature always come
// from the same publish, and a file once in a release never changes (Content-Length stays true).
#include "depot/depot_internal.h"

#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr const char* depot_staging_prefix = ".staging-";
constexpr const char* depot_link_prefix = ".current-";
// Releases kept besides the current one, for clients still downloading from them.
constexpr std::size_t depot_releases_kept = 2;

constexpr std::size_t depot_release_digits = 8;

// Release names sort in the order of their publishes: a number one above the highest there, then
// the time for the reader.
std::string depot_release_name(const std::string& directory)
{
    unsigned long highest = 0;
    std::error_code failure;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(directory) / "releases", failure)) {
        std::string name = entry.path().filename().string();
        if (name.size() > depot_release_digits && name[0] == 'r')
            highest = std::max(highest, std::strtoul(name.substr(1, depot_release_digits).c_str(), nullptr, 10));
    }
    std::string stamp = depot_time_text(std::time(nullptr));
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    char name[64];
    std::snprintf(name, sizeof name, "r%08lu-%s", highest + 1, stamp.c_str());
    return name;
}

bool depot_sync(const fs::path& path, std::string* problem)
{
    if (platform_sync_path(path.string().c_str()) == 0) return true;
    *problem = path.string() + " cannot be written to the disk";
    return false;
}

// Points current at a release by a new link renamed over the old one.
bool depot_release_link(const std::string& directory, const std::string& release, std::string* problem)
{
    fs::path link = fs::path(directory) / (depot_link_prefix + depot_new_uuid());
    std::error_code failure;
    fs::create_directory_symlink(fs::path("releases") / release, link, failure);
    if (!failure) depot_publish_stop_point(depot_publish_step::link_made);
    if (!failure) fs::rename(link, fs::path(directory) / "current", failure);
    if (failure) {
        std::error_code ignored;
        fs::remove(link, ignored);
        *problem = "current cannot be pointed at releases/" + release + ": " + failure.message();
        return false;
    }
    return depot_sync(directory, problem);
}

}  // namespace

std::string depot_new_uuid()
{
    char* made = rest_uuid();
    std::string uuid = made != nullptr ? made : "";
    liberate(made);
    return uuid;
}

void depot_publish_stop_point(depot_publish_step step)
{
    // Stands in for a crash at this step, so that tests can see what such a publish leaves.
    const char* wanted = std::getenv("OSTREL_DEPOT_PUBLISH_CRASH");
    if (wanted != nullptr && std::atoi(wanted) == static_cast<int>(step)) std::_Exit(137);
}

std::string depot_current_release(const std::string& directory)
{
    std::error_code failure;
    fs::path target = fs::read_symlink(fs::path(directory) / "current", failure);
    if (failure) return std::string();
    return (fs::path(directory) / target).lexically_normal().string();
}

bool depot_release_prepare(const std::string& directory, std::string* problem)
{
    fs::path root(directory);
    std::error_code failure;
    fs::create_directories(root / "releases", failure);
    fs::file_status current = fs::symlink_status(root / "current", failure);
    if (fs::is_symlink(current)) return true;
    std::string release = depot_release_name(directory);
    if (fs::is_directory(current)) {
        // A depot made before releases: its current/ becomes the first release.
        fs::rename(root / "current", root / "releases" / release, failure);
    } else {
        fs::create_directory(root / "releases" / release, failure);
        if (!failure) fs::permissions(root / "releases" / release, static_cast<fs::perms>(0755), failure);
    }
    if (failure) {
        *problem = "releases/" + release + " cannot be made: " + failure.message();
        return false;
    }
    return depot_release_link(directory, release, problem);
}

bool depot_release_begin(const std::string& directory, std::string* staging, std::string* problem)
{
    fs::path made = fs::path(directory) / "releases" / (depot_staging_prefix + depot_new_uuid());
    std::error_code failure;
    fs::create_directory(made, failure);
    if (!failure) fs::permissions(made, static_cast<fs::perms>(0755), failure);
    std::string current = depot_current_release(directory);
    if (!failure && !current.empty())
        for (const fs::directory_entry& entry : fs::directory_iterator(current, failure)) {
            std::string name = entry.path().filename().string();
            if (name.empty() || name[0] == '.' || !entry.is_regular_file()) continue;
            // Files of a release are never changed in place, so the next one may share them.
            fs::create_hard_link(entry.path(), made / name, failure);
            if (failure) break;
        }
    *staging = made.string();
    if (failure) *problem = made.string() + " cannot be filled: " + failure.message();
    return !failure;
}

bool depot_release_finish(const std::string& directory, const std::string& staging, std::string* problem)
{
    std::string release = depot_release_name(directory);
    fs::path releases = fs::path(directory) / "releases";
    std::error_code failure;
    if (!depot_sync(staging, problem)) return false;
    fs::rename(staging, releases / release, failure);
    if (failure) {
        *problem = "releases/" + release + " cannot be made: " + failure.message();
        return false;
    }
    if (!depot_sync(releases, problem)) return false;
    depot_publish_stop_point(depot_publish_step::release_made);
    return depot_release_link(directory, release, problem);
}

int depot_release_collect(const std::string& directory)
{
    fs::path root(directory);
    std::error_code failure;
    int removed = 0;
    auto remove = [&removed](const fs::path& path) {
        std::error_code ignored;
        if (fs::remove_all(path, ignored) > 0) removed++;
    };
    for (const fs::directory_entry& entry : fs::directory_iterator(root, failure))
        if (entry.path().filename().string().rfind(depot_link_prefix, 0) == 0) remove(entry.path());
    std::string current = fs::path(depot_current_release(directory)).filename().string();
    std::vector<std::string> releases;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "releases", failure)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(depot_staging_prefix, 0) == 0)
            remove(entry.path());
        else if (!name.empty() && name[0] != '.')
            releases.push_back(name);
    }
    if (current.empty()) return removed;
    std::sort(releases.begin(), releases.end());
    auto position = std::find(releases.begin(), releases.end(), current);
    if (position == releases.end()) return removed;
    // Releases made after the current one were never shown: their publish died before its link.
    for (auto later = position + 1; later != releases.end(); ++later) remove(root / "releases" / *later);
    std::size_t older = static_cast<std::size_t>(position - releases.begin());
    for (std::size_t index = 0; index + depot_releases_kept < older; index++) remove(root / "releases" / releases[index]);
    return removed;
}
