/*
 * pipeline_test.cc - frame preparation, the outside predicate and the filter
 * pipeline with its trace.
 */
#include "driver/gate.h"
#include "driver/log.h"
#include "driver/nat.h"
#include "driver/packet.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using frames::bytes;
using frames::nip;

// The first byte 0x02 marks both addresses as locally administered and unicast, so they stand for
// no real adapter.
const frames::mac kClient = {{0x02, 0, 0, 0, 0, 0x01}};
const frames::mac kGateway = {{0x02, 0, 0, 0, 0, 0x02}};

// The result holds the first octet in its top byte, as the shifts in the outside test rely on. nip
// gives the form that the driver's table entries take.
uint32_t ip(const char *t)
{
    return frames::ip(t);
}

/* A frame copied into a block of exactly its size, so that the sanitizer
 * sees any read beyond its end. */
struct exact_frame {
    // An empty frame still gets one byte, so data is a valid pointer, while length stays 0. The
    // copy is skipped then, because data() of an empty vector may be null.
    explicit exact_frame(const bytes &b) : length((uint32_t)b.size())
    {
        data = new uint8_t[b.empty() ? 1 : b.size()];
        if (!b.empty())
            memcpy(data, b.data(), b.size());
    }
    ~exact_frame() { delete[] data; }
    // The struct owns its block through a raw pointer. A copy would delete the same block twice,
    // so copying is ruled out.
    exact_frame(const exact_frame &) = delete;
    exact_frame &operator=(const exact_frame &) = delete;
    uint8_t *data;
    uint32_t length;
};

// Takes the frame by value, so the caller's frame stays whole and can be cut again at another
// length. A length above the size would append zeros instead of cutting.
bytes cut(bytes b, size_t length)
{
    b.resize(length);
    return b;
}

// Builds a frame from the client to the gateway. With no options the IPv4 header starts at offset
// 14 and the layer 4 header at 14 + 20 = 34, the numbers the cases below expect.
bytes eth_ip(uint8_t protocol, const bytes &l4, const frames::ip_opts &o = {})
{
    return frames::eth(kGateway, kClient, FRAMES_ETHERTYPE_IPV4,
                       frames::ipv4(ip("10.0.0.5"), ip("192.0.2.1"), protocol, l4, o));
}

// The addresses repeat those eth_ip writes, because the TCP checksum covers them too. Without
// payload the segment is 20 bytes, which makes a frame of 14 + 20 + 20 = 54 bytes.
bytes tcp_segment(const bytes &payload = {})
{
    return frames::tcp(ip("10.0.0.5"), ip("192.0.2.1"), 1234, 80, FRAMES_TCP_SYN, payload);
}

// Eight bytes of header when the payload is empty, so the frame built by eth_ip is 14 + 20 + 8 =
// 42 bytes and a cut to 41 loses its last byte.
bytes udp_datagram(const bytes &payload = {})
{
    return frames::udp(ip("10.0.0.5"), ip("192.0.2.1"), 5353, 53, payload);
}

// FILTER is success with bypass 0, BYPASS is success with bypass 1, and REFUSE is any status but
// success.
enum verdict { FILTER, BYPASS, REFUSE };

// One row of the table. The last two fields count only for FILTER; for the other verdicts check
// returns before it reads them.
struct prepare_case {
    const char *name;
    bytes frame;
    verdict expect;
    // Offset of the IPv4 header: 14 for plain Ethernet, 22 for PPPoE. In a FILTER row 0 means ARP,
    // which has no IPv4 header to find.
    uint16_t l2_length;
    int port_offset; /* frame offset of the source port, -1 none */
};

