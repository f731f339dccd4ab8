/*
 * paths_test.cc - frames across a binding: every indication mode from
 * below, sends from above, the inbound ring, the filtering switch,
 * pass-through frames and rerouted sends.
 */
#include "driver/binding.h"
#include "driver/control.h"
#include "driver/gate.h"
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/paths.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "driver/tests/frames.h"
#include "driver/tests/host_fixture.h"
#include "platform/kernel/kernel.h"

#include <cstring>

namespace
{

using frames::bytes;
using frames::mac;
using frames::nip;

// In the frames built here kGateway stands for the driver's own side: it is the source of what
// goes down and the destination of what comes up. kPeer is the station at the other end, and
// kClient appears only where a send is rerouted to a second adapter.
const mac kGateway = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
const mac kPeer = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}};
const mac kClient = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x20}};

// A failed ASSERT_EQ in here returns from this helper only; the calling test is marked failed but
// runs on.
void set_filtering(bool on)
{
    // The control switches the bypass, not the filter, so the value is inverted: filtering on
    // writes 0, filtering off writes 1.
    uint32_t value = on ? 0 : 1;
    uint32_t n = 0;
    ASSERT_EQ(ovdrv_ioctl(OVDRV_CTL_BYPASS, &value, 4, nullptr, 0, &n), 0);
}

// The ways a frame can arrive from below. receive() turns each into backend calls; the first four
// go through ndm_receive and differ in how much lookahead is given, whether the transfer pends and
// whether a packet comes along, while BY_PACKET uses the packet handler.
enum indication { LOOKAHEAD_WHOLE, LOOKAHEAD_SHORT, LOOKAHEAD_PENDING, WITH_PACKET, BY_PACKET };

struct mode_case {
    indication mode;
    const char *name;
};

const mode_case kModes[] = {
    {LOOKAHEAD_WHOLE, "lookahead holds the frame"},
    {LOOKAHEAD_SHORT, "short lookahead, transfer at once"},
    {LOOKAHEAD_PENDING, "short lookahead, transfer pends"},
    {WITH_PACKET, "lookahead with a packet behind it"},
    {BY_PACKET, "packet indication"},
};

class PathTest : public HostTest
{
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        a = make_adapter(1);
        a.ip = {"192.0.2.1"};
        a.mask = {"255.255.255.0"};
        ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
        ovdrv_gate_roles_known(); /* a configured driver: the paths, not the gate */
        // Starts each test from zero counters and no records: several tests expect exact counts,
        // and whatever the backend recorded during the bind must not show up in indicated() or
        // sent().
        ovdrv_path_counters_reset();
        ndm_clear();
    }

    /* Hands a frame over from below in one mode and ends the burst. */
    void receive(const bytes &frame, indication mode)
    {
        // Set on every call, not only for the pending mode, so that a pending setting from one
        // case does not carry over into the next.
        ndm_set_mode(NDM_TRANSFER, mode == LOOKAHEAD_PENDING ? NDM_PEND : NDM_NOW);
        switch (mode) {
        case LOOKAHEAD_WHOLE:
            ndm_receive(binding(a), frame);
            break;
        case LOOKAHEAD_SHORT:
        case LOOKAHEAD_PENDING:
            ndm_receive(binding(a), frame, 18);
            // The count of one proves that the transfer really pended. It has to finish before the
            // burst is ended below, because it is the end of the burst that takes frames up from
            // the ring.
            if (mode == LOOKAHEAD_PENDING) {
                EXPECT_EQ(ndm_complete_transfers(ND_STATUS_SUCCESS), 1u);
            }
            break;
        case WITH_PACKET:
            ndm_receive(binding(a), frame, 18, true);
            break;
        case BY_PACKET:
            EXPECT_EQ(ndm_receive_packet(binding(a), frame), 0);
            break;
        }
        ndm_receive_complete(binding(a));
    }

    // Keeps the order of the records, so one comparison with a vector checks number, order and
    // content together.
    std::vector<bytes> indicated()
    {
        std::vector<bytes> out;
        for (ndm_record &r : records(NDM_INDICATED))
            out.push_back(r.frame);
        return out;
    }

    std::vector<ndm_record> sent() { return records(NDM_SENT); }

    /* An IPv4 frame from the gateway's own address, which no stage
     * rewrites or refuses on an external adapter. */
    bytes ip_frame(size_t payload)
    {
        // The payload pattern depends only on its length and a fixed seed, so calling ip_frame(n)
        // again yields the same bytes; tests use that to build the expected frame, and use
        // different lengths to tell frames apart. The headers add 14 + 20 + 8 bytes, so
        // ip_frame(100) is 142 bytes long.
        return frames::eth_udp(kPeer, kGateway, frames::ip("192.0.2.1"), frames::ip("192.0.2.9"),
                               4000, 5000, frames::pattern(payload, 3));
    }

    test_adapter a;
};

