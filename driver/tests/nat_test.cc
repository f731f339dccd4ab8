/*
 * nat_test.cc - address translation: the port pools, outbound translation
 * and the restore of replies, ICMP queries, fragments, the idle times of
 * mappings and their expiry, drops of what cannot be translated, and
 * mappings made and expired from several threads at once.
 *
 * Frames are built by frames.h, whose checksums are computed independently
 * of the driver's; the tick is stepped by hand.  The topology: an internal
 * interface 10.0.0.1 whose clients' network 10.0.0.0/24 has the virtual
 * gateway 10.0.0.254, and an external interface 198.51.100.1.
 */
#include "driver/log.h"
#include "driver/nat.h"
#include "driver/packet.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using frames::bytes;
using frames::nip;

// The two interfaces that NatTest::SetUp adds. The WAN number is also the default binding of out()
// and in(), so a test names a binding only when it wants another interface.
const uint32_t kLan = 1;
const uint32_t kWan = 2;

// Every frame built here carries this pair of addresses in the same order, whichever way it
// travels. The translation tests look at the IP addresses and ports, so a reply needs no swapped
// Ethernet header.
const frames::mac kWanMac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}};
const frames::mac kRouterMac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x99}};

const char kClient[] = "10.0.0.5";
const char kWanIp[] = "198.51.100.1";
const char kRemote[] = "203.0.113.9";

const size_t kL3 = FRAMES_ETH_HEADER;
// Holds only for an Ethernet frame whose IP header is the bare 20 bytes. With IP options or a
// PPPoE header the transport part starts elsewhere, and those tests compute the offset themselves.
const size_t kL4 = kL3 + 20;
// The port a fresh pool hands out first, in host order. Tests with a single mapping rely on it to
// address replies without reading the port out of the translated frame.
const uint16_t kFirst = 32768;

// Gives an address as the number frames::get32 reads from a frame. The driver's tables and calls
// take the form nip gives, so the two must not be mixed in one comparison.
uint32_t hip(const char *t)
{
    return frames::ip(t);
}

/* A port as table entries hold it: as in packets. */
uint16_t nport(uint16_t host)
{
    // Lays the port out high byte first and copies those bytes unchanged. Port 32768 is 0x8000,
    // stored as 80 00, which a little-endian machine reads back as 128; a plain host number would
    // therefore match no table entry there.
    uint8_t b[2] = {(uint8_t)(host >> 8), (uint8_t)host};
    uint16_t out;
    memcpy(&out, b, 2);
    return out;
}

/* The translation of each direction, over a heap copy of the frame. */
int out(bytes &frame, uint32_t binding = kWan)
{
    // A result of 0 covers both a translated frame and one deliberately left alone, so callers
    // must also look at the addresses. -1 means the packet is to be dropped. The rewritten bytes
    // come back in the caller's frame.
    return run_stage(frame, [&](ovdrv_packet_context *ctx) {
        return ovdrv_nat_out(OVDRV_OUTBOUND, binding, ctx);
    });
}
// A reply that matches no mapping also returns 0, with its bytes unchanged. Tests for that case
// keep a copy of the frame and compare it afterwards.
int in(bytes &frame, uint32_t binding = kWan)
{
    return run_stage(frame, [&](ovdrv_packet_context *ctx) {
        return ovdrv_nat_in(OVDRV_INBOUND, binding, ctx);
    });
}

// The default flag is SYN, which matters to the expiry tests because the mapping's idle time
// depends on the flags seen. The frame is padded, so it may be longer than the IP length says.
bytes tcp_frame(const char *src, const char *dst, uint16_t sport, uint16_t dport,
                uint8_t flags = FRAMES_TCP_SYN, const bytes &payload = {})
{
    return frames::pad(
        frames::eth_tcp(kRouterMac, kWanMac, hip(src), hip(dst), sport, dport, flags, payload));
}
bytes udp_frame(const char *src, const char *dst, uint16_t sport, uint16_t dport,
                const bytes &payload = frames::pattern(20))
{
    return frames::pad(
        frames::eth_udp(kRouterMac, kWanMac, hip(src), hip(dst), sport, dport, payload));
}
// Builds an ICMP message of any type by starting from an echo message, overwriting the type and
// summing again. The identifier is fixed at 0x1234, so tests can see that translation changes the
// sequence number and leaves the identifier alone.
bytes icmp_frame(const char *src, const char *dst, uint8_t type, uint16_t seq,
                 const frames::ip_opts &o = {})
{
    bytes msg = frames::icmp_echo(type, 0x1234, seq, frames::pattern(16));
    msg[0] = type; /* also the other query and error types */
    // The checksum field has to be zero while the sum is taken; otherwise the value left by the
    // echo builder would be counted in.
    frames::put16(msg, 2, 0);
    uint32_t sum = 0;
    // The message is an 8-byte header and 16 bytes of data, so this loop over 16-bit words leaves
    // no odd byte behind. A payload of odd length would need its last byte added separately.
    for (size_t i = 0; i + 1 < msg.size(); i += 2)
        sum += frames::get16(msg, i);
    // Folds the carries back in, as the Internet checksum requires: 0x2FFFD becomes 0xFFFD + 2 =
    // 0xFFFF. It is a loop because one fold can itself produce a carry.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    frames::put16(msg, 2, (uint16_t)~sum);
    return frames::pad(frames::eth(kRouterMac, kWanMac, FRAMES_ETHERTYPE_IPV4,
                                   frames::ipv4(hip(src), hip(dst), 1, msg, o)));
}

// The addresses sit at fixed places in the IPv4 header, so src_of and dst_of work with IP options
// too. The port readers below use kL4 and need a header without options.
uint32_t src_of(const bytes &f)
{
    return frames::get32(f, kL3 + 12);
}
uint32_t dst_of(const bytes &f)
{
    return frames::get32(f, kL3 + 16);
}
uint16_t sport_of(const bytes &f)
{
    return frames::get16(f, kL4);
}
uint16_t dport_of(const bytes &f)
{
    return frames::get16(f, kL4 + 2);
}
// The sequence number lies 6 bytes into an ICMP query header. Callers pass l4 themselves when IP
// options move that header.
uint16_t seq_of(const bytes &f, size_t l4 = kL4)
{
    return frames::get16(f, l4 + 6);
}

// Meant for whole datagrams. A fragment carries only part of what its transport checksum covers,
// so the fragment tests check the IP header alone and the transport sum after reassembly.
bool checksums_ok(const bytes &f)
{
    return frames::ipv4_checksum_ok(f, kL3) && frames::l4_checksum_ok(f, kL3);
}

/* The Nat entry of a mapping, by its reply-side key. */
bool find_nat(const char *remote, uint16_t nat_port, uint16_t remote_port, uint16_t protocol,
              ovdrv_nat_entry *out_entry = nullptr)
{
    // The same entry serves as search key and as result: the four fields set below are the key,
    // and a hit overwrites the entry with the stored one. Clearing it first gives the remaining
    // fields a defined value. For ICMP the callers pass 0 as the remote port.
    ovdrv_nat_entry e;
    memset(&e, 0, sizeof e);
    e.remote_ip = nip(remote);
    e.nat_port = nport(nat_port);
    e.remote_port = nport(remote_port);
    e.protocol = protocol;
    // Held until the function returns, so the entry is copied out while the expiry pass or another
    // sender cannot change the table.
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NAT));
    bool found = ovdrv_tab_search(OVDRV_TAB_NAT, &e, &e) == 0;
    if (out_entry)
        *out_entry = e;
    return found;
}

// Copies a whole table in pieces of 64 entries. A short piece ends the walk: 300 entries come as
// four full pieces and one of 44, and 128 entries need a third, empty piece to show the end.
template <class E> std::vector<E> all_entries(uint32_t table)
{
    std::vector<E> v;
    E chunk[64];
    ovdrv_tab_cursor c;
    ovdrv_tab_iter_init(&c);
    // Taken once for the whole walk rather than for each piece, so the cursor stays valid and the
    // result is one consistent picture of the table.
    kn_lock_guard g(ovdrv_tab_lock(table));
    for (;;) {
        uint32_t n = 0, w = 0;
        if (ovdrv_tab_iterate(table, &c, chunk, 64, &n, &w) != 0)
            break;
        v.insert(v.end(), chunk, chunk + n);
        if (n < 64)
            break;
    }
    return v;
}

/* A client's share of each pool for one scope, the default again after. */
struct client_share {
    // The share is one setting for the whole driver and outlives a test, so the destructor has to
    // put the default back; NatShareSetting, for one, expects to find it. Copying is forbidden
    // because a copy's destructor would reset the share too early.
    explicit client_share(uint32_t ports) { EXPECT_EQ(ovdrv_nat_set_client_limit(ports), 0); }
    ~client_share() { ovdrv_nat_set_client_limit(OVDRV_NAT_CLIENT_PORTS_DEFAULT); }
    client_share(const client_share &) = delete;
    client_share &operator=(const client_share &) = delete;
};

// Gives each test one internal network and one external interface. Both are needed: a source
// address must lie in the internal interface's virtual network to be translated, and the external
// interface supplies the new source address. The pool tests use DriverTest directly, as ports are
// handed out without any interface.
class NatTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        add_iface(kLan, "lan0", nip("10.0.0.1"), 0, nip("10.0.0.254"), nip("255.255.255.0"));
        add_iface(kWan, "wan0", nip(kWanIp), 1);
    }
    /* A fresh core, for each case of a table that needs one. */
    void restart()
    {
        // Tearing down first keeps the calls paired, as gtest itself calls SetUp once before the
        // test body and TearDown once after it. The tick starts over too, which is what lets each
        // case of a table name its steps by absolute ticks.
        TearDown();
        SetUp();
    }
    void tick_to(uint32_t t)
    {
        // The clock only goes forward. Without this check an earlier tick would make the unsigned
        // subtraction below wrap round to a huge number of ticks.
        ASSERT_LE(ovdrv_tick(), t);
        tick(t - ovdrv_tick());
    }
};

