// The manifest of a published tool: what the installer's self-update checks before it takes a new
// program (its name, system, version, size and SHA-512 digest), written beside the program in files/
// and signed with the depot's key like the program itself.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include "foundation/memory.h"
#include "tls/tls_material.h"

#include <filesystem>

namespace fs = std::filesystem;

bool depot_version_is_valid(const std::string& version)
{
    if (version.empty() || version.front() == '.' || version.back() == '.') return false;
    if (version.find("..") != std::string::npos) return false;
    return version.find_first_not_of("0123456789.") == std::string::npos;
}

bool depot_publish_manifest(const std::string& directory, const std::string& system, const std::string& version,
                            std::string* problem)
{
    std::string name = "ostrel-" + system;
    std::string program = directory + "/files/" + name;
    std::error_code failure;
    std::uintmax_t size = fs::file_size(program, failure);
    char* digest = tls_file_sha512(program.c_str());
    std::string sha512 = digest != nullptr ? digest : "";
    liberate(digest);
    if (failure || sha512.empty()) {
        *problem = "cannot read " + program;
        return false;
    }
    // Every value is the depot's own (a checked name and version, digits, hexadecimal): none needs escaping.
    std::string manifest = "{\"name\":\"" + name + "\",\"system\":\"" + system + "\",\"version\":\"" + version +
                           "\",\"size\":" + std::to_string(size) + ",\"sha512\":\"" + sha512 + "\"}\n";
    std::string staged = directory + "/files/." + name + ".manifest.staged";
    if (!depot_write_file(staged, manifest, 0644)) {
        *problem = "cannot write " + staged;
        fs::remove(staged, failure);
        return false;
    }
    if (depot_sign_and_show(directory, staged, program + ".manifest", problem)) return true;
    fs::remove(staged, failure);
    return false;
}
