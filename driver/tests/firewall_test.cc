/*
 * firewall_test.cc - the firewall's verdicts, sessions and white-MAC
 * sessions, the captive-portal and web-filter redirects and the restore of
 * their replies.
 *
 * Frames are built by frames.h, whose checksums are computed independently
 * of the driver's; the tick is stepped by hand.  The topology: an internal
 * interface 10.0.0.1 serving 10.0.0.0/24 and an external one.
 */
#include "driver/config.h"
#include "driver/firewall.h"
#include "driver/log.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using frames::bytes;
using frames::nip;

const uint32_t kLan = 1;     /* internal interface */
const uint32_t kWan = 2;     /* external interface */
const uint32_t kNoIface = 9; /* a binding without an interface entry */

const frames::mac kClient = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x05}};
const frames::mac kOther = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x06}};
const frames::mac kGateway = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
const frames::mac kBroadcast = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

// Offset of the IPv4 header in a frame. The tests read the source address at kL3 + 12, the
// destination at kL3 + 16 and, behind a 20-byte header, the ports at kL3 + 20 and kL3 + 22.
const size_t kL3 = FRAMES_ETH_HEADER;

// Gives an address in the form the frame builders take and get32 returns. Table entries hold the
// form nip gives, so the two must not be mixed in a comparison.
uint32_t hip(const char *t)
{
    return frames::ip(t);
}

bytes tcp_frame(const frames::mac &dst_mac, const frames::mac &src_mac, const char *src,
                const char *dst, uint16_t sport, uint16_t dport, const bytes &payload = {},
                const frames::ip_opts &o = {})
{
    // The addresses go into the segment as well as into the IP header, because the TCP checksum
    // also covers a pseudo-header made of them.
    bytes seg = frames::tcp(hip(src), hip(dst), sport, dport, FRAMES_TCP_SYN | FRAMES_TCP_PSH,
                            payload, 1000, 0);
    return frames::pad(frames::eth(dst_mac, src_mac, FRAMES_ETHERTYPE_IPV4,
                                   frames::ipv4(hip(src), hip(dst), 6, seg, o)));
}

/* A client's packet towards the Internet, and a reply towards the client. */
bytes from_client(const char *dst, uint16_t dport, const bytes &payload = {},
                  const frames::ip_opts &o = {})
{
    return tcp_frame(kGateway, kClient, "10.0.0.5", dst, 40000, dport, payload, o);
}
bytes to_client(const char *src, uint16_t sport, uint16_t dport = 40000)
{
    // The odd payload length makes the segment odd too, so the checksum has a last byte without a
    // partner to deal with.
    return tcp_frame(kClient, kGateway, src, "10.0.0.5", sport, dport, frames::pattern(33));
}

// Returns the firewall's verdict, 0 for pass and -1 for drop, or run_stage's -2 when the frame
// could not be prepared. The frame is updated in place, so a test that wants to compare keeps a
// copy from before the call.
int fw(uint32_t direction, uint32_t binding, bytes &frame)
{
    return run_stage(frame,
                     [&](ovdrv_packet_context *c) { return ovdrv_fw_main(direction, binding, c); });
}

// Runs the web filter alone. It does not go through the firewall's verdict first, so a test that
// needs both stages calls fw and then web on the same frame.
int web(uint32_t binding, bytes &frame)
{
    return run_stage(frame, [&](ovdrv_packet_context *c) {
        return ovdrv_web_filter(OVDRV_INBOUND, binding, c);
    });
}

/* Entries of Sessions, Accounting and Bandwidth start with mac, pad, ip. */
template <class E> E client_entry(const frames::mac &m, const char *ip)
{
    E e;
    // Zeroing covers the pad between MAC and address as well. That matters because the pad is part
    // of the key when the tables are keyed by MAC, and because a test compares whole entries with
    // memcmp.
    memset(&e, 0, sizeof e);
    memcpy(e.mac, m.b, 6);
    e.ip = nip(ip);
    return e;
}

// The entry is both key and result: the caller fills in the key fields, and a successful search
// puts the stored entry over them. The lock is held for the search alone, so the result is a
// snapshot that later packets or ticks do not update.
template <class E> bool find(uint32_t table, E *e)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    return ovdrv_tab_search(table, e, e) == 0;
}

template <class E> void put(uint32_t table, const E &e)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    // A failed assertion leaves only this function. The calling test goes on, marked as failed, so
    // later expectations may fail as a consequence.
    ASSERT_EQ(ovdrv_tab_put_copy(table, &e), 0);
}

// The out entry is written whether or not the search succeeds, so its contents mean something only
// when the function returns true.
bool has_session(const frames::mac &m, const char *ip, ovdrv_session_entry *out = nullptr)
{
    ovdrv_session_entry s = client_entry<ovdrv_session_entry>(m, ip);
    bool found = find(OVDRV_TAB_SESSIONS, &s);
    if (out)
        *out = s;
    return found;
}
bool has_accounting(const frames::mac &m, const char *ip, ovdrv_accounting_entry *out = nullptr)
{
    ovdrv_accounting_entry a = client_entry<ovdrv_accounting_entry>(m, ip);
    bool found = find(OVDRV_TAB_ACCOUNTING, &a);
    if (out)
        *out = a;
    return found;
}
bool has_bandwidth(const frames::mac &m, const char *ip, ovdrv_bandwidth_entry *out = nullptr)
{
    ovdrv_bandwidth_entry b = client_entry<ovdrv_bandwidth_entry>(m, ip);
    bool found = find(OVDRV_TAB_BANDWIDTH, &b);
    if (out)
        *out = b;
    return found;
}

/* A signed-in client: session, accounting and bandwidth entries. */
void start_session(const frames::mac &m, const char *ip, uint32_t expiry, uint32_t flags = 0)
{
    // Start and last activity stay 0 from the zeroing, so a session put in at a later tick still
    // looks as if it was last active at tick 0. The id 7 differs from the 0 of a white-MAC session
    // and the 8 of the restarted session in the expiry test.
    ovdrv_session_entry s = client_entry<ovdrv_session_entry>(m, ip);
    s.session_id = 7;
    s.expiry = expiry;
    s.flags = flags;
    memcpy(s.user_name, "alice", 5);
    put(OVDRV_TAB_SESSIONS, s);
    // The counters and rates are made by the driver's own functions, while the session above is
    // written straight into its table. All three entries must exist for the tests that check that
    // they end together.
    ASSERT_EQ(ovdrv_acc_new(m.b, nip(ip), 100, 50, 0, 0, 0), 0);
    ASSERT_EQ(ovdrv_qos_new(m.b, nip(ip), 1000, 500), 0);
}

void list_mac(uint32_t table, const frames::mac &m)
{
    ovdrv_mac_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, m.b, 6);
    put(table, e);
}

// The address listed here is matched against a packet's destination, as the case
// WhiteIpIsTheDestinationNotTheSource shows, so it names a permitted site and not a permitted
// client.
void list_ip(const char *ip)
{
    ovdrv_ip_entry e;
    e.ip = nip(ip);
    put(OVDRV_TAB_WHITE_IPS, e);
}

/* The Redirect entry of a client connection, as the table holds it. */
bool find_redirect(const char *client_ip, uint16_t client_port, ovdrv_redirect_entry *out)
{
    // The key is laid out byte by byte: four bytes of address, two of port with the high byte
    // first, then two zero bytes. Port 40000 is 0x9c40, so bytes 4 to 7 are 9c 40 00 00. The
    // buffer has the size of a whole entry, so the copy into out also clears the fields behind the
    // key.
    uint8_t key[sizeof(ovdrv_redirect_entry)] = {};
    uint32_t a = nip(client_ip);
    memcpy(key, &a, 4);
    key[4] = (uint8_t)(client_port >> 8); /* the port's bytes as in the packet */
    key[5] = (uint8_t)client_port;
    memcpy(out, key, sizeof key);
    return find(OVDRV_TAB_REDIRECT, out);
}