class PipelinePrepare : public DriverTest
{
  protected:
    // Prepares one frame and compares the context's pointers with fixed offsets into that same
    // block. The pointers must lead into the frame itself, not into a copy, since later stages
    // rewrite addresses and ports through the frame. A failed ASSERT leaves only this call, so the
    // remaining cases still run.
    void check(const prepare_case &c)
    {
        SCOPED_TRACE(c.name);
        exact_frame f(c.frame);
        ovdrv_packet_context ctx;
        // Neither 0 nor 1, so a call that forgets to write the flag fails both the FILTER and the
        // BYPASS comparison.
        int bypass = -1;
        nd_status s = ovdrv_prepare_frame(f.data, f.length, &ctx, &bypass);
        switch (c.expect) {
        case REFUSE:
            EXPECT_NE(s, ND_STATUS_SUCCESS);
            return;
        case BYPASS:
            EXPECT_EQ(s, ND_STATUS_SUCCESS);
            EXPECT_EQ(bypass, 1);
            return;
        case FILTER:
            // Fatal, because the pointers checked below have a meaning only after a successful
            // call.
            ASSERT_EQ(s, ND_STATUS_SUCCESS);
            EXPECT_EQ(bypass, 0);
            break;
        }
        EXPECT_EQ(ctx.frame_length, f.length);
        EXPECT_EQ(ctx.dst_mac, f.data);
        EXPECT_EQ(ctx.src_mac, f.data + 6);
        if (c.l2_length == 0) { /* ARP */
            EXPECT_EQ(ctx.arp, f.data + 14);
            EXPECT_EQ(ctx.ip_header, nullptr);
            return;
        }
        EXPECT_EQ(ctx.arp, nullptr);
        EXPECT_EQ(ctx.l2_length, c.l2_length);
        // Fatal, because the lines below compute addresses from ip_header and later read the
        // protocol byte through the context.
        ASSERT_EQ(ctx.ip_header, f.data + c.l2_length);
        // Fixed places in the IPv4 header: protocol at 9, checksum at 10, source at 12 and
        // destination at 16. They do not move when options follow the first 20 bytes.
        EXPECT_EQ(ctx.src_ip, ctx.ip_header + 12);
        EXPECT_EQ(ctx.dst_ip, ctx.ip_header + 16);
        EXPECT_EQ(ctx.protocol, ctx.ip_header + 9);
        EXPECT_EQ(ctx.ip_checksum, ctx.ip_header + 10);
        // All four layer 4 pointers must be null together, so that translation can't write ports
        // or checksums into a fragment's data or an ICMP message.
        if (c.port_offset < 0) {
            EXPECT_EQ(ctx.src_port, nullptr);
            EXPECT_EQ(ctx.dst_port, nullptr);
            EXPECT_EQ(ctx.tcp_checksum, nullptr);
            EXPECT_EQ(ctx.udp_checksum, nullptr);
        } else {
            // With port_offset 34 the source port is at 34, the destination port at 36, the TCP
            // checksum at 50 and the UDP checksum at 40.
            EXPECT_EQ(ctx.src_port, f.data + c.port_offset);
            EXPECT_EQ(ctx.dst_port, f.data + c.port_offset + 2);
            // Rows with a port offset carry protocol 6 or 17, so whatever is not TCP here is UDP.
            if (*ctx.protocol == 6)
                EXPECT_EQ(ctx.tcp_checksum, f.data + c.port_offset + 16);
            else
                EXPECT_EQ(ctx.udp_checksum, f.data + c.port_offset + 6);
        }
    }
};

