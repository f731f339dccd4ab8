/*
 * state_test.cc - the driver host's snapshot: a core with a configuration,
 * sessions with limits, usage and rates, translations and the clients'
 * tables is captured, the core is loaded anew, time passes, and the
 * snapshot put back must give the same state (the times moved on by the
 * time away), adapters that bind under new handles included; snapshots
 * that are cut off, damaged, of another version or another gateway's, or
 * whose translations are not whole are refused and leave the core as it
 * was loaded; the file is private and written whole.
 *
 * The core runs on the virtual clock over the in-memory backend; frames
 * are built by frames.h.
 */
#include "driver/adapters.h"
#include "driver/config.h"
#include "driver/configreq.h"
#include "driver/control.h"
#include "driver/nat.h"
#include "driver/olvaned/state.h"
#include "driver/packet.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"
#include "driver/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using frames::bytes;

const uint32_t kLan = 1, kWan = 2;         /* bindings before the restart */
// Unlike kLan and kWan, so an entry that still carries a handle from before the restart cannot
// pass for one of the new bindings.
const uint32_t kNewLan = 77, kNewWan = 78; /* and after it */
const frames::mac kWanMac = {{0x02, 0, 0, 0, 0, 0x02}};
const frames::mac kRouterMac = {{0x02, 0, 0, 0, 0, 0x99}};
const uint8_t kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kMacB[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
// The names SetUp binds the two adapters under. A restore is given this list and takes the
// snapshot only if it names the same set.
const std::vector<std::string> kNames = {"lan0", "wan0"};

// Lays the address out with its first octet lowest in memory, as in the packets: 0x0A000005
// becomes the bytes 0a 00 00 05, which a little-endian machine reads back as 0x0500000A. The
// tables and the configuration take this form, while the frame builders take frames::ip as it is.
uint32_t nip(const char *t)
{
    uint32_t v = frames::ip(t);
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    uint32_t out;
    memcpy(&out, b, 4);
    return out;
}

/* Runs a translation stage over a heap copy of the frame. */
int stage(bytes &frame, uint32_t direction, uint32_t binding = kWan)
{
    // The block is exactly as long as the frame, so an access beyond the frame's end also leaves
    // the allocation.
    std::unique_ptr<uint8_t[]> data(new uint8_t[frame.size()]);
    memcpy(data.get(), frame.data(), frame.size());
    ovdrv_packet_context ctx;
    int bypass = -1;
    // -2 tells a frame that never reached the translation from a result of the stage itself. Since
    // bypass starts at -1, a preparation that does not set it also ends here.
    if (ovdrv_prepare_frame(data.get(), (uint32_t)frame.size(), &ctx, &bypass) !=
            ND_STATUS_SUCCESS ||
        bypass)
        return -2;
    int r = direction == OVDRV_OUTBOUND ? ovdrv_nat_out(direction, binding, &ctx)
                                        : ovdrv_nat_in(direction, binding, &ctx);
    // Copied back whatever the stage returned, so the caller can look at the rewritten addresses
    // and ports in its own frame.
    memcpy(frame.data(), data.get(), frame.size());
    return r;
}

bytes tcp_out(uint16_t sport)
{
    return frames::pad(frames::eth_tcp(kRouterMac, kWanMac, frames::ip("10.0.0.5"),
                                       frames::ip("203.0.113.9"), sport, 80, FRAMES_TCP_ACK, {}));
}

/* Every entry of a table, as bytes, in a stable order. */
std::vector<bytes> entries(uint32_t table)
{
    const uint32_t size = ovdrv_tab_entry_size(table);
    std::vector<uint8_t> chunk((size_t)64 * size);
    std::vector<bytes> all;
    ovdrv_tab_cursor c;
    ovdrv_tab_iter_init(&c);
    // Held for the whole walk, so the entries are those of one moment. Callers that go on to
    // change the table call entries before they take this lock themselves.
    kn_lock_guard g(ovdrv_tab_lock(table));
    for (;;) {
        uint32_t n = 0, w = 0;
        if (ovdrv_tab_iterate(table, &c, chunk.data(), 64, &n, &w) != 0)
            break;
        for (uint32_t i = 0; i < n; i++)
            all.emplace_back(chunk.begin() + (size_t)i * size,
                             chunk.begin() + (size_t)(i + 1) * size);
        // A chunk that is not full ends the walk: 301 entries come as four chunks of 64 and one of
        // 45. When the count is a multiple of 64, one more call gives zero entries and ends it
        // here.
        if (n < 64)
            break;
    }
    // The walk's order depends on where the entries lie in the table, and that may differ after a
    // restore. Sorted by their bytes, two tables with the same content compare equal.
    std::sort(all.begin(), all.end());
    return all;
}

/* The same entries with the 32-bit word at offset moved on by `by`. */
std::vector<bytes> moved(std::vector<bytes> v, size_t offset, uint32_t by)
{
    // The word is read and written with memcpy because an entry is only a run of bytes here, with
    // no alignment promised. The addition wraps at 32 bits, as an unsigned tick does.
    for (bytes &e : v) {
        uint32_t t;
        memcpy(&t, e.data() + offset, 4);
        t += by;
        memcpy(e.data() + offset, &t, 4);
    }
    // Moving a time can change the order: on a little-endian machine 0xF0 plus 50 is 0x122, whose
    // first byte falls from f0 to 22. Without sorting again, the comparison with entries() could
    // fail on equal content.
    std::sort(v.begin(), v.end());
    return v;
}

template <class T> bytes as_bytes(const T &e)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&e);
    return bytes(p, p + sizeof e);
}

