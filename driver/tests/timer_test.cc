/*
 * timer_test.cc - the tick, the periodic expiry of table entries, the DHCP
 * retransmission, the Unix-time cache, the address parser and the start and
 * stop of the core.
 */
#include "driver/config.h"
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{

class Tick : public DriverTest
{
  protected:
    void put(uint32_t table, const void *entry)
    {
        kn_lock_guard g(ovdrv_tab_lock(table));
        ASSERT_EQ(ovdrv_tab_put_copy(table, entry), 0);
        /* as translation does for every expiry it sets */
        if (table == OVDRV_TAB_NAT)
            ovdrv_nat_due_note_entry(static_cast<const ovdrv_nat_entry *>(entry));
    }
    bool present(uint32_t table, const void *key)
    {
        std::vector<uint8_t> out(ovdrv_tab_entry_size(table));
        kn_lock_guard g(ovdrv_tab_lock(table));
        return ovdrv_tab_search(table, key, out.data()) == 0;
    }
    uint32_t count(uint32_t table)
    {
        uint32_t total = 0;
        std::vector<uint8_t> out((size_t)ovdrv_tab_entry_size(table) * 1024);
        ovdrv_tab_cursor c;
        ovdrv_tab_iter_init(&c);
        kn_lock_guard g(ovdrv_tab_lock(table));
        for (;;) {
            uint32_t n = 0, words = 0;
            if (ovdrv_tab_iterate(table, &c, out.data(), 1024, &n, &words) != 0 || n == 0)
                break;
            total += n;
        }
        return total;
    }
    ovdrv_redirect_entry redirect(uint32_t ip, uint32_t expiry)
    {
        ovdrv_redirect_entry e;
        memset(&e, 0, sizeof e);
        e.client_ip = ip;
        e.expiry = expiry;
        return e;
    }
    ovdrv_arproxy_entry arproxy(uint32_t ip, uint32_t expiry)
    {
        ovdrv_arproxy_entry e;
        memset(&e, 0, sizeof e);
        e.ip = ip;
        e.expiry = expiry;
        return e;
    }
};

TEST_F(Tick, CountsOnePerHundredMilliseconds)
{
    EXPECT_EQ(ovdrv_tick(), 0u);
    kn_vclock_advance(OVDRV_TICK_100NS - 1);
    EXPECT_EQ(ovdrv_tick(), 0u);
    kn_vclock_advance(1);
    EXPECT_EQ(ovdrv_tick(), 1u);
    tick(25);
    EXPECT_EQ(ovdrv_tick(), 26u);
}

TEST_F(Tick, EntryExpiringNowSurvivesThisTickAndGoesOnTheNext)
{
    auto r = redirect(1, 3);
    put(OVDRV_TAB_REDIRECT, &r);
    ovdrv_ipmac_entry m;
    memset(&m, 0, sizeof m);
    m.ip = 9;
    m.expiry = 3;
    put(OVDRV_TAB_IPMAC, &m);
    auto a = arproxy(7, 3);
    put(OVDRV_TAB_ARPROXY, &a);
    tick(3);
    EXPECT_TRUE(present(OVDRV_TAB_REDIRECT, &r));
    EXPECT_TRUE(present(OVDRV_TAB_IPMAC, &m));
    EXPECT_TRUE(present(OVDRV_TAB_ARPROXY, &a));
    tick();
    EXPECT_FALSE(present(OVDRV_TAB_REDIRECT, &r));
    EXPECT_FALSE(present(OVDRV_TAB_IPMAC, &m));
    EXPECT_FALSE(present(OVDRV_TAB_ARPROXY, &a));
}

TEST_F(Tick, ExpiredEntriesBehindAFullPassOfLiveOnesAreReached)
{
    /* Redirect has 1000 buckets and one pass takes 1000 entries; the key
     * of these entries is the address, so address b lands in bucket b. */
    for (uint32_t b = 0; b < 500; b++)
        for (uint32_t k = 0; k < 2; k++) {
            auto live = redirect(b + 1000 * k, 1000000);
            put(OVDRV_TAB_REDIRECT, &live);
        }
    for (uint32_t b = 500; b < 1000; b++) {
        auto old = redirect(b, 0);
        put(OVDRV_TAB_REDIRECT, &old);
    }
    tick(3);
    EXPECT_EQ(count(OVDRV_TAB_REDIRECT), 1000u);
    auto old = redirect(777, 0);
    EXPECT_FALSE(present(OVDRV_TAB_REDIRECT, &old));
}

TEST_F(Tick, DeletionsInAChainLongerThanAPassDoNotMakeTheNextPassSkip)
{
    /* Arproxy: 256 buckets, 256 entries a pass.  600 entries in bucket 0,
     * every second one expired: three passes must reach all of them. */
    for (uint32_t k = 0; k < 600; k++) {
        auto e = arproxy(256 * k, k % 2 ? 0 : 1000000);
        put(OVDRV_TAB_ARPROXY, &e);
    }
    tick(3);
    EXPECT_EQ(count(OVDRV_TAB_ARPROXY), 300u);
}

TEST_F(Tick, IdleSessionsLeaveWithTheirCountersOnlyAfterTheIdleTime)
{
    ovdrv_cfg.idle_timeout = 2; /* 20 ticks */
    ovdrv_session_entry s;
    memset(&s, 0, sizeof s);
    s.mac[5] = 1;
    s.ip = 0x0100000a;
    s.last_activity = 0;
    s.expiry = 100000;
    put(OVDRV_TAB_SESSIONS, &s);
    ovdrv_session_entry later = s;
    later.mac[5] = 2;
    later.ip = 0x0200000a;
    later.last_activity = 5;
    put(OVDRV_TAB_SESSIONS, &later);
    ovdrv_accounting_entry acc;
    memset(&acc, 0, sizeof acc);
    memcpy(acc.mac, s.mac, 6);
    acc.ip = s.ip;
    put(OVDRV_TAB_ACCOUNTING, &acc);
    ovdrv_bandwidth_entry bw;
    memset(&bw, 0, sizeof bw);
    memcpy(bw.mac, s.mac, 6);
    bw.ip = s.ip;
    put(OVDRV_TAB_BANDWIDTH, &bw);

    tick(20);
    EXPECT_TRUE(present(OVDRV_TAB_SESSIONS, &s)) << "removed within the first idle time";
    tick();
    EXPECT_FALSE(present(OVDRV_TAB_SESSIONS, &s));
    EXPECT_FALSE(present(OVDRV_TAB_ACCOUNTING, &acc));
    EXPECT_FALSE(present(OVDRV_TAB_BANDWIDTH, &bw));
    tick(3); /* now 24: last active 19 ticks ago */
    EXPECT_TRUE(present(OVDRV_TAB_SESSIONS, &later));
    tick(); /* now 25: exactly 20 ticks */
    EXPECT_FALSE(present(OVDRV_TAB_SESSIONS, &later));
}

/* A pass is made only once the least expiry of a table has passed: the
 * bound must follow every put (a new entry, one renewed to an earlier
 * expiry) and the entries a pass keeps, so that each entry still goes on
 * the tick after its expiry, in every table walked for expiry. */
TEST_F(Tick, EveryExpiryIsMetAtItsTickWhilePassesWithNothingDueAreLeftOut)
{
    const uint32_t tables[] = {OVDRV_TAB_REDIRECT, OVDRV_TAB_IPMAC, OVDRV_TAB_ARPROXY,
                               OVDRV_TAB_DHCP};
    for (uint32_t table : tables) {
        SCOPED_TRACE(table);
        std::vector<uint8_t> entry(ovdrv_tab_entry_size(table));
        const size_t expiry_at =
            table == OVDRV_TAB_REDIRECT  ? offsetof(ovdrv_redirect_entry, expiry)
            : table == OVDRV_TAB_IPMAC   ? offsetof(ovdrv_ipmac_entry, expiry)
            : table == OVDRV_TAB_ARPROXY ? offsetof(ovdrv_arproxy_entry, expiry)
                                         : offsetof(ovdrv_dhcp_entry, expiry);
        const uint32_t base = ovdrv_tick();
        /* the first word is part of every one of these tables' keys */
        auto make = [&](uint32_t key, uint32_t expiry) {
            std::fill(entry.begin(), entry.end(), 0);
            memcpy(entry.data(), &key, 4);
            memcpy(entry.data() + expiry_at, &expiry, 4);
            put(table, entry.data());
            return entry;
        };
        /* expiries in ticks from base; after the pass that takes key 1,
         * key 3 is renewed from a late expiry to an early one, and key 5
         * comes in with one earlier than every other left */
        const auto e1 = make(1, base + 4);
        const auto e2 = make(2, base + 12);
        auto e3 = make(3, base + 40);
        std::vector<uint8_t> e5;
        const struct {
            uint32_t at; /* ticks from base */
            const std::vector<uint8_t> *gone;
        } steps[] = {{5, &e1}, {8, &e3}, {11, &e5}, {13, &e2}};
        for (const auto &step : steps) {
            while (ovdrv_tick() < base + step.at - 1) {
                tick();
                if (ovdrv_tick() == base + 6)
                    e3 = make(3, base + 7);
                if (ovdrv_tick() == base + 9)
                    e5 = make(5, base + 10);
            }
            EXPECT_TRUE(present(table, step.gone->data())) << "gone early, tick " << step.at;
            tick();
            EXPECT_FALSE(present(table, step.gone->data())) << "still there, tick " << step.at;
        }
        EXPECT_EQ(count(table), 0u);
    }
}

/* The refill is left out while the table is as a refill that changed
 * nothing left it; a payment (or any change) in between is refilled on
 * the next tick. */
TEST_F(Tick, CreditPaidAfterTheRefillSettledIsRefilledOnTheNextTick)
{
    ovdrv_bandwidth_entry bw;
    memset(&bw, 0, sizeof bw);
    bw.mac[5] = 1;
    bw.ip = 0x0100000a;
    bw.down_rate = bw.up_rate = 1000;
    bw.down_credit = bw.down_max = bw.up_credit = bw.up_max = 10000;
    put(OVDRV_TAB_BANDWIDTH, &bw);
    tick(5); /* full: nothing to refill */
    bw.down_credit = 0;
    put(OVDRV_TAB_BANDWIDTH, &bw);
    tick();
    ovdrv_bandwidth_entry now = bw;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_BANDWIDTH, &now, &now), 0);
    }
    EXPECT_EQ(now.down_credit, 100u);
    EXPECT_EQ(now.up_credit, 10000u);
}

