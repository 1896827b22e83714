// Reader of the settings file: "#" comment lines, blank lines, and "key = value" lines whose
// key must be known, so that a typo is reported instead of silently ignored.
#include "foundation/tool_settings.h"

#include "foundation/file_handle.h"
#include "foundation/text_readers.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Holds the defaults of the member initialisers until a load overwrites the keys that the file
// names.
tool_settings_record tool_settings;

namespace {

constexpr unsigned settings_default_timeout = 60;
constexpr long long settings_default_package_limit = 4LL * 1024 * 1024 * 1024;

// Whole seconds: digits only, from 1 to the limit.
bool settings_seconds(const std::string& value)
{
    // The digits are checked first because text_read_decimal alone would accept " 60", "+60" and
    // "60s". A number too long for 64 bits saturates and then fails the upper limit.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
    std::int64_t seconds = text_read_decimal(value.c_str());
    return seconds >= 1 && seconds <= tool_network_timeout_limit;
}

bool settings_yes_no(const std::string& value) { return value == "yes" || value == "no"; }

bool settings_yes_no_auto(const std::string& value) { return settings_yes_no(value) || value == "auto"; }

// A byte count: digits only, at least 1.
bool settings_bytes(const std::string& value)
{
    // Eighteen digits fit in 64 bits, so the value is read exactly and never saturates. Leading
    // zeros count towards the eighteen.
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) return false;
    return text_read_decimal(value.c_str()) >= 1;
}

// One row ties a key's spelling to its field in the record, so loading, lookup by name and the
// warning about secrets all work from the same table. A new key needs a row here, and an entry in
// settings_path_keys if it names a file.
struct settings_key {
    const char* name;
    std::string tool_settings_record::*field;
    bool secret;  // a password, passphrase or key: the file must not be readable by others
    bool (*accepts)(const std::string& value) = nullptr;  // null: any text
};

const settings_key settings_keys[] = {
    {"default_domain", &tool_settings_record::default_domain, false},
    {"database_password", &tool_settings_record::database_password, true},
    {"network_timeout", &tool_settings_record::network_timeout, false, settings_seconds},
    {"tls_accept_any_chain", &tool_settings_record::tls_accept_any_chain, false},
    {"tls_passphrase", &tool_settings_record::tls_passphrase, true},
    {"service_host", &tool_settings_record::service_host, false},
    {"depot_host", &tool_settings_record::depot_host, false},
    {"update_host", &tool_settings_record::update_host, false},
    {"depot_user", &tool_settings_record::depot_user, false},
    {"depot_password", &tool_settings_record::depot_password, true},
    {"trust_file", &tool_settings_record::trust_file, false},
    {"client_key_file", &tool_settings_record::client_key_file, false},
    {"client_certificate_file", &tool_settings_record::client_certificate_file, false},
    {"client_chain_file", &tool_settings_record::client_chain_file, false},
    {"version_check", &tool_settings_record::version_check, false, settings_yes_no},
    {"depot_public_key_file", &tool_settings_record::depot_public_key_file, false},
    {"api_key", &tool_settings_record::api_key, true},
    {"package_limit", &tool_settings_record::package_limit, false, settings_bytes},
    {"compressed_download", &tool_settings_record::compressed_download, false, settings_yes_no_auto},
};

// Keys naming files: the tool reads them from inside its working directories, so a relative path is
// fixed once, against the settings file's own directory.
const char* const settings_path_keys[] = {"trust_file", "client_key_file", "client_certificate_file",
                                          "client_chain_file", "depot_public_key_file"};

bool settings_is_path_key(const std::string& key)
{
    for (const char* name : settings_path_keys)
        if (key == name) return true;
    return false;
}

// With the settings file /etc/ostrel/install.conf, the value "ca.pem" becomes
// "/etc/ostrel/ca.pem". An empty value stays empty, so that a file left unset does not turn into
// the name of a directory.
std::string settings_resolve_path(const std::string& value)
{
    if (value.empty() || platform_path_is_absolute(value.c_str())) return value;
    std::string file = tool_settings_path();
    std::size_t slash = std::string::npos;
    for (std::size_t at = 0; at < file.size(); at++)
        if (platform_is_path_separator(file[at])) slash = at;
    // Without a separator the settings file lies in the current directory. A separator at position
    // 0 is the root itself and has to be kept, since cutting before it would leave an empty
    // directory.
    std::string directory = slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
    const std::string separator(1, platform_path_separator);
    if (!platform_path_is_absolute(directory.c_str())) {
        char current[4096];
        // For a settings file "conf/a.conf" read in /work, the directory becomes "/work/conf"; for
        // plain "a.conf" it is "/work". If the current directory cannot be had, the path stays
        // relative.
        if (platform_current_directory(current, sizeof current) == 0)
            directory = std::string(current) + (directory == "." ? "" : separator + directory);
    }
    // A directory such as "/" already ends in a separator and gets no second one.
    return directory + (platform_is_path_separator(directory.back()) ? "" : separator) + value;
}

