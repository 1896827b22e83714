// The package download in one pass: read once, hashed, copied and unpacked out of sight on the way;
// resumed from its last byte when the connection breaks.
#pragma once

#include "rest/rest.h"

#include <cstdio>
#include <string>

struct package_staging;
struct read_ahead;
struct tls_digest;

constexpr int package_download_no_body = 1;  // the first answer was no package (see response and report)
constexpr int package_download_failed = 2;   // the body broke off for good, or could not be kept

struct package_download {
    std::string url;
    rest_header* credentials;  // sent with every request; released by package_download_end
    long long body_limit;
    std::FILE* copy;          // the package file kept for the move step, or null
    std::string copy_name;    // its name, to make it again when the package starts over
    rest_response* response;  // the first answer (the caller's to release)
    rest_client_report report;
    rest_body_stream stream;
    tls_digest* digest;
    package_staging* staging;  // the staged tree once the run ends (the caller takes it over)
    int staged;                // 0 when the unpacker took the whole package
    long long received;  // bytes of the package (inflated)
    long long wire;      // bytes of the body as sent (compressed when the answer is gzip)
    struct package_inflater* inflater;  // while the answer is gzip
    std::string validator;
    int attempts;
    int wire_passes;  // passes over the package begun
    int write_error;  // errno of a package copy that could not be written (a full disk), or 0
    read_ahead* ahead;  // the body read on a thread of its own while the unpacker works
    bool failed;
    bool restarted;
    bool abandon;  // the body failed: the staging is abandoned when the unpacker reaches its end
};

// 0 when the whole body was read (staged tells whether it unpacked); otherwise one of the codes above.
int package_download_run(package_download& download, const char* start_directory, const char* package_name);
// 0 when the signature file holds a valid signature of the body's bytes by the key's owner.
int package_download_verify(package_download& download, const char* public_key, const char* signature_file);
// Releases what the download still holds (staging included, when the caller left it there).
void package_download_end(package_download& download);
// Whether this build can inflate a gzip answer (1) or not (0).
int package_download_compressed();
// Whether a download from the URL asks for a gzip answer: 1 when this build can inflate one and the
// compressed_download setting says yes, or auto and the URL's host is not this machine.
int package_download_compressed_for(const char* url);
// Progress of the bytes received, for the person at the terminal; answers the function it replaces.
rest_progress_function package_download_progress(rest_progress_function function);
