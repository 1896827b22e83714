// Progress of a package download for the person at the terminal: bytes, rate and (when the length is
// known) percentage, redrawn on one line of standard error. Standard output keeps exactly its step
// lines, and nothing is drawn when standard error is not a terminal or the download is small.
#include "installer/service_steps.h"

#include "installer/package_download.h"

#include "foundation/bounded_text.h"
#include "platform/platform.h"
#include "rest/rest.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr long long progress_threshold = 4LL << 20;  // smaller downloads end before a line would help
constexpr double progress_interval = 0.2;           // seconds between redraws
constexpr double progress_mebibyte = 1024.0 * 1024.0;
constexpr std::size_t progress_line_area = 128;

using progress_clock = std::chrono::steady_clock;

// The download being shown: its start, the last redraw, whether a line is on the screen.
struct progress_state {
    progress_clock::time_point start;
    progress_clock::time_point drawn;
    bool showing;
};

progress_state progress;

double progress_seconds(progress_clock::time_point since)
{
    return std::chrono::duration<double>(progress_clock::now() - since).count();
}

void progress_draw(long long received, long long expected)
{
    char line[progress_line_area];
    download_progress_text(line, sizeof line, received, expected, progress_seconds(progress.start));
    // The padding wipes what a longer earlier line left.
    std::fprintf(stderr, "\r%-60s", line);
    std::fflush(stderr);
    progress.drawn = progress_clock::now();
    progress.showing = true;
}

void progress_update(long long received, long long expected)
{
    bool large = expected > progress_threshold || received > progress_threshold;
    if (!large) return;
    bool finished = expected > 0 && received >= expected;
    if (!finished && progress.showing && progress_seconds(progress.drawn) < progress_interval) return;
    progress_draw(received, expected);
}

}  // namespace

void download_progress_text(char* area, std::size_t capacity, long long received, long long expected,
                            double seconds)
{
    double done = static_cast<double>(received) / progress_mebibyte;
    double rate = seconds > 0 ? done / seconds : 0;
    if (expected > 0) {
        long long percent = received >= expected ? 100 : received * 100 / expected;
        text_format(area, capacity, "%.1f of %.1f MiB  %.1f MiB/s  %lld%%", done,
                    static_cast<double>(expected) / progress_mebibyte, rate, percent);
    } else {
        text_format(area, capacity, "%.1f MiB  %.1f MiB/s", done, rate);
    }
}

void download_progress_begin()
{
    progress = progress_state{progress_clock::now(), progress_clock::now(), false};
    if (platform_is_terminal(stderr) == 0) return;
    rest_set_body_progress(progress_update);
    package_download_progress(progress_update);
}

void download_progress_end()
{
    rest_set_body_progress(nullptr);
    package_download_progress(nullptr);
    if (progress.showing) std::fputc('\n', stderr);
    progress.showing = false;
}
