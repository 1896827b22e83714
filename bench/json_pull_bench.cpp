// Pull-reader benchmark: reads a JSON file event by event with a 16000-byte buffer, as the package
// unpacker does, and reports the events, the bytes of values, the time taken and the peak memory.
#include "json/json.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s file.json\n", argv[0]);
        return 2;
    }
    constexpr int capacity = 16000;
    static char buffer[capacity];
    auto start = std::chrono::steady_clock::now();
    json_stream* stream = json_pull_open(argv[1]);
    if (stream == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    unsigned long long events = 0, value_bytes = 0;
    int event;
    while ((event = json_pull_next(stream, buffer, capacity)) != JSON_ERROR) {
        events++;
        if (event == JSON_VALUE) value_bytes += std::strlen(buffer);
    }
    stream = json_pull_close(stream);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("events %llu, value bytes %llu, %.3f s, peak RSS %ld KiB\n", events, value_bytes, seconds,
                usage.ru_maxrss);
    return 0;
}
