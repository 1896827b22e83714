// Working directories: one fresh private directory per exchange with the service or the depot, named
// after the run's time stamp, holding the TLS key, certificates and configuration file and a "rest"
// directory for received bodies; entered while in use and removed afterwards.
#pragma once

#include <cstddef>

constexpr std::size_t working_directory_area = 16;  // "qxt" and ten digits

// "qxt<stamp>" into buffer (capacity bytes).
void working_directory_name(char* buffer, std::size_t capacity, unsigned stamp);
// 0 with the working directory ready and current; otherwise the code of the failure line printed.
int prepare_working_directory(unsigned stamp);
// 0 with the working directory gone and its parent current again; otherwise the failure line's code.
int clean_working_directory(unsigned stamp);
// Writes the key, certificates and TLS configuration into "security"; 0 or 500 (or the failure code
// of a setting).
int prepare_security();
// Writes one PEM line table: its path, then per block the header words (the last ending in a hyphen),
// the base64 lines and the footer words, then a null entry. The path, or null when the file cannot
// be written or the table is cut short or has a header or footer line over 4095 characters.
const char* write_pem_file(const char* const* lines);
int remove_security_files();

// The settings of the TLS material: trust_file must be set (on Windows, where it is empty by default,
// the system's "ROOT" store stands in for it), and the tool's own key and certificate
// come as a pair or not at all. 0, or the code of the failure line (22, the key, "not set").
unsigned require_security_settings();
// 0 when the setting has a value; otherwise the failure line (22, the key, "not set") and its code.
unsigned require_setting(const char* key);
