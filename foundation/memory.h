// Traced memory: every block carries its size twice and a sequence number so damage is caught on release,
// and two process-wide counters prove that every allocation was given back.
#pragma once

#include <atomic>
#include <cstdint>

// Atomic: a server's worker threads allocate and release beside its loop.
extern std::atomic<std::uint64_t> allocations;
extern std::atomic<std::uint64_t> liberations;
// Names the process in trace lines and corruption messages; null reads as "unknown".
extern const char* process_label;

// Exit status of a process whose heap bookkeeping was found damaged.
constexpr int memory_corruption_status = 70;

void* allocate(int size, const char* tag);
char* allocate_string(const char* text);
void* liberate(void* pointer);
void memory_trace(const char* name, std::uint64_t first, std::uint64_t second, const char* tail);

// Typed release, so callers write `text = liberate(text);` for any record or text pointer.
template <class T> T* liberate(T* pointer)
{
    liberate(const_cast<void*>(static_cast<const void*>(pointer)));
    return nullptr;
}