/* The same for the roll-over of the second: once every client is at rest
 * it is left out, and bytes counted after that are rolled over at the
 * next second. */
TEST_F(Tick, BytesCountedAfterTheRollOverSettledAreRolledOverAtTheNextSecond)
{
    ovdrv_session_entry s;
    memset(&s, 0, sizeof s);
    s.mac[5] = 1;
    s.ip = 0x0100000a;
    s.expiry = 100000;
    put(OVDRV_TAB_SESSIONS, &s);
    ovdrv_accounting_entry acc;
    memset(&acc, 0, sizeof acc);
    memcpy(acc.mac, s.mac, 6);
    acc.ip = s.ip;
    put(OVDRV_TAB_ACCOUNTING, &acc);
    tick(30);
    acc.down_bytes = 3000;
    put(OVDRV_TAB_ACCOUNTING, &acc);
    tick(10);
    ovdrv_accounting_entry now = acc;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &now, &now), 0);
    }
    EXPECT_EQ(now.down_bytes, 0u);
    EXPECT_EQ(now.down_last, 3000u);
    EXPECT_EQ(now.down_avg300, 10u);
}

/* Time-outs whose tick count (x 10) does not fit 32 bits: wrapped, they
 * would end sessions after a few ticks. */
TEST_F(Tick, IdleTimeoutBeyondTheTickRangeDoesNotWrapToAShortOne)
{
    ovdrv_session_entry s;
    memset(&s, 0, sizeof s);
    s.ip = 5;
    s.expiry = 100000;
    put(OVDRV_TAB_SESSIONS, &s);
    for (uint32_t seconds : {429496730u, 858993460u, 0xFFFFFFFFu}) { /* 4 and 8 ticks wrapped */
        SCOPED_TRACE(seconds);
        ovdrv_cfg.idle_timeout = seconds;
        tick(20);
        EXPECT_TRUE(present(OVDRV_TAB_SESSIONS, &s));
    }
}