/* ------------------------------------------- walking a snapshot's bytes -- */

const size_t kHead = 40;

/* The offset of the section head of `kind`, or 0. */
size_t section_at(const bytes &s, uint32_t kind)
{
    // Follows the section heads from one to the next, each 12 bytes and then entry size times
    // count bytes of entries. The result 0 can stand for "not there" because the first section
    // begins at 40.
    uint32_t sections;
    memcpy(&sections, s.data() + 20, 4);
    size_t at = kHead;
    for (uint32_t i = 0; i < sections && at + 12 <= s.size(); i++) {
        uint32_t h[3];
        memcpy(h, s.data() + at, 12);
        if (h[0] == kind)
            return at;
        // Widened before the multiplication, so that a large size and count do not wrap at 32 bits
        // and send the walk back into the data.
        at += 12 + (size_t)h[1] * h[2];
    }
    return 0;
}

/* Length and checksum made right again after a change. */
void reseal(bytes &s)
{
    // A case that spoils something behind the head needs this, or the restore would stop at the
    // length or the checksum and never reach the check the case is for. The checksum leaves the
    // head out, so the two fields can be set in either order.
    uint32_t length = (uint32_t)s.size();
    memcpy(s.data() + 12, &length, 4);
    uint32_t crc = state_crc32(s.data() + kHead, s.size() - kHead);
    memcpy(s.data() + 16, &crc, 4);
}

void set32(bytes &s, size_t at, uint32_t v)
{
    memcpy(s.data() + at, &v, 4);
}

class StateTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        // reload calls DriverTest::SetUp directly and so passes over the two add_iface calls
        // below: a restore needs a core without adapters, while a capture needs these two.
        DriverTest::SetUp();
        add_iface(kLan, "lan0", nip("10.0.0.1"), 0, nip("10.0.0.254"), nip("255.255.255.0"));
        add_iface(kWan, "wan0", nip("198.51.100.1"), 1);
    }

    /* The gateway's configuration, two sessions with limits, usage and
     * rates, translations of the three protocols and the clients' tables. */
    void fill()
    {
        // Value-initialised, so whatever is not filled in below stays zero; sections names the
        // parts that are.
        ovdrv_config_record *r = new ovdrv_config_record();
        r->sections = OVDRV_CFG_WHITE_MACS | OVDRV_CFG_SITES | OVDRV_CFG_COMMANDS |
                      OVDRV_CFG_HTTP_PORT | OVDRV_CFG_IDLE_TIMEOUT | OVDRV_CFG_GRACE |
                      OVDRV_CFG_BLACK_MACS;
        r->white_mac_count = 1;
        memcpy(r->white_macs[0], "\x02\x00\x00\x00\x00\x77", 6);
        r->black_mac_count = 1;
        memcpy(r->black_macs[0], "\x02\x00\x00\x00\x00\x88", 6);
        r->site_count = 2;
        strcpy(r->sites[0], "portal.example");
        strcpy(r->sites[1], "192.0.2.80");
        r->command_count = 1;
        strcpy(r->commands[0].name, "logout.example");
        r->commands[0].ip = nip("192.0.2.81");
        r->http_port = 8080;
        // This and the port above differ from what expect_as_loaded looks for (0 and 80), so a
        // setting left behind by a refused restore would show.
        r->idle_timeout = 600;
        r->grace_period = 30;
        r->grace_up_rate = 10;
        // The core keeps this as 20 * 128 = 2560, and the round trip expects that value back. A
        // restore that converted the saved rate once more would give 327680.
        r->grace_down_rate = 20;
        ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
        ASSERT_EQ(ovdrv_config(&head, r), 0);
        delete r;

        const struct {
            const uint8_t *mac;
            const char *ip;
        } clients[] = {{kMacA, "10.0.0.5"}, {kMacB, "10.0.0.6"}};
        for (const auto &c : clients) {
            ovdrv_session_params p;
            memset(&p, 0, sizeof p);
            p.ip = nip(c.ip);
            memcpy(p.mac, c.mac, 6);
            p.down_rate = 50000;
            p.up_rate = 20000;
            // In seconds: 3600 s are 36000 ticks at ten ticks a second, the span by which the last
            // change of the saves test moves the clock.
            p.duration = 3600;
            p.down_limit = 100;
            p.up_limit = 50;
            p.down_used = 7;
            p.up_used = 3;
            strcpy(p.user_name, "alice");
            ASSERT_EQ(ovdrv_session_load(&p), 0);
        }
        tick(20);
        /* usage counted on since the session began */
        ovdrv_accounting_entry a;
        memset(&a, 0, sizeof a);
        memcpy(a.mac, kMacA, 6);
        a.ip = nip("10.0.0.5");
        {
            // The block lets go of the lock before the translation stages run. The entry a is both
            // key and result: it goes in with the MAC and address and comes back as the whole
            // entry, so the put below changes the two totals and keeps the rest.
            kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
            ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &a, &a), 0);
            a.down_total_lo += 123456;
            a.up_total_lo += 6543;
            ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &a), 0);
        }
        // Ports 40000 to 40299 give 300 TCP translations, all of 10.0.0.5. With the one UDP flow
        // after them, the restore must report 301.
        for (uint16_t port = 40000; port < 40300; port++) {
            bytes f = tcp_out(port);
            ASSERT_EQ(stage(f, OVDRV_OUTBOUND), 0);
        }
        bytes u =
            frames::pad(frames::eth_udp(kRouterMac, kWanMac, frames::ip("10.0.0.6"),
                                        frames::ip("203.0.113.9"), 5353, 53, frames::pattern(20)));
        ASSERT_EQ(stage(u, OVDRV_OUTBOUND), 0);
        // Bound to kLan, so after the restart this entry can only be right if it is moved over to
        // the new handle of lan0.
        ovdrv_arproxy_entry ap = {nip("172.16.5.5"), kLan, ovdrv_tick() + 6000, {0}, 1};
        memcpy(ap.mac, kMacB, 6);
        ovdrv_ipmac_entry im = {nip("10.0.0.5"), {0}, 0, ovdrv_tick() + 300};
        memcpy(im.mac, kMacA, 6);
        ovdrv_redirect_entry rd = {nip("10.0.0.7"),   0x1234, {0}, 80, nip("203.0.113.7"),
                                   ovdrv_tick() + 300};
        const struct {
            uint32_t table;
            const void *e;
        } puts[] = {{OVDRV_TAB_ARPROXY, &ap}, {OVDRV_TAB_IPMAC, &im}, {OVDRV_TAB_REDIRECT, &rd}};
        for (const auto &p : puts) {
            // One table's lock at a time: the guard ends with each turn of the loop.
            kn_lock_guard g(ovdrv_tab_lock(p.table));
            ASSERT_EQ(ovdrv_tab_put_copy(p.table, p.e), 0);
        }
        // A loaded core has 1 here, so the 0 shows that the switch comes from the snapshot.
        ovdrv_filter_enabled = 0; /* the operator's bypass */
        tick(10);
    }

    /* The core loaded anew, with the time of the test going on. */
    void reload(unsigned away_ticks)
    {
        // Read before the old core goes, because the load starts the virtual clock anew. The
        // advance below makes up the difference and adds the time away, in units of 100 ns. The
        // subtraction is unsigned, so the new clock must not be ahead of this value.
        const uint64_t now = kn_system_time();
        DriverTest::TearDown();
        DriverTest::SetUp();
        kn_vclock_advance(now - kn_system_time() + (uint64_t)away_ticks * OVDRV_TICK_100NS);
    }

    /* The core is as a load leaves it. */
    void expect_as_loaded()
    {
        const uint32_t tables[] = {OVDRV_TAB_SESSIONS,   OVDRV_TAB_ACCOUNTING, OVDRV_TAB_BANDWIDTH,
                                   OVDRV_TAB_WHITE_MACS, OVDRV_TAB_WHITE_IPS,  OVDRV_TAB_NAT,
                                   OVDRV_TAB_NATMAP,     OVDRV_TAB_IFOTAB,     OVDRV_TAB_ARPROXY,
                                   OVDRV_TAB_IPMAC};
        for (uint32_t t : tables)
            EXPECT_TRUE(entries(t).empty()) << "table " << t;
        // The tables being empty is not enough: the ports a half-done restore had taken must be
        // back in the pool too.
        EXPECT_EQ(ovdrv_nat_ports_free(6), OVDRV_NAT_POOL_SIZE);
        EXPECT_EQ(ovdrv_cfg.http_port.load(), 80u);
        EXPECT_EQ(ovdrv_cfg.idle_timeout.load(), 0u);
        EXPECT_EQ(ovdrv_filter_enabled.load(), 1u);
    }
};

/* ------------------------------------------------------------ round trip -- */

