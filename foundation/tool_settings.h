// Settings of the implementation: hosts, credentials and defaults that are never compiled in,
// read from a "key = value" file named by OSTREL_INSTALL_CONFIG.
#pragma once

#include "platform/platform.h"

#include <string>

struct tool_settings_record {
    std::string default_domain = "ostrel.example";
    std::string database_password;  // no built-in value: the environment is not written without it
    std::string network_timeout = "60";  // seconds a connect, read or write may wait for the peer
    std::string tls_accept_any_chain = "no";  // "yes": the TLS chain callback accepts every chain
    std::string tls_passphrase;               // passphrase of TLS keys when no configuration names one
    // The service and the depot: "name" or "name:port". No built-in host: a run that needs one
    // without it says so before it connects anywhere.
    std::string service_host;
    std::string depot_host;
    std::string update_host;  // empty: the depot host serves the tool's executables too
    std::string depot_user;
    std::string depot_password;
    // Authorities the service's and depot's certificates must chain to. Empty on Windows: the
    // system's "ROOT" store.
    std::string trust_file = platform_default_trust_file();
    // The tool's own TLS identity; without key and certificate a fresh pair is made for each run.
    std::string client_key_file;
    std::string client_certificate_file;
    std::string client_chain_file;
    std::string version_check = "no";  // "yes": ask the service for a newer tool before installing
    std::string depot_public_key_file;  // Ed25519 key that signs packages and the tool's executables
    std::string api_key;                // the account's API key when --key gives none
    std::string package_limit = "4294967296";  // bytes a package or a new program may hold
    // "yes": packages are asked for gzip-compressed; "no": never; "auto": unless the depot is this
    // machine, where inflating costs more time than the transfer it saves.
    std::string compressed_download = "auto";
};

extern tool_settings_record tool_settings;

// network_timeout in seconds: a whole number from 1 to tool_network_timeout_limit (the file is
// refused otherwise); the default when the value was set to anything else.
constexpr unsigned tool_network_timeout_limit = 86400;
unsigned tool_network_timeout();
// package_limit in bytes: a whole number of at least 1 (the file is refused otherwise).
long long tool_package_limit();

// The settings file in use: OSTREL_INSTALL_CONFIG, or /etc/ostrel/install.conf (Windows:
// C:\ProgramData\Ostrel\install.conf).
const char* tool_settings_path();
// File settings given as relative paths are taken from the settings file's directory; version_check
// takes "yes" or "no". Reads the settings file over the defaults. A missing file at the default path is
// fine (0); one named by OSTREL_INSTALL_CONFIG must exist. The file must belong to the user running the
// tool or to root (Windows: the system or the administrators). A file
// that cannot be read, a malformed line or an unknown key gives non-zero and a message naming the
// file and the line; lines before the faulty one have taken effect. A file that the group or others
// may write is refused before any line is read: whoever can change it can change the secrets it
// holds. A file holding a secret that others may read is used, and warning (when given) says so.
int tool_settings_load(std::string* problem, std::string* warning = nullptr);
// The current value of a key of the file, or null for a key the file does not know.
const std::string* tool_settings_value(const char* key);