TEST_F(Tick, WithoutAnIdleTimeoutNoSessionIsRemovedForIdleness)
{
    ovdrv_session_entry s;
    memset(&s, 0, sizeof s);
    s.ip = 5;
    put(OVDRV_TAB_SESSIONS, &s);
    tick(500);
    EXPECT_TRUE(present(OVDRV_TAB_SESSIONS, &s));
}

TEST_F(Tick, TranslationsExpireOnEveryTenthTickWithTheirReverseEntry)
{
    ovdrv_nat_entry n;
    memset(&n, 0, sizeof n);
    n.remote_ip = 0x01020304;
    n.nat_port = 0x1234;
    n.remote_port = 0x5000;
    n.protocol = 6;
    n.expiry = 2;
    n.client_ip = 0x0a000005;
    n.client_port = 0x4444;
    put(OVDRV_TAB_NAT, &n);
    ovdrv_natmap_entry m;
    memset(&m, 0, sizeof m);
    m.client_ip = n.client_ip;
    m.remote_ip = n.remote_ip;
    m.client_port = n.client_port;
    m.remote_port = n.remote_port;
    m.protocol = 6;
    m.nat_port = n.nat_port;
    put(OVDRV_TAB_NATMAP, &m);
    tick(9);
    EXPECT_TRUE(present(OVDRV_TAB_NAT, &n));
    EXPECT_TRUE(present(OVDRV_TAB_NATMAP, &m));
    tick();
    EXPECT_FALSE(present(OVDRV_TAB_NAT, &n));
    EXPECT_FALSE(present(OVDRV_TAB_NATMAP, &m));
}

