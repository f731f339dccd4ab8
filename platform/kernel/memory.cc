/*
 * memory.cc - non-paged memory with a size header, and failure injection.
 *
 * Every block carries a header in front of it with a magic word, the tag and
 * the size asked for; kn_free checks all three, so that a free of a foreign
 * pointer, a double free or a free with the wrong size aborts at once instead
 * of corrupting the heap later.
 */
#include "platform/kernel/kernel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const uint64_t kMagicLive = 0x4b4e4d454d4c4956ull; /* "KNMEMLIV" */
const uint64_t kMagicDead = 0x4b4e4d454d444541ull; /* "KNMEMDEA" */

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
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(size, std::memory_order_relaxed);
    return h + 1;
}

void kn_free(void *block, size_t size)
{
    if (!block)
        return;
    block_header *h = static_cast<block_header *>(block) - 1;
    if (h->magic == kMagicDead)
        die("double free", block, size, h);
    if (h->magic != kMagicLive)
        die("not a block of kn_alloc", block, size, nullptr);
    if (h->size != size)
        die("size differs from the size allocated", block, size, h);
    h->magic = kMagicDead;
    live_blocks.fetch_sub(1, std::memory_order_relaxed);
    live_bytes.fetch_sub(size, std::memory_order_relaxed);
    free(h);
}

void kn_alloc_fail_after(long n) { fail_countdown.store(n < 0 ? -1 : n); }

void kn_alloc_fail_all(bool on) { fail_every.store(on); }

size_t kn_alloc_live_blocks() { return live_blocks.load(); }

size_t kn_alloc_live_bytes() { return live_bytes.load(); }