/* ------------------------------------------------------------- pools -- */

using NatPool = DriverTest;

// Released ports go on a stack: the one given back last is handed out before any unused one. Here
// a is released and comes back as c, so two ports stay out and 32766 of the 32768 are free.
TEST_F(NatPool, HandsOutPortsInOrderAndAReleasedPortNext)
{
    uint16_t a, b, c;
    ASSERT_EQ(ovdrv_nat_allocate_port(6, &a), 0);
    ASSERT_EQ(ovdrv_nat_allocate_port(6, &b), 0);
    EXPECT_EQ(a, nport(32768));
    EXPECT_EQ(b, nport(32769));
    ovdrv_nat_release_port(6, a);
    ASSERT_EQ(ovdrv_nat_allocate_port(6, &c), 0);
    EXPECT_EQ(c, a);
    /* each protocol has a pool of its own; others have none */
    ASSERT_EQ(ovdrv_nat_allocate_port(17, &a), 0);
    EXPECT_EQ(a, nport(32768));
    EXPECT_EQ(ovdrv_nat_allocate_port(47, &a), -1);
    EXPECT_EQ(ovdrv_nat_ports_free(6), 32766u);
}

// The set drops duplicates, so its size equals the pool size only if no port was handed out twice.
// The next request then fails with -1 instead of reusing a port that is still held.
TEST_F(NatPool, EveryPortIsHandedOutOnceUntilThePoolIsEmpty)
{
    std::set<uint16_t> seen;
    uint16_t p;
    for (uint32_t i = 0; i < OVDRV_NAT_POOL_SIZE; i++) {
        ASSERT_EQ(ovdrv_nat_allocate_port(1, &p), 0);
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), (size_t)OVDRV_NAT_POOL_SIZE);
    EXPECT_EQ(ovdrv_nat_allocate_port(1, &p), -1);
    EXPECT_EQ(ovdrv_nat_ports_free(1), 0u);
}

TEST_F(NatPool, ReleasingAPortThatIsNotInUseChangesNothing)
{
    uint16_t a, b, c;
    ASSERT_EQ(ovdrv_nat_allocate_port(17, &a), 0);
    ASSERT_EQ(ovdrv_nat_allocate_port(17, &b), 0);
    ovdrv_nat_release_port(17, a);
    ovdrv_nat_release_port(17, a);            /* twice */
    ovdrv_nat_release_port(17, nport(40000)); /* never handed out */
    ovdrv_nat_release_port(17, nport(1024));  /* not a pool's port at all */
    // Two releases count as refused: the second one of a, and port 40000, which lies in the pool
    // but is not out. Port 1024 is outside the pool and is ignored without being counted.
    EXPECT_EQ(ovdrv_nat_refused_releases(), 2u);
    EXPECT_EQ(ovdrv_nat_ports_free(17), OVDRV_NAT_POOL_SIZE - 1);
    /* the stack is intact: a comes back once, then fresh ports */
    ASSERT_EQ(ovdrv_nat_allocate_port(17, &c), 0);
    EXPECT_EQ(c, a);
    ASSERT_EQ(ovdrv_nat_allocate_port(17, &c), 0);
    // 32768 went out again as a and 32769 is still held by b, so the next fresh port is 32770. Had
    // the double release pushed a twice, a would appear here a second time.
    EXPECT_EQ(c, nport(32770));
    EXPECT_NE(c, b);
}

/* ------------------------------------------------------- translation -- */

struct flow_case {
    // One packet of a sequence; the cases run in order against the same tables, so each expected
    // port depends on the flows before it. Ports are in host order.
    const char *name;
    const char *dst;
    uint16_t sport, dport;
    uint16_t expected_port;
};

// A flow is told apart by its source port, destination port and destination address, so changing
// any one of them takes a new port. The six packets belong to four flows, which take 32768 to
// 32771. The frames carry ACK without a preceding SYN, so a mapping does not depend on seeing the
// connection open.
TEST_F(NatTest, FlowsGetPortsInOrderAndKeepThem)
{
    const flow_case cases[] = {
        {"first flow", kRemote, 40000, 80, 32768},
        {"its second packet", kRemote, 40000, 80, 32768},
        {"another source port", kRemote, 40001, 80, 32769},
        {"another destination port", kRemote, 40000, 443, 32770},
        {"another destination", "203.0.113.10", 40000, 80, 32771},
        {"the first flow again", kRemote, 40000, 80, 32768},
    };
    for (const flow_case &c : cases) {
        SCOPED_TRACE(c.name);
        // With 9 bytes of data the TCP segment is 29 bytes long, which also exercises the checksum
        // over an odd length.
        bytes f = tcp_frame(kClient, c.dst, c.sport, c.dport, FRAMES_TCP_ACK, frames::pattern(9));
        ASSERT_EQ(out(f), 0);
        EXPECT_EQ(src_of(f), hip(kWanIp));
        EXPECT_EQ(sport_of(f), c.expected_port);
        EXPECT_EQ(dst_of(f), hip(c.dst));
        EXPECT_EQ(dport_of(f), c.dport);
        EXPECT_TRUE(checksums_ok(f));
    }
    EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE - 4);
}

/* A mapping's renewal, by a client's frame or a reply's, rewrites its entry
 * and needs no memory: it holds when no allocation can succeed. */
TEST_F(NatTest, RenewalNeedsNoAllocation)
{
    bytes first = tcp_frame(kClient, kRemote, 40000, 80, FRAMES_TCP_ACK, {});
    ASSERT_EQ(out(first), 0);
    tick(50);
    bytes again = tcp_frame(kClient, kRemote, 40000, 80, FRAMES_TCP_ACK, {});
    // Allocations fail only around this one call, and its result is kept in r for checking later.
    // Nothing between the two switches can return early and leave allocations failing for the
    // tests that follow.
    kn_alloc_fail_all(true);
    int r = out(again);
    kn_alloc_fail_all(false);
    EXPECT_EQ(r, 0);
    std::vector<ovdrv_nat_entry> nat = all_entries<ovdrv_nat_entry>(OVDRV_TAB_NAT);
    ASSERT_EQ(nat.size(), 1u);
    // The expiry counts from the present tick, 50 ticks after the mapping was made, which proves
    // that the second frame renewed it. The state is still the opening one because no reply has
    // been seen.
    EXPECT_EQ(nat[0].expiry, ovdrv_tick() + OVDRV_NAT_TCP_OPENING_TICKS);
    EXPECT_EQ(sport_of(again), sport_of(first));
    EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE - 1);
}

TEST_F(NatTest, ClearForgetsEveryMappingAndGivesItsPortBack)
{
    /* more mappings than one piece of the walk */
    for (uint16_t p = 0; p < 300; p++) {
        bytes f = tcp_frame(kClient, kRemote, (uint16_t)(20000 + p), 80, FRAMES_TCP_ACK, {});
        ASSERT_EQ(out(f), 0);
    }
    // Checks that the 300 mappings really hold 300 ports. Otherwise the full pool expected after
    // the clear would prove nothing.
    ASSERT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE - 300);
    ovdrv_nat_clear();
    EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE);
    EXPECT_TRUE(all_entries<ovdrv_nat_entry>(OVDRV_TAB_NAT).empty());
    EXPECT_TRUE(all_entries<ovdrv_natmap_entry>(OVDRV_TAB_NATMAP).empty());
    // Clearing must release each port exactly once; a second release of the same port would be
    // counted here.
    EXPECT_EQ(ovdrv_nat_refused_releases(), 0u);
    /* a released port is handed out again, not a never-used one */
    bytes f = tcp_frame(kClient, kRemote, 40000, 80, FRAMES_TCP_ACK, {});
    ASSERT_EQ(out(f), 0);
    // Only the range is checked, not one port: the 300 flows held 32768 to 33067, and which of
    // them lies on top of the stack depends on the order in which the clear walked the table.
    EXPECT_LT(sport_of(f), 32768 + 300);
}

// TCP and UDP each start at the same port, 32768, because their pools are separate. The replies
// therefore reach the gateway on the same port number and only the protocol tells which client
// port, 5353 or 40000, is meant.
TEST_F(NatTest, RepliesComeBackToTheClientWithValidChecksums)
{
    bytes q = udp_frame(kClient, kRemote, 5353, 53);
    ASSERT_EQ(out(q), 0);
    ASSERT_EQ(sport_of(q), kFirst);
    bytes t = tcp_frame(kClient, kRemote, 40000, 80);
    ASSERT_EQ(out(t), 0);
    ASSERT_EQ(sport_of(t), kFirst);

    // A reply is matched by the remote address, the remote port, the translated port and the
    // protocol. The 33 bytes of data give the UDP part an odd length, so the last byte of the
    // checksum is tested as well.
    bytes udp_reply = udp_frame(kRemote, kWanIp, 53, kFirst, frames::pattern(33, 4));
    EXPECT_EQ(in(udp_reply), 0);
    EXPECT_EQ(dst_of(udp_reply), hip(kClient));
    EXPECT_EQ(dport_of(udp_reply), 5353);
    EXPECT_EQ(src_of(udp_reply), hip(kRemote));
    EXPECT_TRUE(checksums_ok(udp_reply));

    bytes tcp_reply =
        tcp_frame(kRemote, kWanIp, 80, kFirst, FRAMES_TCP_SYN | FRAMES_TCP_ACK, frames::pattern(7));
    EXPECT_EQ(in(tcp_reply), 0);
    EXPECT_EQ(dst_of(tcp_reply), hip(kClient));
    EXPECT_EQ(dport_of(tcp_reply), 40000);
    EXPECT_TRUE(checksums_ok(tcp_reply));
}