// Gives each test one client-side and one external interface. The log is drained at the end of
// set-up, because tests compare the complete list of lines and would otherwise see one they did
// not cause.
class FwTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        // The base set-up must come first, since the interface entries go into tables that it
        // brings up.
        DriverTest::SetUp();
        add_iface(kLan, "lan0", nip("10.0.0.1"), 0, nip("10.0.0.1"), nip("255.255.255.0"));
        add_iface(kWan, "wan0", nip("192.168.1.2"), 1);
        log_texts(); /* the start-up record */
    }
};

/* ------------------------------------------------------------ verdicts -- */

enum frame_kind { TCP, UDP, ICMP, ARP, LATER_FRAGMENT };

/* lists a case sets up */
#define L_SESSION 0x1u
// Each list has a bit of its own, so a case can combine them: a session together with a black MAC
// is 0x1 | 0x4 = 0x5.
#define L_WHITE_MAC 0x2u
#define L_BLACK_MAC 0x4u
#define L_WHITE_IP 0x8u
// Not a list but a configuration flag: it makes the log name a client by its address instead of
// its MAC. Only the FwDecision test acts on it; in an outside_case it would have no effect.
#define L_BY_IP 0x10u

struct decision_case {
    const char *name;
    uint32_t direction;
    uint32_t binding;
    unsigned lists;
    frame_kind kind;
    const char *src;
    const char *dst;
    // Used for TCP and UDP frames. The other kinds ignore both values, and their rows give 0.
    uint16_t sport, dport;
    int verdict;     /* 0 pass, -1 drop */
    int exception;   /* code traced, -1 none */
    bool redirected; /* destination turned to 10.0.0.1 and the server's port */
    const char *log; /* the one log text, or nullptr */
};

// Builds the frame a row describes. The direction picks the MAC addresses, so kClient is the
// source of inbound frames and the destination of outbound ones, which is the MAC the rows' lists
// and log texts refer to.
bytes build(const decision_case &c)
{
    const bool in = c.direction == OVDRV_INBOUND;
    const frames::mac &dmac = in ? kGateway : kClient;
    const frames::mac &smac = in ? kClient : kGateway;
    switch (c.kind) {
    case TCP:
        return tcp_frame(dmac, smac, c.src, c.dst, c.sport, c.dport);
    case UDP:
        return frames::pad(frames::eth_udp(dmac, smac, hip(c.src), hip(c.dst), c.sport, c.dport,
                                           frames::pattern(12)));
    case ICMP:
        return frames::pad(
            frames::eth(dmac, smac, FRAMES_ETHERTYPE_IPV4,
                        frames::ipv4(hip(c.src), hip(c.dst), 1, frames::icmp_echo(8, 1, 1, {}))));
    case ARP:
        return frames::pad(frames::eth(kBroadcast, smac, FRAMES_ETHERTYPE_ARP,
                                       frames::arp(1, smac, hip(c.src), {}, hip(c.dst))));
    case LATER_FRAGMENT: {
        /* where a first fragment would hold its ports, this one holds what
         * reads as 40000 -> 80: nothing may take them for ports */
        bytes body = frames::pattern(24);
        body[0] = 0x9c, body[1] = 0x40, body[2] = 0x00, body[3] = 80;
        frames::ip_opts o;
        // The low 13 bits are the offset in units of eight bytes, so 3 places this body 24 bytes
        // into its datagram. The more-fragments bit is clear, which makes it the last fragment.
        o.frag = 0x0003;
        return frames::pad(frames::eth(dmac, smac, FRAMES_ETHERTYPE_IPV4,
                                       frames::ipv4(hip(c.src), hip(c.dst), 6, body, o)));
    }
    }
    return {};
}

// The rows also fix the order of the checks. A session or a permitted destination wins over a
// black MAC, and so does DNS. The exception codes expected here are 0 for ARP, 1 for the external
// interface, 2 for the interface's own address, 3 for DNS and 4 for DHCP; a packet let through by
// a list or a session traces none.
std::vector<decision_case> decision_cases()
{
    const uint32_t I = OVDRV_INBOUND, O = OVDRV_OUTBOUND;
    const char *net = "203.0.113.7";
    // The texts are compared exactly. Those naming a MAC have no newline at the end, while the two
    // that name an address, at the end of the table, do have one.
    const char *redirected = "Redirecting user with MAC: 02-00-00-00-00-05";
    const char *blocked = "Blocked user with MAC: 02-00-00-00-00-05";
    return {
        {"UnknownHttpIsRedirected", I, kLan, 0, TCP, "10.0.0.5", net, 40000, 80, 0, -1, true,
         redirected},
        {"UnknownHttpsIsRedirected", I, kLan, 0, TCP, "10.0.0.5", net, 40000, 443, 0, -1, true,
         redirected},
        {"UnknownOtherTcpIsBlocked", I, kLan, 0, TCP, "10.0.0.5", net, 40000, 22, -1, -1, false,
         blocked},
        {"UnknownIcmpIsBlocked", I, kLan, 0, ICMP, "10.0.0.5", net, 0, 0, -1, -1, false, blocked},
        {"UnknownOtherUdpIsBlocked", I, kLan, 0, UDP, "10.0.0.5", net, 5000, 123, -1, -1, false,
         blocked},
        {"UnknownDnsPasses", I, kLan, 0, UDP, "10.0.0.5", net, 5353, 53, 0, 3, false, nullptr},
        {"UnknownDhcpDiscoverPasses", I, kLan, 0, UDP, "0.0.0.0", "255.255.255.255", 68, 67, 0, 4,
         false, nullptr},
        {"UnknownDhcpToClientPortPasses", I, kLan, 0, UDP, "10.0.0.5", "10.0.0.255", 67, 68, 0, 4,
         false, nullptr},
        {"UnknownToGatewayAddressPasses", I, kLan, 0, TCP, "10.0.0.5", "10.0.0.1", 40000, 22, 0, 2,
         false, nullptr},
        {"SessionPassesAnything", I, kLan, L_SESSION, TCP, "10.0.0.5", net, 40000, 22, 0, -1, false,
         nullptr},
        {"SessionBeatsBlackMac", I, kLan, L_SESSION | L_BLACK_MAC, ICMP, "10.0.0.5", net, 0, 0, 0,
         -1, false, nullptr},
        {"BlackMacWebIsDroppedSilently", I, kLan, L_BLACK_MAC, TCP, "10.0.0.5", net, 40000, 80, -1,
         -1, false, nullptr},
        {"BlackMacOtherIsDroppedSilently", I, kLan, L_BLACK_MAC, ICMP, "10.0.0.5", net, 0, 0, -1,
         -1, false, nullptr},
        {"BlackMacStillGetsDns", I, kLan, L_BLACK_MAC, UDP, "10.0.0.5", net, 5353, 53, 0, 3, false,
         nullptr},
        {"WhiteMacPasses", I, kLan, L_WHITE_MAC, TCP, "10.0.0.5", net, 40000, 22, 0, -1, false,
         nullptr},
        {"WhiteIpPasses", I, kLan, L_WHITE_IP, TCP, "10.0.0.5", net, 40000, 22, 0, -1, false,
         nullptr},
        {"WhiteIpBeatsBlackMac", I, kLan, L_WHITE_IP | L_BLACK_MAC, TCP, "10.0.0.5", net, 40000, 80,
         0, -1, false, nullptr},
        {"WhiteIpIsTheDestinationNotTheSource", I, kLan, L_WHITE_IP, TCP, "10.0.0.5",
         "198.51.100.9", 40000, 22, -1, -1, false, blocked},
        {"OutboundToUnknownClientPasses", O, kLan, 0, TCP, net, "10.0.0.5", 22, 40000, 0, -1, false,
         nullptr},
        {"InternetOnExternalInterfaceIsNotJudged", I, kWan, 0, TCP, "198.51.100.9", "192.168.1.2",
         22, 40000, 0, 1, false, nullptr},
        {"ArpIsNotJudged", I, kLan, 0, ARP, "10.0.0.5", "10.0.0.1", 0, 0, 0, 0, false, nullptr},
        {"UnknownInterfaceCannotRedirectSoWebIsBlocked", I, kNoIface, 0, TCP, "10.0.0.5", net,
         40000, 80, -1, -1, false, blocked},
        {"LaterFragmentHasNoPortsAndIsBlocked", I, kLan, 0, LATER_FRAGMENT, "10.0.0.5", net, 0, 0,
         -1, -1, false, blocked},
        {"ByIpModeNamesTheAddressWhenBlocking", I, kLan, L_BY_IP, TCP, "10.0.0.5", net, 40000, 22,
         -1, -1, false, "Blocked user with IP: 10.0.0.5\n"},
        {"ByIpModeNamesTheAddressWhenRedirecting", I, kLan, L_BY_IP, TCP, "10.0.0.5", net, 40000,
         443, 0, -1, true, "Redirecting user with IP: 10.0.0.5\n"},
    };
}

