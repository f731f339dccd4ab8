/*
 * arp_test.cc - the ARP proxy's answers and client records, refused
 * claims, rerouting to the adapter a client was seen on, the rebinding
 * passes, and the adjustment, recording and repetition of DHCP answers.
 *
 * Frames are built by frames.h, with checksums of its own; the mem backend
 * records every frame the driver sends.  The topology: internal adapters A
 * (10.0.0.1, virtual gateway 10.0.0.254 of 10.0.0.0/24) and B (10.0.1.1,
 * gateway 10.0.1.254 of 10.0.1.0/24), and an external adapter.
 */
#include "driver/arp.h"
#include "driver/log.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{

using frames::bytes;
using frames::nip;

// Locally administered unicast addresses. They differ in their last two bytes, so that a MAC
// copied from the wrong station or adapter shows up in a comparison.
const frames::mac kClient = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x05}};
const frames::mac kOther = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x06}};
const frames::mac kMacA = {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x01}};
const frames::mac kMacB = {{0x02, 0x00, 0x00, 0x00, 0x0b, 0x01}};
const frames::mac kMacWan = {{0x02, 0x00, 0x00, 0x00, 0x0c, 0x01}};
const frames::mac kBroadcast = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
// Fills the target hardware address of an ARP request, which the asker does not know yet.
const frames::mac kNone = {{0, 0, 0, 0, 0, 0}};

// Offset of the ARP or IPv4 header in a frame; the offsets below are counted from here.
const size_t kL3 = FRAMES_ETH_HEADER;

// Addresses that go into frames or are read back with get32 use this form, while table entries
// hold the nip form. Keep the two apart when adding checks.
uint32_t hip(const char *t)
{
    return frames::ip(t);
}

bytes mac_bytes(const frames::mac &m)
{
    return bytes(m.b, m.b + 6);
}

// Operation 1, a request, sent to the broadcast address. Header and ARP body make 42 bytes, less
// than Ethernet's minimum, hence the padding.
bytes arp_request(const frames::mac &sha, const char *spa, const char *tpa)
{
    return frames::pad(frames::eth(kBroadcast, sha, FRAMES_ETHERTYPE_ARP,
                                   frames::arp(1, sha, hip(spa), kNone, hip(tpa))));
}

// The entry is both key and result: the caller clears it and fills in the key fields, and a hit
// overwrites it. The table's lock is held only for the search.
template <class E> bool find(uint32_t table, E *e)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    return ovdrv_tab_search(table, e, e) == 0;
}

// A failed assertion leaves only this helper, not the test that called it.
template <class E> void put(uint32_t table, const E &e)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    ASSERT_EQ(ovdrv_tab_put_copy(table, &e), 0);
}

// The address alone is the key. *out is written on a miss too and then holds nothing but that
// address, so callers check the result first.
bool record_of(const char *ip, ovdrv_arproxy_entry *out = nullptr)
{
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    r.ip = nip(ip);
    bool found = find(OVDRV_TAB_ARPROXY, &r);
    if (out)
        *out = r;
    return found;
}

// Puts a record directly in the table, past the proxy's checks, so tests can make records that no
// ARP request would create. The expiry lies far beyond the ticks used here, and enabled 0 stands
// for a record whose adapter is unbound.
void put_record(const char *ip, uint32_t binding, const frames::mac &mac, uint16_t enabled = 1)
{
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    r.ip = nip(ip);
    r.binding = binding;
    r.expiry = 1000000;
    memcpy(r.mac, mac.b, 6);
    r.enabled = enabled;
    put(OVDRV_TAB_ARPROXY, r);
}