// Each malformed variant breaks one length or one field and leaves the rest valid, so that a
// refusal can be traced to that one check. The frames live in blocks of their exact size, so a
// check that comes after the read it should guard shows up as well.
TEST_F(PipelinePrepare, EveryFieldPointsInsideTheFrameOrTheFrameIsRefused)
{
    frames::ip_opts options;
    // Four bytes of options raise the header from 20 to 24 bytes, which moves the ports from
    // offset 34 to 38.
    options.options = {0x94, 0x04, 0x00, 0x00}; /* router alert: header of 24 bytes */
    frames::ip_opts later_fragment;
    // The field counts units of 8 bytes, so 4 means 32. The TCP header travels in the first
    // fragment, hence the bytes here must not be taken for ports.
    later_fragment.frag = 0x0004; /* offset 32 bytes */
    frames::ip_opts first_fragment;
    // Only the flag is set. With offset 0 the TCP header is present, so the ports must be found
    // although the packet is a fragment.
    first_fragment.frag = 0x2000; /* more fragments, offset 0 */
    frames::ip_opts short_ihl;
    // The field counts units of 4 bytes: 4 means 16, below the smallest IPv4 header of 20.
    short_ihl.ihl = 4;
    frames::ip_opts long_ihl;
    long_ihl.ihl = 15; /* 60 bytes of header in a 40-byte packet */
    frames::ip_opts version6;
    version6.version = 6;
    frames::ip_opts too_long;
    // The packet really has 40 bytes, so a length of 200 would lead readers past the end of the
    // frame.
    too_long.total_length = 200;
    frames::ip_opts below_header;
    below_header.total_length = 12;
    frames::ip_opts tcp_cut;
    // Leaves 12 of the 20 bytes of TCP header. The case pads the frame to 80 bytes, so the frame
    // has room for a full header and only the total length can give the reason to refuse.
    tcp_cut.total_length = 20 + 12; /* TCP header cut by the total length */

    // The body is all zeros and no valid IPv6 header, yet the frame is expected to pass, since the
    // driver does not look into what it does not filter.
    bytes ipv6 = frames::eth(kGateway, kClient, 0x86DD, bytes(60, 0));
    // 14 bytes of Ethernet and 28 of ARP body make 42, so the case cut to 41 bytes lacks the last
    // byte of the target address.
    bytes arp = frames::eth(kGateway, kClient, FRAMES_ETHERTYPE_ARP,
                            frames::arp(1, kClient, ip("10.0.0.5"), {}, ip("10.0.0.1")));
    // PPPoE adds 6 bytes and the PPP protocol 2, which puts the IPv4 header at 22 and the ports at
    // 42. The frame is 62 bytes long, so a cut to 60 truncates the TCP header.
    bytes pppoe_tcp =
        frames::pppoe(kGateway, kClient, FRAMES_PPP_IPV4,
                      frames::ipv4(ip("10.0.0.5"), ip("192.0.2.1"), 6, tcp_segment()));
    bytes pppoe_lcp = frames::pppoe(kGateway, kClient, 0xC021, bytes(40, 0x11));

    // The rows sit on both sides of each limit. A frame too short to tell what it carries is
    // bypassed: 13 bytes of Ethernet, or 21 bytes of PPPoE, whose protocol ends at byte 22. A
    // frame that names IPv4 or ARP but does not hold all of it is refused.
    const prepare_case cases[] = {
        {"TCP in a padded 60-byte frame", frames::pad(eth_ip(6, tcp_segment())), FILTER, 14, 34},
        {"TCP with IPv4 options", eth_ip(6, tcp_segment(), options), FILTER, 14, 38},
        {"UDP of 42 bytes", eth_ip(17, udp_datagram()), FILTER, 14, 34},
        {"UDP cut to 41 bytes", cut(eth_ip(17, udp_datagram()), 41), REFUSE, 0, 0},
        {"ICMP cut below its total length", cut(eth_ip(1, frames::icmp_echo(8, 1, 1, {})), 34),
         REFUSE, 0, 0},
        {"ICMP frame of 34 bytes", eth_ip(1, bytes()), FILTER, 14, -1},
        {"ICMP echo", eth_ip(1, frames::icmp_echo(8, 1, 1, {})), FILTER, 14, -1},
        {"later fragment of TCP has no ports", eth_ip(6, bytes(8, 0), later_fragment), FILTER, 14,
         -1},
        {"first fragment of TCP has ports", eth_ip(6, tcp_segment(), first_fragment), FILTER, 14,
         34},
        {"header length below 20", eth_ip(6, tcp_segment(), short_ihl), REFUSE, 0, 0},
        {"header length beyond the packet", eth_ip(6, tcp_segment(), long_ihl), REFUSE, 0, 0},
        {"IP version 6 under the IPv4 type", eth_ip(6, tcp_segment(), version6), REFUSE, 0, 0},
        {"total length beyond the frame", eth_ip(6, tcp_segment(), too_long), REFUSE, 0, 0},
        {"total length below the header", eth_ip(6, tcp_segment(), below_header), REFUSE, 0, 0},
        {"TCP header cut by the total length", frames::pad(eth_ip(6, tcp_segment(), tcp_cut), 80),
         REFUSE, 0, 0},
        {"IPv4 header cut by the frame", cut(eth_ip(6, tcp_segment()), 33), REFUSE, 0, 0},
        {"Ethernet header alone", cut(eth_ip(6, tcp_segment()), 14), REFUSE, 0, 0},
        {"13 bytes are no Ethernet frame", cut(eth_ip(6, tcp_segment()), 13), BYPASS, 0, 0},
        {"IPv6 passes unfiltered", ipv6, BYPASS, 0, 0},
        {"ARP with its whole body", arp, FILTER, 0, 0},
        {"ARP cut to 41 bytes", cut(arp, 41), REFUSE, 0, 0},
        {"PPPoE carrying IPv4 TCP", pppoe_tcp, FILTER, 22, 42},
        {"PPPoE TCP in 60 bytes", cut(pppoe_tcp, 60), REFUSE, 0, 0},
        {"PPPoE carrying LCP passes unfiltered", pppoe_lcp, BYPASS, 0, 0},
        {"PPPoE too short for its PPP protocol", cut(pppoe_tcp, 21), BYPASS, 0, 0},
    };
    for (const auto &c : cases)
        check(c);
}

