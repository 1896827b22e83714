// init: a new depot directory with its settings, its test authority and server certificate, the
// server's TLS configuration, its signing key and its database. The directory and the keys are
// readable by their owner only; a directory that fails half-way is removed again.
#include "depot/depot.h"
#include "depot/depot_database.h"
#include "depot/depot_internal.h"

#include "foundation/memory.h"
#include "tls/tls_material.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr unsigned depot_private_file = 0600;
constexpr unsigned depot_public_file = 0644;
constexpr unsigned depot_private_directory = 0700;
constexpr unsigned depot_public_directory = 0755;
constexpr int depot_authority_days = 3650;
constexpr int depot_server_days = 825;

const char depot_init_help[] =
    "usage: ostrel-depot init DIR [--host NAME]... [--database URL] [--port N]\n"
    "Makes a new depot directory (DIR must not exist or be empty): depot.conf, a test authority\n"
    "(tls/authority.pem) and a server certificate for the host names (default localhost and\n"
    "127.0.0.1), the server's TLS configuration tls.xml, the signing key of packages and\n"
    "executables with its public half signing-public.pem, current (a link to the first, empty\n"
    "release below releases/) and files/, and the database\n"
    "(sqlite in DIR/depot.db, or the PostgreSQL database of --database postgresql://...).\n";

struct depot_init_request {
    std::string directory;
    std::vector<std::string> hosts;
    std::string database = "sqlite";
    unsigned port = 8443;
};

std::string depot_taken(char* text)
{
    std::string copy = text != nullptr ? text : "";
    liberate(text);
    return copy;
}

std::string depot_conf_text(const depot_init_request& request)
{
    return "# ostrel-depot settings: key = value; a line starting with # is a comment.\n"
           "# Paths are relative to this directory.\n\n"
           "# Address and port the server listens on.\n"
           "listen = 127.0.0.1\n"
           "port = " + std::to_string(request.port) + "\n\n"
           "# TLS configuration file of the server; empty for plain HTTP behind a TLS front end\n"
           "# on the same host (see nginx-config).\n"
           "tls = tls.xml\n\n"
           "# Worker threads and the seconds a client may take to send its request or read the answer.\n"
           "threads = 8\n"
           "read_timeout = 30\n"
           "write_timeout = 30\n\n"
           "# sqlite (the file depot.db here) or a PostgreSQL URL such as postgresql://depot@db.example/ostrel;\n"
           "# its password may go in database_password instead of the URL.\n"
           "database = " + request.database + "\n"
           "# database_password =\n\n"
           "# The tool version the check action answers.\n"
           "latest_version = 1.1.3\n\n"
           "# PBKDF2-HMAC-SHA256 rounds of new API key and password hashes.\n"
           "hash_iterations = 600000\n\n"
           "# Name in the Server header.\n"
           "server_name = ostrel-depot\n\n"
           "# Address of a front end (see nginx-config) whose X-Forwarded-For names the real client.\n"
           "# trusted_proxy = 127.0.0.1\n";
}

bool depot_make_directory(const fs::path& path, unsigned mode)
{
    std::error_code failure;
    fs::create_directories(path, failure);
    if (failure) return false;
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, failure);
    return !failure;
}

// The key and certificate files of the server, signed by a test authority made for this depot.
bool depot_make_tls_material(const fs::path& directory, const std::vector<std::string>& hosts, std::string* problem)
{
    std::string authority_key = depot_taken(tls_generate_key_pem(tls_key_ec));
    std::string server_key = depot_taken(tls_generate_key_pem(tls_key_ec));
    std::string signing_key = depot_taken(tls_generate_key_pem(tls_key_ed25519));
    std::string signing_public = depot_taken(tls_public_key_pem(signing_key.c_str()));
    if (authority_key.empty() || server_key.empty() || signing_key.empty() || signing_public.empty()) {
        *problem = "keys cannot be made";
        return false;
    }
    tls_certificate_request authority{};
    authority.subject_key_pem = authority_key.c_str();
    authority.common_name = "ostrel-depot test authority";
    authority.days = depot_authority_days;
    authority.authority = 1;
    std::string authority_certificate = depot_taken(tls_make_certificate_pem(&authority));
    std::vector<const char*> names;
    for (const std::string& host : hosts) names.push_back(host.c_str());
    names.push_back(nullptr);
    tls_certificate_request server{};
    server.subject_key_pem = server_key.c_str();
    server.common_name = hosts.front().c_str();
    server.alt_names = names.data();
    server.days = depot_server_days;
    server.issuer_certificate_pem = authority_certificate.c_str();
    server.issuer_key_pem = authority_key.c_str();
    std::string server_certificate = depot_taken(tls_make_certificate_pem(&server));
    if (authority_certificate.empty() || server_certificate.empty()) {
        *problem = "certificates cannot be made";
        return false;
    }
    bool written = depot_write_file(directory / "keys/authority-key.pem", authority_key, depot_private_file) &&
                   depot_write_file(directory / "keys/server-key.pem", server_key, depot_private_file) &&
                   depot_write_file(directory / "keys/signing-key.pem", signing_key, depot_private_file) &&
                   depot_write_file(directory / "tls/authority.pem", authority_certificate, depot_public_file) &&
                   depot_write_file(directory / "tls/server.pem", server_certificate + authority_certificate,
                                    depot_public_file) &&
                   depot_write_file(directory / "signing-public.pem", signing_public, depot_public_file);
    if (!written) *problem = "key and certificate files cannot be written";
    return written;
}