TEST_F(PathTest, EveryIndicationModeDeliversTheSameFrameUpward)
{
    const bytes ipv6 = frames::eth(kGateway, kPeer, 0x86DD, frames::pattern(100, 9));
    const bytes arp =
        frames::eth(kGateway, kPeer, FRAMES_ETHERTYPE_ARP,
                    frames::arp(1, kPeer, frames::ip("192.0.2.9"), mac{}, frames::ip("192.0.2.1")));
    // The two IPv4 sizes are the ends of the Ethernet range without checksum: 18 + 42 = 60 bytes
    // and 1472 + 42 = 1514 bytes. IPv6 and ARP add frames that are not IPv4.
    const std::vector<bytes> inputs = {ip_frame(18), ip_frame(1472), ipv6, frames::pad(arp)};
    for (bool filtering : {true, false}) {
        set_filtering(filtering);
        for (const mode_case &m : kModes) {
            SCOPED_TRACE(m.name);
            SCOPED_TRACE(filtering ? "filtering" : "bypass");
            ndm_clear();
            for (const bytes &f : inputs)
                receive(f, m.mode);
            EXPECT_EQ(indicated(), inputs);
            // The indicated packets are still out at this point. Handing back exactly as many as
            // came in shows that none was lost or indicated twice, and leaves nothing over for the
            // next mode.
            EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), inputs.size());
        }
    }
}

TEST_F(PathTest, PacketIndicationReturnsThePacketBeforeFiltering)
{
    /* the backend takes its packet back when the handler returns, before
     * any receive completion: the driver must hold a copy of its own */
    EXPECT_EQ(ndm_receive_packet(binding(a), ip_frame(100)), 0);
    // Nothing may go up from the packet handler itself; the frame appears only after the
    // completion below, by which time the backend's packet is gone.
    EXPECT_TRUE(indicated().empty());
    ndm_receive_complete(binding(a));
    EXPECT_EQ(indicated(), std::vector<bytes>{ip_frame(100)});
}

TEST_F(PathTest, FramesWaitInTheRingUntilTheBurstEnds)
{
    ndm_receive(binding(a), ip_frame(10));
    ndm_receive(binding(a), ip_frame(20));
    EXPECT_TRUE(indicated().empty());
    ndm_receive_complete(binding(a));
    EXPECT_EQ(indicated(), (std::vector<bytes>{ip_frame(10), ip_frame(20)}));
}

/* Two receive lanes of one adapter, side by side: each lane's completion
 * takes up only what that lane received, in its order; a completion on the
 * other lane neither takes nor reorders it. */
TEST_F(PathTest, EachLaneTakesUpOnlyWhatItReceived)
{
    // The lane setting applies to the receives and completions that follow it. Lane 1 gets 10 and
    // 11, then lane 0 gets 20 and completes, so only 20 goes up. Back on lane 1, frame 12 joins
    // the two still waiting, and the completion takes up 10, 11, 12.
    ndm_set_receive_lane(1);
    ndm_receive(binding(a), ip_frame(10));
    ndm_receive(binding(a), ip_frame(11));
    ndm_set_receive_lane(0);
    ndm_receive(binding(a), ip_frame(20));
    ndm_receive_complete(binding(a));
    EXPECT_EQ(indicated(), std::vector<bytes>{ip_frame(20)});
    ndm_set_receive_lane(1);
    ndm_receive(binding(a), ip_frame(12));
    ndm_receive_complete(binding(a));
    ndm_set_receive_lane(0);
    EXPECT_EQ(indicated(),
              (std::vector<bytes>{ip_frame(20), ip_frame(10), ip_frame(11), ip_frame(12)}));
}

