// The package download in one pass: the body is read once from the connection, hashed for the
// signature as it arrives, copied to the package file the move step names, and pulled through the
// unpacker into a staging directory. A body cut short is asked for again from its last byte.
#include "installer/package_download.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/read_ahead.h"
#include "foundation/steps.h"
#include "foundation/tool_settings.h"
#include "foundation/text_readers.h"
#include "json/json.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "service/package.h"
#include "service/service.h"
#include "tls/tls_material.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef OSTREL_HAVE_ZLIB
#include <zlib.h>
#endif

constexpr std::size_t download_inflate_area = 64 * 1024;

// The inflation of a gzip answer: the compressed bytes wait in area until inflate takes them.
struct package_inflater {
#ifdef OSTREL_HAVE_ZLIB
    z_stream stream;
#endif
    bool ended;  // the gzip member ended: the package is whole
    unsigned char area[download_inflate_area];
};

namespace {

constexpr int download_status_ok = 200;
constexpr int download_status_partial = 206;
constexpr int download_attempts = 5;  // resumptions of one download before it counts as failed
constexpr std::size_t download_header_area = 512;
constexpr std::size_t download_drain_area = 16000;
// The body runs this far ahead of the unpacker: enough to ride over a slow write, little memory.
constexpr std::size_t download_ahead_block = 256 * 1024;
constexpr int download_ahead_blocks = 4;

rest_progress_function download_progress = nullptr;

const char* download_header(const rest_response* response, const char* name)
{
    const rest_header* header = rest_resolve_header(response->first_header, name);
    return header != nullptr ? header->value : nullptr;
}

// The validator a resumption names in If-Range: a strong ETag, else the Last-Modified date.
void download_keep_validator(package_download& download, const rest_response* response)
{
    const char* tag = download_header(response, "ETag");
    const char* modified = download_header(response, "Last-Modified");
    const char* chosen = tag != nullptr && std::strncmp(tag, "W/", 2) != 0 ? tag : modified;
    download.validator = chosen != nullptr ? chosen : "";
}

// A 206 answer continues the body only when its range starts at the byte asked for.
bool download_range_fits(const package_download& download, const rest_response* response)
{
    const char* range = download_header(response, "Content-Range");
    if (range == nullptr || std::strncmp(range, "bytes ", 6) != 0) return false;
    const char* end = nullptr;
    std::int64_t first = text_read_decimal(range + 6, &end);
    return end != range + 6 && first == download.wire;
}

void download_end_inflater(package_download& download)
{
    if (download.inflater == nullptr) return;
#ifdef OSTREL_HAVE_ZLIB
    inflateEnd(&download.inflater->stream);
#endif
    delete download.inflater;
    download.inflater = nullptr;
}

// A whole body (the first answer, or one that starts over) in gzip gets a fresh inflater.
bool download_start_coding(package_download& download, const rest_response* response)
{
    download_end_inflater(download);
    const char* coding = download_header(response, "Content-Encoding");
    if (coding == nullptr || text_equal_nocase(coding, "identity")) return true;
#ifdef OSTREL_HAVE_ZLIB
    if (!text_equal_nocase(coding, "gzip")) return false;
    auto inflater = std::make_unique<package_inflater>();
    inflater->stream = z_stream{};
    // 16 + the window bits: a gzip wrapper, not a bare zlib stream.
    if (inflateInit2(&inflater->stream, 16 + MAX_WBITS) != Z_OK) return false;
    download.inflater = inflater.release();
    return true;
#else
    return false;
#endif
}

int download_accept(void* context, const rest_response* response)
{
    auto& download = *static_cast<package_download*>(context);
    if (download.attempts == 0) {
        if (response->status != download_status_ok) return 0;
        download_keep_validator(download, response);
        return download_start_coding(download, response) ? 1 : 0;
    }
    if (response->status == download_status_partial) return download_range_fits(download, response) ? 1 : 0;
    if (response->status != download_status_ok) return 0;
    // The whole file again: it changed since the first answer, so everything starts from zero.
    download_keep_validator(download, response);
    download.restarted = true;
    return download_start_coding(download, response) ? 1 : 0;
}

bool download_take(package_download& download, const unsigned char* bytes, std::size_t length)
{
    if (tls_digest_update(download.digest, bytes, length) != 0) return false;
    if (download.copy != nullptr && std::fwrite(bytes, 1, length, download.copy) != length) {
        download.write_error = errno != 0 ? errno : EIO;
        return false;
    }
    download.received += static_cast<long long>(length);
    if (download_progress != nullptr) download_progress(download.received, -1);
    return true;
}

// One request for the rest of the body; true when its body is held in the stream.
bool download_request(package_download& download)
{
    rest_header* headers = rest_duplicate_headers(download.credentials);
    if (download.attempts == 0 && package_download_compressed_for(download.url.c_str()) != 0) {
        rest_header* last = headers;
        while (last != nullptr && last->next != nullptr) last = last->next;
        if (last != nullptr) rest_postfix_header(last, "Accept-Encoding", "gzip");
    }
    if (download.attempts > 0) {
        // A resumption asks for the same coding as the first answer, from the last byte sent.
        char range[download_header_area];
        text_format(range, sizeof range, "bytes=%lld-", download.wire);
        rest_header* last = headers;
        while (last != nullptr && last->next != nullptr) last = last->next;
        rest_header* added = rest_create_header("Range", range);
        if (last != nullptr) {
            last->next = added;
            if (added != nullptr) added->previous = last;
        } else {
            headers = added;
        }
        if (added != nullptr && !download.validator.empty()) rest_postfix_header(added, "If-Range", download.validator.c_str());
        if (added != nullptr && download.inflater != nullptr) rest_postfix_header(added, "Accept-Encoding", "gzip");
    }
    rest_transfer_bounds bounds = service_bounds(download.body_limit);
    rest_response* response =
        rest_client_get_streamed(download.url.c_str(), installation_settings.tls_file, installation_settings.agent,
                                 headers, &bounds, &download.report, &download.stream);
    bool held = download.stream.channel != nullptr;
    if (download.attempts == 0) {
        download.response = response;
        return held;
    }
    if (response != nullptr && response->body_kind == rest_body_file && response->body != nullptr)
        platform_remove_file(response->body);
    rest_drop_response(response);
    return held;
}

bool download_resume(package_download& download)
{
    rest_body_stream_close(&download.stream);
    while (download.attempts < download_attempts) {
        download.attempts++;
        if (download_request(download)) return true;
    }
    return false;
}

// The next bytes of the body as sent, resumed when the connection breaks: their count, 0 at the end
// (or once the download failed or started over).
std::size_t download_pull(package_download& download, unsigned char* area, std::size_t capacity)
{
    for (;;) {
        if (download.failed || download.restarted) return 0;
        long long got = rest_body_stream_read(&download.stream, reinterpret_cast<char*>(area), capacity);
        if (got > 0) {
            download.wire += got;
            return static_cast<std::size_t>(got);
        }
        if (got == 0) return 0;
        // A peer too slow for the bounds is not asked again: it would hold the run as long again.
        if (download.stream.result != rest_read_result::truncated || !download_resume(download))
            download.failed = true;
        if (download.failed || download.restarted) download.abandon = true;
    }
}

#ifdef OSTREL_HAVE_ZLIB
std::size_t download_inflate(package_download& download, unsigned char* area, std::size_t capacity)
{
    package_inflater* inflater = download.inflater;
    z_stream& stream = inflater->stream;
    for (;;) {
        if (inflater->ended) return 0;
        if (stream.avail_in == 0) {
            std::size_t got = download_pull(download, inflater->area, sizeof inflater->area);
            // The body ended (or failed) before the gzip member did: a package cut short.
            if (got == 0 || download.inflater != inflater) {
                if (download.inflater == inflater && !download.failed && !download.restarted) download.failed = true;
                return 0;
            }
            stream.next_in = inflater->area;
            stream.avail_in = static_cast<uInt>(got);
        }
        stream.next_out = area;
        stream.avail_out = static_cast<uInt>(capacity);
        int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) inflater->ended = true;
        else if (result != Z_OK && result != Z_BUF_ERROR) {
            download.failed = true;
            download.abandon = true;
            return 0;
        }
        std::size_t made = capacity - stream.avail_out;
        if (made > 0) return made;
    }
}
#endif