bool depot_build(const depot_init_request& request, std::string* problem)
{
    fs::path directory(request.directory);
    for (const char* inner : {"keys"})
        if (!depot_make_directory(directory / inner, depot_private_directory)) {
            *problem = "directories cannot be made";
            return false;
        }
    for (const char* inner : {"tls", "releases", "files", "rest"})
        if (!depot_make_directory(directory / inner, depot_public_directory)) {
            *problem = "directories cannot be made";
            return false;
        }
    if (!depot_release_prepare(directory.string(), problem)) return false;
    if (!depot_make_tls_material(directory, request.hosts, problem)) return false;
    // The level word rather than a number: the file format reads a quoted hexadecimal option as 0.
    std::string tls = "<tls key='keys/server-key.pem' certificate='tls/server.pem' passphrase='' "
                      "authority='tls/authority.pem' mode='accept-invalid'/>\n";
    if (!depot_write_file((directory / "tls.xml").string(), tls, depot_public_file) ||
        !depot_write_file((directory / "depot.conf").string(), depot_conf_text(request), depot_private_file)) {
        *problem = "settings cannot be written";
        return false;
    }
    depot_settings settings;
    if (!depot_settings_load((directory / "depot.conf").string(), &settings, problem)) return false;
    depot_database* database = depot_database_open(directory.string(), settings, true, problem);
    if (database == nullptr) return false;
    depot_database_close(database);
    // Hashes are no secrets, but nobody else has a use for them either.
    std::error_code ignored;
    if (settings.database == "sqlite")
        fs::permissions(directory / "depot.db", static_cast<fs::perms>(depot_private_file), fs::perm_options::replace,
                        ignored);
    return true;
}

// Reads the arguments; 0, or the exit status of a misuse.
int depot_init_arguments(int argument_count, char** argument_list, depot_init_request* request)
{
    for (int index = 1; index < argument_count; index++) {
        std::string word = argument_list[index];
        bool valued = word == "--host" || word == "--database" || word == "--port";
        if (valued && index + 1 >= argument_count) return depot_misuse(word + " needs a value");
        if (word == "--host") {
            std::string host = argument_list[++index];
            if (host.empty() || host.find_first_of(" ,/\\") != std::string::npos)
                return depot_misuse("host names take no blank, comma or slash");
            request->hosts.push_back(host);
        } else if (word == "--database") {
            request->database = argument_list[++index];
        } else if (word == "--port") {
            long port = std::strtol(argument_list[++index], nullptr, 10);
            if (port < 1 || port > 65535) return depot_misuse("--port takes 1 to 65535");
            request->port = static_cast<unsigned>(port);
        } else if (!word.empty() && word[0] == '-') {
            return depot_misuse("init: unknown option " + word);
        } else if (request->directory.empty()) {
            request->directory = word;
        } else {
            return depot_misuse("init takes one directory");
        }
    }
    if (request->directory.empty()) return depot_misuse("init needs a directory");
    if (request->database.find('\n') != std::string::npos) return depot_misuse("--database takes one line");
    if (request->hosts.empty()) request->hosts = {"localhost", "127.0.0.1"};
    return 0;
}

}  // namespace

int depot_init_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_init_help, stdout);
        return depot_exit_ok;
    }
    depot_init_request request;
    if (int misuse = depot_init_arguments(argument_count, argument_list, &request)) return misuse;
    std::error_code failure;
    if (fs::exists(request.directory, failure) && !fs::is_empty(request.directory, failure)) {
        depot_complain("init: " + request.directory + " exists and is not empty");
        return depot_exit_failure;
    }
    std::string problem;
    bool made = depot_make_directory(request.directory, depot_private_directory);
    if (!made) problem = "it cannot be made";
    if (made) made = depot_build(request, &problem);
    if (!made) {
        // Only what init made goes: the directory was absent or empty.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(request.directory, ignored)) fs::remove_all(entry, ignored);
        depot_complain("init: " + request.directory + ": " + problem);
        return depot_exit_failure;
    }
    std::printf("depot ready in %s\n", request.directory.c_str());
    return depot_exit_ok;
}
