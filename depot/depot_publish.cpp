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

// Implements the commands that put packages and tools into a depot and clear old releases away.
// Publishing a package builds a staged release: the file is copied in, test-unpacked, signed and
// compressed, and only then is the release finished and the operator's file removed. Publishing a
// tool works directly in files/, renaming the signature and the program into place before writing
// the manifest. Steps return false with a text in problem, which the command prints, while
// depot_leftover guards remove half-made files on every early return.
const char depot_publish_help[] =
    "usage: ostrel-depot publish DIR PACKAGE.json\n"
    "Checks that PACKAGE.json is a package the installer's unpacker accepts (by unpacking it in a\n"
    "scratch directory), then publishes a new release of DIR/current/ holding a copy of it, its\n"
    "detached Ed25519 signature PACKAGE.json.sig and a gzip copy PACKAGE.json.gz (sent to clients\n"
    "that accept gzip) beside the other packages; current/ turns to the new release in one step.\n"
    "PACKAGE.json is removed once the release is out. Installers ask for names of the form\n"
    "vorn64<engine>-<system>.json; other names are published with a warning.\n";

const char depot_gc_help[] =
    "usage: ostrel-depot gc DIR\n"
    "Removes what an interrupted publish left below DIR/releases and all but the last few releases\n"
    "before the current one; the current release is never touched.\n";

const char depot_publish_tool_help[] =
    "usage: ostrel-depot publish-tool DIR FILE SYSTEM --version X.Y.Z\n"
    "Stores a copy of FILE as DIR/files/ostrel-SYSTEM with its detached Ed25519 signature\n"
    "files/ostrel-SYSTEM.sig, and the signed manifest files/ostrel-SYSTEM.manifest (name, system,\n"
    "version, size, SHA-512) that the installer's self-update checks before it takes the program.\n";

// Removes a path when the scope ends unless it was kept.
struct depot_leftover {
    // An empty path disarms the guard; callers clear it once the file has moved to its final name
    // or must stay.
    std::string path;
    ~depot_leftover()
    {
        // remove_all takes a file or a whole directory and does not mind a missing one. Other
        // errors are swallowed, since a destructor has nobody to report them to.
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// The unpacker's own failure line from its captured output, or a general word.
std::string depot_unpacker_complaint(const std::string& log)
{
    // If the log cannot be opened, the loop reads nothing and the general sentence is returned
    // alone. Otherwise each matching line is appended in parentheses, in the order printed.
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
    // A fresh name per check keeps two publishes on the same depot out of each other's scratch
    // directory.
    std::string uuid = depot_new_uuid();
    depot_leftover scratch{directory + "/rest/check-" + uuid};
    // The log lies beside the scratch directory, not inside it, so it cannot clash with an entry
    // of the package being unpacked.
    depot_leftover log{directory + "/rest/check-" + uuid + ".log"};
    std::error_code failure;
    fs::create_directory(scratch.path, failure);
    char previous[4096];
    // The current directory is remembered before anything changes, because the unpacking below
    // happens relative to the scratch directory. For the same reason the directory and package
    // paths passed in have to be absolute.
    if (failure || uuid.empty() || platform_current_directory(previous, sizeof previous) != 0) {
        *problem = "no scratch directory for the check";
        return false;
    }
    int saved = platform_redirect_output(log.path.c_str());
    if (saved < 0) {
        *problem = "no scratch file for the check";
        return false;
    }
    // Starting from -1 makes a failed directory change or an unreadable package count as a
    // refusal.
    int unpacked = -1;
    if (platform_change_directory(scratch.path.c_str()) == 0) {
        json_stream* reader = json_pull_open(package.c_str());
        if (reader != nullptr) unpacked = package_unpack_stream(reader);
        // Going back comes before the guards run, as the scratch directory should not be the
        // process's current directory when it is deleted.
        platform_change_directory(previous);
    }
    // Reached whether or not the unpacking could start, so the console is restored on both paths
    // and later messages are seen there.
    platform_restore_output(saved);
    if (unpacked != 0) *problem = depot_unpacker_complaint(log.path);
    return unpacked == 0;
}

}  // namespace

// Used for files that go live one by one. The staged file still belongs to the caller: after a
// failure the caller's own guard has to remove it, and after success the name is gone because the
// file was renamed.
bool depot_sign_and_show(const std::string& directory, const std::string& staged, const std::string& target,
                         std::string* problem)
{
    std::string staged_signature = staged + ".sig";
    // Covers the temporary signature until its rename; from then on the path is cleared, as the
    // file has its public name.
    depot_leftover signature{staged_signature};
    std::string key = directory + "/keys/signing-key.pem";
    if (tls_sign_file(key.c_str(), staged.c_str(), staged_signature.c_str()) != 0) {
        *problem = "cannot sign with " + key;
        return false;
    }
    std::error_code failure;
    fs::permissions(staged_signature, static_cast<fs::perms>(0644), fs::perm_options::replace, failure);
    // The signature moves first, and the file follows only if that worked, so a new file never
    // appears ahead of its signature. Staged and target names should share a file system, since
    // rename does not copy.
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
    // The settings are loaded only to see whether they can be and are then dropped. This stops the
    // commands from writing into a directory that is no depot; the loader supplies the problem
    // text.
    depot_settings settings;
    return depot_settings_load(directory + "/depot.conf", &settings, problem);
}

}  // namespace