TEST_F(PathTest, FullRingDropsTheFrameThatFindsNoSlot)
{
    debug_on(OVDRV_DBG_ERROR);
    // One frame more than the ring has slots, with no completion in between. Payloads cycle
    // through 10 to 59, so neighbouring frames differ. The last frame, with i equal to
    // OVDRV_RING_SLOTS, finds no slot; the newest is dropped, not the oldest, so the first one up
    // must still be ip_frame(10).
    for (uint32_t i = 0; i < OVDRV_RING_SLOTS + 1; i++)
        ndm_receive(binding(a), ip_frame(10 + (i % 50)));
    ndm_receive_complete(binding(a));
    std::vector<bytes> up = indicated();
    ASSERT_EQ(up.size(), OVDRV_RING_SLOTS);
    EXPECT_EQ(up.front(), ip_frame(10));
    EXPECT_EQ(up.back(), ip_frame(10 + ((OVDRV_RING_SLOTS - 1) % 50))) << "order kept";
    ovdrv_path_counters c;
    ovdrv_path_counters_get(&c);
    EXPECT_EQ(c.ring_full, 1u);
    EXPECT_NE(debug_text().find("QueuePacket: queue full!\n"), std::string::npos);
    /* the ring is whole again */
    ndm_receive(binding(a), ip_frame(7));
    ndm_receive_complete(binding(a));
    // The records were not cleared, so the count is the full ring from before plus this one frame.
    EXPECT_EQ(indicated().size(), OVDRV_RING_SLOTS + 1);
}

TEST_F(PathTest, FailedTransferLosesOnlyThatFrame)
{
    // Two ways to fail: the first transfer pends and completes with an error, the second is
    // refused on the spot and its status comes back from the receive call. The good frame comes
    // after both in the same burst, so it must get past whatever they left behind.
    ndm_set_mode(NDM_TRANSFER, NDM_PEND);
    ndm_receive(binding(a), ip_frame(500), 18);
    EXPECT_EQ(ndm_complete_transfers(ND_STATUS_FAILURE), 1u);
    ndm_set_mode(NDM_TRANSFER, NDM_FAIL);
    EXPECT_EQ(ndm_receive(binding(a), ip_frame(500), 18), ND_STATUS_FAILURE);
    ndm_set_mode(NDM_TRANSFER, NDM_NOW);
    ndm_receive(binding(a), ip_frame(30));
    ndm_receive_complete(binding(a));
    EXPECT_EQ(indicated(), std::vector<bytes>{ip_frame(30)});
}

/* A lower adapter may transfer fewer bytes than it was asked for; the rest
 * of the copy must read as zero, not as what the heap held (here 0xEE).
 * The backend always transfers all, so the test plays the adapter: it fills
 * the copy's data buffer and completes the transfer itself. */
TEST_F(PathTest, BytesAShortTransferDidNotDeliverAreIndicatedAsZero)
{
    const bytes frame = ip_frame(100);
    // The 14-byte Ethernet header travels apart from the data, so the copy asks for 142 - 14 = 128
    // bytes, of which the adapter will deliver 40.
    const uint32_t data_length = (uint32_t)frame.size() - 14, delivered = 40;
    for (bool filtering : {true, false}) {
        SCOPED_TRACE(filtering ? "filtering" : "bypass");
        set_filtering(filtering);
        ndm_clear();
        nd_status st = ND_STATUS_FAILURE;
        nd_packet *p = nullptr;
        OvAllocatePacket(&st, &p, data_length, frame.data(), 14, frame.data() + 14, 18);
        ASSERT_EQ(st, ND_STATUS_SUCCESS);
        void *address = nullptr;
        uint32_t length = 0;
        nd_buffer_query(nd_packet_first_buffer(p), &address, &length);
        ASSERT_EQ(length, data_length) << "the data-only buffer a transfer fills";
        // Fills the whole buffer first, including the lookahead bytes already given to the
        // allocation, so that any byte the driver fails to clear shows as 0xEE. Only then are the
        // 40 delivered bytes laid over it.
        memset(address, 0xEE, length);
        memcpy(address, frame.data() + 14, delivered);
        // Calls the driver's completion handler directly, with the short byte count; the status is
        // success, so the count alone tells the driver that the tail is missing.
        OvProtocolTransferComplete(ndm_binding_context(binding(a)), p, ND_STATUS_SUCCESS,
                                   delivered);
        ndm_receive_complete(binding(a));

        // The frame keeps its full length: 14 header bytes and 40 delivered ones, then zeros for
        // the remaining 88 of the 142.
        bytes want(frame.begin(), frame.begin() + 14 + delivered);
        want.resize(frame.size(), 0);
        EXPECT_EQ(indicated(), std::vector<bytes>{want});
        EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 1u);
    }
}

