// Traced allocation: size, user area, size copy, sequence number and slack in one heap block.
// A release checks the two sizes and the sequence number before the block goes back to the heap.
#include "foundation/memory.h"

#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<std::uint64_t> allocations = 0;
std::atomic<std::uint64_t> liberations = 0;
const char* process_label = nullptr;

namespace {

constexpr std::size_t memory_word = 8;
constexpr std::size_t memory_overhead = 40;  // size, size copy, sequence number, 16 bytes of slack
constexpr unsigned char memory_filler = 0xED;
constexpr std::size_t memory_message_area = 1024;
constexpr std::size_t memory_trace_area = 16000;
constexpr std::size_t memory_trace_tail = 32;
// Sizes come in as signed 32-bit numbers, so a header above this was never written by allocate.
constexpr std::uint64_t memory_largest_size = 0x7fffffff;

long memory_trace_target = 0;

const char* memory_label() { return process_label != nullptr ? process_label : "unknown"; }

std::uint64_t memory_read_word(const unsigned char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, memory_word);
    return word;
}

void memory_write_word(unsigned char* at, std::uint64_t word) { std::memcpy(at, &word, memory_word); }

[[noreturn]] void memory_corruption(const char* format, std::uint64_t header, std::uint64_t copy,
                                    std::uint64_t sequence)
{
    char message[memory_message_area];
    text_format(message, sizeof message, format, memory_label(), static_cast<unsigned long long>(header),
                static_cast<unsigned long long>(copy), static_cast<unsigned long long>(sequence),
                static_cast<unsigned long long>(allocations));
    log_message(message);
    // A damaged heap is a failure: end at once, with a status no caller can mistake for success.
    std::fflush(stdout);
    std::_Exit(memory_corruption_status);
}

}  // namespace

void* allocate(int size, const char* tag)
{
    (void)tag;
    if (size < 0) return nullptr;
    std::size_t user = static_cast<std::size_t>(size);
    auto* block = static_cast<unsigned char*>(std::malloc(user + memory_overhead));
    if (block == nullptr) return nullptr;
    std::memset(block, memory_filler, user + memory_overhead);
    unsigned char* area = block + memory_word;
    std::memset(area, 0, user);
    memory_write_word(block, user);
    memory_write_word(area + user, user);
    memory_write_word(area + user + memory_word, allocations.fetch_add(1));
    return area;
}

char* allocate_string(const char* text)
{
    if (text == nullptr) return nullptr;
    std::size_t length = std::strlen(text);
    if (length >= memory_largest_size) return nullptr;
    auto* copy = static_cast<char*>(allocate(static_cast<int>(length + 1), "unknown"));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

void* liberate(void* pointer)
{
    if (pointer == nullptr) return nullptr;
    auto* area = static_cast<unsigned char*>(pointer);
    unsigned char* block = area - memory_word;
    std::uint64_t header = memory_read_word(block);
    // A header this large would send the checks below outside the block; report it instead.
    if (header > memory_largest_size)
        memory_corruption("%s:memtrace::memory:corruption:%llu != %llu (%llu of ,%llu)", header, 0, 0);
    std::uint64_t copy = memory_read_word(area + header);
    std::uint64_t sequence = memory_read_word(area + header + memory_word);
    if (sequence >= allocations)
        memory_corruption("%s:memtrace:memory:corruption:%llu != %llu (%llu of %llu)", header, copy, sequence);
    if (header != copy)
        memory_corruption("%s:memtrace::memory:corruption:%llu != %llu (%llu of ,%llu)", header, copy, sequence);
    memory_trace("liberate", sequence, header, " ");
    std::free(block);
    liberations++;
    if (liberations > allocations) memory_trace("more_free_than_alloc", 0, 0, " ");
    return nullptr;
}

void memory_trace(const char* name, std::uint64_t first, std::uint64_t second, const char* tail)
{
    if (process_label == nullptr) {
        const char* target = std::getenv("ALLOCATION_CHECK");
        if (target != nullptr) memory_trace_target = std::atol(target);
    }
    // Asking for the process id is a system call: without a target there is nothing to compare.
    if (memory_trace_target == 0 || memory_trace_target != platform_process_id()) return;
    char line[memory_trace_area];
    text_format(line, sizeof line, "%s:memtrace:%llu:%s:%llu:", memory_label(),
                static_cast<unsigned long long>(first), name, static_cast<unsigned long long>(second));
    std::size_t length = std::strlen(line);
    for (std::size_t i = 0; tail != nullptr && i < memory_trace_tail && length + 1 < sizeof line; i++) {
        char c = tail[i];
        if (c == 0 || c == ' ' || c == ':') break;
        line[length++] = c;
    }
    line[length] = 0;
    log_message(line);
}
