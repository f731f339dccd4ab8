/*
 * packet_test.cc - own packets: receive copies, duplicates, release, sends
 * of flat buffers, the dump, and failure at every step.
 *
 * Memory comes from kn_alloc, which aborts on a free of the wrong address or
 * size, so a test that releases a packet and sees the live block count back
 * where it started has shown that exactly the allocated block was freed.
 */
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/tests/frames.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using frames::bytes;

// Completion of a send gives the packet back through this call, so destroying it here is what
// returns both descriptors and the data block. A send test may not touch the packet once
// completion has run.
void destroy_sent(void *, nd_packet *packet, nd_status)
{
    OvDestroyPacket(packet);
}
// The counterpart for packets indicated upwards: the receiver hands them back here, and the packet
// ends in the same way as a sent one.
void destroy_returned(void *, nd_packet *packet)
{
    OvDestroyPacket(packet);
}
const nd_handle_ops kDestroyOps = {destroy_sent, destroy_returned};

const uint32_t kAllDebug = 0xFFFFFFFFu;

// Walks the buffer chain in order and joins the bytes, so a test can compare contents without
// caring how the frame is split. A zero-length buffer adds nothing, and a packet without buffers
// gives an empty result.
bytes frame_of(nd_packet *p)
{
    bytes out;
    for (nd_buffer *b = nd_packet_first_buffer(p); b; b = nd_buffer_next(b)) {
        void *a = nullptr;
        uint32_t n = 0;
        nd_buffer_query(b, &a, &n);
        out.insert(out.end(), static_cast<uint8_t *>(a), static_cast<uint8_t *>(a) + n);
    }
    return out;
}

uint32_t buffer_count(nd_packet *p)
{
    uint32_t n = 0;
    nd_packet_query(p, &n, nullptr);
    return n;
}

// The packet must hold at least one buffer. The length is that of the first buffer alone, not of
// the whole chain.
uint8_t *first_address(nd_packet *p, uint32_t *length)
{
    void *a = nullptr;
    nd_buffer_query(nd_packet_first_buffer(p), &a, length);
    return static_cast<uint8_t *>(a);
}

/* Every test starts with the global pools and a debug ring that takes every
 * trace, and ends by checking that no descriptor and no block was left. */
class PacketTest : public ::testing::Test
{
  protected:
    // The order matters. Injected failures are switched off before anything is allocated, the
    // first block count is taken before the pools and the ring exist, and the second one after the
    // handle is open. The first serves the check at the end of the test, the second the checks in
    // the middle of it.
    void SetUp() override
    {
        kn_alloc_fail_after(-1);
        kn_alloc_fail_all(false);
        ndm_reset();
        live_at_start = kn_alloc_live_blocks();
        ASSERT_EQ(ovdrv_pools_init(), 0);
        ovdrv_debug_request r = {OVDRV_DEBUG_READ, kAllDebug, {0, 0}};
        ASSERT_EQ(ovdebug_init(&r), 0);
        ovdrv_debug_mask = kAllDebug;
        handle = ndm_open(&kDestroyOps, nullptr);
        ASSERT_NE(handle, 0u);
        live = kn_alloc_live_blocks();
    }

    // Outstanding packets are completed first, so that kDestroyOps can destroy them while the
    // handle and the pools still exist. The descriptor counts have to be read before the pools go,
    // and the block count after pools and ring are gone, since it is compared with the count from
    // before they were made.
    void TearDown() override
    {
        ndm_complete_all(ND_STATUS_SUCCESS);
        ndm_reset();
        kn_alloc_fail_after(-1);
        EXPECT_EQ(nd_packet_pool_in_use(ovdrv_packet_pool), 0u) << "packet descriptor leaked";
        EXPECT_EQ(nd_buffer_pool_in_use(ovdrv_buffer_pool), 0u) << "buffer descriptor leaked";
        ovdrv_pools_fini();
        ovdebug_fini();
        EXPECT_EQ(kn_alloc_live_blocks(), live_at_start) << "memory leaked";
    }

