// A ring of blocks between one producing thread and one consuming thread. A block belongs to the
// producer until it is counted as filled and to the consumer until it is given back, so the bytes
// themselves are copied outside the lock.
#include "foundation/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

struct read_ahead_block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t length;
};

}  // namespace

struct read_ahead {
    read_ahead_source source;
    void* context;
    std::size_t block_size;
    std::vector<read_ahead_block> blocks;
    std::size_t filled;  // blocks ready for the consumer, starting at head
    std::size_t head;
    std::size_t taken;  // bytes of the head block the consumer already has
    bool ended;         // the source said 0: after the filled blocks there is nothing
    bool stopping;
    std::mutex lock;
    std::condition_variable changed;
    std::thread producer;
};

namespace {

// Fills one block as far as the source goes; false once the source has ended.
bool read_ahead_fill(read_ahead* ahead, read_ahead_block& block)
{
    block.length = 0;
    while (block.length < ahead->block_size) {
        std::size_t got =
            ahead->source(ahead->context, block.bytes.get() + block.length, ahead->block_size - block.length);
        if (got == 0) return false;
        block.length += std::min(got, ahead->block_size - block.length);
    }
    return true;
}

void read_ahead_produce(read_ahead* ahead)
{
    std::size_t tail = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(ahead->lock);
            ahead->changed.wait(guard, [ahead] { return ahead->stopping || ahead->filled < ahead->blocks.size(); });
            if (ahead->stopping) break;
        }
        read_ahead_block& block = ahead->blocks[tail];
        bool more = read_ahead_fill(ahead, block);
        std::lock_guard<std::mutex> guard(ahead->lock);
        if (block.length > 0) {
            ahead->filled++;
            tail = (tail + 1) % ahead->blocks.size();
        }
        if (!more) ahead->ended = true;
        ahead->changed.notify_all();
        if (!more) return;
    }
    std::lock_guard<std::mutex> guard(ahead->lock);
    ahead->ended = true;
    ahead->changed.notify_all();
}

}  // namespace

read_ahead* read_ahead_start(read_ahead_source source, void* context, std::size_t block_size, int blocks)
{
    if (source == nullptr || block_size == 0 || blocks < 1) return nullptr;
    auto ahead = std::unique_ptr<read_ahead>(new (std::nothrow) read_ahead{});
    if (ahead == nullptr) return nullptr;
    ahead->source = source;
    ahead->context = context;
    ahead->block_size = block_size;
    try {
        ahead->blocks.resize(static_cast<std::size_t>(blocks));
        for (read_ahead_block& block : ahead->blocks) block.bytes = std::make_unique<unsigned char[]>(block_size);
        ahead->producer = std::thread(read_ahead_produce, ahead.get());
    } catch (...) {
        return nullptr;
    }
    return ahead.release();
}

std::size_t read_ahead_read(read_ahead* ahead, unsigned char* area, std::size_t capacity)
{
    if (ahead == nullptr || capacity == 0) return 0;
    std::unique_lock<std::mutex> guard(ahead->lock);
    ahead->changed.wait(guard, [ahead] { return ahead->filled > 0 || ahead->ended; });
    if (ahead->filled == 0) return 0;
    read_ahead_block& block = ahead->blocks[ahead->head];
    std::size_t offset = ahead->taken;
    guard.unlock();
    std::size_t count = std::min(capacity, block.length - offset);
    std::memcpy(area, block.bytes.get() + offset, count);
    guard.lock();
    ahead->taken += count;
    if (ahead->taken == block.length) {
        ahead->taken = 0;
        ahead->head = (ahead->head + 1) % ahead->blocks.size();
        ahead->filled--;
        ahead->changed.notify_all();
    }
    return count;
}

read_ahead* read_ahead_finish(read_ahead* ahead)
{
    if (ahead == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> guard(ahead->lock);
        ahead->stopping = true;
        ahead->changed.notify_all();
    }
    if (ahead->producer.joinable()) ahead->producer.join();
    delete ahead;
    return nullptr;
}
