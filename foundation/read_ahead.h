// Read-ahead: a source of bytes run on a thread of its own, so that what produces the bytes (a
// connection, decryption, inflation, a digest) overlaps with what consumes them (parsing, writing).
#pragma once

#include <cstddef>

// Up to capacity bytes into area: their count, 0 at the end (which is final).
using read_ahead_source = std::size_t (*)(void* context, unsigned char* area, std::size_t capacity);

struct read_ahead;

// Starts calling source on a new thread, keeping up to blocks blocks of block_size bytes ready.
// Null when the memory or the thread cannot be had (the caller may then read the source directly).
read_ahead* read_ahead_start(read_ahead_source source, void* context, std::size_t block_size, int blocks);
// The next bytes, in the source's order; 0 once the source has ended. Called from one thread.
std::size_t read_ahead_read(read_ahead* ahead, unsigned char* area, std::size_t capacity);
// Stops asking the source for more (a call in progress completes), waits for the thread and
// releases everything; answers null.
read_ahead* read_ahead_finish(read_ahead* ahead);
