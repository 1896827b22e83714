// publish and publish-tool: a file enters current/ or files/ under a hidden temporary name, is
// checked and signed there, and only then takes its public name, signature first, each by one
// rename, so a client never sees half a file.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include "foundation/memory.h"
#include "foundation/temporary_names.h"
#include "json/json.h"
#include "platform/platform.h"
#include "service/package.h"
#include "tls/tls_material.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const char depot_publish_help[] =
    "usage: ostrel-depot publish DIR PACKAGE.json\n"
    "Checks that PACKAGE.json is a package the installer's unpacker accepts (by unpacking it in a\n"
    "scratch directory), moves it into DIR/current/ and writes its detached Ed25519 signature\n"
    "beside it as current/PACKAGE.json.sig. A package of the same name is replaced.\n";

const char depot_publish_tool_help[] =
    "usage: ostrel-depot publish-tool DIR FILE SYSTEM --version X.Y.Z\n"
    "Stores a copy of FILE as DIR/files/ostrel-SYSTEM with its detached Ed25519 signature\n"
    "files/ostrel-SYSTEM.sig, and the signed manifest files/ostrel-SYSTEM.manifest (name, system,\n"
    "version, size, SHA-512) that the installer's self-update checks before it takes the program.\n";

std::string depot_new_uuid()
{
    char* made = rest_uuid();
    std::string uuid = made != nullptr ? made : "";
    liberate(made);
    return uuid;
}

// Removes a path when the scope ends unless it was kept.
struct depot_leftover {
    std::string path;
    ~depot_leftover()
    {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// The unpacker's own failure line from its captured output, or a general word.
std::string depot_unpacker_complaint(const std::string& log)
{
    std::ifstream captured(log);
    std::string line;
    std::string complaint = "not a package the unpacker accepts";
    while (std::getline(captured, line))
        if (line.rfind("install:error:", 0) == 0) complaint += " (" + line + ")";
    return complaint;
}

// Unpacks the package below a scratch directory of the depot and removes what came out. The
// unpacker prints its entries and failure lines; they go to a file, so the console stays ours.
bool depot_package_accepted(const std::string& directory, const std::string& package, std::string* problem)
{
    std::string uuid = depot_new_uuid();
    depot_leftover scratch{directory + "/rest/check-" + uuid};
    depot_leftover log{directory + "/rest/check-" + uuid + ".log"};
    std::error_code failure;
    fs::create_directory(scratch.path, failure);
    char previous[4096];
    if (failure || uuid.empty() || platform_current_directory(previous, sizeof previous) != 0) {
        *problem = "no scratch directory for the check";
        return false;
    }
    int saved = platform_redirect_output(log.path.c_str());
    if (saved < 0) {
        *problem = "no scratch file for the check";
        return false;
    }
    int unpacked = -1;
    if (platform_change_directory(scratch.path.c_str()) == 0) {
        json_stream* reader = json_pull_open(package.c_str());
        if (reader != nullptr) unpacked = package_unpack_stream(reader);
        platform_change_directory(previous);
    }
    platform_restore_output(saved);
    if (unpacked != 0) *problem = depot_unpacker_complaint(log.path);
    return unpacked == 0;
}

// Moves source to target, by rename where both are on one file system, else by copy and removal.
bool depot_move(const std::string& source, const std::string& target, bool* renamed)
{
    std::error_code failure;
    fs::rename(source, target, failure);
    *renamed = !failure;
    if (!failure) return true;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, failure);
    return !failure;
}

}  // namespace

bool depot_sign_and_show(const std::string& directory, const std::string& staged, const std::string& target,
                         std::string* problem)
{
    std::string staged_signature = staged + ".sig";
    depot_leftover signature{staged_signature};
    std::string key = directory + "/keys/signing-key.pem";
    if (tls_sign_file(key.c_str(), staged.c_str(), staged_signature.c_str()) != 0) {
        *problem = "cannot sign with " + key;
        return false;
    }
    std::error_code failure;
    fs::permissions(staged_signature, static_cast<fs::perms>(0644), fs::perm_options::replace, failure);
    fs::rename(staged_signature, target + ".sig", failure);
    if (!failure) {
        signature.path.clear();
        fs::rename(staged, target, failure);
    }
    if (failure) *problem = "cannot rename into " + target + ": " + failure.message();
    return !failure;
}