    // Reading also empties the ring: the dump test compares the entire text after each call and
    // expects just what was printed since the call before. A test that looks for several traces
    // must therefore read once and search the saved string.
    std::string debug_text()
    {
        ovdrv_debug_request r = {OVDRV_DEBUG_READ, 0, {0, 0}};
        std::vector<char> out(OVDRV_RING_SIZE);
        uint32_t n = 0;
        EXPECT_EQ(ovdebug_ioctl(&r, out.data(), (uint32_t)out.size(), &n), 0);
        return std::string(out.data(), n);
    }

    /* No descriptor out and no block beyond those of the set-up. */
    void expect_nothing_held()
    {
        // These are the pools the globals point at right now, so this check does not fit inside
        // the scope of an exhausted_pools, where a descriptor may be held on purpose. A living
        // foreign_packet does no harm, as its descriptors come from pools of its own.
        EXPECT_EQ(nd_packet_pool_in_use(ovdrv_packet_pool), 0u);
        EXPECT_EQ(nd_buffer_pool_in_use(ovdrv_buffer_pool), 0u);
        EXPECT_EQ(kn_alloc_live_blocks(), live);
    }

    /* A flat copy of bytes in a block of ovdrv_alloc, as ovdrv_send_buf
     * takes it. */
    uint8_t *block_of(const bytes &b)
    {
        // The block is as long as the frame, and ovdrv_free must be given that same length. A
        // successful ovdrv_send_buf takes the block over; after a failed one the test still owns
        // it.
        uint8_t *p = static_cast<uint8_t *>(ovdrv_alloc(b.size()));
        memcpy(p, b.data(), b.size());
        return p;
    }

    // The data doubles as the lookahead, and lookahead_length says how much of it is claimed to be
    // at hand. Equal to the data size it gives one buffer over the whole frame; a shorter one,
    // with a header, gives a buffer over the data alone. An empty header is passed as a null
    // pointer with length 0.
    nd_packet *receive_copy(const bytes &header, const bytes &data, uint32_t lookahead_length)
    {
        nd_status st = ND_STATUS_FAILURE;
        nd_packet *p = nullptr;
        OvAllocatePacket(&st, &p, (uint32_t)data.size(), header.empty() ? nullptr : header.data(),
                         (uint32_t)header.size(), data.data(), lookahead_length);
        EXPECT_EQ(st, ND_STATUS_SUCCESS);
        return p;
    }

    // Count from before the pools and the debug ring were made; TearDown must get back to it.
    size_t live_at_start = 0;
    // Count with the pools, the ring and the open handle in place; a test must be back at it once
    // its own packets are gone.
    size_t live = 0;
    nd_handle handle = 0;
};

/* A pool of another owner, with a packet over memory of its own. */
struct foreign_packet {
    nd_packet_pool *pool = nullptr;
    nd_buffer_pool *buffers = nullptr;
    nd_packet *packet = nullptr;
    // The buffers point straight into these vectors, so the parts must not be resized while the
    // packet lives. Overwriting bytes in place changes the frame, which the dump test makes use
    // of.
    std::vector<bytes> parts;

    // One buffer is chained for each part, empty parts included. The buffer pool has room for 8,
    // which bounds the length of the chain.
    explicit foreign_packet(const std::vector<bytes> &chain) : parts(chain)
    {
        nd_status st;
        EXPECT_EQ(nd_packet_pool_create(&pool, 2, 0, 8), ND_STATUS_SUCCESS);
        EXPECT_EQ(nd_buffer_pool_create(&buffers, 8), ND_STATUS_SUCCESS);
        packet = nd_packet_alloc(pool, &st);
        for (bytes &part : parts)
            nd_packet_chain_back(packet,
                                 nd_buffer_alloc(buffers, &st, part.data(), (uint32_t)part.size()));
    }
    // Takes the chain apart by hand, since OvDestroyPacket refuses a packet from this pool.
    // Buffers go before the packet and both before their pools. A test must leave the packet and
    // its chain in place for this to work.
    ~foreign_packet()
    {
        nd_buffer *b;
        while ((b = nd_packet_unchain_front(packet)) != nullptr)
            nd_buffer_free(b);
        nd_packet_free(packet);
        nd_buffer_pool_free(buffers);
        nd_packet_pool_free(pool);
    }
};