// The three adapters have open bindings, so that sends succeed, but their Iftab entries are
// written by hand. That gives each test exact control over addresses, gateways and the external
// flag.
class ArpTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // The bindings come first, as the entries below are stored under the numbers returned
        // here.
        a = open_binding();
        b = open_binding();
        wan = open_binding();
        adapter(a, "lanA", "10.0.0.1", 0, "10.0.0.254", kMacA);
        adapter(b, "lanB", "10.0.1.1", 0, "10.0.1.254", kMacB);
        adapter(wan, "wan0", "198.51.100.1", 1, nullptr, kMacWan);
    }
    void adapter(uint32_t binding, const char *name, const char *ip, uint32_t external,
                 const char *gateway, const frames::mac &mac)
    {
        ovdrv_iftab_entry e;
        memset(&e, 0, sizeof e);
        e.binding = binding;
        e.ip = nip(ip);
        e.external = external;
        memcpy(e.mac, mac.b, 6);
        // Without a gateway both fields stay zero from the memset, which marks an adapter with no
        // virtual gateway.
        if (gateway) {
            e.gateway = nip(gateway);
            e.gateway_mask = nip("255.255.255.0");
        }
        // One byte less than the field, so the zero from the memset remains as terminator.
        strncpy(e.short_name, name, sizeof e.short_name - 1);
        put(OVDRV_TAB_IFTAB, e);
    }
    /* A fresh core, for each case of a table that needs one. */
    void restart()
    {
        // Afterwards a, b and wan are assigned anew, so a binding number copied earlier must not
        // be used again.
        TearDown();
        SetUp();
    }
    // Returns the filter's verdict: -1 when the request was answered and ends here, 0 when it goes
    // on up the stack.
    int arp_in(uint32_t binding, bytes &frame)
    {
        return run_stage(frame, [&](ovdrv_packet_context *c) {
            return ovdrv_arp_filter(OVDRV_INBOUND, binding, c);
        });
    }
    /* An outbound packet handed to `binding`; returns the binding it goes on. */
    uint32_t reroute(uint32_t binding, bytes &frame)
    {
        // Starts as the packet's own binding, so a packet that is left alone comes back with the
        // number it was handed in with.
        uint32_t target = binding;
        EXPECT_EQ(run_stage(frame,
                            [&](ovdrv_packet_context *c) {
                                return ovdrv_reroute(OVDRV_OUTBOUND, binding, &target, c);
                            }),
                  0);
        return target;
    }
    uint32_t a = 0, b = 0, wan = 0;
};

// A UDP packet from an Internet host as the gateway would send it on. By default both MACs are
// A's, so a reroute that replaces only one of them is noticed.
bytes ip_to(const char *dst, const frames::mac &dst_mac = kMacA)
{
    return frames::pad(
        frames::eth_udp(dst_mac, kMacA, hip("203.0.113.9"), hip(dst), 53, 5000, {1, 2, 3}));
}

/* ---------------------------------------------------------- ARP proxy -- */

using ArpProxy = ArpTest;

TEST_F(ArpProxy, RequestForTheVirtualGatewayIsAnsweredAndTheClientRecorded)
{
    // Moves the clock away from zero, so that the expiry below shows it was counted from the
    // current tick.
    tick(7);
    bytes req = arp_request(kClient, "10.0.0.5", "10.0.0.254");
    EXPECT_EQ(arp_in(a, req), -1); /* answered: goes no further */

    auto sent = ndm_records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, NDM_SENT);
    EXPECT_EQ(sent[0].handle, a);
    // Keeps the driver's own reply from being handed back to it as a received frame.
    EXPECT_TRUE(sent[0].flags & ND_FLAG_DONT_LOOPBACK);
    // The reply is spelled out byte by byte, without the frame builder: the two MACs, then type
    // 0806, Ethernet, IPv4, lengths 6 and 4 and operation 2, then sender and target. That is 6 + 6
    // + 10 + 10 + 10 = 42 bytes.
    bytes expected = mac_bytes(kClient);
    bytes tail = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
    bytes mac_a = mac_bytes(kMacA);
    expected.insert(expected.end(), mac_a.begin(), mac_a.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.insert(expected.end(), mac_a.begin(), mac_a.end());
    // The sender address is the one that was asked for, paired with A's real MAC. This is what
    // draws the client's traffic to the gateway.
    for (uint8_t x : {10, 0, 0, 254})
        expected.push_back(x);
    bytes client = mac_bytes(kClient);
    expected.insert(expected.end(), client.begin(), client.end());
    for (uint8_t x : {10, 0, 0, 5})
        expected.push_back(x);
    ASSERT_EQ(expected.size(), (size_t)OVDRV_ARP_REPLY_LENGTH);
    EXPECT_EQ(sent[0].frame, expected);

    ovdrv_arproxy_entry r;
    ASSERT_TRUE(record_of("10.0.0.5", &r));
    EXPECT_EQ(r.binding, a);
    EXPECT_EQ(r.expiry, 7u + 6000u);
    EXPECT_EQ(memcmp(r.mac, kClient.b, 6), 0);
    EXPECT_EQ(r.enabled, 1);

    /* each answered request renews the record */
    tick(100);
    bytes again = arp_request(kClient, "10.0.0.5", "10.0.0.254");
    EXPECT_EQ(arp_in(a, again), -1);
    ASSERT_TRUE(record_of("10.0.0.5", &r));
    // The clock stands at 7 + 100 = 107, and the 6000 ticks start over from there.
    EXPECT_EQ(r.expiry, 107u + 6000u);
}