const uint16_t kHttpServer = 8080, kHttpsServer = 8443; /* redirect servers' ports */

// Each row runs as a test with its own set-up and tear-down, so lists, configuration and log lines
// of one row cannot reach the next.
class FwDecision : public FwTest, public ::testing::WithParamInterface<decision_case>
{
};

TEST_P(FwDecision, VerdictLogAndRewriteAsTheListsSay)
{
    const decision_case &c = GetParam();
    // The tick is still 0 here, so an expiry of 1000 keeps the session alive for the whole case.
    if (c.lists & L_SESSION)
        start_session(kClient, "10.0.0.5", 1000);
    if (c.lists & L_WHITE_MAC)
        list_mac(OVDRV_TAB_WHITE_MACS, kClient);
    if (c.lists & L_BLACK_MAC)
        list_mac(OVDRV_TAB_BLACK_MACS, kClient);
    if (c.lists & L_WHITE_IP)
        list_ip("203.0.113.7");
    if (c.lists & L_BY_IP)
        ovdrv_cfg.flags = OVDRV_FLAG_BY_IP;
    /* ports other than 80 and 443, so that a redirect that keeps the
     * client's port shows */
    ovdrv_cfg.http_port = kHttpServer;
    ovdrv_cfg.https_port = kHttpsServer;
    // The ring has to be open before the packet runs, because the exception code shows only in the
    // trace and not in the verdict.
    debug_on(OVDRV_DBG_PACKET);

    const bytes before = build(c);
    bytes frame = before;
    EXPECT_EQ(fw(c.direction, c.binding, frame), c.verdict);

    const std::string trace = debug_text();
    // The newline belongs to the searched text, so code 1 cannot be satisfied by a trace that says
    // 10. Rows with -1 demand that no exception is traced at all.
    if (c.exception >= 0)
        EXPECT_NE(trace.find("ovdrv_fw_main: exception: " + std::to_string(c.exception) + "\n"),
                  std::string::npos)
            << trace;
    else
        EXPECT_EQ(trace.find("exception"), std::string::npos) << trace;

    // A redirect changes the destination address and port, so both the IP and the TCP checksum
    // have to match the new values.
    if (c.redirected) {
        EXPECT_EQ(frames::get32(frame, kL3 + 16), hip("10.0.0.1"));
        EXPECT_EQ(frames::get16(frame, kL3 + 22), c.dport == 80 ? kHttpServer : kHttpsServer);
        EXPECT_TRUE(frames::ipv4_checksum_ok(frame, kL3));
        EXPECT_TRUE(frames::l4_checksum_ok(frame, kL3));
    } else {
        // Comparing the whole frame shows that a packet that is not redirected, dropped or passed,
        // keeps every byte, checksums included.
        EXPECT_EQ(frame, before);
    }
    std::vector<std::string> expected;
    if (c.log)
        expected.push_back(c.log);
    // Comparing the lists as a whole also catches extra lines; a row without a text requires an
    // empty log.
    EXPECT_EQ(log_texts(), expected);
}

// The rows are built once, when the tests are registered, and hold pointers to string literals,
// which stay valid throughout. The names become part of the test names, so they must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(FwTable, FwDecision, ::testing::ValuesIn(decision_cases()),
                         [](const ::testing::TestParamInfo<decision_case> &i) {
                             return std::string(i.param.name);
                         });

/* --------------------------------------- sources outside the network -- */

/* A client-side interface whose own address lies outside its internal
 * network (the adapter's network beside the clients' virtual one), and a
 * third internal network whose clients may be seen on lan0. */
const uint32_t kLan2 = 4; /* 10.0.1.1, internal network 10.77.0.0/24 */
const uint32_t kLan3 = 3; /* 10.9.0.254, internal network 10.9.0.0/24 */

struct outside_case {
    const char *name;
    uint32_t direction;
    uint32_t binding;
    unsigned lists; /* L_*: a session of the client's own source address */
    frame_kind kind;
    const char *src;
    const char *dst;
    uint16_t sport, dport;
    int verdict;
    int exception;
    const char *redirected_to; /* the interface's address, or nullptr */
    bool logged;               /* "Blocked" or "Redirecting user", as the verdict says */
};

std::vector<outside_case> outside_cases()
{
    const uint32_t I = OVDRV_INBOUND, O = OVDRV_OUTBOUND;
    const char *net = "203.0.113.7";
    const char *own = "10.0.1.50"; /* a static address in the adapter's network */
    return {
        /* a client that chose its own address: nothing of it is forwarded,
         * whatever would let a client's packet through */
        {"ForeignOtherTcpIsBlocked", I, kLan2, 0, TCP, own, net, 40000, 22, -1, -1, nullptr, true},
        {"ForeignIcmpIsBlocked", I, kLan2, 0, ICMP, own, net, 0, 0, -1, -1, nullptr, true},
        {"ForeignDnsIsNotForwarded", I, kLan2, 0, UDP, own, "8.8.8.8", 5353, 53, -1, -1, nullptr,
         true},
        {"ForeignWithSessionIsNotForwarded", I, kLan2, L_SESSION, TCP, own, net, 40000, 22, -1, -1,
         nullptr, true},
        {"ForeignWhiteMacIsNotForwarded", I, kLan2, L_WHITE_MAC, TCP, own, net, 40000, 22, -1, -1,
         nullptr, true},
        {"ForeignToPermittedAddressIsNotForwarded", I, kLan2, L_WHITE_IP, TCP, own, net, 40000, 22,
         -1, -1, nullptr, true},
        {"ForeignToAnotherClientIsBlocked", I, kLan2, 0, TCP, own, "10.77.0.9", 40000, 22, -1, -1,
         nullptr, true},
        {"ForeignDhcpToAnotherServerIsBlocked", I, kLan2, 0, UDP, own, net, 68, 67, -1, -1, nullptr,
         true},
        {"ForeignBlackMacIsDroppedSilently", I, kLan2, L_BLACK_MAC, TCP, own, net, 40000, 80, -1,
         -1, nullptr, false},
        {"OtherForeignSourceIsBlockedToo", I, kLan, 0, TCP, "172.16.0.9", net, 40000, 22, -1, -1,
         nullptr, true},
        /* ... its web connections still reach the portal */
        {"ForeignHttpIsRedirected", I, kLan2, 0, TCP, own, net, 40000, 80, 0, -1, "10.0.1.1", true},
        {"ForeignHttpsIsRedirected", I, kLan2, L_SESSION, TCP, own, net, 40000, 443, 0, -1,
         "10.0.1.1", true},
        {"OtherForeignHttpIsRedirected", I, kLan, 0, TCP, "172.16.0.9", net, 40000, 80, 0, -1,
         "10.0.0.1", true},
        /* ... and what stays on the gateway passes */
        {"ForeignToTheInterfaceAddressPasses", I, kLan2, 0, TCP, own, "10.0.1.1", 40000, 9443, 0, 2,
         nullptr, false},
        {"ForeignDhcpBroadcastPasses", I, kLan2, 0, UDP, own, "255.255.255.255", 68, 67, 0, 4,
         nullptr, false},
        /* a client of another internal network seen here: address
         * translation takes it, so it is judged as any client */
        {"OtherNetworksClientWithSessionPasses", I, kLan, L_SESSION, TCP, "10.9.0.5", net, 40000,
         22, 0, -1, nullptr, false},
        {"OtherNetworksClientWithoutSessionIsBlocked", I, kLan, 0, TCP, "10.9.0.5", net, 40000, 22,
         -1, -1, nullptr, true},
        {"OtherNetworksClientIsRedirected", I, kLan, 0, TCP, "10.9.0.5", net, 40000, 80, 0, -1,
         "10.0.0.1", true},
        {"OtherNetworksClientGetsDns", I, kLan, 0, UDP, "10.9.0.5", net, 5353, 53, 0, 3, nullptr,
         false},
        /* outside as before: the Internet's side, the gateway's own
         * packets to clients */
        {"InternetOnExternalInterfaceIsNotJudged", I, kWan, 0, TCP, "198.51.100.9", "192.168.1.2",
         22, 40000, 0, 1, nullptr, false},
        {"InternetDnsOnExternalInterfaceIsNotJudged", I, kWan, 0, UDP, "8.8.8.8", "192.168.1.2", 53,
         5353, 0, 1, nullptr, false},
        {"GatewayToInternetIsNotJudged", O, kWan, 0, TCP, "192.168.1.2", net, 40000, 443, 0, 1,
         nullptr, false},
        {"GatewayToForeignClientPasses", O, kLan2, 0, TCP, "10.0.1.1", own, 9443, 40000, 0, -1,
         nullptr, false},
        {"InternetToForeignClientPasses", O, kLan2, 0, TCP, net, own, 22, 40000, 0, -1, nullptr,
         false},
    };
}