/* Stands in tiny global pools, one of them exhausted, for the life of a
 * scope. */
struct exhausted_pools {
    nd_packet_pool *saved_packets, *tiny_packets = nullptr;
    nd_buffer_pool *saved_buffers, *tiny_buffers = nullptr;
    nd_packet *held_packet = nullptr;
    nd_buffer *held_buffer = nullptr;
    // Memory for the held buffer to describe; it lives as long as the descriptor does.
    uint8_t byte = 0;

    // Each tiny pool has a single descriptor, and taking it here makes the next allocation from
    // that pool fail. With both flags false nothing is taken, and one packet and one buffer
    // remain, enough for a single copy to get as far as its memory allocation.
    exhausted_pools(bool packets, bool buffers)
        : saved_packets(ovdrv_packet_pool), saved_buffers(ovdrv_buffer_pool)
    {
        nd_status st;
        EXPECT_EQ(nd_packet_pool_create(&tiny_packets, 1, 0, OVDRV_PACKET_PROTO_AREA),
                  ND_STATUS_SUCCESS);
        EXPECT_EQ(nd_buffer_pool_create(&tiny_buffers, 1), ND_STATUS_SUCCESS);
        if (packets)
            held_packet = nd_packet_alloc(tiny_packets, &st);
        if (buffers)
            held_buffer = nd_buffer_alloc(tiny_buffers, &st, &byte, 1);
        ovdrv_packet_pool = tiny_packets;
        ovdrv_buffer_pool = tiny_buffers;
    }
    // The counts are checked before the held descriptors are freed: a failed call that had already
    // taken a packet descriptor when the buffer ran out must have put it back, or the count is one
    // too high. The globals are restored before the tiny pools are freed, so they do not point at
    // a freed pool.
    ~exhausted_pools()
    {
        EXPECT_EQ(nd_packet_pool_in_use(tiny_packets), held_packet ? 1u : 0u);
        EXPECT_EQ(nd_buffer_pool_in_use(tiny_buffers), held_buffer ? 1u : 0u);
        nd_packet_free(held_packet);
        nd_buffer_free(held_buffer);
        ovdrv_packet_pool = saved_packets;
        ovdrv_buffer_pool = saved_buffers;
        nd_packet_pool_free(tiny_packets);
        nd_buffer_pool_free(tiny_buffers);
    }
};

/* ------------------------------------------------------- receive copy -- */

struct whole_case {
    const char *name;
    uint32_t header, data;
};

class PacketReceiveWhole : public PacketTest, public ::testing::WithParamInterface<whole_case>
{
};

TEST_P(PacketReceiveWhole, FullLookaheadGivesOneBufferOverHeaderAndData)
{
    bytes header = frames::pattern(GetParam().header, 1);
    bytes data = frames::pattern(GetParam().data, 2);
    nd_packet *p = receive_copy(header, data, (uint32_t)data.size());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(ovdrv_is_own_packet(p));
    EXPECT_EQ(buffer_count(p), 1u);
    bytes want = header;
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(frame_of(p), want);
    uint32_t length = 0;
    uint8_t *frame = first_address(p, &length);
    // The frame starts 2 bytes past a 4-byte boundary, so 14 bytes of header end at offset 16 and
    // what follows is aligned. The remainder is 2 for the other header lengths in the table as
    // well.
    EXPECT_EQ((uintptr_t)frame % 4, 2u) << "IPv4 header behind 14 bytes not 4-aligned";
    EXPECT_EQ(nd_packet_proto_area(p)[0], 0u);
    EXPECT_EQ(nd_packet_proto_area(p)[1], 0u);
    EXPECT_EQ(nd_packet_oob(p)->header_size, GetParam().header);
    EXPECT_EQ(nd_packet_oob(p)->status, ND_STATUS_SUCCESS);
    OvDestroyPacket(p);
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    PacketTable, PacketReceiveWhole,
    ::testing::Values(whole_case{"min_frame", 14, 46}, whole_case{"mtu", 14, 1500},
                      whole_case{"largest_accepted", 14, 12274}, whole_case{"header_only", 22, 0},
                      whole_case{"no_header", 0, 60}),
    [](const ::testing::TestParamInfo<whole_case> &i) { return std::string(i.param.name); });

