// The installer's global settings record, read by every layer (diagnostic switches, TLS file name,
// client agent, install path). Plain data; nothing in it is ever released.
#pragma once

#include <cstddef>

constexpr std::size_t step_label_area = 1024;
constexpr std::size_t program_path_area = 1024;
constexpr std::size_t argument_entries = 32;  // the tool's path, 30 arguments and the closing null
constexpr std::size_t install_path_area = 2048;

enum installation_mode { mode_install = 0, mode_update = 1, mode_check = 2, mode_unpack = 3 };

struct installation_settings_record {
    int trace = 0;
    int restart = 0;
    int mode = mode_install;
    int argument_count = 0;
    int verbose = 0;
    int debug = 0;
    // Command-line values point at the argument itself; registry values are allocate_string copies.
    const char* account = nullptr;
    const char* key = nullptr;
    const char* engine = nullptr;
    const char* system = "win11";
    const char* agent = "QXTW10a";
    const char* product = "wvorn64";
    const char* domain = nullptr;  // the default_domain setting once the settings file is read
    const char* hostname = nullptr;
    const char* tls_file = nullptr;
    const char* authorization = nullptr;
    const char* tool_version = "1.1.3";
    const char* latest_version = "1.1.3";
    const char* tool_date = "21/06/2025";
    char step_label[step_label_area] = {};
    char program_path[program_path_area] = {};
    const char* arguments[argument_entries] = {};
    char install_path[install_path_area] = {};
};

extern installation_settings_record installation_settings;