class FwOutside : public FwTest, public ::testing::WithParamInterface<outside_case>
{
  protected:
    void SetUp() override
    {
        FwTest::SetUp();
        add_iface(kLan2, "lan2", nip("10.0.1.1"), 0, nip("10.77.0.1"), nip("255.255.255.0"));
        add_iface(kLan3, "lan3", nip("10.9.0.254"), 0, nip("10.9.0.1"), nip("255.255.255.0"));
    }
};

/* On a client-side interface a source outside the internal network is a
 * client: judged, and never forwarded untranslated. */
TEST_P(FwOutside, SourceOutsideTheNetworkIsJudgedAndNeverForwardedUntranslated)
{
    const outside_case &c = GetParam();
    const bool in = c.direction == OVDRV_INBOUND;
    // The client is the source of an inbound packet and the destination of an outbound one. The
    // session is opened for that address, so a foreign client really does have a matching session
    // when it is refused.
    const char *client_ip = in ? c.src : c.dst;
    if (c.lists & L_SESSION)
        start_session(kClient, client_ip, 1000);
    if (c.lists & L_WHITE_MAC)
        list_mac(OVDRV_TAB_WHITE_MACS, kClient);
    if (c.lists & L_BLACK_MAC)
        list_mac(OVDRV_TAB_BLACK_MACS, kClient);
    if (c.lists & L_WHITE_IP)
        list_ip("203.0.113.7");
    ovdrv_cfg.http_port = kHttpServer;
    ovdrv_cfg.https_port = kHttpsServer;
    debug_on(OVDRV_DBG_PACKET);

    // Made only to reuse build(), which reads the direction, kind, addresses and ports. The
    // expectation fields at the end are fillers; the checks below use the outside_case.
    decision_case d = {c.name,  c.direction, c.binding, c.lists, c.kind, c.src,  c.dst,
                       c.sport, c.dport,     c.verdict, -1,      false,  nullptr};
    const bytes before = build(d);
    bytes frame = before;
    EXPECT_EQ(fw(c.direction, c.binding, frame), c.verdict);

    const std::string trace = debug_text();
    if (c.exception >= 0)
        EXPECT_NE(trace.find("ovdrv_fw_main: exception: " + std::to_string(c.exception) + "\n"),
                  std::string::npos)
            << trace;
    else
        EXPECT_EQ(trace.find("exception"), std::string::npos) << trace;
    if (c.redirected_to) {
        EXPECT_EQ(frames::get32(frame, kL3 + 16), hip(c.redirected_to));
        EXPECT_EQ(frames::get16(frame, kL3 + 22), c.dport == 80 ? kHttpServer : kHttpsServer);
        EXPECT_TRUE(frames::ipv4_checksum_ok(frame, kL3));
        EXPECT_TRUE(frames::l4_checksum_ok(frame, kL3));
    } else {
        EXPECT_EQ(frame, before);
    }
    // A white MAC normally has a session opened by its first packet. For a refused foreign source
    // that must not happen, or the client would hold a session for an address that is not
    // forwarded.
    if ((c.lists & L_WHITE_MAC) && c.verdict != 0) {
        EXPECT_FALSE(has_session(kClient, client_ip)) << "a session for a foreign source";
    }
    std::vector<std::string> expected;
    if (c.logged)
        expected.push_back(std::string(c.redirected_to ? "Redirecting" : "Blocked") +
                           " user with MAC: 02-00-00-00-00-05");
    EXPECT_EQ(log_texts(), expected);
}

INSTANTIATE_TEST_SUITE_P(FwTable, FwOutside, ::testing::ValuesIn(outside_cases()),
                         [](const ::testing::TestParamInfo<outside_case> &i) {
                             return std::string(i.param.name);
                         });

/* The portal works for a client that chose its own address: the redirect
 * server's reply to it (rerouted to its adapter by the ARP proxy's record)
 * comes back from the site it asked for. */
TEST_F(FwOutside, ForeignClientsRedirectedReplyComesBackFromTheSite)
{
    ovdrv_cfg.http_port = kHttpServer;
    bytes syn = tcp_frame(kGateway, kClient, "10.0.1.50", "203.0.113.7", 40000, 80);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan2, syn), 0);
    ASSERT_EQ(frames::get32(syn, kL3 + 16), hip("10.0.1.1"));
    // The reply leaves from the interface's own address and the redirect server's port. The record
    // made by the SYN, found by the client's address and port 40000, supplies the site's address
    // and port 80 to put in their place.
    bytes reply = tcp_frame(kClient, kGateway, "10.0.1.1", "10.0.1.50", kHttpServer, 40000,
                            frames::pattern(9));
    EXPECT_EQ(fw(OVDRV_OUTBOUND, kLan2, reply), 0);
    EXPECT_EQ(frames::get32(reply, kL3 + 12), hip("203.0.113.7"));
    EXPECT_EQ(frames::get16(reply, kL3 + 20), 80);
    EXPECT_TRUE(frames::ipv4_checksum_ok(reply, kL3));
    EXPECT_TRUE(frames::l4_checksum_ok(reply, kL3));
}

/* A client's packets can repeat at will: each kind of line at most once a
 * second, the next one telling how many were left out. */
TEST_F(FwTest, RedirectedAndBlockedPacketsWriteALineASecondAtMost)
{
    const std::string redirected = "Redirecting user with MAC: 02-00-00-00-00-05";
    const std::string blocked = "Blocked user with MAC: 02-00-00-00-00-05";
    for (int i = 0; i < 100; i++) {
        bytes web = from_client("203.0.113.7", 80), ssh = from_client("203.0.113.7", 22);
        fw(OVDRV_INBOUND, kLan, web);
        fw(OVDRV_INBOUND, kLan, ssh);
    }
    EXPECT_EQ(log_texts(), (std::vector<std::string>{redirected, blocked}));
    tick(OVDRV_TEXT_LIMIT_TICKS);
    // This time the blocked packet goes first, so the lines must come out in the opposite order,
    // each with the count of its own kind.
    bytes web = from_client("203.0.113.7", 80), ssh = from_client("203.0.113.7", 22);
    fw(OVDRV_INBOUND, kLan, ssh);
    fw(OVDRV_INBOUND, kLan, web);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{blocked + " (99 more left out)",
                                                     redirected + " (99 more left out)"}));
}