/* The k-th of many TCP mappings whose keys spread over the whole of Nat. */
ovdrv_nat_entry spread_mapping(uint32_t k, uint32_t expiry)
{
    ovdrv_nat_entry n;
    memset(&n, 0, sizeof n);
    n.remote_ip = 0x0a000000 + 7919 * k;
    n.nat_port = (uint16_t)(1024 + k);
    n.remote_port = 80;
    n.protocol = 6;
    n.expiry = expiry;
    return n;
}

TEST_F(Tick, TranslationPassReachesEveryExpiredEntryOfTheWholeTable)
{
    /* The pass takes the 98304 buckets of Nat a slice at a time: expired
     * entries spread over the whole table, more of them than a slice, all
     * go on the tenth tick, and the live ones among them stay. */
    std::vector<ovdrv_nat_entry> live, old;
    for (uint32_t k = 0; k < 1500; k++) {
        ovdrv_nat_entry n = spread_mapping(k, k % 3 ? 2 : 1000000);
        put(OVDRV_TAB_NAT, &n);
        (k % 3 ? old : live).push_back(n);
    }
    tick(10);
    EXPECT_EQ(count(OVDRV_TAB_NAT), (uint32_t)live.size());
    for (const auto &n : live)
        EXPECT_TRUE(present(OVDRV_TAB_NAT, &n));
    EXPECT_FALSE(present(OVDRV_TAB_NAT, &old.back()));
}

/* A pass walks only the blocks of Nat where a mapping may have expired:
 * mappings spread over the whole table, expiring at different passes, and
 * more put into blocks already walked, each go at the first pass after
 * their expiry and not before. */
