// The steps of the run modes that talk to the service and the depot: login, package retrieval,
// installation and registration, version check and self-update.
#pragma once

#include "rest/rest.h"

#include <cstddef>

int check_authorization();
// 0; 1 when the working directory could not be prepared; otherwise the code of its failure line.
int register_package(const char* nature);
int fetch_package(unsigned stamp);
int install_package();
int install_update();
int check_for_update(unsigned stamp, int update_wanted);
// Removes the program a self-update on Windows renamed aside (a running image cannot be removed, so
// the next run does it); nothing when there is none or it still runs.
void remove_replaced_program();
int perform_update(unsigned stamp);

// Progress of a package download on standard error, shown only when it is a terminal and the download
// is large; standard output keeps exactly its step lines.
void download_progress_begin();
void download_progress_end();
// The text of one progress line (without the carriage return that redraws it) into area.
void download_progress_text(char* area, std::size_t capacity, long long received, long long expected,
                            double seconds);

// The failure line for a connection that could not be used (its code), or 0 when report names none.
unsigned connection_failure(const rest_client_report& report);

// Whether a downloaded file carries a valid signature by the owner of depot_public_key_file, fetched
// from signature_url (with headers, taken over; at most service_signature_limit bytes). 0 when it
// does; otherwise the code of the failure line printed: a connection that could not be used, or 500
// with subject and "signature".
unsigned signature_check(const char* file, const char* signature_url, rest_header* headers, const char* subject);

// The same check of a package read in one pass, over the digest its download took on the way.
struct package_download;
unsigned signature_check_download(package_download& download, const char* signature_url, rest_header* headers,
                                  const char* subject);

// A file setting the run needs: set, readable, and writable by nobody but its owner (whoever could
// change the trusted authorities or the signing key could slip in another server or other code). 0,
// or the code of the failure line.
unsigned require_trusted_file(const char* key);