/* ------------------------------------------------------------ sessions -- */

using FwSessions = FwTest;

// The expiry tick belongs to the session: with an expiry of 5 a packet at tick 5 passes and one at
// tick 6 ends it. The packet that finds the session expired is then judged without it, and
// accounting and bandwidth entries go in the same step.
TEST_F(FwSessions, ExpiryTickStillPassesAndTheNextTickEndsSessionWithItsCounters)
{
    start_session(kClient, "10.0.0.5", 5);
    tick(5);
    bytes ssh = from_client("203.0.113.7", 22);
    EXPECT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);
    EXPECT_TRUE(has_session(kClient, "10.0.0.5"));

    tick();
    ssh = from_client("203.0.113.7", 22);
    EXPECT_EQ(fw(OVDRV_INBOUND, kLan, ssh), -1) << "judged as from an unknown client";
    EXPECT_FALSE(has_session(kClient, "10.0.0.5"));
    EXPECT_FALSE(has_accounting(kClient, "10.0.0.5"));
    EXPECT_FALSE(has_bandwidth(kClient, "10.0.0.5"));
    EXPECT_EQ(log_texts(), std::vector<std::string>{"Blocked user with MAC: 02-00-00-00-00-05"});
}

// At tick 50 the session is 45 ticks past its expiry and still in the table. Time alone does not
// remove it here; the client's packet does, and that same packet is redirected as an unknown
// client's.
TEST_F(FwSessions, ExpiredSessionStaysUntilTheClientsNextPacket)
{
    start_session(kClient, "10.0.0.5", 5);
    tick(50);
    EXPECT_TRUE(has_session(kClient, "10.0.0.5")) << "no idle time-out: nothing removes it";
    bytes web_frame = from_client("203.0.113.7", 80);
    EXPECT_EQ(fw(OVDRV_INBOUND, kLan, web_frame), 0);
    EXPECT_EQ(frames::get32(web_frame, kL3 + 16), hip("10.0.0.1")) << "redirected as unknown";
    EXPECT_FALSE(has_session(kClient, "10.0.0.5"));
}

TEST_F(FwSessions, PacketRenewsLastActivityAndKeepsTheRestOfTheSession)
{
    start_session(kClient, "10.0.0.5", 1000, OVDRV_SESSION_WEB_FILTER);
    ovdrv_session_entry before;
    ASSERT_TRUE(has_session(kClient, "10.0.0.5", &before));
    tick(37);
    bytes ssh = from_client("203.0.113.7", 22);
    EXPECT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);

    ovdrv_session_entry after;
    ASSERT_TRUE(has_session(kClient, "10.0.0.5", &after));
    EXPECT_EQ(after.last_activity, 37u);
    // Once the one field that may change is made equal, the memcmp covers the rest, so a renewal
    // that lost the flags, the name or the expiry would show.
    after.last_activity = before.last_activity;
    EXPECT_EQ(memcmp(&after, &before, sizeof before), 0);
}

// The reply passes at tick 9 but last activity stays at 0, so traffic towards a client does not
// keep its session from going idle.
TEST_F(FwSessions, OutboundPacketsAreNotActivity)
{
    start_session(kClient, "10.0.0.5", 1000);
    tick(9);
    bytes reply = to_client("203.0.113.7", 22);
    EXPECT_EQ(fw(OVDRV_OUTBOUND, kLan, reply), 0);
    ovdrv_session_entry s;
    ASSERT_TRUE(has_session(kClient, "10.0.0.5", &s));
    EXPECT_EQ(s.last_activity, 0u);
}

/* Key mode: in IP mode a session opened for another MAC at the client's
 * address is the client's; in MAC mode one at another address is. */
TEST_F(FwSessions, LookupFindsTheClientInEitherKeyMode)
{
    struct mode_case {
        const char *name;
        // Offset and length count 32-bit words. The address sits behind six bytes of MAC and two
        // of pad, so it is word 2 with length 1, while MAC and pad together are words 0 and 1.
        uint32_t key_offset, key_length;
        const frames::mac *session_mac;
        const char *session_ip;
    } cases[] = {
        {"ByIp", 2, 1, &kOther, "10.0.0.5"},
        {"ByMac", 0, 2, &kClient, "10.0.0.77"},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t t : {OVDRV_TAB_SESSIONS, OVDRV_TAB_ACCOUNTING, OVDRV_TAB_BANDWIDTH}) {
            // Each table is emptied before its key changes, so no entry filed under the former key
            // is left for the next case. The lock is released at the end of each round, so no two
            // table locks are held together.
            kn_lock_guard g(ovdrv_tab_lock(t));
            ovdrv_tab_clear(t);
            ovdrv_tab_rekey(t, c.key_offset, c.key_length);
        }
        start_session(*c.session_mac, c.session_ip, 1000);
        // Port 22 from a client without a session would be blocked, so a pass proves that the
        // lookup found the session.
        bytes ssh = from_client("203.0.113.7", 22);
        EXPECT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);
    }
}

TEST_F(FwSessions, IdleTimeoutCountsFromTheClientsLastPacket)
{
    // Counted in seconds at ten ticks each, so 60 means 600 ticks. The expiry of 100000 is far
    // enough away that only idling can end the session. No packet is sent after tick 10, so it is
    // the timer that removes the entries.
    ovdrv_cfg.idle_timeout = 60;
    start_session(kClient, "10.0.0.5", 100000);
    tick(10);
    bytes ssh = from_client("203.0.113.7", 22);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);

    tick(599); /* tick 609: idle for 599 ticks */
    EXPECT_TRUE(has_session(kClient, "10.0.0.5"));
    tick(); /* tick 610: idle for 600 ticks */
    EXPECT_FALSE(has_session(kClient, "10.0.0.5"));
    EXPECT_FALSE(has_accounting(kClient, "10.0.0.5"));
    EXPECT_FALSE(has_bandwidth(kClient, "10.0.0.5"));
}

/* The expiry of a session must not take away the entries of a session that
 * was started again for the same client while the expiry was going on.
 * The expiry is held at the Bandwidth lock, after it has deleted the
 * accounting entry; a new session is then started as the session request
 * does it (Sessions, Accounting, Bandwidth, each under its own lock) as far
 * as the expiry lets it.  The kernel layer offers no try-lock, so the test
 * looks at the mutex beneath the Sessions lock (outside the order check). */