std::string settings_trim(const std::string& text)
{
    // The carriage return is among the blanks so that files with CRLF line ends read the same as
    // others.
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string settings_where(unsigned line) { return std::string(tool_settings_path()) + ":" + std::to_string(line) + ": "; }

// One line of the file; returns false with the reason in problem.
bool settings_apply_line(const std::string& raw, unsigned number, std::string* problem)
{
    std::string line = settings_trim(raw);
    // A "#" starts a comment only as the first character after the blanks; later in a line it
    // belongs to the value.
    if (line.empty() || line[0] == '#') return true;
    // The first equals sign divides the line, so a value may contain more of them: "api_key = a=b"
    // gives "a=b".
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        *problem = settings_where(number) + "malformed line, expected key = value";
        return false;
    }
    std::string key = settings_trim(line.substr(0, equals));
    std::string value = settings_trim(line.substr(equals + 1));
    for (const settings_key& known : settings_keys) {
        if (key == known.name) {
            // The check runs before the assignment, so a refused value leaves the field as it was.
            if (known.accepts != nullptr && !known.accepts(value)) {
                *problem = settings_where(number) + "unusable value for \"" + key + "\"";
                return false;
            }
            // A key given twice is simply assigned again, so its last line wins.
            tool_settings.*known.field = settings_is_path_key(key) ? settings_resolve_path(value) : value;
            return true;
        }
    }
    *problem = settings_where(number) + "unknown key \"" + key + "\"";
    return false;
}

// The warning for a file that others may read: empty unless it holds a secret.
std::string settings_exposed_secrets()
{
    std::string names;
    for (const settings_key& key : settings_keys) {
        // This looks at the values now in the record, so it has to run after the lines are
        // applied. A secret key left empty is not named.
        if (!key.secret || (tool_settings.*key.field).empty()) continue;
        names += names.empty() ? "" : ", ";
        names += key.name;
    }
    if (names.empty()) return names;
    return std::string(tool_settings_path()) + ": holds " + names + " and is readable by others";
}

}  // namespace

unsigned tool_network_timeout()
{
    const std::string& value = tool_settings.network_timeout;
    // The record can be changed by other code without passing the file's checks, so the value is
    // tested again on each call; "0" or "abc" then gives 60.
    return settings_seconds(value) ? static_cast<unsigned>(text_read_decimal(value.c_str())) : settings_default_timeout;
}

long long tool_package_limit()
{
    const std::string& value = tool_settings.package_limit;
    // Checked again here for the same reason as the timeout; an unusable text gives 4 GiB.
    return settings_bytes(value) ? text_read_decimal(value.c_str()) : settings_default_package_limit;
}

const char* tool_settings_path()
{
    const char* path = std::getenv("OSTREL_INSTALL_CONFIG");
    // A variable that is set but empty counts as unset. The environment is consulted on each call,
    // so changing it between calls changes the path that messages and relative file settings use.
    return path != nullptr && *path != 0 ? path : platform_default_settings_path();
}

// Gives 0 on success and 1 on failure. problem must not be null, because each failure writes to
// it; warning is written only after a complete load of a file that others may read, and is then
// empty if no secret is set.
int tool_settings_load(std::string* problem, std::string* warning)
{
    file_handle file(platform_open_file(tool_settings_path(), "r"));
    if (!file) {
        // Only the default path may be missing: a file named on purpose that is not there is a mistake,
        // not a wish for the defaults.
        const char* named = std::getenv("OSTREL_INSTALL_CONFIG");
        // Other failures, such as a denied permission, are reported for the default path too.
        if (errno == ENOENT && (named == nullptr || *named == 0)) return 0;
        *problem = std::string(tool_settings_path()) + ": cannot be read: " + platform_error_text(errno);
        return 1;
    }
    bool others_write = false;
    bool others_read = false;
    bool owner_trusted = false;
    // Both questions go to the open file, not to its path, so the answers concern the very file
    // that is read below even if the name is given to another one meanwhile.
    if (platform_file_reach(file.get(), &others_write, &others_read) != 0 ||
        platform_file_owner_trusted(file.get(), &owner_trusted) != 0) {
        *problem = std::string(tool_settings_path()) + ": cannot be read: " + platform_error_text(errno);
        return 1;
    }
    // Whoever owns the file may change it, and with it where the tool connects and what it trusts.
    if (!owner_trusted) {
        *problem = std::string(tool_settings_path()) + ": belongs to another user";
        return 1;
    }
    if (others_write) {
        *problem = std::string(tool_settings_path()) + ": writable by group or others";
        return 1;
    }
    std::string line;
    unsigned number = 1;
    // The result is kept as an int so that a byte of 0xFF is not mistaken for EOF.
    for (int c; (c = std::fgetc(file.get())) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!settings_apply_line(line, number++, problem)) return 1;
        line.clear();
    }
    // fgetc gives EOF for a read error as well as for the end; without this test a file cut short
    // by an error would pass as complete.
    if (std::ferror(file.get())) {
        *problem = std::string(tool_settings_path()) + ": cannot be read: " + platform_error_text(errno);
        return 1;
    }
    // A last line without a newline is still pending in line and is applied here, under the number
    // the loop left for it.
    if (!line.empty() && !settings_apply_line(line, number, problem)) return 1;
    if (others_read && warning != nullptr) *warning = settings_exposed_secrets();
    return 0;
}

// The pointer leads into the global record, so it stays valid and shows later changes of that
// field.
const std::string* tool_settings_value(const char* key)
{
    for (const settings_key& known : settings_keys)
        if (key != nullptr && std::strcmp(key, known.name) == 0) return &(tool_settings.*known.field);
    return nullptr;
}
