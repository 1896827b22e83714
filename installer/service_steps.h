// The steps of the run modes that talk to the service and the depot: login, package retrieval,
// installation and registration, version check and self-update.
#pragma once

#include <cstddef>

struct rest_header;

int check_authorization();
// 0; 1 when the working directory could not be prepared; otherwise the code of its failure line.
int register_package(const char* nature);
int fetch_package(unsigned stamp);
int install_package();
int install_update();
int check_for_update(unsigned stamp, int update_wanted);
int perform_update(unsigned stamp);

// Progress of a package download on standard error, shown only when it is a terminal and the download
// is large; standard output keeps exactly its step lines.
void download_progress_begin();
void download_progress_end();
// The text of one progress line (without the carriage return that redraws it) into area.
void download_progress_text(char* area, std::size_t capacity, long long received, long long expected,
                            double seconds);

// True when the file carries a valid signature by the owner of depot_public_key_file, fetched from
// signature_url over the client (with headers, taken over) or, on the proxy path, through wget into
// signature_file. The signature file is removed again in every case.
bool signature_valid(const char* file, const char* signature_url, rest_header* headers, bool through_proxy,
                     const char* signature_file);