std::size_t download_source(void* context, unsigned char* area, std::size_t capacity)
{
    auto& download = *static_cast<package_download*>(context);
    std::size_t made = 0;
#ifdef OSTREL_HAVE_ZLIB
    if (download.inflater != nullptr)
        made = download_inflate(download, area, capacity);
    else
#endif
        made = download_pull(download, area, capacity);
    if (made == 0) return 0;
    if (download_take(download, area, made)) return made;
    download.failed = true;
    download.abandon = true;
    return 0;
}

// What the unpacker reads: the body as the read-ahead thread delivers it (or read here when no
// thread could be had). The staging is touched on this thread only, once the body has ended.
std::size_t download_next(void* context, unsigned char* area, std::size_t capacity)
{
    auto& download = *static_cast<package_download*>(context);
    std::size_t got = download.ahead != nullptr ? read_ahead_read(download.ahead, area, capacity)
                                                : download_source(&download, area, capacity);
    if (got == 0 && download.abandon) package_staging_abandon(download.staging);
    return got;
}

// Whatever the unpacker left unread still counts for the signature, which is over the whole body.
void download_drain(package_download& download)
{
    unsigned char area[download_drain_area];
    while (download_next(&download, area, sizeof area) > 0) {
    }
}

bool download_begin_pass(package_download& download)
{
    download.digest = tls_digest_free(download.digest);
    download.digest = tls_digest_begin();
    download.received = 0;
    download.wire = 0;
    download.abandon = false;
    if (download.copy != nullptr && download.wire_passes++ > 0) {
        // A package that starts over may be shorter: the kept copy starts over too.
        std::fclose(download.copy);
        platform_remove_file(download.copy_name.c_str());
        download.copy = platform_create_private_file(download.copy_name.c_str());
        if (download.copy == nullptr) return false;
    }
    return download.digest != nullptr;
}