TEST_F(FwSessions, ExpiryDoesNotDeleteEntriesOfASessionStartedAgain)
{
    start_session(kClient, "10.0.0.5", 5);
    tick(6);
    kn_spin_lock *bandwidth = ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH);
    std::mutex &sessions_mutex = ovdrv_tab_lock(OVDRV_TAB_SESSIONS)->mutex;
    std::mutex &accounting_mutex = ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING)->mutex;

    // Taken before the thread starts, so the expiry is sure to stop here once it needs the
    // Bandwidth table.
    kn_lock_acquire(bandwidth);
    int expired_result = 0;
    std::thread expiry([&] {
        bytes ssh = from_client("203.0.113.7", 22);
        // Calls the session step directly instead of the whole firewall, so the result is that of
        // the expiry alone and no redirect or log line follows.
        expired_result =
            run_stage(ssh, [](ovdrv_packet_context *c) { return ovdrv_fw_sessions(c); });
    });
    for (;;) { /* until the expiry has deleted the old accounting entry */
        // Filled in afresh in each round, since the search uses the entry as key and as result.
        ovdrv_accounting_entry a = client_entry<ovdrv_accounting_entry>(kClient, "10.0.0.5");
        // This thread already holds Bandwidth, which comes after Accounting in the order the
        // session request uses. Taking the plain mutex keeps that reversed order away from the
        // lock layer, and it is held just for the search.
        accounting_mutex.lock();
        bool present = ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &a, &a) == 0;
        accounting_mutex.unlock();
        if (!present)
            break;
        std::this_thread::yield();
    }

    // The values 8, 77 and 4242 differ from all that start_session writes, so the checks at the
    // end can tell the new entries from the old ones.
    ovdrv_session_entry s2 = client_entry<ovdrv_session_entry>(kClient, "10.0.0.5");
    s2.session_id = 8;
    s2.start = 6;
    s2.expiry = 10000;
    ovdrv_accounting_entry a2 = client_entry<ovdrv_accounting_entry>(kClient, "10.0.0.5");
    a2.down_limit = 77;
    ovdrv_bandwidth_entry b2 = client_entry<ovdrv_bandwidth_entry>(kClient, "10.0.0.5");
    b2.down_rate = 4242;

    // Getting the mutex means the expiry does not hold Sessions while it waits for Bandwidth. A
    // try_lock may also fail without cause; the other branch then still gives a valid order,
    // because its thread simply waits for each lock.
    if (sessions_mutex.try_lock()) {
        /* the expiry let go of Sessions before it was done with the
         * counters: the new session gets in now */
        EXPECT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &s2), 0);
        sessions_mutex.unlock();
        accounting_mutex.lock();
        EXPECT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &a2), 0);
        accounting_mutex.unlock();
        // No lock is taken for this one because the test has held Bandwidth since before the
        // expiry began.
        EXPECT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_BANDWIDTH, &b2), 0);
        kn_lock_release(bandwidth);
        expiry.join();
    } else {
        // The expiry still holds Sessions, so the new session has to wait for it. A thread of its
        // own does the waiting, because the expiry cannot finish until this one releases
        // Bandwidth.
        std::thread restart([&] {
            put(OVDRV_TAB_SESSIONS, s2);
            put(OVDRV_TAB_ACCOUNTING, a2);
            put(OVDRV_TAB_BANDWIDTH, b2);
        });
        // Must come before the joins: the expiry waits for this lock, and joining it first would
        // hang the test.
        kn_lock_release(bandwidth);
        expiry.join();
        restart.join();
    }
    // Read after the join in both branches, which is what makes the other thread's write to it
    // visible here.
    EXPECT_EQ(expired_result, -1);
    ovdrv_session_entry s;
    ovdrv_accounting_entry a;
    ovdrv_bandwidth_entry b;
    ASSERT_TRUE(has_session(kClient, "10.0.0.5", &s));
    EXPECT_EQ(s.session_id, 8u);
    ASSERT_TRUE(has_accounting(kClient, "10.0.0.5", &a));
    EXPECT_EQ(a.down_limit, 77u);
    ASSERT_TRUE(has_bandwidth(kClient, "10.0.0.5", &b)) << "the new session lost its rates";
    EXPECT_EQ(b.down_rate, 4242u);
}

/* ---------------------------------------------------------- white MACs -- */

using FwWhiteMac = FwTest;

TEST_F(FwWhiteMac, FirstPacketOpensAnUnlimitedHourLongJokerSession)
{
    list_mac(OVDRV_TAB_WHITE_MACS, kClient);
    // Moves off tick 0, so that a start or last activity that was never set cannot pass for the
    // right value.
    tick(7);
    bytes ssh = from_client("203.0.113.7", 22);
    EXPECT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);

    ovdrv_session_entry s;
    ASSERT_TRUE(has_session(kClient, "10.0.0.5", &s));
    EXPECT_EQ(s.pad, 0);
    EXPECT_EQ(s.session_id, 0u);
    EXPECT_EQ(s.start, 7u);
    EXPECT_EQ(s.last_activity, 7u);
    // One hour is 3600 seconds at ten ticks each, which gives 36000 ticks counted from the
    // packet's tick.
    EXPECT_EQ(s.expiry, 7u + 36000u);
    EXPECT_EQ(s.flags, 0u);
    // The initialiser fills the remaining bytes with zeros, so the comparison covers all 32 bytes
    // of the name.
    char name[32] = "MACJoker";
    EXPECT_EQ(memcmp(s.user_name, name, sizeof name), 0) << "the rest of the name is zero";

    ovdrv_accounting_entry a;
    ASSERT_TRUE(has_accounting(kClient, "10.0.0.5", &a));
    EXPECT_EQ(a.down_limit, 0u);
    EXPECT_EQ(a.up_limit, 0u);
    EXPECT_EQ(a.flags, 0u);
    // The four halves are joined with OR, so the result is 0 only if every one of them is.
    EXPECT_EQ(a.down_total_lo | a.down_total_hi | a.up_total_lo | a.up_total_hi, 0u);
    ovdrv_bandwidth_entry b;
    ASSERT_TRUE(has_bandwidth(kClient, "10.0.0.5", &b));
    EXPECT_EQ(b.down_rate, 0u);
    EXPECT_EQ(b.up_rate, 0u);
}

TEST_F(FwWhiteMac, LaterPacketsUseTheSessionAndAnExpiredOneIsOpenedAgain)
{
    list_mac(OVDRV_TAB_WHITE_MACS, kClient);
    bytes ssh = from_client("203.0.113.7", 22);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);
    tick(100);
    ssh = from_client("203.0.113.7", 22);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);
    ovdrv_session_entry s;
    ASSERT_TRUE(has_session(kClient, "10.0.0.5", &s));
    EXPECT_EQ(s.start, 0u) << "the live session was renewed, not opened again";
    EXPECT_EQ(s.last_activity, 100u);

    /* its hour is up (stepping 36000 ticks would walk every table as often) */
    s.expiry = 100;
    put(OVDRV_TAB_SESSIONS, s);
    tick();
    ssh = from_client("203.0.113.7", 22);
    EXPECT_EQ(fw(OVDRV_INBOUND, kLan, ssh), 0);
    ASSERT_TRUE(has_session(kClient, "10.0.0.5", &s));
    EXPECT_EQ(s.start, 101u) << "opened again";
    EXPECT_EQ(s.expiry, 101u + 36000u);
    EXPECT_TRUE(has_accounting(kClient, "10.0.0.5"));
    EXPECT_TRUE(has_bandwidth(kClient, "10.0.0.5"));
}

TEST_F(FwWhiteMac, PassesEvenWhenNoSessionCanBeOpened)
{
    list_mac(OVDRV_TAB_WHITE_MACS, kClient);
    bytes ssh = from_client("203.0.113.7", 22);
    // Allocation fails just for this one packet and is restored before any check, so the lookups
    // below run under normal conditions. The verdict is kept in a variable for that reason.
    kn_alloc_fail_all(true);
    int verdict = fw(OVDRV_INBOUND, kLan, ssh);
    kn_alloc_fail_all(false);
    EXPECT_EQ(verdict, 0);
    EXPECT_FALSE(has_session(kClient, "10.0.0.5"));
    EXPECT_FALSE(has_accounting(kClient, "10.0.0.5")) << "no counters without a session";
    EXPECT_FALSE(has_bandwidth(kClient, "10.0.0.5"));
}

/* ----------------------------------------------------------- redirects -- */

using FwRedirect = FwTest;