TEST_F(StateTest, RoundTripGivesBackSessionsUsageTranslationsAndSettings)
{
    fill();
    // Tables whose entries must come back byte for byte, in contrast to those below whose idle
    // times or expiries move on with the time away.
    const std::vector<uint32_t> same = {
        OVDRV_TAB_ACCOUNTING, OVDRV_TAB_BANDWIDTH, OVDRV_TAB_WHITE_MACS, OVDRV_TAB_BLACK_MACS,
        OVDRV_TAB_WHITE_IPS,  OVDRV_TAB_DNS,       OVDRV_TAB_WHITE_SITES};
    std::vector<std::vector<bytes>> before;
    for (uint32_t t : same)
        before.push_back(entries(t));
    const auto sessions = entries(OVDRV_TAB_SESSIONS);
    const auto nat = entries(OVDRV_TAB_NAT);
    const auto natmap = entries(OVDRV_TAB_NATMAP);
    const auto ipmac = entries(OVDRV_TAB_IPMAC);
    const auto redirect = entries(OVDRV_TAB_REDIRECT);
    const uint32_t free_tcp = ovdrv_nat_ports_free(6), free_udp = ovdrv_nat_ports_free(17);
    const uint32_t held = ovdrv_nat_client_ports(6, nip("10.0.0.5"));
    // Taken before the reload, which starts the tick anew. The restored tick must be this one plus
    // the 50 ticks away.
    const uint32_t saved_tick = ovdrv_tick();
    // Makes sure the comparison after the restore is not between two empty counts: one port is
    // held for each of the 300 flows.
    ASSERT_EQ(held, 300u);
    ASSERT_EQ(sessions.size(), 2u);

    std::vector<uint8_t> snapshot;
    ASSERT_EQ(state_capture(&snapshot), 0);
    const uint32_t away = 50; /* 5 s */
    reload(away);
    char error[400] = "";
    state_summary summary;
    ASSERT_EQ(
        state_restore(snapshot.data(), snapshot.size(), kNames, &summary, error, sizeof error), 0)
        << error;
    EXPECT_EQ(summary.sessions, 2u);
    EXPECT_EQ(summary.translations, 301u);
    EXPECT_EQ(summary.away_seconds, 5u);
    EXPECT_EQ(summary.dropped_sessions, 0u);
    EXPECT_EQ(ovdrv_tick(), saved_tick + away);

    for (size_t i = 0; i < same.size(); i++)
        EXPECT_EQ(entries(same[i]), before[i]) << "table " << same[i];
    /* idle time and translations do not count the time away; the session's
     * end and start stay where they were */
    EXPECT_EQ(entries(OVDRV_TAB_SESSIONS),
              moved(sessions, offsetof(ovdrv_session_entry, last_activity), away));
    EXPECT_EQ(entries(OVDRV_TAB_NAT), moved(nat, offsetof(ovdrv_nat_entry, expiry), away));
    EXPECT_EQ(entries(OVDRV_TAB_NATMAP), natmap);
    EXPECT_EQ(entries(OVDRV_TAB_IPMAC), moved(ipmac, offsetof(ovdrv_ipmac_entry, expiry), away));
    EXPECT_EQ(entries(OVDRV_TAB_REDIRECT),
              moved(redirect, offsetof(ovdrv_redirect_entry, expiry), away));
    EXPECT_EQ(ovdrv_nat_ports_free(6), free_tcp);
    EXPECT_EQ(ovdrv_nat_ports_free(17), free_udp);
    EXPECT_EQ(ovdrv_nat_client_ports(6, nip("10.0.0.5")), held);
    EXPECT_EQ(ovdrv_cfg.http_port.load(), 8080u);
    EXPECT_EQ(ovdrv_cfg.idle_timeout.load(), 600u);
    EXPECT_EQ(ovdrv_cfg.grace_down_rate.load(), 20u * 128);
    EXPECT_EQ(ovdrv_filter_enabled.load(), 0u);

    /* the adapters bind under new handles: each takes its role, its
     * virtual gateway and its ARP proxy's clients back */
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    // The call names no role and no virtual gateway; what the checks below find can only come from
    // the snapshot, matched by the adapter's name.
    ASSERT_EQ(ov_add_adapter(kNewLan, nip("10.0.0.1"), nip("255.255.255.0"), mac, "lan0", "{l}"),
              0);
    ASSERT_EQ(
        ov_add_adapter(kNewWan, nip("198.51.100.1"), nip("255.255.255.0"), mac, "wan0", "{w}"), 0);
    ovdrv_iftab_entry lan;
    ASSERT_EQ(ovdrv_iface_of(kNewLan, &lan), 0);
    EXPECT_EQ(lan.external, 0u);
    EXPECT_EQ(lan.gateway, nip("10.0.0.254"));
    EXPECT_EQ(lan.gateway_mask, nip("255.255.255.0"));
    // Looked at field by field and not against a copy from before, since the binding in the entry
    // has to change from kLan to kNewLan.
    const auto arp = entries(OVDRV_TAB_ARPROXY);
    ASSERT_EQ(arp.size(), 1u);
    ovdrv_arproxy_entry ap;
    memcpy(&ap, arp[0].data(), sizeof ap);
    EXPECT_EQ(ap.binding, kNewLan);
    EXPECT_EQ(ap.enabled, 1u);
    EXPECT_TRUE(entries(OVDRV_TAB_IFOTAB).empty());

    /* a reply to a restored translation finds its client; a new flow gets
     * a port no translation holds */
    ovdrv_nat_entry first;
    // The entries are sorted by their bytes, so the UDP one may come first. Any TCP one will do,
    // as they all belong to 10.0.0.5. The copy from before the restart serves because only the
    // expiry has moved since.
    for (const bytes &e : nat) {
        memcpy(&first, e.data(), sizeof first);
        if (first.protocol == 6)
            break;
    }
    {
        // The reply goes to the gateway's outer address and the translation's port. nat_port is
        // kept in network byte order and the frame builder takes a plain number, so its bytes are
        // swapped: 0x50C3 becomes 0xC350, port 50000.
        bytes reply = frames::pad(frames::eth_tcp(
            kWanMac, kRouterMac, frames::ip("203.0.113.9"), frames::ip("198.51.100.1"), 80,
            (uint16_t)((first.nat_port >> 8) | (first.nat_port << 8)), FRAMES_TCP_ACK, {}));
        ASSERT_EQ(stage(reply, OVDRV_INBOUND, kNewWan), 0);
        // Offset 16 of the IPv4 header is the destination address, which the stage must have
        // turned back into the client's.
        EXPECT_EQ(frames::get32(reply, FRAMES_ETH_HEADER + 16), frames::ip("10.0.0.5"));
    }
    // Source port 50000 is outside the range fill used, so no restored translation matches and a
    // new one has to be made.
    bytes f = tcp_out(50000);
    ASSERT_EQ(stage(f, OVDRV_OUTBOUND, kNewWan), 0);
    // Exactly one port fewer: the restored pool knows which ports are taken, and the reply before
    // took none.
    EXPECT_EQ(ovdrv_nat_ports_free(6), free_tcp - 1);
    EXPECT_EQ(ovdrv_nat_refused_releases(), 0u);
}