TEST_F(Tick, TranslationPassesSkipBlocksWithNothingDueAndMeetEveryExpiry)
{
    std::vector<ovdrv_nat_entry> all;
    auto make = [&](uint32_t k, uint32_t expiry) {
        ovdrv_nat_entry n = spread_mapping(k, expiry);
        put(OVDRV_TAB_NAT, &n);
        all.push_back(n);
    };
    const uint32_t base = ovdrv_tick();
    for (uint32_t k = 0; k < 600; k++)
        make(k, base + 10 * (1 + k % 5) + 3);
    for (uint32_t pass = 1; pass <= 8; pass++) {
        tick(10);
        const uint32_t now = ovdrv_tick();
        uint32_t wrong = 0;
        for (const auto &n : all)
            wrong += present(OVDRV_TAB_NAT, &n) != !(n.expiry < now);
        EXPECT_EQ(wrong, 0u) << "after the pass at tick " << now - base;
        /* into blocks walked already: later ones, and ones due sooner than
         * what those blocks kept */
        if (pass == 2)
            for (uint32_t k = 600; k < 900; k++)
                make(k, now + (k % 2 ? 14 : 4));
    }
    EXPECT_EQ(count(OVDRV_TAB_NAT), 0u);
}

TEST_F(Tick, StoredDhcpAnswerGoesOutOncePerTickUntilItExpires)
{
    nd_handle binding = open_binding();
    add_iface(binding, "eth1", 0x0100000a, 0);
    ovdrv_dhcp_pack_entry e;
    memset(&e, 0, sizeof e);
    e.yiaddr = 0x0500000a;
    e.binding = binding;
    e.expiry = 50;
    e.length = 342;
    for (uint32_t i = 0; i < e.length; i++)
        e.frame[i] = (uint8_t)(i * 7);
    put(OVDRV_TAB_DHCP_PACK, &e);
    ndm_set_auto_complete(true);
    tick(50);
    auto sent = ndm_records();
    ASSERT_EQ(sent.size(), 50u);
    for (auto &r : sent) {
        EXPECT_EQ(r.kind, NDM_SENT);
        EXPECT_EQ(r.handle, binding);
        EXPECT_TRUE(r.flags & ND_FLAG_DONT_LOOPBACK);
        ASSERT_EQ(r.frame.size(), 342u);
        EXPECT_EQ(memcmp(r.frame.data(), e.frame, 342), 0);
    }
    EXPECT_TRUE(present(OVDRV_TAB_DHCP_PACK, &e));
    tick();
    EXPECT_FALSE(present(OVDRV_TAB_DHCP_PACK, &e));
    EXPECT_EQ(ndm_records().size(), 50u);
    ndm_set_auto_complete(false);
}

TEST_F(Tick, DhcpAnswerOfAnUnboundAdapterIsNotSent)
{
    nd_handle binding = open_binding(); /* no interface entry: unbound */
    ovdrv_dhcp_pack_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    e.expiry = 5;
    e.length = 300;
    put(OVDRV_TAB_DHCP_PACK, &e);
    tick(10);
    EXPECT_TRUE(ndm_records().empty());
    EXPECT_FALSE(present(OVDRV_TAB_DHCP_PACK, &e));
}

TEST_F(Tick, DhcpEntriesExpireWithTheirTrace)
{
    debug_on(OVDRV_DBG_DHCP);
    ovdrv_dhcp_entry d;
    memset(&d, 0, sizeof d);
    d.yiaddr = 0x0700000a;
    d.expiry = 1;
    put(OVDRV_TAB_DHCP, &d);
    tick(2);
    EXPECT_FALSE(present(OVDRV_TAB_DHCP, &d));
    EXPECT_EQ(debug_text(), "ovdrv_tab_periodic_refresh: Cur_time: 1 Entry: 1\n"
                            "ovdrv_tab_periodic_refresh: Cur_time: 2 Entry: 1\n"
                            "ovdrv_tab_periodic_refresh: Removing an old DHCP entry: 0x700000a\n");
}