TEST_F(PathTest, ReceiveWithoutMemoryLosesTheFrame)
{
    // The checks up to the switch back are EXPECT, not ASSERT, because an early return would leave
    // every allocation failing for the tear-down as well.
    kn_alloc_fail_all(true);
    EXPECT_NE(ndm_receive(binding(a), ip_frame(100)), ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_receive_packet(binding(a), ip_frame(100)), 0);
    // Memory is back before the burst ends, so an empty result means the frames were never queued,
    // not that taking them up failed.
    kn_alloc_fail_all(false);
    ndm_receive_complete(binding(a));
    EXPECT_TRUE(indicated().empty());
    ovdrv_path_counters c;
    ovdrv_path_counters_get(&c);
    // One for each receive path: the lookahead path reports its failure to the caller, the packet
    // path just returns 0, yet both are counted.
    EXPECT_EQ(c.no_copy_in, 2u);
}

TEST_F(PathTest, MalformedFrameIsDroppedOnlyWhileFiltering)
{
    /* a TCP header cut short: preparation refuses it */
    bytes cut = frames::eth_tcp(kPeer, kGateway, frames::ip("192.0.2.9"), frames::ip("192.0.2.1"),
                                80, 4000, FRAMES_TCP_ACK);
    // Leaves 10 bytes of a TCP header that needs at least 20. Offset 16 is the IPv4 total length
    // (14 + 2), set to 20 + 10 = 30 so that it agrees with the shortened frame and only the TCP
    // header is too short.
    cut.resize(14 + 20 + 10);
    frames::put16(cut, 16, 30);
    receive(cut, LOOKAHEAD_WHOLE);
    EXPECT_TRUE(indicated().empty());
    ndm_send_from_above(miniport(a), {cut});
    EXPECT_TRUE(sent().empty());

    // The same bytes now pass both ways unchanged. No ndm_clear is needed, since the filtering
    // half recorded neither an indication nor a send.
    set_filtering(false);
    receive(cut, LOOKAHEAD_WHOLE);
    ndm_send_from_above(miniport(a), {cut});
    EXPECT_EQ(indicated(), std::vector<bytes>{cut});
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].frame, cut);
}

TEST_F(PathTest, ReceiveBeforeTheMiniportIsUpIsRefused)
{
    // With the instance's initialisation left pending, the bind succeeds but the miniport is not
    // up yet; receives arriving in that window have nowhere to go.
    ndm_set_mode(NDM_INIT_INSTANCE, NDM_PEND);
    test_adapter b = make_adapter(2);
    ASSERT_EQ(bind(b), ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_receive(binding(b), ip_frame(10)), ND_STATUS_FAILURE);
    EXPECT_EQ(ndm_receive_packet(binding(b), ip_frame(10)), 0);
    ndm_receive_complete(binding(b));
    EXPECT_TRUE(indicated().empty());
}

TEST_F(PathTest, SendsOfSeveralFramesCompleteEveryOriginalAtOnce)
{
    const std::vector<bytes> out = {ip_frame(10), ip_frame(1400), ip_frame(60)};
    for (bool filtering : {true, false}) {
        SCOPED_TRACE(filtering ? "filtering" : "bypass");
        set_filtering(filtering);
        ndm_clear();
        ndm_send_from_above(miniport(a), out);
        // Read before ndm_complete_all finishes the sends below, so these completions can only
        // come from the driver giving the originals back early.
        std::vector<ndm_record> done = records(NDM_SEND_DONE);
        ASSERT_EQ(done.size(), out.size()) << "originals wait for the copies' sends";
        for (size_t i = 0; i < done.size(); i++) {
            EXPECT_EQ(done[i].status, ND_STATUS_SUCCESS);
            EXPECT_EQ(done[i].frame, out[i]);
        }
        std::vector<ndm_record> down = sent();
        ASSERT_EQ(down.size(), out.size());
        for (size_t i = 0; i < down.size(); i++) {
            EXPECT_EQ(down[i].frame, out[i]);
            EXPECT_EQ(down[i].handle, binding(a));
            EXPECT_TRUE(down[i].flags & ND_FLAG_DONT_LOOPBACK);
        }
        EXPECT_EQ(ndm_upper_outstanding(), 0u);
        // The driver's own copies are still with the lower side after the originals have gone
        // back; there must be one for each original.
        EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), out.size());
    }
}