TEST_F(FwRedirect, WebConnectionGoesToTheRedirectServerAndItsReplyComesBackFromTheSite)
{
    ovdrv_cfg.http_port = 8080;
    ovdrv_cfg.https_port = 8443;
    frames::ip_opts with_options;
    with_options.options = {0x94, 0x04, 0x00, 0x00}; /* 24-byte header */
    struct redirect_case {
        const char *name;
        uint16_t orig_port, server_port;
        frames::ip_opts opts;
    } cases[] = {
        {"Http", 80, 8080, {}},
        {"Https", 443, 8443, {}},
        {"HttpsBehindIpOptions", 443, 8443, with_options},
    };
    for (const redirect_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Options push the TCP header back: with the four bytes used here the ports begin at kL3 +
        // 24 instead of kL3 + 20. A rewrite that assumed a 20-byte header would change the wrong
        // bytes.
        const size_t l4 = kL3 + 20 + c.opts.options.size();
        // The cases share one clock that moves on 40 ticks in each, so expiries are checked
        // relative to the case's own start: 300, 340 and 380. All use client port 40000, so each
        // connection also has to replace the still living record of the one before.
        const uint32_t start = ovdrv_tick();
        bytes syn = from_client("203.0.113.7", c.orig_port, frames::pattern(41), c.opts);
        ASSERT_EQ(fw(OVDRV_INBOUND, kLan, syn), 0);
        EXPECT_EQ(frames::get32(syn, kL3 + 12), hip("10.0.0.5"));
        EXPECT_EQ(frames::get32(syn, kL3 + 16), hip("10.0.0.1"));
        EXPECT_EQ(frames::get16(syn, l4), 40000);
        EXPECT_EQ(frames::get16(syn, l4 + 2), c.server_port);
        EXPECT_TRUE(frames::ipv4_checksum_ok(syn, kL3));
        EXPECT_TRUE(frames::l4_checksum_ok(syn, kL3));

        ovdrv_redirect_entry r;
        ASSERT_TRUE(find_redirect("10.0.0.5", 40000, &r));
        uint8_t raw[sizeof r];
        memcpy(raw, &r, sizeof r);
        EXPECT_EQ(raw[6] | raw[7], 0) << "high half of the port word";
        EXPECT_EQ(memcmp(r.mac, kClient.b, 6), 0);
        // The two bytes hold the port high byte first: for 443 they are 0x01 and 0xbb, and 1 << 8
        // | 0xbb is 443 again.
        EXPECT_EQ(raw[14] << 8 | raw[15], c.orig_port) << "as the packet held it";
        EXPECT_EQ(r.orig_ip, nip("203.0.113.7"));
        EXPECT_EQ(r.expiry, start + 300);
        ovdrv_ipmac_entry m;
        memset(&m, 0, sizeof m);
        m.ip = nip("10.0.0.5");
        ASSERT_TRUE(find(OVDRV_TAB_IPMAC, &m));
        EXPECT_EQ(memcmp(m.mac, kClient.b, 6), 0);
        EXPECT_EQ(m.pad, 0);
        EXPECT_EQ(m.expiry, start + 300);

        tick(40);
        bytes reply = to_client("10.0.0.1", c.server_port);
        ASSERT_EQ(fw(OVDRV_OUTBOUND, kLan, reply), 0);
        EXPECT_EQ(frames::get32(reply, kL3 + 12), hip("203.0.113.7"));
        EXPECT_EQ(frames::get16(reply, kL3 + 20), c.orig_port);
        EXPECT_EQ(frames::get32(reply, kL3 + 16), hip("10.0.0.5"));
        EXPECT_EQ(frames::get16(reply, kL3 + 22), 40000);
        EXPECT_TRUE(frames::ipv4_checksum_ok(reply, kL3));
        EXPECT_TRUE(frames::l4_checksum_ok(reply, kL3));
        ASSERT_TRUE(find_redirect("10.0.0.5", 40000, &r));
        // The reply comes 40 ticks after the SYN and the 300 ticks start again from there, so the
        // first case expects 340 instead of 300.
        EXPECT_EQ(r.expiry, start + 40 + 300) << "a reply renews the record";
    }
}

/* A TCP segment split into a first fragment (more fragments, offset 0)
 * holding the header and `cut` bytes in all, and the later fragment. */
struct pieces {
    bytes first, later;
};
// The cut must be a multiple of 8, since fragment offsets count in eight-byte units, and must lie
// beyond the TCP header but inside the segment. A cut of 48 gives the later fragment the offset 6.
// The checksum is computed before the split, and both parts carry the same id so that they belong
// together.
pieces split_segment(const frames::mac &dst_mac, const frames::mac &src_mac, const char *src,
                     const char *dst, uint16_t sport, uint16_t dport, size_t cut)
{
    bytes seg = frames::tcp(hip(src), hip(dst), sport, dport, FRAMES_TCP_ACK | FRAMES_TCP_PSH,
                            frames::pattern(120, 5), 1000, 77);
    frames::ip_opts a, b;
    a.id = b.id = 0x4242;
    a.frag = 0x2000;
    b.frag = (uint16_t)(cut / 8);
    bytes head(seg.begin(), seg.begin() + cut), tail(seg.begin() + cut, seg.end());
    // The frames are not padded, because reassemble takes everything up to the end of each frame
    // as part of the segment.
    return {frames::eth(dst_mac, src_mac, FRAMES_ETHERTYPE_IPV4,
                        frames::ipv4(hip(src), hip(dst), 6, head, a)),
            frames::eth(dst_mac, src_mac, FRAMES_ETHERTYPE_IPV4,
                        frames::ipv4(hip(src), hip(dst), 6, tail, b))};
}

/* The datagram as the receiver puts it together: the addresses of the
 * (rewritten) first fragment, the segment of both. */
bytes reassemble(const pieces &p)
{
    const size_t l4 = kL3 + 20;
    bytes seg(p.first.begin() + l4, p.first.end());
    seg.insert(seg.end(), p.later.begin() + l4, p.later.end());
    return frames::eth(
        kGateway, kClient, FRAMES_ETHERTYPE_IPV4,
        frames::ipv4(frames::get32(p.first, kL3 + 12), frames::get32(p.first, kL3 + 16), 6, seg));
}

/* A first fragment's TCP checksum covers the whole segment: summed over the
 * fragment alone it would make the receiver drop the reassembled segment. */
TEST_F(FwRedirect, RewrittenFirstFragmentKeepsTheWholeSegmentsChecksum)
{
    ovdrv_cfg.http_port = 8080;
    // Only the first fragment goes through the firewall, which sees 48 bytes of the segment. The
    // checksum can come out right only if it is adjusted by the difference between old and new
    // address and port.
    pieces in = split_segment(kGateway, kClient, "10.0.0.5", "203.0.113.7", 40000, 80, 48);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, in.first), 0);
    EXPECT_EQ(frames::get32(in.first, kL3 + 16), hip("10.0.0.1"));
    EXPECT_EQ(frames::get16(in.first, kL3 + 22), 8080);
    EXPECT_TRUE(frames::ipv4_checksum_ok(in.first, kL3));
    EXPECT_TRUE(frames::l4_checksum_ok(reassemble(in), kL3)) << "redirected first fragment";

    // The restore depends on the record the redirect above has left. The cut differs, so the
    // reply's first fragment holds 64 bytes instead of 48.
    pieces out = split_segment(kClient, kGateway, "10.0.0.1", "10.0.0.5", 8080, 40000, 64);
    ASSERT_EQ(fw(OVDRV_OUTBOUND, kLan, out.first), 0);
    EXPECT_EQ(frames::get32(out.first, kL3 + 12), hip("203.0.113.7"));
    EXPECT_EQ(frames::get16(out.first, kL3 + 20), 80);
    EXPECT_TRUE(frames::ipv4_checksum_ok(out.first, kL3));
    EXPECT_TRUE(frames::l4_checksum_ok(reassemble(out), kL3)) << "restored first fragment";
}