TEST_F(PacketTest, ShortLookaheadGivesDataOnlyBufferWithHeaderInFront)
{
    // 999 is one byte short of the data and still counts as a short lookahead; the two forms are
    // told apart by equality with the data length.
    for (uint32_t lookahead : {0u, 100u, 999u}) {
        bytes header = frames::pattern(14, 5), data = frames::pattern(1000, 6);
        nd_packet *p = receive_copy(header, data, lookahead);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(buffer_count(p), 1u);
        uint32_t length = 0;
        uint8_t *start = first_address(p, &length);
        EXPECT_EQ(length, 1000u) << "lookahead " << lookahead;
        EXPECT_EQ((uintptr_t)start % 4, 0u);
        EXPECT_EQ(memcmp(start - 14, header.data(), 14), 0) << "header not in front of the data";
        // The distance from the buffer's start back to the header, kept as an unsigned 32-bit
        // value. With the 2 bytes of padding, the block begins 16 bytes before the data, which is
        // why the data comes out 4-aligned. The whole-frame form stores 0 here.
        EXPECT_EQ(nd_packet_proto_area(p)[1], (uint32_t)-14);
        /* destroyed before any transfer: the whole block from 2 bytes before
         * the header must go, or kn_free aborts */
        OvDestroyPacket(p);
        expect_nothing_held();
    }
    EXPECT_NE(debug_text().find("First buffer has a different size 1000 than lookahead 100\n"),
              std::string::npos);
}

struct unfilled_case {
    const char *name;
    bool header_given;
    uint32_t header, data, lookahead;
};

class PacketReceiveUnfilled : public PacketTest, public ::testing::WithParamInterface<unfilled_case>
{
};

/* No transfer follows a whole-frame buffer, so what neither the header nor
 * the lookahead filled must read as zero, never as heap contents (the
 * sanitizer's allocator fills fresh blocks with 0xbe). */
TEST_P(PacketReceiveUnfilled, BytesNoCopyFilledReadAsZero)
{
    // The expected frame starts as zeros and gets the header just where one was given, and the
    // data just where the lookahead length equals the data length. For 14 bytes of header, 20 of
    // data and a lookahead of 30 that means the header followed by 20 zeros: a lookahead that is
    // too long is not cut down but left uncopied.
    const unfilled_case &c = GetParam();
    bytes header = frames::pattern(c.header, 0x31), data = frames::pattern(c.data, 0x41);
    bytes lookahead = frames::pattern(c.lookahead, 0x41);
    nd_status st = ND_STATUS_FAILURE;
    nd_packet *p = nullptr;
    OvAllocatePacket(&st, &p, c.data, c.header_given ? header.data() : nullptr, c.header,
                     lookahead.data(), c.lookahead);
    ASSERT_EQ(st, ND_STATUS_SUCCESS);
    bytes got = frame_of(p);
    // A header length without a header still takes up room: 14 and 46 give 60 bytes, the first 14
    // of them zero.
    ASSERT_EQ(got.size(), (size_t)(c.header + c.data));
    bytes want(c.header + c.data, 0);
    if (c.header_given)
        memcpy(want.data(), header.data(), c.header);
    if (c.lookahead == c.data)
        memcpy(want.data() + c.header, data.data(), c.data);
    EXPECT_EQ(got, want);
    OvDestroyPacket(p);
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    PacketTable, PacketReceiveUnfilled,
    ::testing::Values(unfilled_case{"no_header_short_lookahead", false, 0, 64, 10},
                      unfilled_case{"header_length_without_header", false, 14, 46, 46},
                      unfilled_case{"lookahead_longer_than_data", true, 14, 20, 30},
                      unfilled_case{"no_header_no_lookahead", false, 14, 100, 0}),
    [](const ::testing::TestParamInfo<unfilled_case> &i) { return std::string(i.param.name); });

struct oversize_case {
    const char *name;
    uint32_t header, data;
    bool refused;
};

class PacketReceiveOversize : public PacketTest, public ::testing::WithParamInterface<oversize_case>
{
};