// Whether a URL names this machine, by name or loopback address (no lookup: the text decides).
bool download_host_is_loopback(const std::string& url)
{
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
    std::size_t at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    if (!host.empty() && host[0] == '[') host = host.substr(1, host.find(']') - 1);
    else host = host.substr(0, host.find(':'));
    if (text_equal_nocase(host.c_str(), "localhost") || host == "::1") return true;
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

int package_download_compressed()
{
#ifdef OSTREL_HAVE_ZLIB
    return 1;
#else
    return 0;
#endif
}

int package_download_compressed_for(const char* url)
{
    if (package_download_compressed() == 0 || url == nullptr) return 0;
    const std::string& choice = tool_settings.compressed_download;
    if (choice == "no") return 0;
    return choice == "yes" || !download_host_is_loopback(url) ? 1 : 0;
}

rest_progress_function package_download_progress(rest_progress_function function)
{
    rest_progress_function previous = download_progress;
    download_progress = function;
    return previous;
}

int package_download_run(package_download& download, const char* start_directory, const char* package_name)
{
    download.stream.context = &download;
    download.stream.accept = download_accept;
    if (!download_request(download)) return package_download_no_body;
    for (int pass = 0;; pass++) {
        download.restarted = false;
        if (!download_begin_pass(download)) return package_download_failed;
        download.staging = package_staging_open(start_directory, false);
        if (download.staging == nullptr) return package_download_failed;
        download.ahead = read_ahead_start(download_source, &download, download_ahead_block, download_ahead_blocks);
        json_stream* reader = json_pull_open_source(package_name, download_next, &download);
        download.staged = reader != nullptr ? package_stage_stream(download.staging, reader) : -1;
        // A body that starts over is read again only when the unpacker stopped at its end, not when
        // it refused what came before.
        bool stopped_at_end = package_staging_abandoned(download.staging);
        download_drain(download);
        // The read-ahead thread has ended with the body: what it set may be read from here on.
        download.ahead = read_ahead_finish(download.ahead);
        if (download.restarted && stopped_at_end && pass < download_attempts) {
            download.staging = package_staging_discard(download.staging);
            continue;
        }
        break;
    }
    rest_body_stream_close(&download.stream);
    if (download.failed || download.restarted) return package_download_failed;
    if (download.copy != nullptr && std::fflush(download.copy) != 0) return package_download_failed;
    return 0;
}

int package_download_verify(package_download& download, const char* public_key, const char* signature_file)
{
    tls_digest* digest = download.digest;
    download.digest = nullptr;
    return tls_verify_digest(digest, public_key, signature_file);
}

void package_download_end(package_download& download)
{
    download.ahead = read_ahead_finish(download.ahead);
    rest_body_stream_close(&download.stream);
    download_end_inflater(download);
    download.digest = tls_digest_free(download.digest);
    download.staging = package_staging_discard(download.staging);
    if (download.copy != nullptr) std::fclose(download.copy);
    download.copy = nullptr;
    rest_liberate_headers(download.credentials);
    download.credentials = nullptr;
}