// The total length is 20 + 8 + 4 = 32, so the payload is 32 - 20 = 12 bytes. The padded frame has
// 60 - 14 = 46 bytes after the Ethernet header; taking those as payload would count 14 bytes of
// padding.
TEST_F(PipelinePrepare, PayloadLengthComesFromTheTotalLengthNotTheFrame)
{
    exact_frame f(frames::pad(eth_ip(17, udp_datagram({1, 2, 3, 4})), 60));
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(f.data, f.length, &ctx, &bypass), ND_STATUS_SUCCESS);
    EXPECT_EQ(ctx.ip_total_length, 32);
    EXPECT_EQ(ctx.ip_header_length, 20);
    EXPECT_EQ(ovdrv_ip_payload_length(&ctx), 12u);
    EXPECT_EQ(ovdrv_ip_available(&ctx), 46u);
}

TEST_F(PipelinePrepare, RefusedFramesAreCounted)
{
    // The test compares a difference, so it does not depend on what was counted before it.
    uint32_t before = ovdrv_prepare_failures();
    exact_frame f(cut(eth_ip(17, udp_datagram()), 41));
    ovdrv_packet_context ctx;
    int bypass = 0;
    EXPECT_NE(ovdrv_prepare_frame(f.data, f.length, &ctx, &bypass), ND_STATUS_SUCCESS);
    EXPECT_EQ(ovdrv_prepare_failures(), before + 1);
}

/* ------------------------------------------------------ own packets -- */

nd_packet *own_packet(const bytes &frame)
{
    // Starts as a failure, so that an allocation which never writes its status is noticed.
    nd_status status = ND_STATUS_FAILURE;
    nd_packet *p = nullptr;
    // Header and body go in as two parts, split after the 14 bytes of Ethernet. The frame must
    // have at least 14 bytes, or the subtraction would wrap to a huge length. The caller gives the
    // packet back with OvDestroyPacket.
    OvAllocatePacket(&status, &p, (uint32_t)frame.size() - 14, frame.data(), 14, frame.data() + 14,
                     (uint32_t)frame.size() - 14);
    EXPECT_EQ(status, ND_STATUS_SUCCESS);
    return p;
}

// The same frame goes through OvPreparePacket twice, once in a packet of the driver's own and once
// in a packet from another pool. Only the origin differs, so the origin must decide the bypass.
TEST_F(PipelinePrepare, OwnPacketsArePreparedAndForeignOnesBypassed)
{
    bytes frame = eth_ip(6, tcp_segment());
    nd_packet *p = own_packet(frame);
    ASSERT_NE(p, nullptr);
    ovdrv_packet_context ctx;
    int bypass = -1;
    ASSERT_EQ(OvPreparePacket(p, &ctx, &bypass), ND_STATUS_SUCCESS);
    EXPECT_EQ(bypass, 0);
    EXPECT_EQ(ctx.packet, p);
    EXPECT_EQ(ovdrv_get16(ctx.dst_port), 80);
    // A value other than 0, so that the check below proves PacketType clears the output for a
    // frame without PPP.
    uint16_t ppp = 7;
    EXPECT_EQ(PacketType(p, &ppp), 0x0800);
    EXPECT_EQ(ppp, 0);
    OvDestroyPacket(p);

    nd_packet_pool *other = nullptr;
    nd_buffer_pool *buffers = nullptr;
    ASSERT_EQ(nd_packet_pool_create(&other, 4, 0, 8), ND_STATUS_SUCCESS);
    ASSERT_EQ(nd_buffer_pool_create(&buffers, 4), ND_STATUS_SUCCESS);
    nd_status s;
    // Comes from a pool the driver did not create, which is what makes it foreign.
    nd_packet *foreign = nd_packet_alloc(other, &s);
    nd_buffer *b = nd_buffer_alloc(buffers, &s, frame.data(), (uint32_t)frame.size());
    nd_packet_chain_back(foreign, b);
    EXPECT_EQ(OvPreparePacket(foreign, &ctx, &bypass), ND_STATUS_SUCCESS);
    EXPECT_EQ(bypass, 1);
    // The context still held the first packet, which is destroyed by now. The bypass must clear
    // that pointer, or a caller could follow it.
    EXPECT_EQ(ctx.packet, nullptr);
    // Taken apart in reverse: the buffer leaves the chain before it is freed, and both pools go
    // last, once nothing allocated from them is left.
    nd_packet_unchain_front(foreign);
    nd_buffer_free(b);
    nd_packet_free(foreign);
    nd_packet_pool_free(other);
    nd_buffer_pool_free(buffers);
}

