// The gzip copy of a package that publish stores beside it: a package is hexadecimal text, so a
// client that takes gzip receives about half the bytes. Written once per publish, never per request.
#include "depot/depot_internal.h"

#include "foundation/file_handle.h"
#include "platform/platform.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

// The copy is made once per publish and sent on every install, so size wins over speed. Scrambled
// content leaves few long matches, and the filtered strategy codes short ones as literals: on
// packages of random and of real trees it is 13 to 23 % smaller than level 1 of the default strategy
// and 6 to 11 % smaller than level 9 (at about 8 MB/s, level 1 runs at 30).
constexpr int depot_gzip_level = 6;
constexpr int depot_gzip_strategy = Z_FILTERED;
constexpr int depot_gzip_window = 16 + MAX_WBITS;  // 16: a gzip wrapper, not a bare zlib stream
constexpr int depot_gzip_memory = 9;
constexpr std::size_t depot_gzip_area = 256 * 1024;

struct depot_deflater {
    z_stream stream{};
    bool started = false;
    ~depot_deflater()
    {
        if (started) deflateEnd(&stream);
    }
};

// Streams source into target, compressed; false with the reason.
bool depot_deflate_file(const std::string& source, const std::string& target, std::string* problem)
{
    file_handle in(platform_open_file(source.c_str(), "rb"));
    file_handle out(platform_open_file(target.c_str(), "wb"));
    if (!in || !out) {
        *problem = "the gzip copy cannot be made: " + std::string(std::strerror(errno));
        return false;
    }
    depot_deflater deflater;
    if (deflateInit2(&deflater.stream, depot_gzip_level, Z_DEFLATED, depot_gzip_window, depot_gzip_memory,
                     depot_gzip_strategy) != Z_OK) {
        *problem = "the gzip copy cannot be made: no compressor";
        return false;
    }
    deflater.started = true;
    auto input = std::make_unique<unsigned char[]>(depot_gzip_area);
    auto output = std::make_unique<unsigned char[]>(depot_gzip_area);
    z_stream& stream = deflater.stream;
    int flush = Z_NO_FLUSH;
    do {
        std::size_t got = std::fread(input.get(), 1, depot_gzip_area, in.get());
        if (std::ferror(in.get())) {
            *problem = "the package cannot be read for its gzip copy";
            return false;
        }
        flush = std::feof(in.get()) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.get();
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = output.get();
            stream.avail_out = static_cast<uInt>(depot_gzip_area);
            if (deflate(&stream, flush) == Z_STREAM_ERROR) {
                *problem = "the gzip copy cannot be made: compressor failed";
                return false;
            }
            std::size_t made = depot_gzip_area - stream.avail_out;
            if (std::fwrite(output.get(), 1, made, out.get()) != made) {
                *problem = "the gzip copy cannot be written: " + std::string(std::strerror(errno));
                return false;
            }
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    if (std::fflush(out.get()) != 0) {
        *problem = "the gzip copy cannot be written: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool depot_stage_gzip(const std::string& package, std::string* problem)
{
    std::string target = package + ".gz";
    // Hidden while it is written, as every file being published is.
    fs::path part_path = fs::path(package).parent_path() / ".";
    part_path += fs::path(target).filename();
    part_path += ".part";
    std::string part = part_path.string();
    std::error_code failure;
    // The release began as hard links to the previous one: its copy is of the old package.
    fs::remove(target, failure);
    if (failure) {
        *problem = "the old gzip copy cannot be removed: " + failure.message();
        return false;
    }
    if (!depot_deflate_file(package, part, problem)) {
        fs::remove(part, failure);
        return false;
    }
    // A copy that saves nothing is not worth serving; it would also share the package's ETag,
    // which is made of size and time.
    std::uintmax_t compressed = fs::file_size(part, failure);
    std::uintmax_t plain = failure ? 0 : fs::file_size(package, failure);
    if (failure || compressed >= plain) {
        fs::remove(part, failure);
        return true;
    }
    fs::permissions(part, static_cast<fs::perms>(0644), fs::perm_options::replace, failure);
    if (failure || platform_sync_path(part.c_str()) != 0) {
        *problem = "the gzip copy cannot be written to the disk";
        fs::remove(part, failure);
        return false;
    }
    fs::rename(part, target, failure);
    if (failure) *problem = "the gzip copy cannot be renamed into the release: " + failure.message();
    return !failure;
}