// Each case differs in one respect from the reply the mapping would accept. The result is 0 rather
// than -1 because such a packet may be meant for the gateway itself, and it has to arrive byte for
// byte as it was sent.
TEST_F(NatTest, RepliesWithoutAMappingPassUntouched)
{
    bytes t = tcp_frame(kClient, kRemote, 40000, 80);
    ASSERT_EQ(out(t), 0);
    struct reply_case {
        const char *name;
        bytes frame;
        uint32_t binding;
    } cases[] = {
        {"another remote port", tcp_frame(kRemote, kWanIp, 81, kFirst), kWan},
        {"another remote", tcp_frame("203.0.113.10", kWanIp, 80, kFirst), kWan},
        {"another port", tcp_frame(kRemote, kWanIp, 80, kFirst + 1), kWan},
        {"another address of the gateway", tcp_frame(kRemote, "198.51.100.2", 80, kFirst), kWan},
        {"another protocol", udp_frame(kRemote, kWanIp, 80, kFirst), kWan},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The frame is rewritten in place, so the copy has to be made before the call.
        bytes before = c.frame;
        EXPECT_EQ(in(c.frame, c.binding), 0);
        EXPECT_EQ(c.frame, before);
    }
}

// What is not translated here is passed on, not dropped: the result is 0, the drop count stays at
// zero and no TCP port is taken. The first two cases are TCP packets that would be translated if
// their source lay in the clients' network.
TEST_F(NatTest, OnlyClientsOfAnInternalNetworkAreTranslated)
{
    struct case_ {
        const char *name;
        bytes frame;
    } cases[] = {
        {"the gateway's own packet", tcp_frame(kWanIp, kRemote, 40000, 80)},
        {"a source in no internal network", tcp_frame("192.168.7.7", kRemote, 40000, 80)},
        {"another protocol", frames::pad(frames::eth(kRouterMac, kWanMac, FRAMES_ETHERTYPE_IPV4,
                                                     frames::ipv4(hip(kClient), hip(kRemote), 47,
                                                                  frames::pattern(24))))},
        {"ICMP destination unreachable", icmp_frame(kClient, kRemote, 3, 1)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes before = c.frame;
        EXPECT_EQ(out(c.frame), 0);
        EXPECT_EQ(c.frame, before);
    }
    EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE);
    EXPECT_EQ(ovdrv_nat_drops(), 0u);
}

// The IP header begins after the PPPoE header, so the source address is read 12 bytes and the
// source port 20 bytes behind FRAMES_PPPOE_HEADER. Code that assumed a plain Ethernet header would
// rewrite the wrong bytes.
TEST_F(NatTest, PppoeFramesAreTranslatedBehindTheirLongerHeader)
{
    bytes seg = frames::tcp(hip(kClient), hip(kRemote), 40000, 80, FRAMES_TCP_SYN, {});
    bytes f = frames::pppoe(kRouterMac, kWanMac, FRAMES_PPP_IPV4,
                            frames::ipv4(hip(kClient), hip(kRemote), 6, seg));
    ASSERT_EQ(out(f), 0);
    EXPECT_EQ(frames::get32(f, FRAMES_PPPOE_HEADER + 12), hip(kWanIp));
    EXPECT_EQ(frames::get16(f, FRAMES_PPPOE_HEADER + 20), kFirst);
    EXPECT_TRUE(frames::ipv4_checksum_ok(f, FRAMES_PPPOE_HEADER));
    EXPECT_TRUE(frames::l4_checksum_ok(f, FRAMES_PPPOE_HEADER));
}

/* The routines of one protocol leave another protocol's packet alone, and
 * the table routines agree with what the stages do. */
TEST_F(NatTest, ProtocolRoutinesTouchOnlyTheirOwnProtocol)
{
    // The three routines share one signature and return 0 when they translated the packet and 1
    // when it is not of their protocol. The stage can thus offer a packet to them without any of
    // them touching foreign headers.
    typedef int (*translate_fn)(ovdrv_packet_context *, uint32_t);
    const struct {
        const char *name;
        translate_fn translate;
        uint8_t protocol;
    } routines[] = {
        {"ICMP", ovdrv_nat_translate_icmp, 1},
        {"TCP", ovdrv_nat_translate_tcp, 6},
        {"UDP", ovdrv_nat_translate_udp, 17},
    };
    for (auto &r : routines) {
        SCOPED_TRACE(r.name);
        for (uint8_t other : {1, 6, 17}) {
            bytes f = other == 1   ? icmp_frame(kClient, kRemote, 8, 9)
                      : other == 6 ? tcp_frame(kClient, kRemote, 40000, 80)
                                   : udp_frame(kClient, kRemote, 5000, 53);
            // The prepared context points into the frame's own bytes, so f has to stay alive and
            // keep its size until the routine has run. The rewritten address is then visible in f
            // directly.
            const bytes before = f;
            ovdrv_packet_context ctx;
            int bypass = 0;
            ASSERT_EQ(ovdrv_prepare_frame(f.data(), (uint32_t)f.size(), &ctx, &bypass),
                      ND_STATUS_SUCCESS);
            int result = r.translate(&ctx, nip(kWanIp));
            if (other == r.protocol) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(src_of(f), hip(kWanIp));
            } else {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(f, before);
            }
        }
    }
    // The TCP routine was offered three packets and took a port for one. A routine that allocated
    // before checking the protocol would have used up more.
    EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE - 1);

    /* the mapping the UDP routine made, found again from both sides */
    bytes q = udp_frame(kClient, kRemote, 5000, 53);
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(q.data(), (uint32_t)q.size(), &ctx, &bypass), ND_STATUS_SUCCESS);
    uint16_t port = 0;
    // The flow already has a mapping, so the call returns its port, 32768, instead of allocating
    // 32769.
    ASSERT_EQ(ovdrv_nat_translate_update_tables(&ctx, &port), 0);
    EXPECT_EQ(port, nport(kFirst));
    bytes reply = udp_frame(kRemote, kWanIp, 53, kFirst);
    ASSERT_EQ(ovdrv_prepare_frame(reply.data(), (uint32_t)reply.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    uint32_t client_ip = 0;
    uint16_t client_port = 0;
    // This only looks the client up; the reply still carries the gateway's address afterwards. The
    // rewrite is done by the restore routine of the matching protocol, so calling the TCP one on a
    // UDP reply changes nothing.
    ASSERT_EQ(ovdrv_nat_get_original(&ctx, &client_ip, &client_port), 0);
    EXPECT_EQ(client_ip, nip(kClient));
    EXPECT_EQ(client_port, nport(5000));
    ovdrv_nat_restore_tcp(&ctx); /* not TCP: untouched */
    EXPECT_EQ(dst_of(reply), hip(kWanIp));
    ovdrv_nat_restore_udp(&ctx);
    EXPECT_EQ(dst_of(reply), hip(kClient));
    EXPECT_EQ(dport_of(reply), 5000);
    EXPECT_TRUE(checksums_ok(reply));
}

/* -------------------------------------------------------------- ICMP -- */

TEST_F(NatTest, EchoRequestsAreTranslatedBySequenceNumberAndRepliesRestored)
{
    // An ICMP query has no ports, so its sequence number takes the role of the source port.
    // Numbers 1, 2 and 3 take 32768, 32769 and 32770, and the repeated 1 finds its first mapping
    // again.
    const struct {
        uint16_t seq;
        uint16_t translated;
    } requests[] = {{1, 32768}, {2, 32769}, {1, 32768}, {3, 32770}};
    for (auto &r : requests) {
        SCOPED_TRACE(r.seq);
        bytes f = icmp_frame(kClient, kRemote, 8, r.seq);
        ASSERT_EQ(out(f), 0);
        EXPECT_EQ(src_of(f), hip(kWanIp));
        EXPECT_EQ(seq_of(f), r.translated);
        EXPECT_EQ(frames::get16(f, kL4 + 4), 0x1234); /* the identifier stays */
        EXPECT_TRUE(checksums_ok(f));
    }
    // The remote echoes the translated number 32769, which was given to sequence number 2, so the
    // client must get 2 back.
    bytes reply = icmp_frame(kRemote, kWanIp, 0, 32769);
    EXPECT_EQ(in(reply), 0);
    EXPECT_EQ(dst_of(reply), hip(kClient));
    EXPECT_EQ(seq_of(reply), 2);
    EXPECT_TRUE(checksums_ok(reply));

    // Type 3 is an error message, not an answer to a query. The bytes at the sequence number's
    // place are the same here as in the reply above, yet they must not be looked up as a mapping.
    bytes unreachable = icmp_frame(kRemote, kWanIp, 3, 32769);
    bytes before = unreachable;
    EXPECT_EQ(in(unreachable), 0);
    EXPECT_EQ(unreachable, before);
}

// The options move the ICMP header to 24 bytes behind the start of the IP header, so the position
// must come from the header's length field. With a fixed 20 bytes, the rewrite would land in the
// checksum and identifier area.
TEST_F(NatTest, IcmpHeaderIsFoundBehindIpOptions)
{
    frames::ip_opts o;
    o.options = {1, 1, 1, 1}; /* four no-operation options: a 24-byte header */
    bytes f = icmp_frame(kClient, kRemote, 8, 7, o);
    ASSERT_EQ(out(f), 0);
    EXPECT_EQ(seq_of(f, kL3 + 24), kFirst);
    EXPECT_EQ(frames::get16(f, kL3 + 24 + 4), 0x1234);
    EXPECT_TRUE(checksums_ok(f));
}

// The sequence number occupies bytes 6 and 7 of the ICMP header, so even 7 bytes do not hold it
// whole. Outbound, such a message cannot be translated and is dropped before a port is taken;
// inbound, it passes unchanged. Only the three outbound frames count as drops.
TEST_F(NatTest, IcmpTooShortForAQueryHeaderIsDroppedOutAndLeftAloneIn)
{
    for (size_t length : {1u, 4u, 7u}) {
        SCOPED_TRACE(length);
        bytes msg = {8, 0, 0, 0, 0, 0, 0};
        msg.resize(length);
        /* no padding: the frame ends where the message does */
        bytes f = frames::eth(kRouterMac, kWanMac, FRAMES_ETHERTYPE_IPV4,
                              frames::ipv4(hip(kClient), hip(kRemote), 1, msg));
        EXPECT_EQ(out(f), -1);
        bytes r = frames::eth(kRouterMac, kWanMac, FRAMES_ETHERTYPE_IPV4,
                              frames::ipv4(hip(kRemote), hip(kWanIp), 1, msg));
        bytes before = r;
        EXPECT_EQ(in(r), 0);
        EXPECT_EQ(r, before);
    }
    EXPECT_EQ(ovdrv_nat_drops(), 3u);
    EXPECT_EQ(ovdrv_nat_ports_free(1), OVDRV_NAT_POOL_SIZE);
}

/* ---------------------------------------------------- untranslatable -- */

TEST_F(NatTest, EmptyPoolDropsNewFlowsOfItsProtocolOnly)
{
    // Ports taken directly have no mapping behind them, so the pool is empty although the Nat
    // table is too, and no expiry pass can refill it.
    uint16_t p;
    while (ovdrv_nat_allocate_port(17, &p) == 0) {
    }
    bytes u = udp_frame(kClient, kRemote, 5000, 53);
    EXPECT_EQ(out(u), -1);
    EXPECT_EQ(ovdrv_nat_drops(), 1u);
    bytes t = tcp_frame(kClient, kRemote, 40000, 80);
    EXPECT_EQ(out(t), 0);
    EXPECT_EQ(sport_of(t), kFirst);

    /* through the whole pipeline it is a drop, never a pass */
    bytes f = udp_frame(kClient, kRemote, 5001, 53);
    ovdrv_packet_context ctx;
    int bypass;
    ASSERT_EQ(ovdrv_prepare_frame(f.data(), (uint32_t)f.size(), &ctx, &bypass), ND_STATUS_SUCCESS);
    // The filter runs all stages and may choose another interface through this argument. The -1
    // shows that the failure of the translation stage survives the rest of the pipeline.
    uint32_t target = kWan;
    EXPECT_EQ(ovdrv_filter(OVDRV_OUTBOUND, kWan, &target, &ctx), -1);
    EXPECT_EQ(ovdrv_nat_drops(), 2u);
}

TEST_F(NatTest, InterfaceWithoutAnAddressCannotTranslate)
{
    // An address of 0 leaves nothing to put into the source field. The packet is dropped rather
    // than sent with the client's private address, and no port stays taken for it.
    add_iface(7, "wan1", 0, 1);
    bytes t = tcp_frame(kClient, kRemote, 40000, 80);
    EXPECT_EQ(out(t, 7), -1);
    EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE);
}