TEST_F(FwRedirect, RecordsLiveThirtySecondsAfterTheLastClientPacket)
{
    bytes syn = from_client("203.0.113.7", 80);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, syn), 0);
    tick(100);
    // The second packet at tick 100 moves the expiry of both records from 300 to 400. They are
    // still there at tick 400 and gone at 401, removed by the tick without any further packet.
    syn = from_client("203.0.113.7", 80);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, syn), 0);
    ovdrv_redirect_entry r;
    ovdrv_ipmac_entry m;
    memset(&m, 0, sizeof m);
    m.ip = nip("10.0.0.5");
    tick(300); /* tick 400: the expiry tick itself */
    EXPECT_TRUE(find_redirect("10.0.0.5", 40000, &r));
    EXPECT_TRUE(find(OVDRV_TAB_IPMAC, &m));
    tick();
    EXPECT_FALSE(find_redirect("10.0.0.5", 40000, &r));
    EXPECT_FALSE(find(OVDRV_TAB_IPMAC, &m));
}

/* Every allocation of the redirect failing in turn: the packet is blocked,
 * left as it was, and nothing leaks (the fixture counts the blocks). */
TEST_F(FwRedirect, UnrecordedRedirectIsNotPerformed)
{
    // All four settings must end in a drop with the frame untouched, which means the records have
    // to be complete before the first byte of the packet is changed.
    for (long n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        const bytes before = from_client("203.0.113.7", 80);
        bytes syn = before;
        kn_alloc_fail_after(n);
        int verdict = fw(OVDRV_INBOUND, kLan, syn);
        // Lifted before the checks, so that only the firewall's own allocations are made to fail.
        kn_alloc_fail_after(-1);
        EXPECT_EQ(verdict, -1);
        EXPECT_EQ(syn, before);
        for (uint32_t t : {OVDRV_TAB_REDIRECT, OVDRV_TAB_IPMAC}) {
            // An attempt that fails partway may leave one of the two records behind. Emptying both
            // tables makes each round start from the same state and need the same allocations.
            kn_lock_guard g(ovdrv_tab_lock(t));
            ovdrv_tab_clear(t);
        }
    }
}

/* Only replies of the gateway's own servers are restored: once signed in,
 * a client that reuses a recorded port talks to real servers, whose replies
 * must reach it as they were sent. */
TEST_F(FwRedirect, OnlyTheGatewaysRedirectServersRepliesAreRestored)
{
    ovdrv_cfg.https_port = 8443;
    bytes syn = from_client("203.0.113.7", 443);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, syn), 0);
    // The session starts after the redirect, so the client is signed in while the record for its
    // port 40000 is still alive.
    start_session(kClient, "10.0.0.5", 10000);

    struct reply_case {
        const char *name;
        const char *src;
        uint16_t sport, dport;
        bool restored;
    } cases[] = {
        {"RedirectServer", "10.0.0.1", 8443, 40000, true},
        {"RealServerOnRecordedClientPort", "198.51.100.9", 443, 40000, false},
        {"RealServerOnRedirectPortNumber", "198.51.100.9", 8443, 40000, false},
        {"GatewayOnAnotherPort", "10.0.0.1", 22, 40000, false},
        {"RedirectServerToUnrecordedPort", "10.0.0.1", 8443, 40001, false},
    };
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes before = to_client(c.src, c.sport, c.dport);
        bytes reply = before;
        EXPECT_EQ(fw(OVDRV_OUTBOUND, kLan, reply), 0);
        if (c.restored) {
            EXPECT_EQ(frames::get32(reply, kL3 + 12), hip("203.0.113.7"));
            EXPECT_EQ(frames::get16(reply, kL3 + 20), 443);
            EXPECT_TRUE(frames::l4_checksum_ok(reply, kL3));
        } else {
            EXPECT_EQ(reply, before);
        }
    }
}

TEST_F(FwRedirect, SignedInClientReusingARedirectedPortGetsTheRealServersReply)
{
    bytes syn = from_client("203.0.113.7", 80);
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, syn), 0);
    start_session(kClient, "10.0.0.5", 10000);
    // The same client port now goes to another site. With a session the firewall leaves the packet
    // alone, yet the record of the earlier redirect still names 203.0.113.7.
    bytes again = from_client("198.51.100.9", 80);
    const bytes sent = again;
    ASSERT_EQ(fw(OVDRV_INBOUND, kLan, again), 0);
    EXPECT_EQ(again, sent);
    const bytes answer = to_client("198.51.100.9", 80);
    bytes reply = answer;
    EXPECT_EQ(fw(OVDRV_OUTBOUND, kLan, reply), 0);
    EXPECT_EQ(reply, answer);
}

/* --------------------------------------------------------- web filter -- */

using FwWebFilter = FwTest;

TEST_F(FwWebFilter, FlaggedSessionsHttpGoesToTheWebFilterPortAndBack)
{
    struct port_case {
        const char *name;
        uint16_t web_filter_port, expected;
    } cases[] = {{"FilterPort", 3128, 3128}, {"NoFilterPortKeeps80", 0, 80}};
    for (const port_case &c : cases) {
        SCOPED_TRACE(c.name);
        ovdrv_cfg.web_filter_port = c.web_filter_port;
        ovdrv_cfg.http_port = 8080;
        start_session(kClient, "10.0.0.5", 10000, OVDRV_SESSION_WEB_FILTER);
        bytes get = from_client("203.0.113.7", 80, frames::pattern(60));
        // The session lets the packet through the firewall without a rewrite, so the changes
        // checked below come from the web filter that runs next.
        ASSERT_EQ(fw(OVDRV_INBOUND, kLan, get), 0);
        EXPECT_EQ(web(kLan, get), 0);
        EXPECT_EQ(frames::get32(get, kL3 + 16), hip("10.0.0.1"));
        EXPECT_EQ(frames::get16(get, kL3 + 22), c.expected);
        EXPECT_TRUE(frames::ipv4_checksum_ok(get, kL3));
        EXPECT_TRUE(frames::l4_checksum_ok(get, kL3));
        ovdrv_redirect_entry r;
        ASSERT_TRUE(find_redirect("10.0.0.5", 40000, &r));
        EXPECT_EQ(r.orig_ip, nip("203.0.113.7"));
        EXPECT_TRUE(log_texts().empty()) << "only the portal logs its redirects";

        bytes reply = to_client("10.0.0.1", c.expected);
        // The web filter makes the record but the firewall's outbound pass uses it, so that pass
        // must accept the web filter's port as one of the gateway's own, including port 80 when
        // none is configured.
        ASSERT_EQ(fw(OVDRV_OUTBOUND, kLan, reply), 0);
        EXPECT_EQ(frames::get32(reply, kL3 + 12), hip("203.0.113.7"));
        EXPECT_EQ(frames::get16(reply, kL3 + 20), 80);
        EXPECT_TRUE(frames::l4_checksum_ok(reply, kL3));
    }
}

// Each row lacks one thing the web filter needs: the flag on the session, port 80, or the session
// itself. Nothing may be rewritten and no redirect record may be left.
TEST_F(FwWebFilter, LeavesEverythingElseAlone)
{
    ovdrv_cfg.web_filter_port = 3128;
    struct leave_case {
        const char *name;
        uint32_t session_flags; /* ~0: no session */
        uint16_t dport;
    } cases[] = {
        {"UnflaggedSession", 0, 80},
        {"FlaggedSessionHttps", OVDRV_SESSION_WEB_FILTER, 443},
        {"NoSession", ~0u, 80},
    };
    for (const leave_case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Removes the former row's session, so that the last row really has none. The inner
            // block ends the lock before start_session, which takes the same lock.
            kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
            ovdrv_tab_clear(OVDRV_TAB_SESSIONS);
        }
        if (c.session_flags != ~0u)
            start_session(kClient, "10.0.0.5", 10000, c.session_flags);
        const bytes before = from_client("203.0.113.7", c.dport);
        bytes frame = before;
        EXPECT_EQ(web(kLan, frame), 0);
        EXPECT_EQ(frame, before);
        ovdrv_redirect_entry r;
        EXPECT_FALSE(find_redirect("10.0.0.5", 40000, &r));
    }
}

} // namespace
