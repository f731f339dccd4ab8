/*
 * pools_test.cc - packet and buffer pools, descriptor areas, chains, counts
 * and chain-to-chain copies.
 */
#include "platform/ndis/ndis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

/* Pools a test owns; TearDown checks that it gave every descriptor back. */
class PoolsTest : public ::testing::Test
{
  protected:
    // An ASSERT failure here makes gtest skip the test body. Words 0 and 1 are the whole protocol
    // area, because 8 bytes are two 32-bit words. With 4 packets and no overflow, a test can hold
    // at most four packets at once, and at most 16 buffers.
    void SetUp() override
    {
        ASSERT_EQ(nd_packet_pool_create(&packets, 4, 0, 8), ND_STATUS_SUCCESS);
        ASSERT_EQ(nd_buffer_pool_create(&buffers, 16), ND_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The counts have to be read before the pools are freed, since freeing a pool with nothing
        // out ends its life. A test that forgets a descriptor fails here even if its own checks
        // passed.
        EXPECT_EQ(nd_packet_pool_in_use(packets), 0u);
        EXPECT_EQ(nd_buffer_pool_in_use(buffers), 0u);
        nd_packet_pool_free(packets);
        nd_buffer_pool_free(buffers);
    }

    nd_packet *packet()
    {
        // Starts as a failure so that the check below passes only if the allocator really wrote a
        // success status.
        nd_status st = ND_STATUS_FAILURE;
        nd_packet *p = nd_packet_alloc(packets, &st);
        EXPECT_EQ(st, ND_STATUS_SUCCESS);
        return p;
    }
    nd_buffer *buffer(void *address, uint32_t length)
    {
        nd_status st = ND_STATUS_FAILURE;
        nd_buffer *b = nd_buffer_alloc(buffers, &st, address, length);
        EXPECT_EQ(st, ND_STATUS_SUCCESS);
        return b;
    }
    /* Unchains and frees every buffer, then the packet. */
    void release(nd_packet *p)
    {
        // Unchaining an empty packet gives null, which ends the loop. The packet goes last because
        // its buffers are reached through it.
        while (nd_buffer *b = nd_packet_unchain_front(p))
            nd_buffer_free(b);
        nd_packet_free(p);
    }

    nd_packet_pool *packets = nullptr;
    nd_buffer_pool *buffers = nullptr;
};

/* ------------------------------------------------------------- growth -- */

struct growth_case {
    // Descriptors the pool has from the start; overflow is how many more it may grow by, so the
    // limit is their sum.
    uint32_t count;
    uint32_t overflow;
};

class PoolGrowth : public ::testing::TestWithParam<growth_case>
{
};

// Takes descriptors up to the limit, checks that one more is refused, then swaps one out and in at
// the limit. For {2, 5} the loop takes seven, the eighth request gives null, and the in-use count
// reads 7 before everything is given back.
TEST_P(PoolGrowth, GivesCountPlusOverflowThenRefusesAndReusesFreed)
{
    const growth_case c = GetParam();
    nd_packet_pool *pool = nullptr;
    ASSERT_EQ(nd_packet_pool_create(&pool, c.count, c.overflow, 0), ND_STATUS_SUCCESS);
    std::vector<nd_packet *> out;
    for (uint32_t i = 0; i < c.count + c.overflow; i++) {
        nd_status st = ND_STATUS_FAILURE;
        nd_packet *p = nd_packet_alloc(pool, &st);
        ASSERT_NE(p, nullptr) << "descriptor " << i;
        EXPECT_EQ(st, ND_STATUS_SUCCESS);
        EXPECT_EQ(nd_packet_pool_of(p), pool);
        out.push_back(p);
    }
    EXPECT_EQ(nd_packet_pool_in_use(pool), c.count + c.overflow);

    // Starts as a success, so the RESOURCES check proves that the refused call set the status.
    nd_status st = ND_STATUS_SUCCESS;
    EXPECT_EQ(nd_packet_alloc(pool, &st), nullptr);
    EXPECT_EQ(st, ND_STATUS_RESOURCES);

    // Skipped for {0, 0}, where the very first request is already refused and there is nothing to
    // give back.
    if (!out.empty()) {
        /* A freed overflow descriptor goes back to the free list, so the pool
         * hands it out again rather than growing past its limit. */
        nd_packet *last = out.back();
        out.pop_back();
        nd_packet_free(last);
        nd_packet *again = nd_packet_alloc(pool, &st);
        // Every other descriptor is still held, so the one just freed is the sole candidate; a
        // different pointer would mean the pool had grown past its limit.
        EXPECT_EQ(again, last);
        out.push_back(again);
        EXPECT_EQ(nd_packet_alloc(pool, &st), nullptr);
    }
    for (nd_packet *p : out)
        nd_packet_free(p);
    EXPECT_EQ(nd_packet_pool_in_use(pool), 0u);
    nd_packet_pool_free(pool);
}

// The pairs cover a fixed pool, one that starts empty and lives on growth alone, both kinds mixed,
// no capacity at all, and the smallest mix.
INSTANTIATE_TEST_SUITE_P(Sizes, PoolGrowth,
                         ::testing::Values(growth_case{3, 0}, growth_case{0, 3}, growth_case{2, 5},
                                           growth_case{0, 0}, growth_case{1, 1}));

TEST(PoolCreate, ProtocolAreaOver64BytesIsRefused)
{
    // A non-null marker that is compared but never dereferenced. It shows that a refused create
    // overwrites the caller's pointer with null instead of leaving it as it was.
    nd_packet_pool *pool = reinterpret_cast<nd_packet_pool *>(1);
    // 65 is one byte over the limit; the next test creates a pool with exactly 64.
    EXPECT_EQ(nd_packet_pool_create(&pool, 1, 0, 65), ND_STATUS_RESOURCES);
    EXPECT_EQ(pool, nullptr);
}

TEST(PoolCreate, ProtocolAreaIsRoundedUpToWholeWords)
{
    /* Writing the whole rounded area must stay inside the block (the
     * address sanitizer watches the edge). */
    for (uint32_t size : {1u, 5u, 8u, 63u, 64u}) {
        nd_packet_pool *pool = nullptr;
        ASSERT_EQ(nd_packet_pool_create(&pool, 1, 0, size), ND_STATUS_SUCCESS);
        nd_status st;
        nd_packet *p = nd_packet_alloc(pool, &st);
        ASSERT_NE(p, nullptr);
        uint32_t *area = nd_packet_proto_area(p);
        // Rounds the size up to 32-bit words: 1 byte gives 1 word, 5 and 8 give 2, 63 and 64 give
        // 16. Each word must read zero before it is overwritten.
        for (uint32_t i = 0; i < (size + 3) / 4; i++) {
            EXPECT_EQ(area[i], 0u) << "size " << size << " word " << i;
            area[i] = 0xFFFFFFFFu;
        }
        nd_packet_free(p);
        nd_packet_pool_free(pool);
    }
}

// A buffer pool takes no overflow argument, so its count is a hard limit: the third request fails
// while two are out, and works again once one has been freed.
TEST(BufferPool, FixedCountDoesNotGrow)
{
    nd_buffer_pool *pool = nullptr;
    ASSERT_EQ(nd_buffer_pool_create(&pool, 2), ND_STATUS_SUCCESS);
    uint8_t bytes[4];
    nd_status st;
    nd_buffer *a = nd_buffer_alloc(pool, &st, bytes, 4);
    nd_buffer *b = nd_buffer_alloc(pool, &st, bytes, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(nd_buffer_pool_in_use(pool), 2u);
    EXPECT_EQ(nd_buffer_alloc(pool, &st, bytes, 1), nullptr);
    EXPECT_EQ(st, ND_STATUS_RESOURCES);
    nd_buffer_free(a);
    nd_buffer *c = nd_buffer_alloc(pool, &st, bytes + 1, 3);
    // With b still out of a pool of two, the descriptor of a is the one left to hand out. The
    // query below then has to show the new address and length, not the 4 bytes it described
    // before.
    ASSERT_EQ(c, a);
    void *addr = nullptr;
    uint32_t len = 0;
    nd_buffer_query(c, &addr, &len);
    EXPECT_EQ(addr, bytes + 1);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(nd_buffer_next(c), nullptr);
    nd_buffer_free(b);
    nd_buffer_free(c);
    nd_buffer_pool_free(pool);
}

TEST(BufferPool, NullAddressWithLengthIsRefused)
{
    nd_buffer_pool *pool = nullptr;
    ASSERT_EQ(nd_buffer_pool_create(&pool, 1), ND_STATUS_SUCCESS);
    nd_status st = ND_STATUS_SUCCESS;
    // A length without an address describes no memory, so it is refused. The refusal must not use
    // up a descriptor: the pool has just one, and the request below for an empty buffer still
    // needs it.
    EXPECT_EQ(nd_buffer_alloc(pool, &st, nullptr, 4), nullptr);
    EXPECT_NE(st, ND_STATUS_SUCCESS);
    EXPECT_EQ(nd_buffer_pool_in_use(pool), 0u);
    // A null address is accepted when the length is 0. CopyAcrossBuffers depends on this, because
    // data() of an empty vector may be null.
    nd_buffer *empty = nd_buffer_alloc(pool, &st, nullptr, 0);
    EXPECT_NE(empty, nullptr);
    nd_buffer_free(empty);
    nd_buffer_pool_free(pool);
}

/* ----------------------------------------------------------- the areas -- */

TEST_F(PoolsTest, ReusedDescriptorComesBackCleared)
{
    /* Take all four, dirty every one, give them back: whichever comes out
     * next must look new. */
    uint8_t bytes[8] = {};
    // Holding all four empties the pool, so the second round of allocations must return these same
    // dirtied descriptors, in whatever order the pool chooses.
    nd_packet *all[4];
    for (nd_packet *&p : all) {
        p = packet();
        ASSERT_NE(p, nullptr);
        nd_packet_proto_area(p)[0] = 0xAAAAAAAAu;
        nd_packet_proto_area(p)[1] = 0xBBBBBBBBu;
        for (int i = 0; i < ND_MINIPORT_AREA_WORDS; i++)
            nd_packet_miniport_area(p)[i] = 0xCC;
        nd_oob *oob = nd_packet_oob(p);
        oob->header_size = 14;
        oob->status = ND_STATUS_FAILURE;
        oob->media_info = bytes;
        oob->media_info_size = 8;
        for (int i = 0; i < ND_PACKET_INFO_SLOTS; i++)
            nd_packet_info(p)[i] = bytes;
        // Flags, like the areas above, the chain and the cached counts, are state that a reused
        // descriptor could carry over, so each is dirtied here and checked in the last loop.
        nd_packet_set_flags(p, ND_FLAG_DONT_LOOPBACK);
        nd_packet_chain_back(p, buffer(bytes, 8));
        uint32_t n = 0;
        nd_packet_query(p, &n, nullptr);
    }
    for (nd_packet *p : all) {
        nd_buffer_free(nd_packet_unchain_front(p));
        nd_packet_chain_back(p, buffer(bytes, 4)); /* left chained on free */
    }
    for (nd_packet *p : all) {
        // The buffer has to be fetched before its packet is freed. The packet still points at the
        // freed buffer when it goes back, so the null first buffer checked below shows that the
        // stale pointer was dropped.
        nd_buffer_free(nd_packet_first_buffer(p));
        nd_packet_free(p);
    }

    for (nd_packet *&p : all) {
        p = packet();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(nd_packet_proto_area(p)[0], 0u);
        EXPECT_EQ(nd_packet_proto_area(p)[1], 0u);
        for (int i = 0; i < ND_MINIPORT_AREA_WORDS; i++)
            EXPECT_EQ(nd_packet_miniport_area(p)[i], 0u);
        const nd_oob *oob = nd_packet_oob(p);
        EXPECT_EQ(oob->header_size, 0u);
        EXPECT_EQ(oob->status, ND_STATUS_SUCCESS);
        EXPECT_EQ(oob->media_info, nullptr);
        EXPECT_EQ(oob->media_info_size, 0u);
        for (int i = 0; i < ND_PACKET_INFO_SLOTS; i++)
            EXPECT_EQ(nd_packet_info(p)[i], nullptr);
        EXPECT_EQ(nd_packet_flags(p), 0u);
        EXPECT_EQ(nd_packet_first_buffer(p), nullptr);
        EXPECT_FALSE(nd_packet_counts_valid(p));
        // Both start at 9 so that the zeros below must have been written by the query.
        uint32_t n = 9, total = 9;
        nd_packet_query(p, &n, &total);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(total, 0u);
    }
    for (nd_packet *p : all)
        nd_packet_free(p);
}

TEST_F(PoolsTest, ReinitClearsChainFlagsOobButKeepsProtocolArea)
{
    uint8_t bytes[6] = {};
    nd_packet *p = packet();
    nd_buffer *b = buffer(bytes, 6);
    nd_packet_chain_back(p, b);
    nd_packet_set_flags(p, ND_FLAG_DONT_LOOPBACK);
    nd_packet_oob(p)->header_size = 14;
    nd_packet_proto_area(p)[1] = 77;
    nd_packet_info(p)[2] = bytes;

    // Reinit drops the chain without freeing the buffers on it. The test still owns b, and its
    // pointer is the one way left to reach it.
    nd_packet_reinit(p);
    EXPECT_EQ(nd_packet_first_buffer(p), nullptr);
    EXPECT_EQ(nd_packet_flags(p), 0u);
    EXPECT_EQ(nd_packet_oob(p)->header_size, 0u);
    EXPECT_EQ(nd_packet_proto_area(p)[1], 77u);
    uint32_t n = 1;
    nd_packet_query(p, &n, nullptr);
    EXPECT_EQ(n, 0u);

    nd_packet_clear_info(p);
    EXPECT_EQ(nd_packet_info(p)[2], nullptr);

    /* The buffer left behind by reinit is free to go on a chain again. */
    nd_packet *q = packet();
    // Chaining a buffer that is still marked as chained aborts, so getting past this call shows
    // that reinit released b as well as clearing the packet's own pointer.
    nd_packet_chain_back(q, b);
    EXPECT_EQ(nd_packet_first_buffer(q), b);
    release(q);
    nd_packet_free(p);
}

/* -------------------------------------------------------------- chains -- */

TEST_F(PoolsTest, ChainOrderFrontAndBack)
{
    // Left uninitialised because these tests look at descriptors and links, never at the data.
    uint8_t bytes[3];
    nd_buffer *a = buffer(bytes, 1);
    nd_buffer *b = buffer(bytes, 1);
    nd_buffer *c = buffer(bytes, 1);
    nd_packet *p = packet();
    nd_packet_chain_back(p, b);
    // Putting a in front must leave the tail at b. Were the tail moved to a, the next chain_back
    // would link c behind a and lose b.
    nd_packet_chain_front(p, a);
    nd_packet_chain_back(p, c);
    EXPECT_EQ(nd_packet_first_buffer(p), a);
    EXPECT_EQ(nd_buffer_next(a), b);
    EXPECT_EQ(nd_buffer_next(b), c);
    EXPECT_EQ(nd_buffer_next(c), nullptr);

    EXPECT_EQ(nd_packet_unchain_front(p), a);
    // Unchaining cuts the buffer's link, so a walk starting from a cannot run on into the chain it
    // has left.
    EXPECT_EQ(nd_buffer_next(a), nullptr);
    EXPECT_EQ(nd_packet_unchain_front(p), b);
    EXPECT_EQ(nd_packet_unchain_front(p), c);
    EXPECT_EQ(nd_packet_unchain_front(p), nullptr);

    /* The tail must have gone with the last buffer: a chain_back now starts
     * a fresh chain instead of hanging off c. */
    nd_packet_chain_back(p, a);
    EXPECT_EQ(nd_packet_first_buffer(p), a);
    EXPECT_EQ(nd_buffer_next(c), nullptr);
    // Joins the front of a one-buffer chain and then the back, giving b, a, c. This shows that the
    // chain_back onto the emptied packet set the tail again.
    nd_packet_chain_front(p, b);
    nd_packet_chain_back(p, c);
    EXPECT_EQ(nd_packet_first_buffer(p), b);
    EXPECT_EQ(nd_buffer_next(b), a);
    EXPECT_EQ(nd_buffer_next(a), c);
    release(p);
}

TEST_F(PoolsTest, CountsAreCachedAndInvalidatedByEveryChainChange)
{
    uint8_t bytes[100];
    nd_packet *p = packet();
    uint32_t n = 0, total = 0;

    nd_packet_chain_back(p, buffer(bytes, 10));
    nd_packet_chain_back(p, buffer(bytes, 20));
    // Chaining marks the counts stale without adding anything up; the query walks the chain and
    // stores the result.
    EXPECT_FALSE(nd_packet_counts_valid(p));
    nd_packet_query(p, &n, &total);
    EXPECT_TRUE(nd_packet_counts_valid(p));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(total, 30u);

    struct step {
        const char *what;
        uint32_t n;
        uint32_t total;
    };
    // The steps build on each other, so their order matters. From 10 + 20 = 30 in two buffers, 5
    // in front gives 3 and 35, 7 at the back gives 4 and 42, and unchaining removes the 5 from the
    // front, leaving 3 and 37.
    const step steps[] = {{"chain_front", 3, 35}, {"chain_back", 4, 42}, {"unchain", 3, 37}};
    for (const step &s : steps) {
        if (strcmp(s.what, "chain_front") == 0)
            nd_packet_chain_front(p, buffer(bytes, 5));
        else if (strcmp(s.what, "chain_back") == 0)
            nd_packet_chain_back(p, buffer(bytes, 7));
        else
            nd_buffer_free(nd_packet_unchain_front(p));
        EXPECT_FALSE(nd_packet_counts_valid(p)) << s.what;
        // Either output may be null. Asking for the number alone and then for the total catches a
        // query that marks the counts valid after storing just the one it was asked for.
        nd_packet_query(p, &n, nullptr);
        nd_packet_query(p, nullptr, &total);
        EXPECT_EQ(n, s.n) << s.what;
        EXPECT_EQ(total, s.total) << s.what;
    }
    nd_packet_query(p, nullptr, nullptr);
    release(p);
}

TEST_F(PoolsTest, BufferOnAFreedPacketMayBeChainedAgain)
{
    uint8_t bytes[4];
    nd_buffer *b = buffer(bytes, 4);
    nd_packet *p = packet();
    nd_packet_chain_back(p, b);
    nd_packet_free(p); /* b still on its chain: allowed */
    nd_packet *q = packet();
    // This call aborts if the buffer still counts as chained, so freeing a packet has to release
    // the buffers on its chain.
    nd_packet_chain_front(q, b);
    EXPECT_EQ(nd_packet_first_buffer(q), b);
    release(q);
}

TEST_F(PoolsTest, WalkAndFreeThenPacketFreeLeavesBuffersReusable)
{
    /* The usual teardown of a driver: free each buffer while walking the
     * chain, then the packet, without unchaining. */
    uint8_t bytes[8];
    nd_packet *p = packet();
    for (int i = 0; i < 3; i++)
        nd_packet_chain_back(p, buffer(bytes + i, 1));
    for (nd_buffer *b = nd_packet_first_buffer(p); b;) {
        // The link must be read before the buffer is freed, because a freed descriptor belongs to
        // the pool again and its link can no longer be relied on.
        nd_buffer *next = nd_buffer_next(b);
        nd_buffer_free(b);
        b = next;
    }
    // At this point the packet's chain names three buffers that are already back in their pool.
    // Freeing it must neither free them again nor leave them marked as chained, or the chain_back
    // calls on q could abort.
    nd_packet_free(p);
    nd_packet *q = packet();
    for (int i = 0; i < 3; i++)
        nd_packet_chain_back(q, buffer(bytes, 2));
    uint32_t n = 0;
    nd_packet_query(q, &n, nullptr);
    EXPECT_EQ(n, 3u);
    release(q);
}

/* ----------------------------------------------------------------- copy -- */

struct copy_case {
    // Becomes the last part of the gtest test name, so it must be unique and made of letters,
    // digits and underscores.
    const char *name;
    std::vector<uint32_t> dst_lengths;
    std::vector<uint32_t> src_lengths;
    // Offsets count bytes from the start of the whole chain, not within one buffer.
    uint32_t dst_offset;
    uint32_t count;
    uint32_t src_offset;
};

// PoolsTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class CopyAcrossBuffers : public PoolsTest, public ::testing::WithParamInterface<copy_case>
{
};

// Does the same copy twice, once with memcpy between flat arrays and once between chains, then
// compares the whole destination. Bytes outside the copied range must still be zero, so a write at
// a wrong offset shows up too.
TEST_P(CopyAcrossBuffers, MatchesAFlatCopy)
{
    const copy_case &c = GetParam();
    uint32_t dst_total = 0, src_total = 0;
    for (uint32_t l : c.dst_lengths)
        dst_total += l;
    for (uint32_t l : c.src_lengths)
        src_total += l;
    std::vector<uint8_t> dst_flat(dst_total), src_flat(src_total);
    // The longest source has 20 bytes, so the values run from 1 to 134, all different and none
    // zero. A misplaced byte therefore differs from its neighbours and from the zeroed
    // destination.
    for (uint32_t i = 0; i < src_total; i++)
        src_flat[i] = static_cast<uint8_t>(i * 7 + 1);

    /* Each buffer is a block of its own, so a copy past a buffer's end is
     * an overflow the sanitizer sees rather than a write into a neighbour. */
    std::vector<std::vector<uint8_t>> blocks;
    nd_packet *dst = packet();
    nd_packet *src = packet();
    uint32_t at = 0;
    for (uint32_t l : c.src_lengths) {
        // The outer vector may reallocate as it grows, but moving an inner vector keeps its heap
        // block, so the addresses already given to buffers stay valid. The blocks must not be
        // resized afterwards.
        blocks.emplace_back(src_flat.begin() + at, src_flat.begin() + at + l);
        nd_packet_chain_back(src, buffer(blocks.back().data(), l));
        at += l;
    }
    for (uint32_t l : c.dst_lengths) {
        blocks.emplace_back(l, 0);
        nd_packet_chain_back(dst, buffer(blocks.back().data(), l));
    }

    // The comparison comes first because the subtraction is unsigned: offset 9 in a 4-byte
    // destination must give room 0, not a huge number.
    uint64_t room_dst = c.dst_offset < dst_total ? dst_total - c.dst_offset : 0;
    uint64_t room_src = c.src_offset < src_total ? src_total - c.src_offset : 0;
    // The shortest of the three limits wins. StopsAtEndOfSource asks for 100 bytes with 20 - 2 =
    // 18 free in the destination and 6 - 1 = 5 left in the source, so 5 are expected.
    uint32_t expect = static_cast<uint32_t>(std::min<uint64_t>({c.count, room_dst, room_src}));
    // With nothing to copy, an offset may lie at or past the end of its vector, where indexing is
    // not allowed.
    if (expect)
        memcpy(&dst_flat[c.dst_offset], &src_flat[c.src_offset], expect);

    EXPECT_EQ(nd_copy_packet_to_packet(dst, c.dst_offset, c.count, src, c.src_offset), expect);
    std::vector<uint8_t> got;
    for (nd_buffer *b = nd_packet_first_buffer(dst); b; b = nd_buffer_next(b)) {
        void *addr;
        uint32_t len;
        nd_buffer_query(b, &addr, &len);
        got.insert(got.end(), static_cast<uint8_t *>(addr), static_cast<uint8_t *>(addr) + len);
    }
    EXPECT_EQ(got, dst_flat);
    release(dst);
    release(src);
}

// UnevenBothSides has buffer edges at 3, 8 and 10 in the destination and 4, 5 and 12 in the
// source, so its 16 bytes move in pieces of 3, 1, 1, 3, 2, 2 and 4. In OffsetsInsideLaterBuffers,
// destination offset 4 is byte 1 of the second buffer and source offset 6 is byte 1 of the third.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyAcrossBuffers,
    ::testing::Values(copy_case{"OneToOne", {10}, {10}, 0, 10, 0},
                      copy_case{"UnevenBothSides", {3, 5, 2, 6}, {4, 1, 7, 4}, 0, 16, 0},
                      copy_case{"OffsetsInsideLaterBuffers", {3, 5, 2, 6}, {4, 1, 7, 4}, 4, 9, 6},
                      copy_case{"OffsetOnBoundary", {4, 4, 4}, {2, 2, 2, 2, 2}, 4, 6, 2},
                      copy_case{
                          "ZeroLengthBuffersPassedOver", {0, 3, 0, 0, 4}, {2, 0, 5, 0}, 1, 6, 1},
                      copy_case{"StopsAtEndOfSource", {20}, {3, 3}, 2, 100, 1},
                      copy_case{"StopsAtEndOfDestination", {2, 3}, {20}, 1, 100, 0},
                      copy_case{"ZeroCount", {4}, {4}, 0, 0, 0},
                      copy_case{"SourceOffsetAtEnd", {4}, {2, 2}, 0, 4, 4},
                      copy_case{"DestinationOffsetPastEnd", {2, 2}, {8}, 9, 4, 0},
                      copy_case{"HugeOffsetsDoNotWrap", {4}, {4}, 0, 4, 0xFFFFFFF0u},
                      copy_case{"EmptyChains", {}, {}, 0, 4, 0},
                      copy_case{"ManySingleBytes", {1, 1, 1, 1, 1, 1, 1}, {2, 5}, 0, 7, 0}),
    [](const ::testing::TestParamInfo<copy_case> &info) { return info.param.name; });

/* ---------------------------------------------------------- concurrency -- */

TEST(PoolConcurrency, ManyThreadsAllocatingAndFreeingLeavePoolBalanced)
{
    /* The pool starts small so that growth races with frees. */
    const uint32_t kCount = 4, kOverflow = 60, kThreads = 8, kRounds = 3000, kHold = 4;
    nd_packet_pool *pp = nullptr;
    nd_buffer_pool *bp = nullptr;
    ASSERT_EQ(nd_packet_pool_create(&pp, kCount, kOverflow, 16), ND_STATUS_SUCCESS);
    // Eight threads holding four each need at most 32 buffers, exactly this pool's size, and 32 of
    // the 64 possible packets. No request may fail, so any failure counted below is an error.
    ASSERT_EQ(nd_buffer_pool_create(&bp, kThreads * kHold), ND_STATUS_SUCCESS);
    std::atomic<uint32_t> dirty{0}, failed{0};

    // Each round fills held, then gives everything back, so descriptors keep moving between
    // threads. The shared counters are atomic because all workers add to them.
    auto worker = [&](uint32_t id) {
        uint8_t bytes[4];
        for (uint32_t r = 0; r < kRounds; r++) {
            nd_packet *held[kHold];
            for (uint32_t i = 0; i < kHold; i++) {
                nd_status st;
                held[i] = nd_packet_alloc(pp, &st);
                nd_buffer *b = nd_buffer_alloc(bp, &st, bytes, 4);
                if (!held[i] || !b) {
                    failed++;
                    return;
                }
                uint32_t *area = nd_packet_proto_area(held[i]);
                // The area is 16 bytes, so words 0 and 3 are its first and last. A non-zero value,
                // or a buffer still chained, means a descriptor was handed out uncleared or to two
                // holders at once.
                if (area[0] || area[3] || nd_packet_first_buffer(held[i]))
                    dirty++;
                // The + 1 keeps thread 0 from writing zeros, which would look like a cleared area.
                area[0] = area[3] = id + 1;
                nd_packet_chain_back(held[i], b);
            }
            for (nd_packet *p : held) {
                nd_buffer_free(nd_packet_unchain_front(p));
                nd_packet_free(p);
            }
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);
    // Every worker must have ended before the counters and in-use counts are read, and before the
    // locals that the lambda captured by reference go away.
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(dirty.load(), 0u);
    EXPECT_EQ(nd_packet_pool_in_use(pp), 0u);
    EXPECT_EQ(nd_buffer_pool_in_use(bp), 0u);

    /* Balanced: exactly count + overflow distinct descriptors are there. */
    std::vector<nd_packet *> all;
    nd_status st;
    // Draining the pool until it refuses shows its real capacity, 4 + 60 = 64. Fewer would mean
    // descriptors were lost in the races, more that growth passed the limit.
    while (nd_packet *p = nd_packet_alloc(pp, &st))
        all.push_back(p);
    EXPECT_EQ(all.size(), size_t(kCount + kOverflow));
    // Sorting puts equal pointers side by side, so adjacent_find detects a descriptor handed out
    // twice.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (nd_packet *p : all)
        nd_packet_free(p);
    nd_packet_pool_free(pp);
    nd_buffer_pool_free(bp);
}

/* ------------------------------------------------- misuse and shutdown -- */

TEST(PoolShutdown, FreeWithDescriptorsOutReportsAndKeepsThemValid)
{
    nd_packet_pool *pp = nullptr;
    nd_buffer_pool *bp = nullptr;
    ASSERT_EQ(nd_packet_pool_create(&pp, 2, 2, 8), ND_STATUS_SUCCESS);
    ASSERT_EQ(nd_buffer_pool_create(&bp, 2), ND_STATUS_SUCCESS);
    nd_status st;
    nd_packet *p = nd_packet_alloc(pp, &st);
    nd_packet *grown[3];
    // Together with p this takes four descriptors from a pool that starts with two, so it has to
    // grow. Freeing one afterwards leaves the three that the message must report.
    for (nd_packet *&g : grown)
        g = nd_packet_alloc(pp, &st);
    nd_packet_free(grown[0]);
    uint8_t bytes[2];
    nd_buffer *b = nd_buffer_alloc(bp, &st, bytes, 2);

    ::testing::internal::CaptureStderr();
    // With descriptors out, the free reports them on stderr and puts off releasing the memory. The
    // pool pointers must not be used after this; the descriptors still may be.
    nd_packet_pool_free(pp);
    nd_buffer_pool_free(bp);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nd_packet_pool_free: 3 descriptors still out"), std::string::npos) << err;
    EXPECT_NE(err.find("nd_buffer_pool_free: 1 descriptors still out"), std::string::npos) << err;

    /* Still usable (the sanitizer would see a use after free)... */
    nd_packet_proto_area(p)[1] = 5;
    nd_packet_chain_back(p, b);
    uint32_t total = 0;
    nd_packet_query(p, nullptr, &total);
    EXPECT_EQ(total, 2u);
    /* ...and given back, the last of them takes the pool with it (the leak
     * checker would see it otherwise). */
    nd_buffer_free(nd_packet_unchain_front(p));
    nd_packet_free(p);
    nd_packet_free(grown[1]);
    nd_packet_free(grown[2]);
}

// Each death statement runs in a child process, so the abort and any damage stay there. The
// parent's descriptors are untouched, which is why the tests still release them and the counts in
// TearDown still balance.
class PoolMisuseDeathTest : public PoolsTest
{
  protected:
    void SetUp() override
    {
        // In this style the child starts the test program afresh and reruns the test up to the
        // death statement, so the setup before it has to be repeatable. The flag is set before any
        // death check runs.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        PoolsTest::SetUp();
    }
};

TEST_F(PoolMisuseDeathTest, PacketFreedTwiceAborts)
{
    nd_packet *p = packet();
    nd_packet_free(p);
    EXPECT_DEATH(nd_packet_free(p), "nd_packet_free: packet descriptor freed twice");
}

TEST_F(PoolMisuseDeathTest, BufferFreedTwiceAborts)
{
    uint8_t bytes[1];
    nd_buffer *b = buffer(bytes, 1);
    nd_buffer_free(b);
    EXPECT_DEATH(nd_buffer_free(b), "nd_buffer_free: buffer descriptor freed twice");
}

TEST_F(PoolMisuseDeathTest, ForeignDescriptorFreeAborts)
{
    // Static storage is zeroed, so nothing in it marks it as a descriptor, and the alignment lets
    // it be examined as one without a misaligned access.
    alignas(64) static unsigned char fake[1024];
    EXPECT_DEATH(nd_packet_free(reinterpret_cast<nd_packet *>(fake)),
                 "nd_packet_free: not a packet descriptor");
    EXPECT_DEATH(nd_buffer_free(reinterpret_cast<nd_buffer *>(fake)),
                 "nd_buffer_free: not a buffer descriptor");
    /* A buffer descriptor is not a packet descriptor either. */
    uint8_t bytes[1];
    nd_buffer *b = buffer(bytes, 1);
    // Uses a live buffer descriptor, so the refusal must come from telling the two kinds apart and
    // not from the buffer having been freed.
    EXPECT_DEATH(nd_packet_free(reinterpret_cast<nd_packet *>(b)),
                 "nd_packet_free: not a packet descriptor");
    nd_buffer_free(b);
}

TEST_F(PoolMisuseDeathTest, ChainingAChainedBufferAborts)
{
    uint8_t bytes[1];
    nd_buffer *b = buffer(bytes, 1);
    nd_packet *p = packet();
    nd_packet *q = packet();
    nd_packet_chain_back(p, b);
    EXPECT_DEATH(nd_packet_chain_back(p, b), "nd_packet_chain_back: buffer is already chained");
    EXPECT_DEATH(nd_packet_chain_front(p, b), "nd_packet_chain_front: buffer is already chained");
    // The empty packet q refuses b as well, so what counts is the state of the buffer and not
    // which packet it is offered to.
    EXPECT_DEATH(nd_packet_chain_back(q, b), "nd_packet_chain_back: buffer is already chained");
    release(p);
    nd_packet_free(q);
}

TEST_F(PoolMisuseDeathTest, AllocFromAPoolFreedWithDescriptorsOutAborts)
{
    nd_packet_pool *pool = nullptr;
    ASSERT_EQ(nd_packet_pool_create(&pool, 1, 0, 0), ND_STATUS_SUCCESS);
    nd_status st;
    // Holding this descriptor keeps the pool's memory alive after the free below, so the later
    // allocation can still examine the pool and abort with its message.
    nd_packet *p = nd_packet_alloc(pool, &st);
    ::testing::internal::CaptureStderr();
    nd_packet_pool_free(pool);
    ::testing::internal::GetCapturedStderr();
    EXPECT_DEATH(nd_packet_alloc(pool, &st), "nd_packet_alloc: not a packet pool, or freed");
    // Returning the last descriptor releases the pool itself, so this has to come after the death
    // check that uses the pool pointer.
    nd_packet_free(p);
}

} // namespace