// The PPP protocol occupies bytes 20 and 21. A frame of 21 bytes holds only its first half, so the
// type is still reported but the protocol must be 0, not half a value.
TEST_F(PipelinePrepare, PacketTypeNamesThePppProtocolOnlyWhenItIsThere)
{
    bytes frame = frames::pppoe(kGateway, kClient, FRAMES_PPP_IPV4,
                                frames::ipv4(ip("10.0.0.5"), ip("192.0.2.1"), 17, udp_datagram()));
    nd_packet *p = own_packet(frame);
    ASSERT_NE(p, nullptr);
    uint16_t ppp = 0;
    EXPECT_EQ(PacketType(p, &ppp), 0x8864);
    EXPECT_EQ(ppp, 0x0021);
    OvDestroyPacket(p);

    nd_packet *shorter = own_packet(cut(frame, 21));
    ASSERT_NE(shorter, nullptr);
    // Overwrites the 0x0021 check's result with another non-zero value, so that the 0 expected
    // below must come from this call.
    ppp = 5;
    EXPECT_EQ(PacketType(shorter, &ppp), 0x8864);
    EXPECT_EQ(ppp, 0);
    OvDestroyPacket(shorter);
}

/* -------------------------------------------------- outside predicate -- */

TEST(PipelineOutside, PeersOutsideTheInternalNetworkAreOutside)
{
    bytes frame = eth_ip(6, tcp_segment());
    // Patches source and destination at 14 + 12 = 26 and 14 + 16 = 30. The checksums are not
    // recomputed here; preparation is expected to accept the frame all the same.
    auto with = [&](const char *src, const char *dst) {
        bytes f = frame;
        frames::put32(f, 26, ip(src));
        frames::put32(f, 30, ip(dst));
        return f;
    };
    // A null gateway or mask becomes 0, which stands for an interface without an internal network.
    auto iface = [](uint32_t addr, uint32_t external, const char *gw, const char *mask) {
        ovdrv_iftab_entry e;
        memset(&e, 0, sizeof e);
        e.ip = addr;
        e.external = external;
        uint32_t g = gw ? ip(gw) : 0, m = mask ? ip(mask) : 0;
        // Written out byte by byte with the first octet first, so the entry holds network byte
        // order whatever the host's own order is.
        uint8_t gb[4] = {(uint8_t)(g >> 24), (uint8_t)(g >> 16), (uint8_t)(g >> 8), (uint8_t)g};
        uint8_t mb[4] = {(uint8_t)(m >> 24), (uint8_t)(m >> 16), (uint8_t)(m >> 8), (uint8_t)m};
        memcpy(&e.gateway, gb, 4);
        memcpy(&e.gateway_mask, mb, 4);
        return e;
    };
    const uint32_t addr = 0x0100000a;
    struct {
        const char *name;
        ovdrv_iftab_entry iface;
        const char *src, *dst;
        uint32_t direction;
        int outside;
    } cases[] = {
        {"no address, internal", iface(0, 0, "10.0.0.1", "255.255.255.0"), "8.8.8.8", "10.0.0.5", 0,
         0},
        {"no address, external", iface(0, 1, nullptr, nullptr), "10.0.0.5", "8.8.8.8", 0, 1},
        {"client of the network, inbound", iface(addr, 0, "10.0.0.1", "255.255.255.0"), "10.0.0.5",
         "8.8.8.8", 0, 0},
        {"stranger, inbound", iface(addr, 0, "10.0.0.1", "255.255.255.0"), "10.9.0.5", "8.8.8.8", 0,
         1},
        {"source 0, inbound", iface(addr, 0, "10.0.0.1", "255.255.255.0"), "0.0.0.0", "8.8.8.8", 0,
         0},
        {"client, outbound", iface(addr, 0, "10.0.0.1", "255.255.255.0"), "8.8.8.8", "10.0.0.5", 1,
         0},
        {"broadcast, outbound", iface(addr, 0, "10.0.0.1", "255.255.255.0"), "10.0.0.1",
         "255.255.255.255", 1, 0},
        {"stranger, outbound", iface(addr, 0, "10.0.0.1", "255.255.255.0"), "10.0.0.1", "1.1.1.1",
         1, 1},
        {"external interface, no gateway", iface(addr, 1, nullptr, nullptr), "10.0.0.5", "10.0.0.6",
         0, 1},
    };
    for (auto &c : cases) {
        bytes f = with(c.src, c.dst);
        ovdrv_packet_context ctx;
        int bypass = 0;
        ASSERT_EQ(ovdrv_prepare_frame(f.data(), (uint32_t)f.size(), &ctx, &bypass),
                  ND_STATUS_SUCCESS);
        EXPECT_EQ(ovdrv_if_outside(&c.iface, &ctx, c.direction), c.outside) << c.name;
    }
}