TEST_F(StateTest, SessionCaughtWithoutItsCountersIsLeftOut)
{
    fill();
    /* as when a session ended between the walks of the three tables */
    ASSERT_EQ(ovdrv_acc_del(kMacB, nip("10.0.0.6")), 0);
    std::vector<uint8_t> snapshot;
    ASSERT_EQ(state_capture(&snapshot), 0);
    reload(0);
    char error[400];
    state_summary summary;
    ASSERT_EQ(
        state_restore(snapshot.data(), snapshot.size(), kNames, &summary, error, sizeof error), 0)
        << error;
    // A session without its counters is dropped by itself. The snapshot is not refused for it, and
    // the other client's session goes on.
    EXPECT_EQ(summary.sessions, 1u);
    EXPECT_EQ(summary.dropped_sessions, 1u);
    EXPECT_EQ(entries(OVDRV_TAB_SESSIONS).size(), 1u);
}

TEST_F(StateTest, ClientsKeyedByAddressStayKeyedByAddress)
{
    ovdrv_config_record *r = new ovdrv_config_record();
    r->sections = OVDRV_CFG_FLAGS;
    r->flags = OVDRV_FLAG_BY_IP;
    ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
    // Applied while there are no sessions yet, so the one loaded next is already filed by its
    // address.
    ASSERT_EQ(ovdrv_config(&head, r), 0);
    ovdrv_session_params p;
    memset(&p, 0, sizeof p);
    p.ip = nip("10.0.0.9");
    memcpy(p.mac, kMacA, 6);
    ASSERT_EQ(ovdrv_session_load(&p), 0);
    std::vector<uint8_t> snapshot;
    ASSERT_EQ(state_capture(&snapshot), 0);
    reload(0);
    char error[400];
    state_summary summary;
    ASSERT_EQ(
        state_restore(snapshot.data(), snapshot.size(), kNames, &summary, error, sizeof error), 0)
        << error;
    // The keying has to be in force again before the sessions are put back, or they would be filed
    // under another key than the one later searches use.
    EXPECT_EQ(ovdrv_tab_key_offset(OVDRV_TAB_SESSIONS), 2u);
    /* found by its address alone, whatever the MAC */
    ovdrv_session_entry key;
    // The MAC stays zero while the session was loaded with kMacA, so a search that compared MACs
    // would miss it.
    memset(&key, 0, sizeof key);
    key.ip = p.ip;
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
    EXPECT_EQ(ovdrv_tab_search(OVDRV_TAB_SESSIONS, &key, &key), 0);
    delete r;
}

/* ------------------------------------------------------------- refusals -- */

struct refusal {
    const char *name;
    // Works on the case's own copy of a good snapshot. It is a plain function pointer, so the
    // lambdas in the table cannot capture anything.
    void (*spoil)(bytes &s);
    std::vector<std::string> names;
    // A part of the message the restore must give. It proves that the intended check refused the
    // snapshot and not an earlier one, so rewording a message there means changing it here.
    const char *says;
};

// For the cases where the snapshot is good and only the list of adapters differs.
void no_change(bytes &) {}

