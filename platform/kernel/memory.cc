/*
 * memory.cc - non-paged memory with a size header, and failure injection.
 *
 * Every block carries a header in front of it with a magic word, the tag and
 * the size asked for; checking builds (KN_MEM_CHECK) also keep its address
 * in a table of live blocks.
 * kn_free looks the address up before it reads the header, so that a free
 * of a foreign pointer, a double free or a free with the wrong size aborts
 * at once instead of corrupting the heap later.  (A mark in the freed header
 * cannot tell a double free: free() reuses those bytes at once, and reading
 * them is a use after free.)  The table is split in shards by address, so
 * that threads allocating at the same time rarely wait for each other.
 */
#include "platform/kernel/kernel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

namespace
{

const uint64_t kMagicLive = 0x4b4e4d454d4c4956ull; /* "KNMEMLIV" */

struct alignas(16) block_header {
    uint64_t magic;
    uint64_t size;
    uint32_t tag;
    uint32_t reserved[3];
};
static_assert(sizeof(block_header) == 32, "block header keeps 16-byte alignment");

std::atomic<long> fail_countdown{-1};
std::atomic<bool> fail_every{false};
std::atomic<size_t> live_blocks{0};
std::atomic<size_t> live_bytes{0};

#ifdef KN_MEM_CHECK
const unsigned kShards = 16;

struct live_shard {
    std::mutex mutex;
    std::unordered_set<const void *> blocks; /* under mutex */
};

/* Never destroyed: a block may be freed by a thread still running while the
 * process exits. */
live_shard *shard_of(const void *block)
{
    static live_shard *shards = new live_shard[kShards];
    uintptr_t v = reinterpret_cast<uintptr_t>(block) >> 4;
    return &shards[(v ^ (v >> 8)) % kShards];
}

bool remember(const void *block)
{
    live_shard *s = shard_of(block);
    std::lock_guard<std::mutex> g(s->mutex);
    try {
        s->blocks.insert(block);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}
#endif

bool injected_failure()
{
    if (fail_every.load(std::memory_order_relaxed))
        return true;
    long n = fail_countdown.load(std::memory_order_relaxed);
    while (n >= 0) {
        if (fail_countdown.compare_exchange_weak(n, n - 1))
            return n == 0;
    }
    return false;
}

[[noreturn]] void die(const char *what, const void *block, size_t size, const block_header *h)
{
    fprintf(stderr, "kn_free: %s: block %p, size %zu", what, block, size);
    if (h)
        fprintf(stderr, " (allocated %llu, tag %.4s)", (unsigned long long)h->size,
                (const char *)&h->tag);
    fprintf(stderr, "\n");
    abort();
}

} // namespace

void *kn_alloc(size_t size, uint32_t tag)
{
    if (injected_failure())
        return nullptr;
    if (size > SIZE_MAX - sizeof(block_header))
        return nullptr;
    void *raw = nullptr;
    if (posix_memalign(&raw, 16, sizeof(block_header) + size) != 0)
        return nullptr;
    block_header *h = static_cast<block_header *>(raw);
    h->magic = kMagicLive;
    h->size = size;
    h->tag = tag;
#ifdef KN_MEM_CHECK
    if (!remember(h + 1)) {
        free(raw);
        return nullptr;
    }
#endif
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(size, std::memory_order_relaxed);
    return h + 1;
}

void kn_free(void *block, size_t size)
{
    if (!block)
        return;
    block_header *h = static_cast<block_header *>(block) - 1;
#ifndef KN_MEM_CHECK
    /* Without the table of live blocks only the header is checked: enough
     * for a wrong size; a double free is caught by the checking builds. */
    if (h->magic != kMagicLive)
        die("not a block of kn_alloc", block, size, nullptr);
    if (h->size != size)
        die("size differs from the size allocated", block, size, h);
    h->magic = 0;
#else
    {
        live_shard *s = shard_of(block);
        std::lock_guard<std::mutex> g(s->mutex);
        auto it = s->blocks.find(block);
        if (it == s->blocks.end())
            die("not a live block of kn_alloc (double free?)", block, size, nullptr);
        if (h->magic != kMagicLive)
            die("block header overwritten", block, size, nullptr);
        if (h->size != size)
            die("size differs from the size allocated", block, size, h);
        s->blocks.erase(it);
    }
#endif
    live_blocks.fetch_sub(1, std::memory_order_relaxed);
    live_bytes.fetch_sub(size, std::memory_order_relaxed);
    free(h);
}

void kn_alloc_fail_after(long n)
{
    fail_countdown.store(n < 0 ? -1 : n);
}

void kn_alloc_fail_all(bool on)
{
    fail_every.store(on);
}

size_t kn_alloc_live_blocks()
{
    return live_blocks.load();
}

size_t kn_alloc_live_bytes()
{
    return live_bytes.load();
}