namespace {

// The names the installer asks for: vorn64<engine>-<system>.json.
bool depot_package_name_is_known(const std::string& name)
{
    const std::string prefix = "vorn64";
    // The 5 is the length of ".json", which is not compared here: the caller has already checked
    // the ending. The size test also keeps the subtraction below from wrapping around.
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + 5) return false;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    std::size_t dash = middle.find('-');
    // Exactly one dash with text on both sides is wanted. For "vorn64mysql-win11.json" the middle
    // is "mysql-win11" with its dash at 5, which passes; "vorn64-win11.json" has it at 0 and
    // fails.
    return dash != std::string::npos && dash > 0 && dash + 1 < middle.size() &&
           middle.find('-', dash + 1) == std::string::npos;
}

// Copies the source into the staged release under a hidden name and writes it to the disk.
bool depot_stage_copy(const std::string& source, const std::string& staged, std::string* problem)
{
    std::error_code failure;
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing, failure);
    if (!failure) fs::permissions(staged, static_cast<fs::perms>(0644), fs::perm_options::replace, failure);
    if (failure) {
        *problem = "cannot be copied into the depot: " + failure.message();
        return false;
    }
    // The sync comes before the file gets its public name, so a crash should not leave a published
    // name over content that was never written out.
    if (platform_sync_path(staged.c_str()) != 0) {
        *problem = "cannot be written to the disk";
        return false;
    }
    return true;
}

// Signs the staged package beside it under its public name, then gives the package that name too.
bool depot_stage_sign(const std::string& directory, const std::string& staged, const std::string& target,
                      std::string* problem)
{
    std::string key = directory + "/keys/signing-key.pem";
    std::string signature = target + ".sig";
    std::error_code failure;
    // Signing starts from a free name. A signature that is not there is the normal case and no
    // error.
    fs::remove(signature, failure);
    // Unlike depot_sign_and_show, this writes straight to the public signature name, because the
    // surrounding release is still being staged.
    if (tls_sign_file(key.c_str(), staged.c_str(), signature.c_str()) != 0) {
        *problem = "cannot sign with " + key;
        return false;
    }
    fs::permissions(signature, static_cast<fs::perms>(0644), fs::perm_options::replace, failure);
    if (platform_sync_path(signature.c_str()) != 0) {
        *problem = "the signature cannot be written to the disk";
        return false;
    }
    // Last step, so the package loses its hidden name only once its signature exists and has been
    // synced.
    fs::rename(staged, target, failure);
    if (failure) *problem = "cannot be renamed into the release: " + failure.message();
    return !failure;
}

}  // namespace