// The cases up to the adapters' names leave length and checksum as they fall, since those or the
// head are what is tested; the later ones reseal to get past them. The table copies kNames while
// it is initialised, which works because kNames is defined earlier in the same file.
const refusal kRefusals[] = {
    {"empty", [](bytes &s) { s.clear(); }, kNames, "shorter than a head"},
    {"cut in the head", [](bytes &s) { s.resize(20); }, kNames, "shorter than a head"},
    {"cut off by one byte", [](bytes &s) { s.pop_back(); }, kNames, "cut off"},
    {"cut off in half", [](bytes &s) { s.resize(s.size() / 2); }, kNames, "cut off"},
    {"a byte more", [](bytes &s) { s.push_back(0); }, kNames, "cut off"},
    {"another file", [](bytes &s) { s[0] = 'X'; }, kNames, "not a state file"},
    {"another version", [](bytes &s) { set32(s, 8, 2); }, kNames, "version 2"},
    {"a byte damaged", [](bytes &s) { s[s.size() - 3] ^= 0x40; }, kNames, "checksum"},
    {"another gateway's adapters", no_change, {"lan0", "eth9"}, "another gateway's"},
    {"one adapter fewer now", no_change, {"lan0"}, "another gateway's"},
    {"one adapter more now", no_change, {"lan0", "wan0", "eth2"}, "another gateway's"},
    {"an unknown section",
     [](bytes &s) {
         // A table's section has the kind 0x100 plus the table's number. This one gets the number
         // of a table that exists but has no section of its own in a snapshot.
         set32(s, section_at(s, 0x100 + OVDRV_TAB_DNS), 0x100 + OVDRV_TAB_IFTAB);
         reseal(s);
     },
     kNames, "unknown section"},
    {"entries of another size",
     [](bytes &s) {
         // Half the entry size and twice the count keep the section's length: one entry of 8 bytes
         // becomes two of 4. The sections behind it are still found, and only the entry size is
         // wrong.
         size_t at = section_at(s, 0x100 + OVDRV_TAB_WHITE_MACS);
         uint32_t count;
         memcpy(&count, s.data() + at + 8, 4);
         set32(s, at + 4, 4);
         set32(s, at + 8, count * 2);
         reseal(s);
     },
     kNames, "entries of 4 bytes"},
    {"more entries than the list holds",
     [](bytes &s) {
         size_t at = section_at(s, 0x100 + OVDRV_TAB_WHITE_MACS);
         set32(s, at + 8, 11);
         // fill put one white MAC, so the new bytes go in after the 12-byte head and that 8-byte
         // entry. With the 80 zero bytes there are 88, which is 11 entries: the section is whole
         // and only one over its bound.
         s.insert(s.begin() + (long)at + 12 + 8, 10 * 8, 0);
         reseal(s);
     },
     kNames, "at most 10"},
    {"a count past the end",
     [](bytes &s) {
         // 90000 entries of 24 bytes would take 2160000 bytes, where the section really holds 301
         // entries. The restore must find this before it reads any of them.
         set32(s, section_at(s, 0x100 + OVDRV_TAB_NAT) + 8, 90000);
         reseal(s);
     },
     kNames, "cut off"},
    {"a section twice",
     [](bytes &s) {
         size_t at = section_at(s, 2);
         uint32_t h[3];
         memcpy(h, s.data() + at, 12);
         // A separate copy, because vector::insert may not take its range from the vector it
         // inserts into.
         bytes copy(s.begin() + (long)at, s.begin() + (long)(at + 12 + (size_t)h[1] * h[2]));
         s.insert(s.end(), copy.begin(), copy.end());
         uint32_t sections;
         memcpy(&sections, s.data() + 20, 4);
         // Without the higher count the restore would not come to the second copy as a section.
         set32(s, 20, sections + 1);
         reseal(s);
     },
     kNames, "twice"},
    {"a switch out of range",
     [](bytes &s) {
         // Past the 12-byte section head, the word at offset 32 of the settings becomes 2, a value
         // its check must turn down.
         set32(s, section_at(s, 1) + 12 + 32, 2);
         reseal(s);
     },
     kNames, "out of range"},
    {"a translation's port given twice",
     [](bytes &s) {
         // The entries follow the 12-byte section head, 24 bytes each, so the second one begins at
         // offset 24 from here.
         size_t at = section_at(s, 0x100 + OVDRV_TAB_NAT) + 12;
         /* the second translation a copy of the first to another
          * remote port: another flow on the same port */
         memcpy(s.data() + at + 24, s.data() + at, 24);
         s[at + 24 + 6] ^= 0x01;
         reseal(s);
     },
     kNames, "translations are not whole"},
    {"a translation outside its pool",
     [](bytes &s) {
         size_t at = section_at(s, 0x100 + OVDRV_TAB_NAT) + 12;
         // The port's high byte comes first, so whatever the low byte is, the port now lies
         // between 4096 and 4351.
         s[at + 4] = 0x10; /* port 0x10xx, below the pool */
         reseal(s);
     },
     kNames, "translations are not whole"},
};

TEST_F(StateTest, DamagedOrForeignSnapshotsAreRefusedAndChangeNothing)
{
    fill();
    std::vector<uint8_t> good;
    ASSERT_EQ(state_capture(&good), 0);
    for (const refusal &r : kRefusals) {
        SCOPED_TRACE(r.name);
        // A new core for each case, so that nothing one refusal might leave can help or hide the
        // next.
        reload(10);
        const uint32_t tick = ovdrv_tick();
        bytes s = good;
        r.spoil(s);
        char error[400] = "";
        state_summary summary;
        EXPECT_EQ(state_restore(s.data(), s.size(), r.names, &summary, error, sizeof error), -1);
        EXPECT_NE(strstr(error, r.says), nullptr) << error;
        expect_as_loaded();
        // A refusal must also leave the clock alone: the tick may move on to the saved one only
        // once the snapshot is accepted.
        EXPECT_EQ(ovdrv_tick(), tick);
    }
}

/* ------------------------------------------------------ saves in a row -- */

bytes read_all(const std::string &path)
{
    std::vector<uint8_t> data;
    char error[400];
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The read
    // also goes through the owner and mode checks, so each save is seen to leave a private file.
    EXPECT_EQ(state_read_file(path.c_str(), &data, error, sizeof error), 0) << error;
    return data;
}

// Tells the two kinds of save apart: a whole write renames a new file over the old one while both
// exist, so the number changes, and a head written in place keeps it.
ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/* olvaned saves every second: a save writes the file whole when anything
 * it holds changed since the last save, and over an unchanged core only
 * the head (the tick and time); either way the file is byte for byte what
 * a capture at that moment gives, so its restore is the same too. */