/* ---------------------------------------------------------- pipeline -- */

class PipelineFilter : public DriverTest
{
};

// Reads the credit the bandwidth controller has left for one client and direction. Comparing it
// before and after a filter run shows whether that stage charged the packet.
uint32_t credit_of(const frames::mac &mac, const char *client, bool down)
{
    ovdrv_bandwidth_entry e;
    // Cleared first, so that the key passed to the search has no stray bytes beside the address
    // pair.
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac.b, 6);
    e.ip = nip(client);
    // Held until the function returns, which covers the search and the copy it makes. The entry
    // then serves as key and result at once.
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
    EXPECT_EQ(ovdrv_tab_search(OVDRV_TAB_BANDWIDTH, &e, &e), 0);
    return down ? e.down_credit : e.up_credit;
}

// The same search in the accounting table. A missing entry is recorded as a test failure but does
// not stop the caller.
uint32_t counted_of(const frames::mac &mac, const char *client, bool down)
{
    ovdrv_accounting_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac.b, 6);
    e.ip = nip(client);
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
    EXPECT_EQ(ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &e, &e), 0);
    return down ? e.down_bytes : e.up_bytes;
}

// Steps on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* The first stage that drops a packet ends the pipeline: the later stages
 * neither pay credit, nor count, nor translate, and the one trace names the
 * stage.  The client 10.0.0.5 has bandwidth and accounting entries but no
 * session; the other client 10.0.0.6 shares its internal network. */