namespace {

bool depot_is_depot(const std::string& directory, std::string* problem)
{
    depot_settings settings;
    return depot_settings_load(directory + "/depot.conf", &settings, problem);
}

}  // namespace

int depot_publish_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_publish_help, stdout);
        return depot_exit_ok;
    }
    if (argument_count != 3) return depot_misuse("usage: ostrel-depot publish DIR PACKAGE.json");
    std::string directory = fs::absolute(argument_list[1]).lexically_normal().string();
    std::string source = fs::absolute(argument_list[2]).lexically_normal().string();
    std::string name = fs::path(source).filename().string();
    if (!depot_name_is_safe(name) || name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
        return depot_misuse("publish: the package file name must end in .json and be a plain file name");
    std::string problem;
    if (!depot_is_depot(directory, &problem)) {
        depot_complain("publish: " + problem);
        return depot_exit_failure;
    }
    std::string staged = directory + "/current/." + name + "." + depot_new_uuid();
    bool renamed = false;
    if (!depot_move(source, staged, &renamed)) {
        depot_complain("publish: " + source + " cannot be moved into " + directory + "/current");
        return depot_exit_failure;
    }
    std::error_code failure;
    fs::permissions(staged, static_cast<fs::perms>(0644), fs::perm_options::replace, failure);
    bool published = depot_package_accepted(directory, staged, &problem) &&
                     depot_sign_and_show(directory, staged, directory + "/current/" + name, &problem);
    if (!published) {
        // The package goes back where it came from, untouched.
        if (renamed) fs::rename(staged, source, failure);
        fs::remove(staged, failure);
        depot_complain("publish: " + std::string(argument_list[2]) + ": " + problem);
        return depot_exit_failure;
    }
    if (!renamed) fs::remove(source, failure);
    std::printf("published current/%s\n", name.c_str());
    return depot_exit_ok;
}

int depot_publish_tool_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_publish_tool_help, stdout);
        return depot_exit_ok;
    }
    if (argument_count != 6 || std::string(argument_list[4]) != "--version" || !depot_version_is_valid(argument_list[5]))
        return depot_misuse("usage: ostrel-depot publish-tool DIR FILE SYSTEM --version X.Y.Z");
    std::string directory = fs::absolute(argument_list[1]).lexically_normal().string();
    std::string system = argument_list[3];
    std::string name = "ostrel-" + system;
    if (!depot_user_name_is_valid(system) || !depot_name_is_safe(name))
        return depot_misuse("publish-tool: SYSTEM takes letters, digits, \".\", \"_\", \"-\" and \"@\"");
    std::string problem;
    if (!depot_is_depot(directory, &problem)) {
        depot_complain("publish-tool: " + problem);
        return depot_exit_failure;
    }
    depot_leftover staged{directory + "/files/." + name + "." + depot_new_uuid()};
    std::error_code failure;
    fs::copy_file(argument_list[2], staged.path, failure);
    if (!failure) fs::permissions(staged.path, static_cast<fs::perms>(0755), fs::perm_options::replace, failure);
    if (failure) {
        depot_complain(std::string("publish-tool: ") + argument_list[2] + ": " + failure.message());
        return depot_exit_failure;
    }
    if (!depot_sign_and_show(directory, staged.path, directory + "/files/" + name, &problem)) {
        depot_complain("publish-tool: " + problem);
        return depot_exit_failure;
    }
    staged.path.clear();
    if (!depot_publish_manifest(directory, system, argument_list[5], &problem)) {
        depot_complain("publish-tool: " + problem);
        return depot_exit_failure;
    }
    std::printf("published files/%s\n", name.c_str());
    return depot_exit_ok;
}