TEST_F(StateTest, EverySaveLeavesWhatACaptureGivesAndRewritesOnlyWhatChanged)
{
    fill();
    char tmpl[] = "/tmp/olvaned-saves-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/state";
    char error[400];
    auto save = [&](const char *what, bool whole) {
        SCOPED_TRACE(what);
        // The counts run on for the whole process, whatever test made the saves, so only the
        // differences are checked.
        const state_save_counts before = state_saves();
        ASSERT_EQ(state_save(path.c_str(), error, sizeof error), 0) << error;
        const state_save_counts after = state_saves();
        EXPECT_EQ(after.whole - before.whole, whole ? 1u : 0u);
        EXPECT_EQ(after.heads - before.heads, whole ? 0u : 1u);
        bytes now;
        // The clock is virtual and stands still between the save and this capture, so even the
        // tick and the system time in the two heads must agree.
        ASSERT_EQ(state_capture(&now), 0);
        EXPECT_TRUE(read_all(path) == now) << "the file is not what a capture gives";
    };
    save("first", true);
    const ino_t first = inode_of(path);
    // Time alone must not count as a change: the tick and time are in the head, and no section may
    // be taken again for them.
    tick(25);
    save("nothing changed", false);
    EXPECT_EQ(inode_of(path), first) << "rewritten";
    uint32_t tick_in_file;
    memcpy(&tick_in_file, read_all(path).data() + 24, 4);
    EXPECT_EQ(tick_in_file, ovdrv_tick());

    ovdrv_accounting_entry a;
    // Holds only the key at first; the change below fills in the rest when it runs, with the
    // counters as they are then.
    memset(&a, 0, sizeof a);
    memcpy(a.mac, kMacB, 6);
    a.ip = nip("10.0.0.6");
    const struct {
        const char *what;
        std::function<void()> change;
    } changes[] = {
        {"a client's counters",
         [&] {
             kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
             ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &a, &a), 0);
             a.up_total_lo += 1;
             ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &a), 0);
         }},
        {"a new translation",
         [&] {
             // Outside the 300 ports of fill, so this is a new flow and not one more packet of a
             // known one.
             bytes f = tcp_out(41000);
             ASSERT_EQ(stage(f, OVDRV_OUTBOUND), 0);
         }},
        {"a setting", [&] { ovdrv_cfg.http_port = 8081; }},
        {"the filtering switch", [&] { ovdrv_filter_enabled = 1; }},
        {"an adapter", [&] { add_iface(kWan, "wan0", nip("198.51.100.2"), 1); }},
        {"a client's address and MAC",
         [&] {
             ovdrv_ipmac_entry im = {nip("10.0.0.9"), {0}, 0, ovdrv_tick() + 300};
             kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IPMAC));
             ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IPMAC, &im), 0);
         }},
        /* the section of a table that changed is taken again only where
         * its buckets changed: translations gone and renewed here and
         * there, one chain grown, a whole table cleared, and then the
         * sessions' end and every translation's expiry */
        {"translations gone and renewed all over the table",
         [&] {
             // Taken before the guard, since entries takes the same lock.
             const std::vector<bytes> all = entries(OVDRV_TAB_NAT);
             ASSERT_GT(all.size(), 250u);
             kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NAT));
             // Steps of 7 alternate between even and odd, so entry 0 is renewed, 7 deleted, 14
             // renewed, 21 deleted and so on, and both kinds of change are spread over the blocks.
             for (size_t i = 0; i < all.size(); i += 7) {
                 ovdrv_nat_entry e;
                 memcpy(&e, all[i].data(), sizeof e);
                 if (i % 2)
                     ASSERT_EQ(ovdrv_tab_delete(OVDRV_TAB_NAT, &e), 0);
                 else {
                     e.expiry += 77;
                     ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_NAT, &e), 0);
                 }
             }
         }},
        {"a translation chained behind another",
         [&] {
             const std::vector<bytes> all = entries(OVDRV_TAB_NAT);
             ovdrv_nat_entry e;
             memcpy(&e, all[3].data(), sizeof e);
             const uint32_t bucket = ovdrv_tab_bucket_of(OVDRV_TAB_NAT, &e);
             kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NAT));
             // Tries remote addresses from 1 upwards until the entry falls into the bucket of the
             // one it was copied from. The loop ends at the latest at that entry's own remote
             // address.
             for (uint32_t ip = 1;; ip++) {
                 e.remote_ip = ip;
                 if (ovdrv_tab_bucket_of(OVDRV_TAB_NAT, &e) == bucket)
                     break;
             }
             ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_NAT, &e), 0);
         }},
        {"a table cleared",
         [&] {
             kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
             ASSERT_EQ(ovdrv_tab_clear(OVDRV_TAB_ARPROXY), 0);
         }},
        {"translations gone with their expiry", [&] { tick(36000); }},
    };
    // The changes run in order on one core, and each must alter what the earlier ones left, or the
    // whole save would not come. The second save shows that a change is written once and then
    // forgotten. The last change moves the clock 36000 ticks, which is the 3600 s of the sessions.
    for (const auto &c : changes) {
        tick(3);
        c.change();
        save(c.what, true);
        tick(12);
        save("and then nothing", false);
    }
    /* a file that is not the one written last is written whole */
    ASSERT_EQ(unlink(path.c_str()), 0);
    // No section changed, so only the missing file can be the reason: the head cannot be written
    // into it and the save falls back to a whole write.
    save("the file gone", true);
    ASSERT_EQ(unlink(path.c_str()), 0);
    rmdir(dir.c_str());
}