TEST_F(PipelineFilter, FirstDroppingStageEndsThePipelineWithOneTrace)
{
    const uint32_t kLan = 1;
    const frames::mac kOther = {{0x02, 0, 0, 0, 0, 0x06}};
    struct drop_case {
        const char *name;
        uint32_t direction;
        bytes frame;
        uint32_t down_rate; /* 1: ten bytes of credit, less than the packet */
        const char *trace;
    } cases[] = {
        /* from a client without a session to a port the portal does not
         * take: the firewall blocks it */
        {"firewall", OVDRV_INBOUND,
         frames::eth_tcp(kGateway, kClient, ip("10.0.0.5"), ip("192.0.2.1"), 40000, 5000,
                         FRAMES_TCP_SYN, frames::pattern(40)),
         1000, "ovdrv_filter: dropped by firewall\n"},
        /* to the client, from another client that translation would give
         * the gateway's address and a port */
        {"bandwidth controller", OVDRV_OUTBOUND,
         frames::eth_tcp(kClient, kOther, ip("10.0.0.6"), ip("10.0.0.5"), 40000, 5000,
                         FRAMES_TCP_ACK, frames::pattern(40)),
         1, "ovdrv_filter: dropped by bandwidth controller\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a driver in its initial state, without entries, ports or trace from the
        // case before. The framework supplies the first SetUp and the last TearDown, so the pairs
        // stay balanced.
        TearDown();
        SetUp();
        add_iface(kLan, "lan0", nip("10.0.0.1"), 0, nip("10.0.0.254"), nip("255.255.255.0"));
        ASSERT_EQ(ovdrv_qos_new(kClient.b, nip("10.0.0.5"), c.down_rate, 1000), 0);
        ASSERT_EQ(ovdrv_acc_new(kClient.b, nip("10.0.0.5"), 0, 0, 0, 0, 0), 0);
        // Outbound traffic on the internal interface goes to the client, so it is charged to the
        // down side of the entries.
        const bool down = c.direction == OVDRV_OUTBOUND;
        // Taken before the filter runs, because the check below is that the credit did not change,
        // not that it has a certain value.
        const uint32_t credit = credit_of(kClient, "10.0.0.5", down);
        debug_on(OVDRV_DBG_PACKET);

        // A working copy, since the filter may rewrite the frame in place. The row keeps the
        // original for comparing the source address.
        bytes frame = c.frame;
        ovdrv_packet_context ctx;
        int bypass = 0;
        ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
                  ND_STATUS_SUCCESS);
        uint32_t target = kLan;
        EXPECT_EQ(ovdrv_filter(c.direction, kLan, down ? &target : nullptr, &ctx), -1);

        EXPECT_EQ(credit_of(kClient, "10.0.0.5", down), credit);
        EXPECT_EQ(counted_of(kClient, "10.0.0.5", down), 0u);
        // A full pool shows that translation did not run: a translated TCP packet would hold a
        // port.
        EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE);
        EXPECT_EQ(frames::get32(frame, 26), frames::get32(c.frame, 26)); /* source untouched */
        const std::string text = debug_text();
        EXPECT_EQ(count_of(text, "ovdrv_filter: dropped by"), 1u) << text;
        EXPECT_EQ(count_of(text, c.trace), 1u) << text;
        /* the trace is the last word: no later stage spoke */
        EXPECT_EQ(text.substr(text.size() - strlen(c.trace)), c.trace) << text;
        EXPECT_EQ(count_of(text, "passed"), 0u) << text;
    }
}

/* A packet handed over for the external interface and rerouted to a
 * client on another internal interface still leaves with the address of
 * the interface it was handed over for. */
TEST_F(PipelineFilter, OutboundTranslationUsesTheBindingHandedOverNotTheRerouted)
{
    // The packet is handed over for kWan but its destination lives on kLan2. The two have
    // different addresses, so the translated source tells which binding was used.
    const uint32_t kLan = 1, kWan = 2, kLan2 = 3;
    add_iface(kLan, "lan0", nip("10.0.0.1"), 0, nip("10.0.0.254"), nip("255.255.255.0"));
    add_iface(kWan, "wan0", nip("198.51.100.1"), 1);
    add_iface(kLan2, "lan1", nip("172.16.0.1"), 0, nip("172.16.0.254"), nip("255.255.255.0"));
    const frames::mac kNeighbour = {{0x02, 0, 0, 0, 0, 0x17}};
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    r.ip = nip("172.16.0.7");
    r.binding = kLan2;
    r.expiry = 6000;
    memcpy(r.mac, kNeighbour.b, 6);
    r.enabled = 1;
    {
        // The block ends the lock before ovdrv_filter is called, so the test does not hold it
        // while the stages run.
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_ARPROXY, &r), 0);
    }

    bytes frame = frames::eth_udp(kGateway, kClient, ip("10.0.0.5"), ip("172.16.0.7"), 5000, 53,
                                  frames::pattern(12));
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    // In and out: it enters as the interface the packet was meant for and returns as the one it
    // will leave by.
    uint32_t target = kWan;
    ASSERT_EQ(ovdrv_filter(OVDRV_OUTBOUND, kWan, &target, &ctx), 0);
    EXPECT_EQ(target, kLan2); /* rerouted */
    EXPECT_EQ(frames::get32(frame, 26), ip("198.51.100.1"));
    // The source port at offset 34 was 5000, so port translation took place along with the
    // address.
    EXPECT_EQ(frames::get16(frame, 34), 32768);
    EXPECT_EQ(frames::get32(frame, 30), ip("172.16.0.7"));
    // The source address is covered by both the IPv4 and the UDP checksum, so each must have been
    // adjusted after the rewrite.
    EXPECT_TRUE(frames::ipv4_checksum_ok(frame, 14));
    EXPECT_TRUE(frames::l4_checksum_ok(frame, 14));
}