TEST_F(Tick, FailedSnapshotSkipsTheTableForOneTick)
{
    debug_on(OVDRV_DBG_REFRESH);
    auto r = redirect(1, 0);
    put(OVDRV_TAB_REDIRECT, &r);
    kn_alloc_fail_all(true);
    tick();
    kn_alloc_fail_all(false);
    EXPECT_TRUE(present(OVDRV_TAB_REDIRECT, &r));
    EXPECT_NE(debug_text().find("failed to allocate memory for table information retrieval"),
              std::string::npos);
    tick();
    EXPECT_FALSE(present(OVDRV_TAB_REDIRECT, &r));
}

/* ------------------------------------------------------------ clocks -- */

TEST_F(Tick, UnixTimeIsCachedForUpToASecond)
{
    /* the fixture starts on a whole second; move to .7 of a later one, so
     * that the cache (last filled at start-up) is stale */
    kn_vclock_advance(27000000);
    uint32_t t = ovdrv_time();
    EXPECT_EQ(t, FIXTURE_START_UNIX + 2);
    kn_vclock_advance(6000000); /* 0.6 s later, across the second boundary */
    EXPECT_EQ(ovdrv_time(), t);
    kn_vclock_advance(5000000);
    EXPECT_EQ(ovdrv_time(), t + 1);
}

TEST(TimerHelpers, DottedAddressesAreParsedStrictly)
{
    struct {
        const char *text;
        uint8_t bytes[4];
    } good[] = {
        {"192.168.0.1", {0xC0, 0xA8, 0x00, 0x01}},
        {"01.002.3.4", {1, 2, 3, 4}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"255.255.255.255", {255, 255, 255, 255}},
    };
    for (auto &c : good) {
        uint32_t v = ovdrv_inet_addr(c.text);
        EXPECT_EQ(memcmp(&v, c.bytes, 4), 0) << c.text;
    }
    const char *bad[] = {"1.2.3.256", "1.2.3", "1..2.3", "1.2.3.4x", "1234.1.1.1",
                         " 1.2.3.4",  "",      "1.2.3.", ".1.2.3",   "0.0.0.0"};
    for (const char *t : bad)
        EXPECT_EQ(ovdrv_inet_addr(t), 0u) << t;
    EXPECT_EQ(ovdrv_swap32(0x01020304u), 0x04030201u);
    EXPECT_EQ(ovdrv_swap16(0x0102), 0x0201);
}

/* ------------------------------------------------------- start, stop -- */

class CoreStart : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kn_vclock_enable(FIXTURE_START_TIME);
        blocks = kn_alloc_live_blocks();
    }
    void TearDown() override
    {
        kn_alloc_fail_after(-1);
        kn_vclock_disable();
        EXPECT_EQ(kn_alloc_live_blocks(), blocks);
    }
    size_t blocks = 0;
};

TEST_F(CoreStart, FailedStartReleasesWhatItSetUp)
{
    int failures = 0;
    for (long n = 0; n < 200; n++) {
        kn_alloc_fail_after(n);
        int r = ovdrv_init();
        kn_alloc_fail_after(-1);
        if (r == 0) {
            ovdrv_fini();
            break;
        }
        failures++;
        EXPECT_EQ(kn_alloc_live_blocks(), blocks) << "after failing allocation " << n;
    }
    EXPECT_GT(failures, 2);
}

TEST(CoreRealClock, StopWaitsForTheTickAndNoTickRunsAfterIt)
{
    size_t blocks = kn_alloc_live_blocks();
    ASSERT_EQ(ovdrv_init(), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ovdrv_tick() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(ovdrv_tick(), 3u);
    ovdrv_fini();
    uint32_t stopped_at = ovdrv_tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(ovdrv_tick(), stopped_at);
    EXPECT_EQ(kn_alloc_live_blocks(), blocks);
}

} // namespace