TEST_F(StateTest, RefusedWhenAdaptersAreBoundAlready)
{
    // No reload follows, so the adapters of SetUp are still bound. Snapshot and names are both
    // good, which leaves the bound adapters as the only ground for refusing.
    fill();
    std::vector<uint8_t> snapshot;
    ASSERT_EQ(state_capture(&snapshot), 0);
    char error[400] = "";
    state_summary summary;
    /* this core still has its interface table */
    EXPECT_EQ(
        state_restore(snapshot.data(), snapshot.size(), kNames, &summary, error, sizeof error), -1);
    EXPECT_NE(strstr(error, "bound already"), nullptr) << error;
}

TEST_F(StateTest, FailedAllocationTakesBackWhatWasPut)
{
    fill();
    std::vector<uint8_t> snapshot;
    ASSERT_EQ(state_capture(&snapshot), 0);
    /* allocations in turn fail (the first ones each, then one in 47),
     * until one past the last */
    for (int n = 0;; n += n < 40 ? 1 : 47) {
        SCOPED_TRACE(n);
        // n runs from 0 to 40 one by one and then 87, 134 and so on. Each try gets a fresh core,
        // since the one before has been through a failed restore.
        reload(0);
        char error[400] = "";
        state_summary summary;
        // Set right before the restore, so that n counts its allocations and not those of the
        // reload, and switched off again before the checks.
        kn_alloc_fail_after(n);
        int r =
            state_restore(snapshot.data(), snapshot.size(), kNames, &summary, error, sizeof error);
        kn_alloc_fail_after(-1);
        if (r == 0)
            break;
        expect_as_loaded();
        // Ends the test if the restore never succeeds, as the loop has no other bound.
        ASSERT_LT(n, 2000);
    }
}

/* ----------------------------------------------------------------- file -- */

class StateFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // An array and not a pointer to the literal, because mkdtemp writes the directory's name
        // over the X's.
        char tmpl[] = "/tmp/olvaned-state-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/state";
    }
    void TearDown() override
    {
        // Failures are ignored, as not every test makes all three names. The directory goes last
        // because rmdir needs it empty.
        unlink(path.c_str());
        unlink((path + ".tmp").c_str());
        unlink((dir + "/link").c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST_F(StateFile, WrittenPrivateWholeAndReadBack)
{
    // With a umask of 0 nothing is masked out, so the mode 0600 checked below must come from the
    // write itself. The umask belongs to the whole process and is put back right after.
    const mode_t old = umask(0);
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7);
    char error[400];
    ASSERT_EQ(state_write_file(path.c_str(), data, error, sizeof error), 0) << error;
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The temporary file was renamed into place, so nothing is left under its own name.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(state_read_file(path.c_str(), &back, error, sizeof error), 0) << error;
    EXPECT_EQ(back, data);
    /* a second write replaces it whole */
    data.resize(10);
    // Much shorter than the first: writing over the old file without cutting it would leave 99990
    // of its bytes behind.
    ASSERT_EQ(state_write_file(path.c_str(), data, error, sizeof error), 0) << error;
    ASSERT_EQ(state_read_file(path.c_str(), &back, error, sizeof error), 0) << error;
    EXPECT_EQ(back, data);
}

TEST_F(StateFile, MissingIsNoneAndAnUnsafeFileIsNotRead)
{
    std::vector<uint8_t> back;
    char error[400];
    // Missing is 1 and not -1, so that a first start is not taken for a refused file.
    EXPECT_EQ(state_read_file(path.c_str(), &back, error, sizeof error), 1);
    std::vector<uint8_t> data(10, 1);
    ASSERT_EQ(state_write_file(path.c_str(), data, error, sizeof error), 0) << error;
    // Gives group and others the right to read, and any bit in 077 is enough to refuse the file.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(state_read_file(path.c_str(), &back, error, sizeof error), -1);
    EXPECT_NE(strstr(error, "only it may read"), nullptr) << error;
    EXPECT_TRUE(back.empty());
    // Private again, so that the link alone is the reason for the next refusal: the open does not
    // follow a symbolic link in the last part of the path.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(symlink(path.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(state_read_file((dir + "/link").c_str(), &back, error, sizeof error), -1);
}

TEST(StateDefaultPath, BesideTheControlDeviceUnlessSet)
{
    // A value from the surroundings would win over the control path and decide the next two
    // checks.
    unsetenv("OLVANE_STATE_FILE");
    EXPECT_EQ(state_default_path("/tmp/t1/control"), "/tmp/t1/state");
    // Without a slash there is no directory to keep, so the file is "state" in the working
    // directory.
    EXPECT_EQ(state_default_path("control"), "state");
    setenv("OLVANE_STATE_FILE", "/tmp/elsewhere", 1);
    EXPECT_EQ(state_default_path("/tmp/t1/control"), "/tmp/elsewhere");
    unsetenv("OLVANE_STATE_FILE");
}

} // namespace