TEST_P(PacketReceiveOversize, FrameBeyondCopyLimitRefusedAndCounted)
{
    const oversize_case &c = GetParam();
    // The header really holds at most 64 bytes even when a longer one is claimed. This works
    // because a claim that long must be refused before the header is read; a new accepted case
    // with more than 64 would read past the end.
    bytes header = frames::pattern(c.header > 64 ? 64 : c.header);
    static const bytes lookahead = frames::pattern(20000);
    // The counter is compared as a difference, so drops counted by earlier tests do not matter.
    uint32_t before = ovdrv_oversize_drops();
    nd_status st = ND_STATUS_FAILURE;
    nd_packet *p = nullptr;
    /* the lookahead claims the whole data only where it truly holds it */
    uint32_t at_hand = c.data <= lookahead.size() ? c.data : 0;
    // In the wrapping case the data length is 0xFFFFFFF8, and adding 14 in 32 bits gives 6, which
    // would pass as a tiny frame. The refusal shows that the length check is not misled by such a
    // sum.
    OvAllocatePacket(&st, &p, c.data, header.data(), c.header, lookahead.data(), at_hand);
    if (c.refused) {
        EXPECT_EQ(st, ND_STATUS_INVALID_LENGTH);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(ovdrv_oversize_drops(), before + 1);
        expect_nothing_held();
        return;
    }
    ASSERT_EQ(st, ND_STATUS_SUCCESS);
    EXPECT_EQ(ovdrv_oversize_drops(), before);
    EXPECT_EQ(frame_of(p).size(), (size_t)c.header + c.data);
    OvDestroyPacket(p);
}

// The limit applies to header and data together: 14 plus OVDRV_RECV_COPY_MAX - 14 is exactly the
// limit and accepted, one byte more is refused.
INSTANTIATE_TEST_SUITE_P(
    PacketTable, PacketReceiveOversize,
    ::testing::Values(oversize_case{"at_limit", 14, OVDRV_RECV_COPY_MAX - 14, false},
                      oversize_case{"one_over", 14, OVDRV_RECV_COPY_MAX - 13, true},
                      oversize_case{"no_header_one_over", 0, OVDRV_RECV_COPY_MAX + 1, true},
                      oversize_case{"frame_of_20000", 14, 20000 - 14, true},
                      oversize_case{"sum_wraps_32_bits", 14, 0xFFFFFFFFu - 7, true},
                      oversize_case{"header_alone_too_long", OVDRV_RECV_COPY_MAX + 1, 0, true}),
    [](const ::testing::TestParamInfo<oversize_case> &i) { return std::string(i.param.name); });

/* ---------------------------------------------------------- duplicate -- */

TEST_F(PacketTest, DuplicateOfLargeChainIsOneFlatUncutCopy)
{
    static const char media[] = "media-specific";
    bytes whole = frames::pattern(20000, 9);
    // The chain is 14, 6986, 0 and 13000 bytes. The empty buffer in the middle must not end the
    // copy, and the total of 20000 is a size the receive copy refuses, so the duplicate is not
    // bound by that limit.
    foreign_packet f({bytes(whole.begin(), whole.begin() + 14),
                      bytes(whole.begin() + 14, whole.begin() + 7000), bytes(),
                      bytes(whole.begin() + 7000, whole.end())});
    // The source gets values that differ from what a fresh packet should show, so it can be seen
    // which ones are carried over: header size and media information are, while status, packet
    // info and miniport area start anew in the duplicate.
    nd_oob *oob = nd_packet_oob(f.packet);
    oob->header_size = 14;
    oob->status = ND_STATUS_PENDING;
    oob->media_info = media;
    oob->media_info_size = sizeof media;
    nd_packet_info(f.packet)[0] = &f;
    nd_packet_miniport_area(f.packet)[0] = 0xDEAD;

    nd_packet *d = OvDuplicatePacket(f.packet);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(ovdrv_is_own_packet(d));
    EXPECT_EQ(buffer_count(d), 1u);
    EXPECT_EQ(frame_of(d), whole) << "duplicate cut or garbled";
    EXPECT_EQ(nd_packet_oob(d)->header_size, 14u);
    // The pointer itself is carried over, not a copy of what it points to, so the media
    // information has to outlive the duplicate.
    EXPECT_EQ(nd_packet_oob(d)->media_info, (const void *)media);
    EXPECT_EQ(nd_packet_oob(d)->media_info_size, sizeof media);
    EXPECT_EQ(nd_packet_oob(d)->status, ND_STATUS_SUCCESS);
    EXPECT_EQ(nd_packet_info(d)[0], nullptr);
    EXPECT_EQ(nd_packet_miniport_area(d)[0], 0u);
    EXPECT_EQ(nd_packet_proto_area(d)[1], 0u);
    EXPECT_EQ(frame_of(f.packet), whole) << "original changed";
    OvDestroyPacket(d);
    expect_nothing_held();
}