int depot_publish_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_publish_help, stdout);
        return depot_exit_ok;
    }
    if (argument_count != 3) return depot_misuse("usage: ostrel-depot publish DIR PACKAGE.json");
    // Made absolute at once, since the unpacking check changes the current directory while these
    // paths are in use.
    std::string directory = fs::absolute(argument_list[1]).lexically_normal().string();
    std::string source = fs::absolute(argument_list[2]).lexically_normal().string();
    std::string name = fs::path(source).filename().string();
    // The length test comes before compare because size() - 5 would wrap for shorter names; it
    // also refuses a bare ".json".
    if (!depot_name_is_safe(name) || name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
        return depot_misuse("publish: the package file name must end in .json and be a plain file name");
    std::error_code failure;
    if (!fs::is_regular_file(source, failure)) {
        depot_complain("publish: " + std::string(argument_list[2]) + ": no such file");
        return depot_exit_failure;
    }
    if (!depot_package_name_is_known(name))
        depot_complain("publish: warning: no installer asks for " + name +
                       "; installers ask for vorn64<engine>-<system>.json, such as vorn64mysql-win11.json");
    std::string problem;
    // The short circuit matters: nothing is prepared below a directory that did not prove to be a
    // depot.
    if (!depot_is_depot(directory, &problem) || !depot_release_prepare(directory, &problem)) {
        depot_complain("publish: " + problem);
        return depot_exit_failure;
    }
    depot_release_collect(directory);
    std::string staging;
    depot_leftover unfinished;
    bool published = depot_release_begin(directory, &staging, &problem);
    // Handed to the guard even when beginning failed, so a path that was already set gets cleaned
    // up; an empty one does nothing.
    unfinished.path = staging;
    if (published) depot_publish_stop_point(depot_publish_step::staged);
    // The leading dot and ".part" keep the copy under a hidden name until it has been checked and
    // signed.
    std::string staged = staging + "/." + name + ".part";
    published = published && depot_stage_copy(source, staged, &problem);
    if (published) depot_publish_stop_point(depot_publish_step::copied);
    // The chain stops at the first failure, leaving its reason in problem. Unpacking comes before
    // signing, so the key is not used on a package the unpacker refused, and compression comes
    // last because it reads the file under its public name.
    published = published && depot_package_accepted(directory, staged, &problem) &&
                depot_stage_sign(directory, staged, staging + "/" + name, &problem) &&
                depot_stage_gzip(staging + "/" + name, &problem);
    if (published) depot_publish_stop_point(depot_publish_step::signed_in);
    published = published && depot_release_finish(directory, staging, &problem);
    if (!published) {
        // The operator's file stays where it was; the staged release goes.
        depot_complain("publish: " + std::string(argument_list[2]) + ": " + problem);
        return depot_exit_failure;
    }
    // The staged directory has become the release, so the guard must be disarmed here; otherwise
    // it would delete what was just published on return.
    unfinished.path.clear();
    depot_publish_stop_point(depot_publish_step::linked);
    // Only now that the release is out is the operator's copy no longer needed.
    fs::remove(source, failure);
    // Collected a second time because the new release may have pushed an older one out of the
    // number that is kept.
    depot_release_collect(directory);
    std::printf("published current/%s\n", name.c_str());
    return depot_exit_ok;
}

int depot_gc_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_gc_help, stdout);
        return depot_exit_ok;
    }
    if (argument_count != 2) return depot_misuse("usage: ostrel-depot gc DIR");
    std::string directory = fs::absolute(argument_list[1]).lexically_normal().string();
    std::string problem;
    if (!depot_is_depot(directory, &problem) || !depot_release_prepare(directory, &problem)) {
        depot_complain("gc: " + problem);
        return depot_exit_failure;
    }
    int removed = depot_release_collect(directory);
    std::printf("removed %d leftover%s\n", removed, removed == 1 ? "" : "s");
    return depot_exit_ok;
}

int depot_publish_tool_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_publish_tool_help, stdout);
        return depot_exit_ok;
    }
    // The count is tested first, so entries 4 and 5 exist when they are read. Six words means the
    // command itself, DIR, FILE, SYSTEM, --version and the number.
    if (argument_count != 6 || std::string(argument_list[4]) != "--version" || !depot_version_is_valid(argument_list[5]))
        return depot_misuse("usage: ostrel-depot publish-tool DIR FILE SYSTEM --version X.Y.Z");
    std::string directory = fs::absolute(argument_list[1]).lexically_normal().string();
    std::string system = argument_list[3];
    std::string name = "ostrel-" + system;
    // SYSTEM becomes part of file names below files/, so it is checked before any path is built
    // from it.
    if (!depot_user_name_is_valid(system) || !depot_name_is_safe(name))
        return depot_misuse("publish-tool: SYSTEM takes letters, digits, \".\", \"_\", \"-\" and \"@\"");
    std::string problem;
    if (!depot_is_depot(directory, &problem)) {
        depot_complain("publish-tool: " + problem);
        return depot_exit_failure;
    }
    // Staged in files/ itself, so the later rename stays within one directory. The uuid keeps
    // parallel runs apart, and copy_file without options refuses to overwrite an existing file.
    depot_leftover staged{directory + "/files/." + name + "." + depot_new_uuid()};
    std::error_code failure;
    fs::copy_file(argument_list[2], staged.path, failure);
    // The mode is set while the name is still hidden, so the tool is executable from the moment it
    // appears.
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
    // Comes last because it describes the tool already in place. The program and signature are
    // public by now, and a failure here does not take them back.
    if (!depot_publish_manifest(directory, system, argument_list[5], &problem)) {
        depot_complain("publish-tool: " + problem);
        return depot_exit_failure;
    }
    std::printf("published files/%s\n", name.c_str());
    return depot_exit_ok;
}
