// Settings of the implementation: hosts, credentials and defaults that are never compiled in,
// read from a "key = value" file named by OSTREL_INSTALL_CONFIG.
#pragma once

#include <string>

struct tool_settings_record {
    std::string default_domain = "ostrel.example";
    std::string database_password;  // no built-in value: the environment is not written without it
};

extern tool_settings_record tool_settings;

// The settings file in use: OSTREL_INSTALL_CONFIG, or /etc/ostrel/install.conf (Windows:
// C:\ProgramData\Ostrel\install.conf).
const char* tool_settings_path();
// Reads the settings file over the defaults. A missing file is fine (0). A file that cannot be read,
// a malformed line or an unknown key gives non-zero and a message naming the file and the line;
// lines before the faulty one have taken effect.
int tool_settings_load(std::string* problem);
