// The JSON pull reader on arbitrary bytes with caller buffers of every size: no text may be written
// beyond the buffer, and the events must come to an end.
#include "fuzz/fuzz_support.h"
#include "json/json.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    fuzz_box();
    fuzz_balance balance;
    // The first byte picks the caller's capacity: small ones cut keys and values, 16000 is the unpacker's.
    int capacity = data[0] == 0xFF ? 16000 : data[0] + 1;
    fuzz_write_file("input.json", data + 1, size - 1);
    json_stream* stream = json_pull_open("input.json");
    if (stream != nullptr) {
        // Exactly the capacity, so the address sanitizer sees a write past its end.
        auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(capacity));
        std::size_t events = 0;
        while (json_pull_next(stream, buffer.get(), capacity) != JSON_ERROR)
            if (++events > 2 * size + 8) fuzz_fail("the pull reader does not come to an end");
        stream = json_pull_close(stream);
    }
    balance.check();
    fuzz_clear_box();
    return 0;
}