TEST_F(PipelineFilter, PassedPacketIsTracedBeforeAndAfterTheStages)
{
    add_iface(7, "eth1", 0x0100000a, 1); /* external: every peer is outside */
    ovdrv_gate_roles_known();            /* as configured, not freshly loaded */
    debug_on(OVDRV_DBG_PACKET);
    bytes frame = eth_ip(6, tcp_segment());
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    EXPECT_EQ(ovdrv_filter(OVDRV_INBOUND, 7, nullptr, &ctx), 0);
    // Expected twice, before and after the stages. Both copies are alike because this inbound
    // packet passes without being translated.
    const std::string line = "Inbound [eth1] IP 02:00:00:00:00:01 => 02:00:00:00:00:02\n"
                             "10.0.0.5 => 192.0.2.1 1234 => 80\n";
    EXPECT_EQ(debug_text(), line + "ovdrv_fw_main: exception: 1\n" +
                                "ovdrv_web_filter: exception: 1\n" + line +
                                "ovdrv_filter: passed\n");
}

// Outbound the trace must name the interface in target, not binding 99. Inbound there is no
// target, so 99 itself is looked up, and as no such interface was added it shows as UNKNOWN. An
// ARP packet has no second line with addresses.
TEST_F(PipelineFilter, TraceNamesTheTargetInterfaceAndShowsArpAndUnknownBindings)
{
    add_iface(3, "wlan0", 0x0100000a, 0);
    debug_on(OVDRV_DBG_PACKET);
    bytes frame = frames::eth(kClient, kGateway, FRAMES_ETHERTYPE_ARP,
                              frames::arp(2, kGateway, ip("10.0.0.1"), kClient, ip("10.0.0.5")));
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    uint32_t target = 3;
    EXPECT_EQ(ovdrv_filter(OVDRV_OUTBOUND, 99, &target, &ctx), 0);
    EXPECT_EQ(ovdrv_filter(OVDRV_INBOUND, 99, nullptr, &ctx), 0);
    const std::string out = "Outbound [wlan0] ARP 02:00:00:00:00:02 => 02:00:00:00:00:01\n";
    const std::string in = "Inbound [UNKNOWN] ARP 02:00:00:00:00:02 => 02:00:00:00:00:01\n";
    /* ARP is none of the firewall's or the web filter's business: exception 0 */
    const std::string not_ip = "ovdrv_fw_main: exception: 0\novdrv_web_filter: exception: 0\n";
    EXPECT_EQ(debug_text(), out + not_ip + out + "ovdrv_filter: passed\n" + in + not_ip + in +
                                "ovdrv_filter: passed\n");
}

// Tracing is on, but for another category. An empty text thus shows that the packet bit is tested,
// not merely whether any debugging is enabled.
TEST_F(PipelineFilter, WithoutThePacketBitNothingIsTraced)
{
    add_iface(1, "eth0", 0x0100000a, 1);
    ovdrv_gate_roles_known(); /* as configured, not freshly loaded */
    debug_on(OVDRV_DBG_ERROR);
    bytes frame = eth_ip(1, frames::icmp_echo(8, 1, 1, {}));
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    EXPECT_EQ(ovdrv_filter(OVDRV_INBOUND, 1, nullptr, &ctx), 0);
    EXPECT_EQ(debug_text(), "");
}

TEST_F(PipelineFilter, ProtocolWithoutPortsEndsTheTraceAfterTheAddresses)
{
    add_iface(7, "eth1", 0x0100000a, 0);
    debug_on(OVDRV_DBG_PACKET);
    bytes frame = eth_ip(1, frames::icmp_echo(8, 1, 1, {}));
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    // Called directly, without the stages, so the text holds one trace and nothing else.
    ovdrv_print_packet(OVDRV_INBOUND, 7, nullptr, &ctx);
    // The space after the second address is part of the format: ports would follow it. For ICMP
    // the line ends there, as the context has no port pointers to read.
    EXPECT_EQ(debug_text(), "Inbound [eth1] IP 02:00:00:00:00:01 => 02:00:00:00:00:02\n"
                            "10.0.0.5 => 192.0.2.1 \n");
}

} // namespace
