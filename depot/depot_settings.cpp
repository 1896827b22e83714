// depot.conf: "#" comments, blank lines and "key = value" lines. Every key is known and given once,
// so that a typo or a second value is reported with its line instead of silently winning or losing.
#include "depot/depot.h"

#include "depot/depot_database.h"
#include "depot/depot_guard.h"
#include "foundation/file_handle.h"
#include "foundation/text_readers.h"

#include <cerrno>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <set>

namespace {

// One row per numeric key. The member pointer lets a single loop in depot_apply_line parse, check
// and store every number, so a new numeric setting needs only a new row. Both bounds are
// inclusive.
struct depot_number_key {
    const char* name;
    unsigned depot_settings::*field;
    unsigned least;
    unsigned most;
};

struct depot_text_key {
    const char* name;
    std::string depot_settings::*field;
};

const depot_number_key depot_number_keys[] = {
    {"port", &depot_settings::port, 1, 65535},
    {"threads", &depot_settings::threads, 1, 256},
    {"read_timeout", &depot_settings::read_timeout, 1, 3600},
    {"write_timeout", &depot_settings::write_timeout, 1, 3600},
    {"hash_iterations", &depot_settings::hash_iterations, 1000, 10000000},
};

const depot_text_key depot_text_keys[] = {
    {"listen", &depot_settings::listen},
    {"tls", &depot_settings::tls},
    {"database", &depot_settings::database},
    {"database_password", &depot_settings::database_password},
    {"latest_version", &depot_settings::latest_version},
    {"server_name", &depot_settings::server_name},
    {"trusted_proxy", &depot_settings::trusted_proxy},
};

// Strips blanks at both ends only; inner ones stay. The "\r" in the set lets files with CRLF line
// ends read like others. Text made up of blanks alone gives an empty string.
std::string depot_trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The version and the server name are written into answers and headers as they are.
bool depot_plain_word(const std::string& text)
{
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

// Takes one raw line and returns true if it was blank, a comment or a stored setting. On false,
// *problem holds the bare reason, and depot_settings_load puts path and line number in front. The
// caller must pass the same seen set for every line of a file, or repeats go unnoticed.
bool depot_apply_line(const std::string& raw, depot_settings* settings, std::set<std::string>* seen,
                      std::string* problem)
{
    std::string line = depot_trim(raw);
    if (line.empty() || line[0] == '#') return true;
    // The first "=" splits the line, so a value may hold more of them: "database_password = a=b"
    // stores "a=b". A "#" after the start of a line is likewise part of the value.
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        *problem = "malformed line, expected key = value";
        return false;
    }
    std::string key = depot_trim(line.substr(0, equals));
    std::string value = depot_trim(line.substr(equals + 1));
    if (!seen->insert(key).second) {
        *problem = "\"" + key + "\" is given twice";
        return false;
    }
    for (const depot_number_key& known : depot_number_keys) {
        if (key != known.name) continue;
        const char* end = nullptr;
        std::int64_t number = text_read_decimal(value.c_str(), &end);
        // The whole value has to be digits the reader accepts: "80x" stops at "x" and is refused,
        // as is "port = 65536", one above its limit. Passing the range test also means the cast to
        // unsigned below loses nothing.
        if (value.empty() || *end != 0 || number < known.least || number > known.most) {
            *problem = "\"" + key + "\" must be a number from " + std::to_string(known.least) + " to " +
                       std::to_string(known.most);
            return false;
        }
        settings->*known.field = static_cast<unsigned>(number);
        return true;
    }
    for (const depot_text_key& known : depot_text_keys) {
        if (key != known.name) continue;
        settings->*known.field = value;
        return true;
    }
    *problem = "unknown key \"" + key + "\"";
    return false;
}

}  // namespace

// Settings are written as lines are read, so after a false return the record may hold part of the
// file. Keys not given keep the value they had on entry.
bool depot_settings_load(const std::string& path, depot_settings* settings, std::string* problem)
{
    file_handle file(std::fopen(path.c_str(), "r"));
    if (!file) {
        *problem = path + ": " + std::strerror(errno);
        return false;
    }
    std::set<std::string> seen;
    std::string line;
    unsigned number = 0;
    bool more = true;
    while (more) {
        int c = std::fgetc(file.get());
        if (c != '\n' && c != EOF) {
            line.push_back(static_cast<char>(c));
            continue;
        }
        // End of file closes a line too, so a last line without a newline still counts. After a
        // final newline this yields one empty extra line, which is accepted.
        more = c != EOF;
        number++;
        if (!depot_apply_line(line, settings, &seen, problem)) {
            *problem = path + ":" + std::to_string(number) + ": " + *problem;
            return false;
        }
        line.clear();
    }
    // Checked after the loop, so values the file did not set are tested as well.
    if (!depot_plain_word(settings->latest_version) || !depot_plain_word(settings->server_name)) {
        *problem = path + ": latest_version and server_name take letters, digits, \".\", \"-\" and \"_\"";
        return false;
    }
    return true;
}

depot* depot_open(const std::string& directory, std::string* problem)
{
    auto* opened = new depot;
    std::error_code failure;
    std::filesystem::path absolute = std::filesystem::absolute(directory, failure);
    // Normalizing can leave a trailing slash: "/srv/depot/." becomes "/srv/depot/", and the loop
    // below cuts it to "/srv/depot". The size test keeps the root "/" whole.
    opened->directory = failure ? directory : absolute.lexically_normal().string();
    while (opened->directory.size() > 1 && opened->directory.back() == '/') opened->directory.pop_back();
    // The settings must be loaded before the database opens, since they are passed to it.
    // depot_close returns null, so each failure releases the depot and reports null in one
    // statement.
    if (!depot_settings_load(opened->directory + "/depot.conf", &opened->settings, problem))
        return depot_close(opened);
    opened->database = depot_database_open(opened->directory, opened->settings, false, problem);
    if (opened->database == nullptr) return depot_close(opened);
    opened->guard = depot_guard_create();
    if (opened->guard == nullptr) {
        *problem = "no random key for the credential memory";
        return depot_close(opened);
    }
    return opened;
}

depot* depot_close(depot* opened)
{
    if (opened == nullptr) return nullptr;
    opened->database = depot_database_close(opened->database);
    opened->guard = depot_guard_release(opened->guard);
    delete opened;
    return nullptr;
}