TEST_F(NatTest, FailedTableEntryLeavesNoMappingAndNoPortTaken)
{
    /* the mapping's four allocations: NatMap entry and node, Nat entry and
     * node */
    for (long n = 0; n < 4; n++) {
        // With the argument n, n allocations succeed and the next one fails, so the four rounds
        // stop the mapping at each of its steps in turn. Whatever was done before the failure has
        // to be undone: the port goes back, and a NatMap entry already stored is removed when its
        // Nat entry fails.
        SCOPED_TRACE(n);
        bytes t = tcp_frame(kClient, kRemote, (uint16_t)(40000 + n), 80);
        kn_alloc_fail_after(n);
        int r = out(t);
        kn_alloc_fail_after(-1);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE);
        EXPECT_TRUE(all_entries<ovdrv_nat_entry>(OVDRV_TAB_NAT).empty());
        EXPECT_TRUE(all_entries<ovdrv_natmap_entry>(OVDRV_TAB_NATMAP).empty());
    }
}

/* --------------------------------------------------------- fragments -- */

/* A datagram's transport part split after `cut` bytes (a multiple of 8). */
struct pieces {
    bytes first, later;
};
pieces split(const char *src, const char *dst, uint8_t protocol, const bytes &l4, size_t cut,
             uint16_t id)
{
    // Both fragments need the same identification, as that is what ties the later one to the
    // first. The offset field counts units of 8 bytes, so a cut after 48 bytes gives 6. The frames
    // are not padded, which reassemble() relies on.
    frames::ip_opts a, b;
    a.id = b.id = id;
    a.frag = 0x2000; /* more fragments, offset 0 */
    b.frag = (uint16_t)(cut / 8);
    bytes head(l4.begin(), l4.begin() + cut), tail(l4.begin() + cut, l4.end());
    return {frames::eth(kRouterMac, kWanMac, FRAMES_ETHERTYPE_IPV4,
                        frames::ipv4(hip(src), hip(dst), protocol, head, a)),
            frames::eth(kRouterMac, kWanMac, FRAMES_ETHERTYPE_IPV4,
                        frames::ipv4(hip(src), hip(dst), protocol, tail, b))};
}

/* The datagram put together again from its two translated fragments. */
bytes reassemble(const pieces &p, uint8_t protocol)
{
    // Takes everything behind each 20-byte IP header up to the end of the frame, so padding would
    // be mistaken for data. The new header uses the translated addresses, which makes the
    // transport checksum answer for the address rewrite as well.
    bytes l4(p.first.begin() + kL4, p.first.end());
    l4.insert(l4.end(), p.later.begin() + kL4, p.later.end());
    return frames::eth(kRouterMac, kWanMac, FRAMES_ETHERTYPE_IPV4,
                       frames::ipv4(src_of(p.first), dst_of(p.first), protocol, l4));
}

bytes transport(uint8_t protocol, const char *src, const char *dst, uint16_t sport, uint16_t dport)
{
    bytes data = frames::pattern(120, 3);
    if (protocol == 6)
        return frames::tcp(hip(src), hip(dst), sport, dport, FRAMES_TCP_ACK, data);
    if (protocol == 17)
        return frames::udp(hip(src), hip(dst), sport, dport, data);
    // An ICMP query needs one number, so dport decides the kind: 0 builds a request carrying sport
    // as its sequence number, anything else a reply carrying dport. Callers therefore pass 0 for
    // the side that does not apply.
    return frames::icmp_echo(dport ? 0 : 8, 0x1234, dport ? dport : sport, data);
}

TEST_F(NatTest, FragmentsAreTranslatedByAddressAndReassembleWithValidChecksums)
{
    for (uint8_t protocol : {6, 17, 1}) {
        SCOPED_TRACE((int)protocol);
        const bool icmp = protocol == 1;
        const uint16_t client_port = 5000 + protocol;
        pieces o = split(kClient, kRemote, protocol,
                         transport(protocol, kClient, kRemote, client_port, icmp ? 0 : 53), 48,
                         (uint16_t)(100 + protocol));
        bytes later_before = o.later;
        // The first fragment has to go through first. It alone carries the ports, and the record
        // it leaves is what the later one is translated by.
        ASSERT_EQ(out(o.first), 0);
        ASSERT_EQ(out(o.later), 0);
        EXPECT_EQ(src_of(o.first), hip(kWanIp));
        EXPECT_EQ(src_of(o.later), hip(kWanIp));
        const uint16_t nat = icmp ? seq_of(o.first) : sport_of(o.first);
        EXPECT_EQ(nat, kFirst);
        EXPECT_TRUE(frames::ipv4_checksum_ok(o.first, kL3));
        EXPECT_TRUE(frames::ipv4_checksum_ok(o.later, kL3));
        /* the later fragment's payload is data, never ports */
        EXPECT_TRUE(std::equal(o.later.begin() + kL4, o.later.end(), later_before.begin() + kL4));
        // The transport checksum sits in the first fragment but covers the data of both. The
        // driver can only correct it for the fields it changed, and putting the datagram together
        // shows whether that correction was right.
        EXPECT_TRUE(frames::l4_checksum_ok(reassemble(o, protocol), kL3));

        // The reply is cut the same way and addressed to the port just handed out, so the inbound
        // direction is tested with its own fragment record, under another identification.
        pieces r = split(kRemote, kWanIp, protocol,
                         transport(protocol, kRemote, kWanIp, icmp ? 0 : 53, nat), 48,
                         (uint16_t)(200 + protocol));
        ASSERT_EQ(in(r.first), 0);
        ASSERT_EQ(in(r.later), 0);
        EXPECT_EQ(dst_of(r.first), hip(kClient));
        EXPECT_EQ(dst_of(r.later), hip(kClient));
        EXPECT_EQ(icmp ? seq_of(r.first) : dport_of(r.first), client_port);
        EXPECT_TRUE(frames::ipv4_checksum_ok(r.later, kL3));
        EXPECT_TRUE(frames::l4_checksum_ok(reassemble(r, protocol), kL3));
    }
}