// Each case spoils one condition of an answer: the asked address, the kind of adapter, the
// direction or the address format. The filter must then return 0 and leave the frame as it was.
TEST_F(ArpProxy, ArpItDoesNotAnswerPassesUntouched)
{
    add_iface(77, "lanC", nip("10.0.2.1"), 0); /* internal, no virtual gateway */
    bytes long_hw = arp_request(kClient, "10.0.0.5", "10.0.0.254");
    // Byte 18 of the frame, the length of a hardware address in the ARP header.
    long_hw[kL3 + 4] = 8; /* hardware addresses of 8 bytes: not Ethernet's */
    struct case_ {
        const char *name;
        uint32_t direction;
        uint32_t binding;
        bytes frame;
    } cases[] = {
        {"request for another address", OVDRV_INBOUND, a,
         arp_request(kClient, "10.0.0.5", "10.0.0.7")},
        {"on the external adapter", OVDRV_INBOUND, wan,
         arp_request(kClient, "198.51.100.5", "198.51.100.254")},
        {"on an adapter without virtual gateway", OVDRV_INBOUND, 77,
         arp_request(kClient, "10.0.2.5", "10.0.2.1")},
        {"on an unknown adapter", OVDRV_INBOUND, 99,
         arp_request(kClient, "10.0.0.5", "10.0.0.254")},
        {"outbound", OVDRV_OUTBOUND, a, arp_request(kClient, "10.0.0.5", "10.0.0.254")},
        {"not Ethernet and IPv4", OVDRV_INBOUND, a, long_hw},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes before = c.frame;
        EXPECT_EQ(run_stage(c.frame,
                            [&](ovdrv_packet_context *x) {
                                return ovdrv_arp_filter(c.direction, c.binding, x);
                            }),
                  0);
        EXPECT_EQ(c.frame, before);
    }
    // Checked once after the loop, since a reply or a record from an earlier case would still be
    // there.
    EXPECT_TRUE(ndm_records().empty());
    EXPECT_FALSE(record_of("10.0.0.5"));
}

TEST_F(ArpProxy, ClaimsOfAddressesThatCannotBeClientsAreRefused)
{
    const char *claims[] = {
        "203.0.113.9", /* an Internet address */
        "0.0.0.0",     /* an address probe */
        "10.0.0.254",  /* the virtual gateway itself */
        "10.0.0.1",    /* the adapter's own address */
        "10.0.0.255",  /* the network's broadcast address */
        "10.0.0.0",    /* the network's own address */
        "10.0.1.5",    /* a client of the other network */
    };
    for (const char *claim : claims) {
        SCOPED_TRACE(claim);
        // All of them ask for the virtual gateway, which would be answered for a proper client, so
        // only the claim can cause the refusal.
        bytes req = arp_request(kOther, claim, "10.0.0.254");
        EXPECT_EQ(arp_in(a, req), 0);
        EXPECT_FALSE(record_of(claim));
    }
    EXPECT_TRUE(ndm_records().empty());
    /* so the gateway's traffic to that Internet address stays where its
     * routing sent it */
    bytes f = ip_to("203.0.113.9", kMacWan);
    bytes before = f;
    // Had the first claim been recorded, this packet would now leave through A toward the claiming
    // station.
    EXPECT_EQ(reroute(wan, f), wan);
    EXPECT_EQ(f, before);
}