TEST_F(PacketTest, DuplicateOfReceiveCopyAndOfEmptyPacketFreeCleanly)
{
    nd_packet *p = receive_copy(frames::pattern(14), frames::pattern(33), 33);
    nd_packet *d = OvDuplicatePacket(p);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(frame_of(d), frame_of(p));
    // The original goes first; the duplicate has a block of its own and must still be freed
    // correctly afterwards.
    OvDestroyPacket(p);
    OvDestroyPacket(d);

    foreign_packet empty({});
    // A packet without buffers duplicates to a real packet with an empty frame. Null comes back
    // for a null packet or a failed allocation.
    nd_packet *e = OvDuplicatePacket(empty.packet);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(frame_of(e).empty());
    OvDestroyPacket(e);
    EXPECT_EQ(OvDuplicatePacket(nullptr), nullptr);
    expect_nothing_held();
}

/* ------------------------------------------------------------ release -- */

TEST_F(PacketTest, ForeignPacketIsNotFreed)
{
    // Ownership is decided by the packet, and a foreign one is left with its descriptors and chain
    // as they were, apart from a trace.
    foreign_packet f({frames::pattern(60)});
    OvDestroyPacket(f.packet);
    EXPECT_EQ(nd_packet_pool_in_use(f.pool), 1u);
    EXPECT_EQ(nd_buffer_pool_in_use(f.buffers), 1u);
    EXPECT_EQ(buffer_count(f.packet), 1u) << "foreign chain touched";
    EXPECT_FALSE(ovdrv_is_own_packet(f.packet));
    EXPECT_FALSE(ovdrv_is_own_packet(nullptr));
    OvDestroyPacket(nullptr);
    EXPECT_NE(debug_text().find("is not mine\n"), std::string::npos);
    expect_nothing_held();
}

TEST_F(PacketTest, FreeBufferFreesBlockOfOwnPacketBuffer)
{
    nd_packet *p = receive_copy(frames::pattern(14), frames::pattern(50), 50);
    // The buffer must be taken off the chain first, or OvDestroyPacket would come upon it again
    // after it was freed. The 66 bytes are 2 of padding, 14 of header and 50 of data.
    nd_buffer *b = nd_packet_unchain_front(p);
    OvFreeBuffer(b); /* from 2 bytes before the frame, 66 bytes */
    OvFreeBuffer(nullptr);
    OvDestroyPacket(p);
    expect_nothing_held();
}

/* --------------------------------------------------------------- send -- */

TEST_F(PacketTest, SendWithoutDataFailsWithoutTouchingPools)
{
    uint8_t byte = 0;
    EXPECT_EQ(ovdrv_send_buf(handle, nullptr, 60, 1), -1);
    EXPECT_EQ(ovdrv_send_buf(handle, nullptr, 60, 0), -1);
    // The address is that of a local variable, so an attempt to free it as a block would abort.
    EXPECT_EQ(ovdrv_send_buf(handle, &byte, 0, 1), -1);
    EXPECT_TRUE(ndm_records().empty());
    expect_nothing_held();
}