// A later fragment says nothing about its ports, so without a record of its first one it cannot be
// assigned to a client. The same fragment is sent twice: once before the first has arrived, and
// once after the record has run out.
TEST_F(NatTest, LaterFragmentWithoutItsFirstGoesUntouchedToTheGateway)
{
    bytes t = udp_frame(kClient, kRemote, 5000, 53);
    ASSERT_EQ(out(t), 0);
    pieces r = split(kRemote, kWanIp, 17, transport(17, kRemote, kWanIp, 53, kFirst), 48, 300);
    bytes before = r.later;
    EXPECT_EQ(in(r.later), 0);
    EXPECT_EQ(r.later, before);
    /* nor does a record outlive its 30 seconds */
    ASSERT_EQ(in(r.first), 0);
    tick(OVDRV_NAT_FRAGMENT_TICKS + 1);
    before = r.later;
    EXPECT_EQ(in(r.later), 0);
    EXPECT_EQ(r.later, before);
}

/* ------------------------------------------------------------ expiry -- */

struct step {
    // Absolute, counted from a fresh core. The steps of a case have to be in ascending order, as
    // tick_to refuses to go back.
    uint32_t tick;
    bool outbound;
    uint8_t flags; /* TCP flags; ignored for UDP and ICMP */
};

struct expiry_case {
    const char *name;
    uint8_t protocol;
    std::vector<step> steps;
    uint32_t expiry; /* the last tick at which the mapping lives */
};

// Replies are addressed to kFirst, so this works only while the flow under test holds the first
// port of its pool, which the restart before each case ensures.
bytes step_frame(uint8_t protocol, const step &s)
{
    if (protocol == 6)
        return s.outbound ? tcp_frame(kClient, kRemote, 40000, 80, s.flags)
                          : tcp_frame(kRemote, kWanIp, 80, kFirst, s.flags);
    if (protocol == 17)
        return s.outbound ? udp_frame(kClient, kRemote, 5000, 53)
                          : udp_frame(kRemote, kWanIp, 53, kFirst);
    return s.outbound ? icmp_frame(kClient, kRemote, 8, 1) : icmp_frame(kRemote, kWanIp, 0, kFirst);
}

TEST_F(NatTest, MappingsLiveTheIdleTimeOfTheirStateAndGoOnTheNamedTick)
{
    const uint8_t S = FRAMES_TCP_SYN, A = FRAMES_TCP_ACK, F = FRAMES_TCP_FIN, R = FRAMES_TCP_RST;
    // Ten ticks make a second, so two minutes are 1200 ticks, thirty seconds 300 and ten seconds
    // 100. A SYN at tick 5 gives 1205, and the SYN-ACK at 6 leaves that alone. A RST at 20 cuts
    // the life to 120. The client's second UDP packet, sent at 9 after a reply, turns the flow
    // into a stream: 9 + 1200 = 1209.
    const expiry_case cases[] = {
        {"unanswered SYN: two minutes", 6, {{5, true, S}}, 1205},
        {"answer alone does not lengthen", 6, {{5, true, S}, {6, false, S | A}}, 1205},
        {"FIN both ways: two minutes",
         6,
         {{5, true, S},
          {6, false, S | A},
          {7, true, A},
          {20, true, F | A},
          {21, false, F | A},
          {22, true, A}},
         1222},
        {"RST from the remote: ten seconds",
         6,
         {{5, true, S}, {6, false, S | A}, {7, true, A}, {20, false, R}},
         120},
        {"RST from the client: ten seconds",
         6,
         {{5, true, S}, {6, false, S | A}, {7, true, A}, {20, true, R | A}},
         120},
        {"new SYN after a RST opens again",
         6,
         {{5, true, S}, {6, false, R | A}, {8, true, S}},
         1208},
        {"UDP without a reply: thirty seconds", 17, {{5, true, 0}}, 305},
        {"UDP query and answer: thirty seconds", 17, {{5, true, 0}, {6, false, 0}}, 305},
        {"UDP stream: two minutes", 17, {{5, true, 0}, {6, false, 0}, {9, true, 0}}, 1209},
        {"echo request and reply: thirty seconds", 1, {{5, true, 0}, {6, false, 0}}, 305},
    };
    for (const expiry_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (const step &s : c.steps) {
            tick_to(s.tick);
            bytes f = step_frame(c.protocol, s);
            ASSERT_EQ(s.outbound ? out(f) : in(f), 0);
        }
        // ICMP queries have no remote port, and their entries are keyed with 0 in its place.
        const uint16_t remote_port = c.protocol == 6 ? 80 : c.protocol == 17 ? 53 : 0;
        ovdrv_nat_entry e;
        ASSERT_TRUE(find_nat(kRemote, kFirst, remote_port, c.protocol, &e));
        EXPECT_EQ(e.expiry, c.expiry);
        /* the pass of every tenth tick removes it once the tick is past */
        const uint32_t gone = (c.expiry / 10 + 1) * 10;
        // An expiry of 1205 gives 1210: the entry is still in the table at 1209 and goes at 1210.
        // An expiry of 120 gives 130, not 120, because the mapping still lives on its last tick
        // and the pass of that tick has to keep it.
        tick_to(gone - 1);
        EXPECT_TRUE(find_nat(kRemote, kFirst, remote_port, c.protocol));
        tick();
        EXPECT_FALSE(find_nat(kRemote, kFirst, remote_port, c.protocol));
        // Each mapping has an entry in both tables and holds one port. The pass must remove all
        // three together, or a later flow could find half a mapping or the pool would slowly run
        // dry.
        EXPECT_TRUE(all_entries<ovdrv_natmap_entry>(OVDRV_TAB_NATMAP).empty());
        EXPECT_EQ(ovdrv_nat_ports_free(c.protocol), OVDRV_NAT_POOL_SIZE);
    }
}