// A gratuitous ARP asks for the sender's own address, to see whether someone else has it. Silence
// lets the client keep a freshly offered address. In other cases the gateway answers for the
// address and records the client.
TEST_F(ArpProxy, GratuitousArpPassesOnlyForTheAddressJustOfferedToThatClient)
{
    ovdrv_dhcp_entry d;
    memset(&d, 0, sizeof d);
    // A DHCP record is found by offered address and client MAC together, so the same address
    // claimed by kOther does not match.
    d.yiaddr = nip("10.0.0.50");
    memcpy(d.chaddr, kClient.b, 6);
    // The clock is still at 0, so the offer is current.
    d.expiry = 50;
    put(OVDRV_TAB_DHCP, d);
    const struct {
        const char *name;
        frames::mac sender;
        const char *ip;
        int result;
    } cases[] = {
        {"offered to this client", kClient, "10.0.0.50", 0},
        {"offered to another client", kOther, "10.0.0.50", -1},
        {"a static address", kClient, "10.0.0.60", -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Frames of the previous case would spoil the count below.
        ndm_clear();
        // Sender and target address are the same, which makes the request gratuitous.
        bytes req = arp_request(c.sender, c.ip, c.ip);
        EXPECT_EQ(arp_in(a, req), c.result);
        EXPECT_EQ(ndm_records().size(), c.result ? 1u : 0u);
        ovdrv_arproxy_entry r;
        // Record and reply go together: the case that passes leaves neither.
        EXPECT_EQ(record_of(c.ip, &r), c.result != 0);
        if (c.result != 0) {
            EXPECT_EQ(memcmp(r.mac, c.sender.b, 6), 0);
            /* the answer claims the asked address for the gateway */
            auto sent = ndm_records();
            ASSERT_EQ(sent.size(), 1u);
            // Byte 28 is 14 bytes into the ARP header, where the reply's sender address begins.
            EXPECT_EQ(frames::get32(sent[0].frame, 28), hip(c.ip));
        }
    }
}

// The record is made only once the reply is out. Otherwise packets would be steered to a client
// that never heard from the gateway.
TEST_F(ArpProxy, UnsentReplyRecordsNothingAndLetsTheRequestPass)
{
    /* the reply's buffer cannot be had */
    bytes req = arp_request(kClient, "10.0.0.5", "10.0.0.254");
    kn_alloc_fail_after(0);
    EXPECT_EQ(arp_in(a, req), 0);
    // Switched back at once, so that the second request fails on its send and not on an
    // allocation.
    kn_alloc_fail_after(-1);
    /* the adapter's binding is not open: the send fails */
    adapter(123, "lanD", "10.0.3.1", 0, "10.0.3.254", kMacB);
    bytes req2 = arp_request(kClient, "10.0.3.5", "10.0.3.254");
    EXPECT_EQ(arp_in(123, req2), 0);
    EXPECT_FALSE(record_of("10.0.0.5"));
    EXPECT_FALSE(record_of("10.0.3.5"));
}

/* ---------------------------------------------------------- rerouting -- */

using ArpReroute = ArpTest;

// B learns the client from its ARP request, and a packet handed to A then leaves through B. The
// source MAC has to become B's and the destination the client's, as the old pair belongs to A's
// network.
TEST_F(ArpReroute, PacketForAClientSeenOnAnotherAdapterLeavesThereWithBothMacs)
{
    bytes req = arp_request(kClient, "10.0.1.5", "10.0.1.254");
    ASSERT_EQ(arp_in(b, req), -1);

    bytes f = ip_to("10.0.1.5");
    const bytes before = f;
    EXPECT_EQ(reroute(a, f), b);
    EXPECT_EQ(bytes(f.begin() + 6, f.begin() + 12), mac_bytes(kMacB));
    EXPECT_EQ(bytes(f.begin(), f.begin() + 6), mac_bytes(kClient));
    // From the EtherType on nothing may change, so this is no routing hop: the IP header and its
    // checksum stay as they were.
    EXPECT_TRUE(std::equal(f.begin() + 12, f.end(), before.begin() + 12));

    /* a client of the adapter's own network is left to it */
    bytes own = ip_to("10.0.0.9");
    const bytes own_before = own;
    EXPECT_EQ(reroute(a, own), a);
    EXPECT_EQ(own, own_before);
}

TEST_F(ArpReroute, NothingChangesWithoutAUsableRecord)
{
    put_record("10.0.1.6", b, kClient, 0); /* adapter unbound */
    put_record("10.0.1.7", 55, kClient);   /* adapter unknown */
    put_record("203.0.113.20", b, kOther); /* not in B's network */
    put_record("10.0.1.254", b, kOther);   /* B's virtual gateway */
    const char *destinations[] = {"10.0.1.6", "10.0.1.7", "203.0.113.20", "10.0.1.254",
                                  "10.0.1.8" /* no record */};
    for (const char *dst : destinations) {
        SCOPED_TRACE(dst);
        bytes f = ip_to(dst);
        bytes before = f;
        // The binding and the frame are both checked, as new MACs on a packet that stays on A
        // would make it unreachable.
        EXPECT_EQ(reroute(a, f), a);
        EXPECT_EQ(f, before);
    }
    /* inbound packets are never rerouted */
    bytes f = ip_to("10.0.1.6");
    EXPECT_EQ(run_stage(f,
                        [&](ovdrv_packet_context *c) {
                            // No target is passed, so the stage must leave inbound packets before
                            // it writes one.
                            return ovdrv_reroute(OVDRV_INBOUND, a, nullptr, c);
                        }),
              0);
}

// Follows B's records through an unbind and a return: the first pass switches them off but keeps
// them, the second moves them to the new binding and switches them on again.
TEST_F(ArpReroute, UnbindingDisablesAndRebindingMovesTheAdaptersRecords)
{
    /* more records than one pass of the table's size */
    for (int i = 0; i < 300; i++) {
        char ip[32];
        snprintf(ip, sizeof ip, "10.0.1.%d", 2 + i % 250);
        if (i < 250)
            put_record(ip, b, kClient);
        else {
            snprintf(ip, sizeof ip, "10.0.%d.%d", 10 + i / 250, i % 250 + 2);
            put_record(ip, b, kClient);
        }
    }
    // A's record is the control: neither pass may touch it.
    put_record("10.0.0.9", a, kOther);
    EXPECT_EQ(ovdrv_arp_disable(b), 0);
    ovdrv_arproxy_entry r;
    ASSERT_TRUE(record_of("10.0.1.5", &r));
    EXPECT_EQ(r.enabled, 0);
    ASSERT_TRUE(record_of("10.0.11.2", &r));
    EXPECT_EQ(r.enabled, 0);
    ASSERT_TRUE(record_of("10.0.0.9", &r));
    EXPECT_EQ(r.enabled, 1);
    bytes f = ip_to("10.0.1.5");
    // The record still names B, but being disabled it no longer takes the packet off A.
    EXPECT_EQ(reroute(a, f), a);

    /* B comes back under a new binding */
    uint32_t b2 = open_binding();
    adapter(b2, "lanB", "10.0.1.1", 0, "10.0.1.254", kMacB);
    ovdrv_ifotab_entry saved;
    memset(&saved, 0, sizeof saved);
    strncpy(saved.short_name, "lanB", sizeof saved.short_name);
    // The saved settings carry the old number, which tells the refresh which records to move to
    // b2.
    saved.binding = b;
    EXPECT_EQ(ovdrv_arp_refresh(&saved, b2), 0);
    ASSERT_TRUE(record_of("10.0.1.5", &r));
    EXPECT_EQ(r.binding, b2);
    EXPECT_EQ(r.enabled, 1);
    ASSERT_TRUE(record_of("10.0.11.2", &r));
    EXPECT_EQ(r.binding, b2);
    ASSERT_TRUE(record_of("10.0.0.9", &r));
    EXPECT_EQ(r.binding, a);
    bytes g = ip_to("10.0.1.5");
    // The moved record works again and leads to the new binding.
    EXPECT_EQ(reroute(a, g), b2);
}

/* ------------------------------------------------------- DHCP answers -- */

struct dhcp_opts {
    // 2 marks a reply from the server, 1 a request.
    uint8_t op = 2;
    const char *yiaddr = "10.0.0.50";
    // Used as the IP source address; the answer has no server identifier option.
    const char *server = "10.0.0.1";
    bytes options = {53, 1, 2, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 254, 255};
    size_t pad_to = 0; /* UDP payload padded with zeros to this length */
    // The raw IPv4 field with the flags and the fragment offset.
    uint16_t frag = 0;
};

// Builds the fixed 236 bytes of a BOOTP message, with the offered address at 16 and the client's
// MAC at 28. The four cookie bytes and the options follow, broadcast from port 67 to port 68.
bytes dhcp_answer(const dhcp_opts &o = {})
{
    bytes p(236, 0);
    p[0] = o.op;
    p[1] = 1;
    p[2] = 6;
    frames::put32(p, 4, 0x11223344); /* xid */
    frames::put32(p, 16, hip(o.yiaddr));
    memcpy(&p[28], kClient.b, 6);
    for (uint8_t x : {99, 130, 83, 99})
        p.push_back(x);
    p.insert(p.end(), o.options.begin(), o.options.end());
    // Only lengthens the message; a smaller value never cuts options off.
    if (p.size() < o.pad_to)
        p.resize(o.pad_to);
    bytes seg = frames::udp(hip(o.server), hip("255.255.255.255"), 67, 68, p);
    frames::ip_opts io;
    io.frag = o.frag;
    return frames::eth(kBroadcast, kMacA, FRAMES_ETHERTYPE_IPV4,
                       frames::ipv4(hip(o.server), hip("255.255.255.255"), 17, seg, io));
}

// 20 bytes of IPv4 header and 8 of UDP make 28; 236 fixed bytes and the cookie make 240. This
// holds only while the IPv4 header has no options.
const size_t kOptions = kL3 + 28 + 240;

// Looks the offer up by address and kClient's MAC, the client that dhcp_answer writes into its
// messages.
bool dhcp_recorded(const char *yiaddr, ovdrv_dhcp_entry *out = nullptr)
{
    ovdrv_dhcp_entry d;
    memset(&d, 0, sizeof d);
    d.yiaddr = nip(yiaddr);
    memcpy(d.chaddr, kClient.b, 6);
    bool found = find(OVDRV_TAB_DHCP, &d);
    if (out)
        *out = d;
    return found;
}

// Unlike in the helpers above, out is required. It is written on a miss too.
bool pack_stored(const char *yiaddr, ovdrv_dhcp_pack_entry *out)
{
    ovdrv_dhcp_pack_entry p;
    memset(&p, 0, sizeof p);
    p.yiaddr = nip(yiaddr);
    memcpy(p.chaddr, kClient.b, 6);
    bool found = find(OVDRV_TAB_DHCP_PACK, &p);
    *out = p;
    return found;
}

using ArpDhcp = ArpTest;

// Follows one offer the whole way: the mask is narrowed to a single host, the offer is recorded,
// and the changed frame is stored and repeated until it expires.
TEST_F(ArpDhcp, OfferGetsAHostMaskAndIsSentAgainOnEachOfTheNextFiftyTicks)
{
    tick(3);
    bytes f = dhcp_answer();
    /* on its way to the client, through the whole pipeline */
    std::unique_ptr<uint8_t[]> data(new uint8_t[f.size()]);
    memcpy(data.get(), f.data(), f.size());
    ovdrv_packet_context ctx;
    int bypass;
    // The stages work on a parsed context, so the frame has to be prepared before the filter can
    // run.
    ASSERT_EQ(ovdrv_prepare_frame(data.get(), (uint32_t)f.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    uint32_t target = a;
    ASSERT_EQ(ovdrv_filter(OVDRV_OUTBOUND, a, &target, &ctx), 0);
    // The stages changed the buffer in place; f takes over the result for the checks and for the
    // comparison with the stored copy.
    memcpy(f.data(), data.get(), f.size());

    // The message type takes bytes 0 to 2, and the mask's code and length bytes 3 and 4, so its
    // value starts at 5. The router's value starts at 11 in the same way.
    EXPECT_EQ(frames::get32(f, kOptions + 5), 0xFFFFFFFFu);        /* the mask option's value */
    EXPECT_EQ(frames::get32(f, kOptions + 11), hip("10.0.0.254")); /* the router stays */
    EXPECT_TRUE(frames::ipv4_checksum_ok(f, kL3));
    // The mask lies in the UDP payload, so changing it without correcting the checksum would make
    // the client drop the offer.
    EXPECT_TRUE(frames::l4_checksum_ok(f, kL3));

    ovdrv_dhcp_entry d;
    ASSERT_TRUE(dhcp_recorded("10.0.0.50", &d));
    EXPECT_EQ(d.expiry, 3u + 50u);
    ovdrv_dhcp_pack_entry p;
    ASSERT_TRUE(pack_stored("10.0.0.50", &p));
    EXPECT_EQ(p.binding, a);
    EXPECT_EQ(p.expiry, 53u);
    ASSERT_EQ(p.length, f.size());
    // The stored copy must be the changed frame, or the repeats would hand out the wide mask
    // again.
    EXPECT_EQ(bytes(p.frame, p.frame + p.length), f);

    /* the stored answer feeds the retransmission: ticks 4 to 53 */
    ndm_clear();
    ndm_set_auto_complete(true);
    // The clock goes from 3 to 54. Ticks 4 to 53 send one copy each, 50 in all, and tick 54 finds
    // both entries past their expiry of 53.
    tick(51);
    auto sent = ndm_records();
    ndm_set_auto_complete(false);
    ASSERT_EQ(sent.size(), 50u);
    for (auto &r : sent) {
        EXPECT_EQ(r.handle, a);
        EXPECT_EQ(r.frame, f);
    }
    EXPECT_FALSE(pack_stored("10.0.0.50", &p));
    EXPECT_FALSE(dhcp_recorded("10.0.0.50"));
}

// Changing the mask and recording the offer are separate results. Both need a complete offer or
// ack from the adapter's own address for an address in its network, but only the change needs a
// mask option.
TEST_F(ArpDhcp, OnlyTheGatewaysOffersAndAcksForItsNetworkAreChanged)
{
    struct case_ {
        const char *name;
        dhcp_opts o;
        bool changed; /* the mask became 255.255.255.255 */
        bool recorded;
    };
    std::vector<case_> cases;
    // Starts from the good offer and lets the case edit only what it is about.
    auto add = [&](const char *name, bool changed, bool recorded,
                   const std::function<void(dhcp_opts &)> &edit) {
        dhcp_opts o;
        edit(o);
        cases.push_back({name, o, changed, recorded});
    };
    add("offer", true, true, [](dhcp_opts &) {});
    add("ack", true, true,
        [&](dhcp_opts &o) { o.options = {53, 1, 5, 1, 4, 255, 255, 255, 0, 255}; });
    // A pad is a single 0 byte without a length. The message type also comes after the mask here,
    // so the mask may be changed only when the options have been read to the end.
    add("pads before the options", true, true,
        [&](dhcp_opts &o) { o.options = {0, 0, 1, 4, 255, 255, 255, 0, 0, 53, 1, 2, 255}; });
    add("offer without a mask is still recorded", false, true, [](dhcp_opts &o) {
        o.options = {53, 1, 2, 255};
    });
    // Message type 6 offers no address, even though a mask is present.
    add("NAK", false, false,
        [](dhcp_opts &o) { o.options = {53, 1, 6, 1, 4, 255, 255, 255, 0, 255}; });
    add("no message type", false, false,
        [](dhcp_opts &o) { o.options = {1, 4, 255, 255, 255, 0, 255}; });
    add("a request, not a reply", false, false, [](dhcp_opts &o) { o.op = 1; });
    add("another server", false, false, [](dhcp_opts &o) { o.server = "10.0.0.9"; });
    add("an address outside the network", false, false,
        [](dhcp_opts &o) { o.yiaddr = "10.0.5.50"; });
    // The router option claims 40 bytes and two are there. The mask before it is intact but must
    // stay too, so the options are judged as a whole before anything is written.
    add("an option running past the datagram", false, false,
        [](dhcp_opts &o) { o.options = {53, 1, 2, 1, 4, 255, 255, 255, 0, 3, 40, 10, 0}; });
    // The last byte is an option code, so reading its length would go beyond the datagram.
    add("a length byte past the datagram", false, false,
        [](dhcp_opts &o) { o.options = {53, 1, 2, 1, 4, 255, 255, 255, 0, 3}; });
    // 0x2000 is the flag for more fragments. The UDP checksum also covers data that is not in this
    // frame.
    add("a first fragment", false, false, [](dhcp_opts &o) { o.frag = 0x2000; });
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases mostly share address and client, so a record left by one would be taken for
        // the next one's.
        restart();
        bytes f = dhcp_answer(c.o);
        bytes before = f;
        run_stage(f, [&](ovdrv_packet_context *x) { return ovdrv_dhcp(a, x); });
        if (c.changed) {
            EXPECT_NE(f, before);
            EXPECT_TRUE(frames::l4_checksum_ok(f, kL3));
            bool host_mask = false;
            // The options lie differently from case to case, so the frame is searched for code 1,
            // length 4 and a full mask. The bound leaves room for all six bytes.
            for (size_t i = kOptions; i + 6 <= f.size(); i++)
                host_mask |= f[i] == 1 && f[i + 1] == 4 && frames::get32(f, i + 2) == 0xFFFFFFFFu;
            EXPECT_TRUE(host_mask);
        } else {
            EXPECT_EQ(f, before);
        }
        // Looked up under the case's own address, which matters for the one outside the network.
        EXPECT_EQ(dhcp_recorded(c.o.yiaddr), c.recorded);
    }
}

// The limit on stored frames concerns only the repeats: the client still gets the narrowed mask,
// and its offer is still recorded for the gratuitous ARP that follows.
TEST_F(ArpDhcp, AnswerTooLongToStoreIsChangedAndRecordedButSentOnlyOnce)
{
    dhcp_opts o;
    // 620 bytes of payload and 42 of headers. The added zeros lie after the end option, so the
    // options read as before.
    o.pad_to = 620; /* a 662-byte frame */
    bytes f = dhcp_answer(o);
    run_stage(f, [&](ovdrv_packet_context *x) { return ovdrv_dhcp(a, x); });
    EXPECT_EQ(frames::get32(f, kOptions + 5), 0xFFFFFFFFu);
    EXPECT_TRUE(frames::l4_checksum_ok(f, kL3));
    EXPECT_TRUE(dhcp_recorded("10.0.0.50"));
    ovdrv_dhcp_pack_entry p;
    EXPECT_FALSE(pack_stored("10.0.0.50", &p));
}

TEST_F(ArpDhcp, ClientsGratuitousArpForItsNewAddressPasses)
{
    bytes f = dhcp_answer();
    // The record comes from the DHCP stage itself here, which shows that it stores the key the ARP
    // filter later looks for.
    run_stage(f, [&](ovdrv_packet_context *x) { return ovdrv_dhcp(a, x); });
    ndm_clear();
    bytes garp = arp_request(kClient, "10.0.0.50", "10.0.0.50");
    EXPECT_EQ(arp_in(a, garp), 0);
    EXPECT_TRUE(ndm_records().empty());
    /* five seconds later the offer is no longer current */
    tick(52);
    // The offer was made at tick 0 and expired at 50. At tick 52 the same frame counts as a claim
    // of a static address and is answered.
    EXPECT_EQ(arp_in(a, garp), -1);
}

} // namespace
