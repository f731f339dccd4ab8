/*
 * memory_test.cc - tagged memory: frees that do not match an allocation
 * abort, failure injection fails exactly the allocations asked for, and the
 * live counts follow every allocation and free.
 */
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace
{

// Drives kn_alloc and kn_free through one fixture. SetUp records the live block and byte counts, a
// test allocates and frees, and TearDown switches injection off and compares the counts with those
// recorded. Expected counts are therefore relative to that baseline, and a test must free its
// blocks with the sizes it asked for. Calls meant to abort run in a death-test child, so their
// effects never reach the parent's counts.
const uint32_t kTag = 'T' | ('e' << 8) | ('s' << 16) | ((uint32_t)'t' << 24);

/* Leaves injection off and checks that the test freed what it allocated. */
class Memory : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        blocks_ = kn_alloc_live_blocks();
        bytes_ = kn_alloc_live_bytes();
    }
    void TearDown() override
    {
        // Runs even after a failed ASSERT ended the test early, so an injected failure still
        // pending cannot leak into the next test.
        kn_alloc_fail_after(-1);
        kn_alloc_fail_all(false);
        EXPECT_EQ(kn_alloc_live_blocks(), blocks_);
        EXPECT_EQ(kn_alloc_live_bytes(), bytes_);
    }
    size_t blocks_ = 0;
    size_t bytes_ = 0;
};

TEST_F(Memory, FreeWithAnotherSizeAborts)
{
    // 40 and 41 round up to the same multiple of 16, so the check has to compare the exact size
    // requested.
    for (size_t wrong : {size_t(39), size_t(41), size_t(0)}) {
        void *p = kn_alloc(40, kTag);
        ASSERT_NE(p, nullptr);
        EXPECT_DEATH(kn_free(p, wrong), "size differs") << "freed with " << wrong;
        // Only the child aborted; here the block is still live and needs its proper free.
        kn_free(p, 40);
    }
}

TEST_F(Memory, DoubleFreeAborts)
{
    // Allocating inside the statement leaves the parent with no block to free.
    EXPECT_DEATH(
        {
            void *p = kn_alloc(24, kTag);
            kn_free(p, 24);
            kn_free(p, 24);
        },
        "not a live block");
}

TEST_F(Memory, FreeOfAForeignPointerAborts)
{
    // The pointer passed is 16-aligned with 32 bytes of the array on either side, so it looks
    // plausible by alignment and size.
    alignas(16) static unsigned char foreign[64];
    EXPECT_DEATH(kn_free(foreign + 32, 32), "not a live block");
}

/* A pointer inside a block is not the block. */
TEST_F(Memory, FreeOfAnInteriorPointerAborts)
{
    unsigned char *p = static_cast<unsigned char *>(kn_alloc(64, kTag));
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(kn_free(p + 32, 32), "not a live block");
    kn_free(p, 64);
}

TEST_F(Memory, FreeOfNullIsIgnored)
{
    kn_free(nullptr, 12);
}

TEST_F(Memory, BlocksAreAlignedAndDistinct)
{
    std::vector<void *> blocks;
    // The two zeros check that empty requests also give non-null, distinct pointers; all blocks
    // stay live meanwhile, so no address can be reused.
    for (size_t size : {0, 0, 1, 15, 16, 17, 1000}) {
        void *p = kn_alloc(size, kTag);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        for (void *q : blocks)
            EXPECT_NE(p, q);
        blocks.push_back(p);
    }
    // Must match the list above in order, since each free needs its block's size.
    const size_t sizes[] = {0, 0, 1, 15, 16, 17, 1000};
    for (size_t i = 0; i < blocks.size(); i++)
        kn_free(blocks[i], sizes[i]);
}

TEST_F(Memory, SizeThatCannotBeAllocatedGivesNull)
{
    EXPECT_EQ(kn_alloc(SIZE_MAX, kTag), nullptr);
    // Adding 9 or more bytes of overhead to this size would wrap round to a tiny request.
    EXPECT_EQ(kn_alloc(SIZE_MAX - 8, kTag), nullptr);
}

/* Allocates `count` blocks, frees them, and returns which ones failed. */
std::vector<bool> failures(int count)
{
    std::vector<bool> failed;
    std::vector<void *> blocks;
    for (int i = 0; i < count; i++) {
        void *p = kn_alloc(8, kTag);
        failed.push_back(p == nullptr);
        blocks.push_back(p);
    }
    // Failed entries are null, which kn_free ignores.
    for (void *p : blocks)
        kn_free(p, 8);
    return failed;
}

TEST_F(Memory, FailAfterFailsExactlyTheNextPlusNth)
{
    // With n = 4 the fifth allocation fails and the last three succeed, showing that the failure
    // happens once.
    for (long n : {0L, 1L, 4L}) {
        kn_alloc_fail_after(n);
        std::vector<bool> failed = failures(8);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(failed[i], i == n) << "n " << n << ", allocation " << i;
    }
}

TEST_F(Memory, NegativeFailAfterCancelsAPendingFailure)
{
    kn_alloc_fail_after(2);
    // Without this the third of the five allocations would fail.
    kn_alloc_fail_after(-1);
    for (bool failed : failures(5))
        EXPECT_FALSE(failed);
}

TEST_F(Memory, FailAllFailsEveryAllocationUntilSwitchedOff)
{
    kn_alloc_fail_all(true);
    for (bool failed : failures(5))
        EXPECT_TRUE(failed);
    kn_alloc_fail_all(false);
    for (bool failed : failures(5))
        EXPECT_FALSE(failed);
}

TEST_F(Memory, LiveCountsFollowAllocationsAndFrees)
{
    void *a = kn_alloc(100, kTag);
    // An empty block counts as a block but adds no bytes.
    void *b = kn_alloc(0, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kn_alloc_live_blocks(), blocks_ + 2);
    EXPECT_EQ(kn_alloc_live_bytes(), bytes_ + 100);
    kn_free(a, 100);
    EXPECT_EQ(kn_alloc_live_blocks(), blocks_ + 1);
    EXPECT_EQ(kn_alloc_live_bytes(), bytes_);
    kn_free(b, 0);
}

TEST_F(Memory, FailedAllocationIsNotCounted)
{
    kn_alloc_fail_after(0);
    EXPECT_EQ(kn_alloc(100, kTag), nullptr);
    EXPECT_EQ(kn_alloc_live_blocks(), blocks_);
    EXPECT_EQ(kn_alloc_live_bytes(), bytes_);
}

/* Blocks allocated on one thread and freed on another, many at a time. */
TEST_F(Memory, ConcurrentAllocationsAndFreesKeepTheCounts)
{
    const int kThreads = 4, kBlocks = 2000;
    std::vector<std::vector<void *>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&made, t] {
            // Each thread appends only to its own inner vector, and the outer one never resizes,
            // so no lock is needed. Sizes run from 16 to 79.
            for (int i = 0; i < kBlocks; i++)
                made[t].push_back(kn_alloc(16 + i % 64, kTag));
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(kn_alloc_live_blocks(), blocks_ + kThreads * kBlocks);
    threads.clear();
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&made, t] {
            // Thread t frees its neighbour's blocks, thread 3 wrapping to list 0; the size is
            // recomputed from the same index.
            std::vector<void *> &mine = made[(t + 1) % kThreads];
            for (int i = 0; i < kBlocks; i++)
                kn_free(mine[i], 16 + i % 64);
        });
    // TearDown then checks that the counts are back at the baseline.
    for (auto &th : threads)
        th.join();
}

} // namespace