// One outgoing frame and which of the two send paths it should take.
struct through_case {
    const char *name;
    bytes frame;
    bool filtered; /* copied and completed at once */
};

TEST_F(PathTest, OnlyIpArpAndPppoeIpAreCopiedTheRestPassesThrough)
{
    const bytes body = frames::pattern(40, 1);
    const bytes arp = frames::eth(
        kPeer, kGateway, FRAMES_ETHERTYPE_ARP,
        frames::arp(1, kGateway, frames::ip("192.0.2.1"), mac{}, frames::ip("192.0.2.9")));
    const bytes pppoe_ip = frames::pppoe(
        kPeer, kGateway, FRAMES_PPP_IPV4,
        frames::ipv4(frames::ip("192.0.2.1"), frames::ip("192.0.2.9"), 17,
                     frames::udp(frames::ip("192.0.2.1"), frames::ip("192.0.2.9"), 1, 2, body)));
    // The Ethernet type alone does not decide for PPPoE: of two session frames, the one carrying
    // IPv4 is copied and the one carrying LCP is passed through.
    const through_case cases[] = {
        {"IPv4", ip_frame(40), true},
        {"ARP", frames::pad(arp), true},
        {"PPPoE carrying IPv4", pppoe_ip, true},
        {"PPPoE discovery", frames::eth(kPeer, kGateway, 0x8863, body), false},
        {"PPPoE carrying LCP", frames::pppoe(kPeer, kGateway, 0xC021, body), false},
        {"IPv6", frames::eth(kPeer, kGateway, 0x86DD, body), false},
    };
    // Sends have to pend here, or both paths would complete the original at once and look the
    // same. While the send is out, a copied frame already has its original completed (1) and a
    // passed-through one has not (0).
    ndm_set_mode(NDM_SEND_ONE, NDM_PEND);
    for (const through_case &c : cases) {
        SCOPED_TRACE(c.name);
        ndm_clear();
        ndm_send_from_above(miniport(a), {c.frame}, 0);
        EXPECT_EQ(records(NDM_SEND_DONE).size(), c.filtered ? 1u : 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].frame, c.frame);
        EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 1u);
        // The count is one on both paths: for a copied frame, the end of the copy's send must not
        // complete the original a second time.
        std::vector<ndm_record> done = records(NDM_SEND_DONE);
        ASSERT_EQ(done.size(), 1u) << "the original is completed when its send is";
        EXPECT_EQ(done[0].frame, c.frame);
        EXPECT_EQ(done[0].status, ND_STATUS_SUCCESS);
    }
}

TEST_F(PathTest, PassThroughSendThatEndsAtOnceCompletesWithItsStatus)
{
    const bytes ipv6 = frames::eth(kPeer, kGateway, 0x86DD, frames::pattern(40, 1));
    const ndm_mode modes[] = {NDM_NOW, NDM_FAIL};
    for (ndm_mode m : modes) {
        SCOPED_TRACE(m);
        ndm_clear();
        // The failure status is a distinctive one, so the test notices if the driver replaces it
        // with a general error instead of handing it up as it is.
        ndm_set_mode(NDM_SEND_ONE, m, 0xC0000777u);
        ndm_send_from_above(miniport(a), {ipv6});
        std::vector<ndm_record> done = records(NDM_SEND_DONE);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, m == NDM_NOW ? ND_STATUS_SUCCESS : 0xC0000777u);
        EXPECT_EQ(sent().size(), m == NDM_NOW ? 1u : 0u);
    }
}

TEST_F(PathTest, OutgoingIpv4WithoutACopyIsDroppedNotSentUnfiltered)
{
    kn_alloc_fail_all(true);
    ndm_send_from_above(miniport(a), {ip_frame(100)});
    kn_alloc_fail_all(false);
    EXPECT_TRUE(sent().empty()) << "the frame left without passing the filter";
    std::vector<ndm_record> done = records(NDM_SEND_DONE);
    ASSERT_EQ(done.size(), 1u);
    // The original still has to be completed, with an error, or the sender would wait for its
    // packet for ever.
    EXPECT_EQ(done[0].status, ND_STATUS_RESOURCES);
    ovdrv_path_counters c;
    ovdrv_path_counters_get(&c);
    EXPECT_EQ(c.no_copy_out, 1u);

    /* with filtering off there is nothing to bypass: it passes through */
    set_filtering(false);
    ndm_clear();
    kn_alloc_fail_all(true);
    ndm_send_from_above(miniport(a), {ip_frame(100)});
    kn_alloc_fail_all(false);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].frame, ip_frame(100));
}