class PacketSend : public PacketTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(PacketSend, GoesWhereAskedAndCompletionFreesAll)
{
    int to_wire = GetParam();
    frames::mac a = {{2, 0, 0, 0, 0, 1}}, b = {{2, 0, 0, 0, 0, 2}};
    bytes frame = frames::eth_udp(a, b, frames::ip("10.0.0.1"), frames::ip("10.0.0.2"), 67, 68,
                                  frames::pattern(301));
    uint8_t *data = block_of(frame);
    // From here on the block belongs to the packet, and the test must not free it.
    ASSERT_EQ(ovdrv_send_buf(handle, data, (uint32_t)frame.size(), to_wire), 0);
    std::vector<ndm_record> r = ndm_records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, to_wire ? NDM_SENT : NDM_INDICATED);
    EXPECT_EQ(r[0].handle, handle);
    // Just the send to the wire asks not to be looped back; an indication upwards goes without the
    // flag.
    EXPECT_EQ((r[0].flags & ND_FLAG_DONT_LOOPBACK) != 0, to_wire != 0);
    EXPECT_EQ(r[0].frame, frame);
    EXPECT_TRUE(ovdrv_is_own_packet(r[0].packet));
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 1u);
    expect_nothing_held();
}

/* Completed before nd_send_packets returns: the send must not touch the
 * packet after handing it over. */
TEST_P(PacketSend, CompletionInsideTheCallIsSafe)
{
    // The packet is destroyed by kDestroyOps while ovdrv_send_buf is still running.
    ndm_set_auto_complete(true);
    bytes frame = frames::pattern(60);
    ASSERT_EQ(ovdrv_send_buf(handle, block_of(frame), 60, GetParam()), 0);
    EXPECT_EQ(ndm_outstanding(), 0u);
    expect_nothing_held();
}

TEST_P(PacketSend, ClosedHandleFailsAndLeavesDataToCaller)
{
    bytes frame = frames::pattern(42);
    uint8_t *data = block_of(frame);
    ndm_close(handle);
    // The same block is offered twice, first with a closed handle and then with handle 0. The
    // second call and the comparison after it rely on the first having left the block alone.
    EXPECT_EQ(ovdrv_send_buf(handle, data, 42, GetParam()), -1);
    EXPECT_EQ(ovdrv_send_buf(0, data, 42, GetParam()), -1);
    EXPECT_EQ(ndm_outstanding(), 0u);
    EXPECT_EQ(memcmp(data, frame.data(), 42), 0);
    ovdrv_free(data, 42); /* aborts had the send freed it */
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(PacketTable, PacketSend, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param ? "to_wire" : "up");
                         });

/* --------------------------------------------------------- exhaustion -- */

enum failing_step { NO_PACKET, NO_MEMORY, NO_BUFFER };

struct failure_case {
    const char *name;
    failing_step step;
    // Searching for "" succeeds at position 0, so a case with an empty trace passes that check
    // whatever was printed.
    const char *trace; /* expected in the debug text, or "" */
};

class PacketExhaustion : public PacketTest, public ::testing::WithParamInterface<failure_case>
{
  protected:
    // Covers just the memory case; the two descriptor cases are set up by exhausted_pools. It is
    // called after those pools are built, so that the failure is still armed when the tested call
    // allocates.
    void fail_step()
    {
        if (GetParam().step == NO_MEMORY)
            kn_alloc_fail_after(0);
    }
};

TEST_P(PacketExhaustion, ReceiveCopyFailsWithoutLeak)
{
    bytes header = frames::pattern(14), data = frames::pattern(100);
    // 100 equals the data length and 10 is short of it, so the failure is tried with both buffer
    // layouts. The pools are built anew for each pass.
    for (uint32_t lookahead : {100u, 10u}) {
        exhausted_pools pools(GetParam().step == NO_PACKET, GetParam().step == NO_BUFFER);
        fail_step();
        // Both outputs start with the opposite of what is expected, a success status and a
        // non-null pointer, so the checks prove that the failing call wrote them.
        nd_status st = ND_STATUS_SUCCESS;
        nd_packet *p = reinterpret_cast<nd_packet *>(&st);
        OvAllocatePacket(&st, &p, 100, header.data(), 14, data.data(), lookahead);
        EXPECT_EQ(st, ND_STATUS_RESOURCES);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(kn_alloc_live_blocks(), live);
    }
}