TEST_F(NatTest, OpenConnectionKeepsItsPortForTheHour)
{
    const uint8_t S = FRAMES_TCP_SYN, A = FRAMES_TCP_ACK, F = FRAMES_TCP_FIN;
    const struct {
        const char *name;
        std::vector<step> steps;
    } cases[] = {
        {"answered and acknowledged", {{5, true, S}, {6, false, S | A}, {7, true, A}}},
        {"closed one way only", {{5, true, S}, {6, false, S | A}, {7, true, F | A}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (const step &s : c.steps) {
            tick_to(s.tick);
            bytes f = step_frame(6, s);
            ASSERT_EQ(s.outbound ? out(f) : in(f), 0);
        }
        ovdrv_nat_entry e;
        ASSERT_TRUE(find_nat(kRemote, kFirst, 80, 6, &e));
        // One hour is 36000 ticks, counted from the last step at tick 7. A FIN from the client
        // alone must not shorten it, since the remote may go on sending.
        EXPECT_EQ(e.expiry, 7u + 36000u);
    }
}

TEST_F(NatTest, LateReplyAfterExpiryPassesUntranslated)
{
    bytes q = udp_frame(kClient, kRemote, 5000, 53);
    ASSERT_EQ(out(q), 0);
    // The 300 idle ticks of an unanswered UDP flow and ten more, so that the pass that removes the
    // mapping has run.
    tick(310);
    bytes r = udp_frame(kRemote, kWanIp, 53, kFirst);
    bytes before = r;
    EXPECT_EQ(in(r), 0);
    EXPECT_EQ(r, before);
}

/* A sustained rate of new flows: under the hour for every mapping, 160 new
 * flows a second empty a pool of 32768 in under four minutes, and one ping
 * a tick holds a port per echo. */
enum flow_kind { CLOSED_TCP, RESET_TCP, DNS_QUERY, PING };

/* A copy of a template frame with the port field at `at` set: the stages
 * recompute every checksum they touch, so the copies need no checksum of
 * their own, and a long run builds each frame once. */
bytes with_port(const bytes &frame, size_t at, uint16_t port)
{
    bytes f = frame;
    frames::put16(f, at, port);
    return f;
}

/* One flow from the client's port `port`; false when a packet went wrong. */
bool run_flow(flow_kind kind, uint16_t port)
{
    // Sends the packets of one flow through both directions and checks each result. The templates
    // are static and shared, so this may be called from one thread only.
    const uint8_t S = FRAMES_TCP_SYN, A = FRAMES_TCP_ACK, F = FRAMES_TCP_FIN, R = FRAMES_TCP_RST;
    static const bytes ping = icmp_frame(kClient, kRemote, 8, 0);
    static const bytes pong = icmp_frame(kRemote, kWanIp, 0, 0);
    static const bytes query = udp_frame(kClient, kRemote, 0, 53);
    static const bytes answer = udp_frame(kRemote, kWanIp, 53, 0);
    if (kind == PING || kind == DNS_QUERY) {
        const bool icmp = kind == PING;
        // The field that identifies the flow is the sequence number for a ping and the source port
        // for a query. In the answer it is the sequence number again, or the destination port, and
        // the restored value must equal the one the client began with.
        bytes f = with_port(icmp ? ping : query, icmp ? kL4 + 6 : kL4, port);
        if (out(f) != 0 || src_of(f) != hip(kWanIp))
            return false;
        bytes r = with_port(icmp ? pong : answer, icmp ? kL4 + 6 : kL4 + 2,
                            icmp ? seq_of(f) : sport_of(f));
        return in(r) == 0 && dst_of(r) == hip(kClient) && (icmp ? seq_of(r) : dport_of(r)) == port;
    }
    // The ticks in these steps are not used here: the whole flow runs within one tick, and the
    // caller advances the clock.
    static const std::vector<step> closed = {{0, true, S},     {0, false, S | A}, {0, true, A},
                                             {0, true, F | A}, {0, false, F | A}, {0, true, A}};
    static const std::vector<step> reset = {
        {0, true, S}, {0, false, S | A}, {0, true, A}, {0, false, R}};
    uint16_t nat = 0;
    for (const step &s : kind == CLOSED_TCP ? closed : reset) {
        // Indexed by direction and TCP flags, each template is built on first use with its port
        // field at 0. Building every frame anew would dominate a run of this length.
        static bytes templates[2][256];
        bytes &t = templates[s.outbound][s.flags];
        if (t.empty())
            t = s.outbound ? tcp_frame(kClient, kRemote, 0, 80, s.flags)
                           : tcp_frame(kRemote, kWanIp, 80, 0, s.flags);
        bytes p = with_port(t, s.outbound ? kL4 : kL4 + 2, s.outbound ? port : nat);
        if ((s.outbound ? out(p) : in(p)) != 0)
            return false;
        // Both sequences begin with the client's SYN, so the translated port is known before the
        // first reply needs it. Zero can stand for "not yet known" because the pool begins at
        // 32768.
        if (nat == 0)
            nat = sport_of(p);
        // Outbound packets have to keep the address and port of the first one; inbound ones have
        // to carry the client's own port again.
        if (s.outbound ? src_of(p) != hip(kWanIp) || sport_of(p) != nat : dport_of(p) != port)
            return false;
    }
    return true;
}

TEST_F(NatTest, SustainedNewFlowsNoLongerEmptyThePool)
{
    const struct {
        const char *name;
        flow_kind kind;
        uint16_t first_port; /* client ports (ICMP: sequence numbers) from here */
        uint32_t per_tick;
    } kinds[] = {
        {"closed TCP connections", CLOSED_TCP, 1024, 12},
        {"TCP connections reset by the remote", RESET_TCP, 40000, 4},
        {"DNS queries", DNS_QUERY, 1024, 16},
        {"a continuous ping", PING, 1, 1},
    };
    /* 16 TCP and 16 UDP flows a tick for 2100 ticks: 33600 each, more than
     * a pool holds; all from one client, allowed the whole pool here, as
     * what is measured is how long finished flows hold their ports */
    client_share whole_pool(OVDRV_NAT_POOL_SIZE);
    const uint32_t ticks = 2100;
    uint32_t failed[4] = {}, flows[4] = {};
    uint32_t max_in_use[3] = {}; /* ICMP, TCP, UDP */
    const uint16_t protocols[3] = {1, 6, 17};
    for (uint32_t t = 0; t < ticks; t++) {
        for (uint32_t k = 0; k < 4; k++)
            for (uint32_t i = 0; i < kinds[k].per_tick; i++, flows[k]++) {
                // The ports repeat after 25000 flows. At 12 flows a tick that takes about 2083
                // ticks and at 16 about 1562, both longer than the earlier mapping lives, so a
                // repeated port makes a new flow. The two TCP kinds use 1024 to 26023 and 40000 to
                // 64999 and so do not meet.
                uint16_t port = (uint16_t)(kinds[k].first_port + flows[k] % 25000);
                failed[k] += run_flow(kinds[k].kind, port) ? 0 : 1;
            }
        // Measured before the clock moves, when this tick's flows have just been added, so the
        // peak is not missed.
        for (uint32_t p = 0; p < 3; p++) {
            uint32_t in_use = OVDRV_NAT_POOL_SIZE - ovdrv_nat_ports_free(protocols[p]);
            max_in_use[p] = in_use > max_in_use[p] ? in_use : max_in_use[p];
        }
        tick();
    }
    for (uint32_t k = 0; k < 4; k++) {
        SCOPED_TRACE(kinds[k].name);
        EXPECT_EQ(failed[k], 0u);
    }
    EXPECT_EQ(ovdrv_nat_drops(), 0u);
    /* a finished flow holds its port for its idle time and up to ten
     * ticks more, until the next pass */
    EXPECT_LE(max_in_use[1], 12u * 1211 + 4u * 111);
    EXPECT_LE(max_in_use[2], 16u * 311);
    EXPECT_LE(max_in_use[0], 311u);
}

/* ------------------------------------------------ a client's share -- */

const char kOther[] = "10.0.0.6";

// The tick does not move during the flood, so no mapping expires and the number of translated
// packets is exactly the client's share. The source ports run from 1024 to 41023 without
// repeating, which makes each packet a new flow.
TEST_F(NatTest, OneClientFloodingUdpLeavesPortsForTheOthers)
{
    const bytes flood = udp_frame(kClient, kRemote, 0, 53);
    uint32_t translated = 0, dropped = 0;
    for (uint32_t i = 0; i < 40000; i++) {
        bytes f = with_port(flood, kL4, (uint16_t)(1024 + i));
        (out(f) == 0 ? translated : dropped)++;
    }
    EXPECT_EQ(translated, OVDRV_NAT_CLIENT_PORTS_DEFAULT);
    EXPECT_EQ(dropped, 40000u - OVDRV_NAT_CLIENT_PORTS_DEFAULT);
    // Drops for an exhausted share are counted on their own and also among all drops. Here the two
    // are equal because the pool itself never ran out.
    EXPECT_EQ(ovdrv_nat_share_drops(), dropped);
    EXPECT_EQ(ovdrv_nat_drops(), dropped);
    EXPECT_EQ(ovdrv_nat_client_ports(17, nip(kClient)), OVDRV_NAT_CLIENT_PORTS_DEFAULT);
    EXPECT_EQ(ovdrv_nat_ports_free(17), OVDRV_NAT_POOL_SIZE - OVDRV_NAT_CLIENT_PORTS_DEFAULT);

    /* another client still gets ports, the flooder keeps its flows and
     * the other pools */
    bytes other = udp_frame(kOther, kRemote, 5000, 53);
    EXPECT_EQ(out(other), 0);
    EXPECT_EQ(src_of(other), hip(kWanIp));
    EXPECT_EQ(ovdrv_nat_client_ports(17, nip(kOther)), 1u);
    // Source port 1024 was the flood's first flow, so it has a mapping already. Renewing it needs
    // no new port and succeeds although the client is at its limit. The TCP packet below succeeds
    // because shares are counted per protocol.
    bytes known = with_port(flood, kL4, 1024);
    EXPECT_EQ(out(known), 0);
    EXPECT_EQ(sport_of(known), kFirst);
    bytes tcp = tcp_frame(kClient, kRemote, 40000, 80);
    EXPECT_EQ(out(tcp), 0);
    EXPECT_EQ(src_of(tcp), hip(kWanIp));
}

TEST_F(NatTest, ClientCountFollowsEveryWayAPortGoesBack)
{
    // With a share of two, any port not counted off when it goes back shows at once: the client
    // would be refused too early. One counted off twice would let a third flow through.
    client_share two(2);
    const uint32_t client = nip(kClient);
    auto flow = [](uint16_t port) {
        bytes f = udp_frame(kClient, kRemote, port, 53);
        return out(f);
    };
    {
        SCOPED_TRACE("expiry");
        ASSERT_EQ(flow(1), 0);
        ASSERT_EQ(flow(2), 0);
        EXPECT_EQ(flow(3), -1);
        // The idle time, up to ten ticks until the next pass, and one to spare.
        tick(OVDRV_NAT_UDP_TICKS + 11);
        EXPECT_EQ(ovdrv_nat_client_ports(17, client), 0u);
        EXPECT_EQ(flow(4), 0);
        EXPECT_EQ(flow(5), 0);
        EXPECT_EQ(flow(6), -1);
    }
    {
        SCOPED_TRACE("forgetting every mapping");
        ovdrv_nat_clear();
        EXPECT_EQ(ovdrv_nat_client_ports(17, client), 0u);
        EXPECT_EQ(flow(7), 0);
    }
    {
        SCOPED_TRACE("a mapping that could not be stored");
        /* the NatMap entry, then the Nat entry (the third allocation) */
        for (long n : {0L, 2L}) {
            kn_alloc_fail_after(n);
            EXPECT_EQ(flow((uint16_t)(8 + n)), -1);
            kn_alloc_fail_after(-1);
            EXPECT_EQ(ovdrv_nat_client_ports(17, client), 1u);
        }
        EXPECT_EQ(flow(20), 0);
        EXPECT_EQ(flow(21), -1);
    }
    {
        SCOPED_TRACE("a port given back by hand");
        ovdrv_nat_clear();
        uint16_t a, b, c;
        // -2 says that the client's share is used up, unlike the -1 for an empty pool. The release
        // names no client, so the pool has to remember who holds each port in order to count it
        // off.
        ASSERT_EQ(ovdrv_nat_allocate_client_port(6, client, &a), 0);
        ASSERT_EQ(ovdrv_nat_allocate_client_port(6, client, &b), 0);
        EXPECT_EQ(ovdrv_nat_allocate_client_port(6, client, &c), -2);
        ovdrv_nat_release_port(6, a);
        ovdrv_nat_release_port(6, a); /* refused: counts nothing off */
        EXPECT_EQ(ovdrv_nat_client_ports(6, client), 1u);
        EXPECT_EQ(ovdrv_nat_allocate_client_port(6, client, &c), 0);
        EXPECT_EQ(ovdrv_nat_allocate_client_port(6, client, &c), -2);
    }
}

TEST_F(NatTest, ManyClientsSharingHashBucketsKeepTheirOwnCounts)
{
    client_share three(3);
    auto client = [](uint32_t i) {
        char dotted[24];
        // Spreads the index over two bytes, so each client gets a different address: 2999 becomes
        // 10.11.183.1.
        snprintf(dotted, sizeof dotted, "10.%u.%u.1", i >> 8, i & 0xFF);
        return nip(dotted);
    };
    const uint32_t clients = 3000; /* more than the 8192 buckets take without sharing */
    std::vector<std::pair<uint32_t, uint16_t>> held;
    for (uint32_t i = 0; i < clients; i++)
        for (int k = 0; k < 3; k++) {
            uint16_t p;
            ASSERT_EQ(ovdrv_nat_allocate_client_port(17, client(i), &p), 0) << i;
            held.push_back({i, p});
        }
    uint16_t p;
    EXPECT_EQ(ovdrv_nat_allocate_client_port(17, client(0), &p), -2);
    EXPECT_EQ(ovdrv_nat_allocate_client_port(17, client(clients - 1), &p), -2);
    /* every other port back: clients keep one or two */
    std::vector<uint32_t> left(clients, 3);
    // Each client's three ports lie next to each other in the list. Client 0 has places 0 to 2 and
    // gives back two of them; client 1 has places 3 to 5 and gives back only place 4. Counts of
    // one and two therefore alternate, and a mix-up between clients in one bucket would show.
    for (size_t i = 0; i < held.size(); i += 2) {
        ovdrv_nat_release_port(17, held[i].second);
        left[held[i].first]--;
    }
    for (uint32_t i = 0; i < clients; i++)
        ASSERT_EQ(ovdrv_nat_client_ports(17, client(i)), left[i]) << i;
    for (size_t i = 1; i < held.size(); i += 2)
        ovdrv_nat_release_port(17, held[i].second);
    for (uint32_t i = 0; i < clients; i++)
        ASSERT_EQ(ovdrv_nat_client_ports(17, client(i)), 0u) << i;
    EXPECT_EQ(ovdrv_nat_ports_free(17), OVDRV_NAT_POOL_SIZE);
    EXPECT_EQ(ovdrv_nat_refused_releases(), 0u);
    // A client whose count has returned to zero starts afresh: it gets its full three ports and
    // not one more.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(ovdrv_nat_allocate_client_port(17, client(17), &p), 0);
    EXPECT_EQ(ovdrv_nat_allocate_client_port(17, client(17), &p), -2);
}

// Accepts 1 up to the pool size, both included. A refused value has to leave the old setting in
// place, which the reads in between check. The default is set again at the end because the setting
// is shared with the other tests.
TEST(NatShareSetting, RefusesSharesOutsideOnePortToTheWholePool)
{
    EXPECT_EQ(ovdrv_nat_client_limit(), OVDRV_NAT_CLIENT_PORTS_DEFAULT);
    EXPECT_EQ(ovdrv_nat_set_client_limit(0), -1);
    EXPECT_EQ(ovdrv_nat_set_client_limit(OVDRV_NAT_POOL_SIZE + 1), -1);
    EXPECT_EQ(ovdrv_nat_client_limit(), OVDRV_NAT_CLIENT_PORTS_DEFAULT);
    EXPECT_EQ(ovdrv_nat_set_client_limit(1), 0);
    EXPECT_EQ(ovdrv_nat_client_limit(), 1u);
    EXPECT_EQ(ovdrv_nat_set_client_limit(OVDRV_NAT_POOL_SIZE), 0);
    EXPECT_EQ(ovdrv_nat_client_limit(), OVDRV_NAT_POOL_SIZE);
    EXPECT_EQ(ovdrv_nat_set_client_limit(OVDRV_NAT_CLIENT_PORTS_DEFAULT), 0);
}

/* ------------------------------------------------- texts of a burst -- */

/* The driver's texts go to the event log (no debug ring is open). */
class NatEventLog : public NatTest
{
  protected:
    void SetUp() override
    {
        // The driver is started before the log file is set up and the file is given up before the
        // driver stops. The path belongs to the log object, so it may be used only while that
        // object exists.
        NatTest::SetUp();
        errlog.reset(new EventLogFile());
        ASSERT_TRUE(errlog->ok());
        path = errlog->path;
    }
    void TearDown() override
    {
        errlog.reset();
        NatTest::TearDown();
    }
    /* Lines written since the last call, and their texts run together
     * (the log cuts texts into pieces and leaves out line feeds). */
    size_t new_lines(std::string *joined)
    {
        // Reads the file from its start each time and skips the lines counted before. Lines
        // without the marker still count as new but add no text.
        std::ifstream in(path);
        size_t n = 0;
        joined->clear();
        for (std::string line; std::getline(in, line); n++) {
            if (n < seen)
                continue;
            /* "<date> <time> 0x40000001 <piece>." */
            size_t at = line.find(" 0x40000001 ");
            // The marker is 12 characters long, so the text starts at at + 12. Leaving out the
            // closing full stop as well gives a length of size - at - 13. Pieces are joined
            // without a gap, so a sentence cut in two can be searched for whole.
            if (at != std::string::npos && line.size() > at + 13)
                *joined += line.substr(at + 12, line.size() - at - 13);
        }
        size_t fresh = n - seen;
        seen = n;
        return fresh;
    }
    std::unique_ptr<EventLogFile> errlog;
    const char *path = nullptr;
    size_t seen = 0;
};

TEST_F(NatEventLog, BurstOfDropsWritesEachCauseOnceASecondWithTheCountLeftOut)
{
    std::string text;
    new_lines(&text); /* whatever start-up wrote */
    uint16_t p;
    // With the UDP pool empty, each packet below fails for two causes at once: no port for the
    // connection, and a packet dropped. Each cause has its own limit and its own count.
    while (ovdrv_nat_allocate_port(17, &p) == 0) {
    }
    const bytes burst = udp_frame(kClient, kRemote, 0, 53);
    for (uint16_t i = 0; i < 500; i++) {
        bytes f = with_port(burst, kL4, (uint16_t)(1024 + i));
        ASSERT_EQ(out(f), -1);
    }
    EXPECT_EQ(ovdrv_nat_drops(), 500u);
    /* two texts of two pieces each, for the whole burst */
    EXPECT_LE(new_lines(&text), 4u);
    EXPECT_NE(text.find("failed to allocate a port for a new UDP connection"), std::string::npos);
    EXPECT_NE(text.find("dropped a packet that could not be translated"), std::string::npos);

    tick(OVDRV_TEXT_LIMIT_TICKS - 1); /* still the same second */
    bytes f = with_port(burst, kL4, 3000);
    ASSERT_EQ(out(f), -1);
    EXPECT_EQ(new_lines(&text), 0u);

    tick();
    // The burst wrote its first text and left out 499; the packet sent just before the second was
    // over was left out too. That makes the 500 which this text reports.
    f = with_port(burst, kL4, 3001);
    ASSERT_EQ(out(f), -1);
    EXPECT_LE(new_lines(&text), 6u);
    EXPECT_NE(text.find("failed to allocate a port for a new UDP connection (500 more left out)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("dropped a packet that could not be translated (500 more left out)"),
              std::string::npos)
        << text;
}

TEST_F(NatEventLog, ClientOverItsShareIsNamedOnceASecond)
{
    client_share one(1);
    std::string text;
    new_lines(&text);
    const bytes burst = udp_frame(kClient, kRemote, 0, 53);
    // Takes the client's only port. The loop below uses source ports 1024 to 1123, none of them
    // 1000, so each packet is a new flow and is refused.
    bytes first = with_port(burst, kL4, 1000);
    ASSERT_EQ(out(first), 0);
    for (uint16_t i = 0; i < 100; i++) {
        bytes f = with_port(burst, kL4, (uint16_t)(1024 + i));
        ASSERT_EQ(out(f), -1);
    }
    EXPECT_LE(new_lines(&text), 4u);
    EXPECT_NE(text.find("client 10.0.0.5 holds its share of 1 UDP ports"), std::string::npos)
        << text;
    EXPECT_EQ(ovdrv_nat_share_drops(), 100u);
}

/* -------------------------------------------------------- concurrency -- */

/* Two threads send the same flows while a third runs the clock.  The
 * senders come back to their flows about when those expire (they follow
 * the virtual clock, not time), so renewals meet the expiry pass, and new
 * flows are made beside them.  Afterwards each Nat entry has its own port
 * and its NatMap entry, and the pool agrees; once all have expired every
 * port is back, none released twice. */
TEST_F(NatTest, ConcurrentPacketsAndExpiryKeepOnePortPerMapping)
{
    // The threads only note a failure here; it is reported after they have been joined.
    std::atomic<bool> failed{false}, done{false};
    std::atomic<int> senders{2};
    auto sender = [&]() {
        for (uint32_t round = 0; round < 12; round++) {
            const uint32_t start = ovdrv_tick();
            for (uint16_t i = 0; i < 256; i++) {
                /* the first 192 flows come back each round, the rest are new */
                uint16_t port = (uint16_t)(2000 + (i < 192 ? i : round * 64 + i));
                /* a remote port of its own: a port handed out twice shows
                 * as two Nat entries, never as one replacing the other */
                bytes f = udp_frame(kClient, kRemote, port, port);
                if (out(f) != 0 || src_of(f) != hip(kWanIp))
                    failed = true;
            }
            /* back just before, at, or just after the expiry of this round */
            const uint32_t again = start + OVDRV_NAT_UDP_TICKS - 4 + round % 12;
            // Without the check of done, a sender would wait for ever once the clock thread has
            // reached its limit of 20000 ticks.
            while (ovdrv_tick() < again && !done)
                std::this_thread::yield();
        }
        // Tells the clock that one sender is through; it stops when both are.
        senders--;
    };
    std::thread a(sender), b(sender);
    std::thread clock([&]() {
        for (uint32_t i = 0; senders > 0 && i < 20000; i++)
            tick();
        done = true;
    });
    a.join();
    b.join();
    clock.join();
    EXPECT_FALSE(failed.load());

    // All threads have ended, so the two copies, taken one after the other, belong together.
    auto nat = all_entries<ovdrv_nat_entry>(OVDRV_TAB_NAT);
    auto map = all_entries<ovdrv_natmap_entry>(OVDRV_TAB_NATMAP);
    std::set<uint16_t> ports;
    for (const ovdrv_nat_entry &e : nat) {
        ports.insert(e.nat_port);
        bool mapped = false;
        for (const ovdrv_natmap_entry &m : map)
            mapped |= m.client_port == e.client_port && m.remote_port == e.remote_port &&
                      m.nat_port == e.nat_port;
        EXPECT_TRUE(mapped);
    }
    // Fewer ports than entries would mean that two mappings share a port. Equal table sizes rule
    // out leftovers in NatMap, and the pool's free ports plus the entries must make up the whole
    // pool, or a port was lost in a race.
    EXPECT_EQ(ports.size(), nat.size());
    EXPECT_EQ(map.size(), nat.size());
    EXPECT_EQ(ovdrv_nat_ports_free(17) + nat.size(), (size_t)OVDRV_NAT_POOL_SIZE);

    tick(OVDRV_NAT_UDP_TICKS + 20);
    EXPECT_TRUE(all_entries<ovdrv_nat_entry>(OVDRV_TAB_NAT).empty());
    EXPECT_TRUE(all_entries<ovdrv_natmap_entry>(OVDRV_TAB_NATMAP).empty());
    EXPECT_EQ(ovdrv_nat_ports_free(17), OVDRV_NAT_POOL_SIZE);
    EXPECT_EQ(ovdrv_nat_refused_releases(), 0u);
}

/* --------------------------------------------- offload state of frames -- */

/* The partial sum a sender leaves in a TCP frame: its pseudo header's sum,
 * folded, not complemented; computed here apart from the driver. */
uint16_t pseudo_sum(const bytes &f)
{
    // The segment length comes from the IP header rather than the frame's size, so the sum matches
    // what the pseudo header states. A payload of 9001 bytes gives 9041 - 20 = 9021.
    uint32_t ihl = (f[kL3] & 0x0Fu) * 4u;
    uint32_t segment = frames::get16(f, kL3 + 2) - ihl;
    uint32_t s = 0;
    for (size_t i = kL3 + 12; i < kL3 + 20; i += 2)
        s += frames::get16(f, i);
    s += f[kL3 + 9] + segment;
    while (s >> 16)
        s = (s & 0xFFFFu) + (s >> 16);
    return (uint16_t)s;
}

/* Finishes a partial checksum as the far end does, apart from the driver. */
void finish_here(bytes &f, size_t start, size_t field)
{
    // The field is not cleared first: it holds the pseudo header's sum, which thereby enters the
    // total. The sum runs to the end of the frame, so the frame must not be padded.
    uint32_t s = 0;
    size_t i = start;
    for (; i + 1 < f.size(); i += 2)
        s += frames::get16(f, i);
    // An odd last byte counts as the high half of a word whose low half is zero. The 9021-byte
    // segment of the super-frames takes this path.
    if (i < f.size())
        s += (uint32_t)f[i] << 8;
    while (s >> 16)
        s = (s & 0xFFFFu) + (s >> 16);
    frames::put16(f, field, (uint16_t)~s);
}

/* A TCP frame as a sender with checksum offload leaves it: partial. */
bytes partial_tcp(const char *src, const char *dst, uint16_t sport, uint16_t dport, size_t payload)
{
    bytes f = frames::eth_tcp(kRouterMac, kWanMac, hip(src), hip(dst), sport, dport, FRAMES_TCP_ACK,
                              frames::pattern(payload, 3));
    // The TCP checksum lies 16 bytes into the header. Writing the partial sum there replaces the
    // complete checksum from the builder; the frame is valid only once finish_here or the driver
    // has finished it.
    frames::put16(f, kL4 + 16, pseudo_sum(f));
    return f;
}

nd_offload offload_of(uint8_t flags, uint8_t gso_type)
{
    nd_offload o;
    memset(&o, 0, sizeof o);
    o.flags = flags;
    o.gso_type = gso_type;
    // A frame with a GSO type is cut into segments later, so it states its header length, 14 + 20
    // + 20 = 54 bytes, and the data per segment. Of 9001 bytes, six segments carry 1448 each and a
    // seventh the remaining 313. A single frame leaves both at zero.
    if (gso_type != ND_GSO_NONE) {
        o.hdr_len = (uint16_t)(kL4 + 20);
        o.gso_size = 1448;
    }
    o.csum_start = (uint16_t)kL4;
    o.csum_offset = 16;
    return o;
}

/* Runs the translation over an own packet of the frame, with the offload
 * state given, as the packet paths do; the frame and the state afterwards
 * are copied back.  -2 when preparation refused the frame. */
int run_packet(bytes &frame, uint32_t direction, nd_offload *offload)
{
    nd_status st;
    nd_packet *p = nullptr;
    OvAllocatePacket(&st, &p, (uint32_t)frame.size() - 14, frame.data(), 14, frame.data() + 14,
                     (uint32_t)frame.size() - 14);
    EXPECT_TRUE(p);
    if (!p)
        return -3;
    // Set before preparation, because that step already acts on it: it finishes the checksum of a
    // single frame and refuses a super-frame whose checksum place is wrong.
    nd_packet_oob(p)->offload = *offload;
    ovdrv_packet_context ctx;
    int bypass = -1;
    int result = -2;
    // bypass starts out non-zero, so the translation runs only when preparation has succeeded and
    // has cleared it. Otherwise the result stays -2.
    if (OvPreparePacket(p, &ctx, &bypass) == ND_STATUS_SUCCESS && !bypass)
        result = direction == OVDRV_OUTBOUND ? ovdrv_nat_out(direction, kWan, &ctx)
                                             : ovdrv_nat_in(direction, kWan, &ctx);
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(nd_packet_first_buffer(p), &address, &length);
    EXPECT_EQ(length, frame.size());
    // Copied back even when preparation refused the packet, so a test can check that the frame was
    // left as it was. It has to happen before the packet is destroyed, since the buffer belongs to
    // it.
    memcpy(frame.data(), address, frame.size());
    *offload = nd_packet_oob(p)->offload;
    OvDestroyPacket(p);
    return result;
}

struct super_case {
    const char *name;
    uint32_t direction;
    bool client_side; /* the client's frame going out, else the reply */
};

TEST_F(NatTest, SuperFramesKeepAPartialSumAdjustedForTheRewrittenAddress)
{
    const super_case cases[] = {
        {"a client's super-frame leaves translated", OVDRV_OUTBOUND, true},
        {"the reply's super-frame comes back restored", OVDRV_INBOUND, false},
    };
    // Makes the mapping that both cases use. Without it the reply's super-frame would match
    // nothing and pass unrestored.
    bytes first = tcp_frame(kClient, kRemote, 40000, 80);
    ASSERT_EQ(out(first), 0);
    ASSERT_EQ(sport_of(first), kFirst);
    for (const super_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes f = c.client_side ? partial_tcp(kClient, kRemote, 40000, 80, 9001)
                                : partial_tcp(kRemote, kWanIp, 80, kFirst, 9001);
        const bytes payload(f.begin() + kL4 + 20, f.end());
        nd_offload o = offload_of(ND_OFFLOAD_CSUM_PARTIAL, ND_GSO_TCPV4);
        ASSERT_EQ(run_packet(f, c.direction, &o), 0);
        if (c.client_side) {
            EXPECT_EQ(src_of(f), hip(kWanIp));
            EXPECT_EQ(sport_of(f), kFirst);
        } else {
            EXPECT_EQ(dst_of(f), hip(kClient));
            EXPECT_EQ(dport_of(f), 40000);
        }
        /* still partial, for the far end to finish: the field holds the
         * pseudo header's sum of the new addresses, the payload is as it was */
        EXPECT_EQ(o.flags & ND_OFFLOAD_CSUM_PARTIAL, ND_OFFLOAD_CSUM_PARTIAL);
        EXPECT_EQ(o.gso_type, ND_GSO_TCPV4);
        EXPECT_EQ(frames::get16(f, kL4 + 16), pseudo_sum(f));
        EXPECT_TRUE(frames::ipv4_checksum_ok(f, kL3));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + kL4 + 20));
        // Finishing the sum as the receiver would proves the adjustment end to end: a partial sum
        // still based on the old address would give a wrong final checksum.
        finish_here(f, kL4, kL4 + 16);
        EXPECT_TRUE(frames::l4_checksum_ok(f, kL3));
    }
}

TEST_F(NatTest, SingleFrameWithAPartialChecksumIsFinishedBeforeTranslation)
{
    /* the stages sum single frames whole: the partial sum must not be
     * taken for a checksum, nor summed twice */
    bytes f = partial_tcp(kClient, kRemote, 40000, 80, 1000);
    nd_offload o = offload_of(ND_OFFLOAD_CSUM_PARTIAL, ND_GSO_NONE);
    ASSERT_EQ(run_packet(f, OVDRV_OUTBOUND, &o), 0);
    EXPECT_EQ(src_of(f), hip(kWanIp));
    // The flag has to go together with the partial sum. If it stayed set, the checksum would be
    // finished a second time further on.
    EXPECT_EQ(o.flags & ND_OFFLOAD_CSUM_PARTIAL, 0u);
    EXPECT_TRUE(checksums_ok(f));
}

TEST_F(NatTest, SuperFrameWhoseChecksumIsNotItsTransportsIsRefused)
{
    // The place that fits a TCP header is 16. An offset of 6 falls inside the sequence number, and
    // 40000 lies far beyond the 3054 bytes of the frame. Both are refused during preparation,
    // hence the -2, before a byte is changed.
    const uint16_t offsets[] = {6, 40000};
    for (uint16_t offset : offsets) {
        SCOPED_TRACE(offset);
        bytes f = partial_tcp(kClient, kRemote, 40000, 80, 3000);
        const bytes before = f;
        nd_offload o = offload_of(ND_OFFLOAD_CSUM_PARTIAL, ND_GSO_TCPV4);
        o.csum_offset = offset;
        EXPECT_EQ(run_packet(f, OVDRV_OUTBOUND, &o), -2);
        EXPECT_EQ(f, before);
    }
}

} // namespace