TEST_F(PathTest, ReroutedSendLeavesByTheOtherAdapterAndIsCompletedThere)
{
    test_adapter b = make_adapter(2);
    ASSERT_EQ(bind(b), ND_STATUS_SUCCESS);
    const uint32_t client = frames::ip("10.0.1.20");
    ovdrv_iftab_entry e;
    ASSERT_TRUE(iface(binding(b), &e));
    e.external = 0;
    e.gateway = nip("10.0.1.1");
    e.gateway_mask = nip("255.255.255.0");
    memcpy(e.mac, kGateway.b, 6);
    {
        // The block limits the lock to the one table update; it is released before the next table
        // is locked and before the send below runs through the driver.
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e), 0);
    }
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    // The table holds the address in the opposite byte order to the one frames::ip gives and the
    // frame builders take. This entry ties the client's address to the second binding and to its
    // MAC.
    r.ip = ovdrv_swap32(client);
    r.binding = binding(b);
    r.expiry = 100000;
    memcpy(r.mac, kClient.b, 6);
    r.enabled = 1;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_ARPROXY, &r), 0);
    }
    ndm_clear();
    // Sent on the first adapter and addressed to kPeer; only the IP destination points at the
    // client. The driver therefore has to find both the other binding and the new destination MAC
    // in the tables.
    bytes frame = frames::eth_udp(kPeer, kGateway, frames::ip("192.0.2.1"), client, 53, 4000,
                                  frames::pattern(30));
    ndm_send_from_above(miniport(a), {frame});
    std::vector<ndm_record> down = sent();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].handle, binding(b)) << "not rerouted";
    EXPECT_EQ(0, memcmp(down[0].frame.data(), kClient.b, 6));
    /* its completion comes to the other adapter, which destroys it; the
     * fixture's tear-down finds any packet or block that was left */
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 1u);
}

TEST_F(PathTest, SendOnAClosedBindingLosesOnlyTheCopy)
{
    ndm_close(binding(a));
    ndm_send_from_above(miniport(a), {ip_frame(10)});
    EXPECT_TRUE(sent().empty());
    // The sender gets its original back exactly once even though nothing went down.
    EXPECT_EQ(records(NDM_SEND_DONE).size(), 1u);
}

TEST_F(PathTest, ReturnOfAForeignPacketIsLeftAlone)
{
    // A pool made by the test, so the packet is none of the driver's own. Were the return handler
    // to free it, the pool would show 0 in use instead of 1.
    nd_packet_pool *pool = nullptr;
    ASSERT_EQ(nd_packet_pool_create(&pool, 1, 0, 8), ND_STATUS_SUCCESS);
    nd_status st;
    nd_packet *p = nd_packet_alloc(pool, &st);
    OvMiniportReturnPacket(nullptr, p);
    EXPECT_EQ(nd_packet_pool_in_use(pool), 1u);
    nd_packet_free(p);
    nd_packet_pool_free(pool);
}

TEST_F(PathTest, TransferFromAboveNeedsBothEdgesWorking)
{
    // Starts at a value other than zero, so that the check below proves the handler wrote the
    // count on its failure path.
    uint32_t n = 5;
    ov_adapter *ad = static_cast<ov_adapter *>(ndm_binding_context(binding(a)));
    ASSERT_NE(ad, nullptr);
    // Takes the lower edge out of its working state by hand. The call passes a null packet, so the
    // refusal must come before the packet is used.
    ad->lower_power = ND_DEVICE_D3;
    EXPECT_EQ(OvMiniportTransferData(nullptr, &n, ad, nullptr, 0, 10), ND_STATUS_FAILURE);
    EXPECT_EQ(n, 0u);
    // Put back so that the tear-down meets the adapter in its working state.
    ad->lower_power = ND_DEVICE_D0;
}

} // namespace