TEST_P(PacketExhaustion, DuplicateFailsWithoutLeak)
{
    foreign_packet f({frames::pattern(14), frames::pattern(86)});
    {
        // The inner scope ends before the trace is looked up, so the descriptor counts are checked
        // and the real pools are back by then.
        exhausted_pools pools(GetParam().step == NO_PACKET, GetParam().step == NO_BUFFER);
        fail_step();
        EXPECT_EQ(OvDuplicatePacket(f.packet), nullptr);
        EXPECT_EQ(kn_alloc_live_blocks(), live);
    }
    std::string text = debug_text();
    EXPECT_NE(text.find(GetParam().trace), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    PacketTable, PacketExhaustion,
    ::testing::Values(
        failure_case{"packet_pool", NO_PACKET, ""},
        failure_case{"memory", NO_MEMORY,
                     "OvDuplicatePacket: failed to allocate memory for duplicated packet\n"},
        failure_case{"buffer_pool", NO_BUFFER,
                     "OvDuplicatePacket: failed to allocate buffer for duplicated packet\n"}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

/* A send allocates no memory of its own: only its two descriptors can run
 * out. */
TEST_F(PacketTest, SendOnExhaustedPoolFailsAndLeavesDataToCaller)
{
    bytes frame = frames::pattern(60);
    uint8_t *data = block_of(frame);
    for (bool no_packet : {true, false}) {
        // The first pass runs out of packets, the second of buffers. One block serves for all four
        // sends, as each failure must leave it with the caller.
        exhausted_pools pools(no_packet, !no_packet);
        EXPECT_EQ(ovdrv_send_buf(handle, data, 60, 1), -1);
        EXPECT_EQ(ovdrv_send_buf(handle, data, 60, 0), -1);
    }
    EXPECT_TRUE(ndm_records().empty());
    EXPECT_NE(debug_text().find("ovdrv_send_buf: failed to allocate buffer for sending a buffer\n"),
              std::string::npos);
    ovdrv_free(data, 60);
    expect_nothing_held();
}

TEST_F(PacketTest, ReceiveCopyFailuresPrintTheirTraces)
{
    bytes header = frames::pattern(14), data = frames::pattern(46);
    nd_status st;
    nd_packet *p;
    // This failure is used up by the first call. The second one has to get its memory, or it would
    // not reach the buffer allocation whose trace is expected below.
    kn_alloc_fail_after(0);
    OvAllocatePacket(&st, &p, 46, header.data(), 14, data.data(), 46);
    {
        exhausted_pools pools(false, true);
        OvAllocatePacket(&st, &p, 46, header.data(), 14, data.data(), 46);
    }
    std::string text = debug_text();
    EXPECT_NE(text.find("OvAllocatePacket : Failed to allocate memory\n"), std::string::npos);
    EXPECT_NE(text.find("OvAllocatePacket : failed to allocate buffer (c000009a)\n"),
              std::string::npos);
    expect_nothing_held();
}

/* --------------------------------------------------------------- dump -- */

TEST_F(PacketTest, DumpPrintsFirstBufferSixteenBytesALine)
{
    // Just the first buffer is dumped, so the 5 bytes of the second must not show up. Its 20 bytes
    // make one full line of 16 and one of 4, each led by the decimal offset padded to five places.
    // The last byte is 0xAB to pin down lower-case digits.
    foreign_packet f({frames::pattern(20), frames::pattern(5)});
    for (size_t i = 0; i < 20; i++)
        f.parts[0][i] = (uint8_t)(i == 19 ? 0xAB : i);
    (void)debug_text();
    OvDumpPacket(f.packet);
    EXPECT_EQ(debug_text(), "\n    0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
                            "\n   16: 10 11 12 ab \n");

    foreign_packet empty({});
    OvDumpPacket(empty.packet);
    OvDumpPacket(nullptr);
    EXPECT_EQ(debug_text(), "OvDumpPacket: Invalid packet\nOvDumpPacket: Invalid packet\n");

    // Clearing this one bit silences the dump even for a valid packet. SetUp sets the mask again
    // for the next test.
    ovdrv_debug_mask = kAllDebug & ~OVDRV_DBG_DUMP;
    OvDumpPacket(f.packet);
    EXPECT_EQ(debug_text(), "");
}

} // namespace
