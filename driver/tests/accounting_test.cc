/*
 * accounting_test.cc - counting, the megabyte limits and their event, the
 * grace period, the once-a-second roll-over with its averages, and the
 * client records of HTTP to the gateway.
 */
#include "driver/accounting.h"
#include "driver/config.h"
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
#include <vector>

namespace
{

using frames::bytes;

const uint32_t kLan = 1; /* internal interface, network 10.0.0.0/24 */
const uint32_t kWan = 2; /* external interface */
const frames::mac kClient = {{0x02, 0, 0, 0, 0, 0x05}};
const frames::mac kGateway = {{0x02, 0, 0, 0, 0, 0x01}};
const uint32_t kMB = 1u << 20;

uint32_t net(const char *dotted)
{
    uint32_t h = frames::ip(dotted);
    uint8_t b[4] = {(uint8_t)(h >> 24), (uint8_t)(h >> 16), (uint8_t)(h >> 8), (uint8_t)h};
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

/* UDP frames whose IPv4 payload is exactly `payload` bytes (at least 8). */
bytes to_client(uint32_t payload, const char *from = "192.0.2.1")
{
    // The UDP header is 8 of the payload bytes, so to_client(1000) carries 992 bytes of pattern. A
    // payload below 8 would wrap the unsigned subtraction to a huge size.
    return frames::eth_udp(kClient, kGateway, frames::ip(from), frames::ip("10.0.0.5"), 53, 5000,
                           frames::pattern(payload - 8));
}
bytes from_client(uint32_t payload, const char *to = "192.0.2.1")
{
    return frames::eth_udp(kGateway, kClient, frames::ip("10.0.0.5"), frames::ip(to), 5000, 53,
                           frames::pattern(payload - 8));
}

// Tests drive the accounting stage with whole frames through run(), or write table entries
// directly with put() to start from totals that traffic could not reach quickly. Time moves only
// where a test calls tick(), at ten ticks to the second.
class AccTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        add_iface(kLan, "wlan0", net("10.0.0.1"), 0, net("10.0.0.1"), net("255.255.255.0"));
        add_iface(kWan, "eth0", net("192.168.1.2"), 1);
    }

    // Takes the frame by value so that the buffer the context was prepared from is the call's own
    // and lives until ovdrv_acc_main returns. The checks are EXPECT because a function that
    // returns a value cannot use ASSERT.
    int run(uint32_t direction, bytes frame, uint32_t binding = kLan)
    {
        ovdrv_packet_context ctx;
        int bypass = 0;
        EXPECT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
                  ND_STATUS_SUCCESS);
        EXPECT_EQ(bypass, 0);
        return ovdrv_acc_main(direction, binding, &ctx);
    }
    // Directions are named from the driver's side: outbound on the internal interface is the
    // client's download, inbound its upload.
    int down(uint32_t payload) { return run(OVDRV_OUTBOUND, to_client(payload)); }
    int up(uint32_t payload) { return run(OVDRV_INBOUND, from_client(payload)); }
    /* a whole megabyte to the client, in 32 packets */
    void megabyte_down()
    {
        // 32 x 32768 is 1048576 bytes, exactly kMB; one packet could not carry that, as an IPv4
        // length has 16 bits. A failed ASSERT leaves only this helper, not the test that called
        // it.
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(down(32768), 0);
    }

    // Builds a blank entry of any table type that has mac and ip. The memset also clears the pad,
    // so entries built here for the same client agree in every key word.
    template <typename T> T key(const frames::mac &mac = kClient, const char *ip = "10.0.0.5")
    {
        T e;
        memset(&e, 0, sizeof e);
        memcpy(e.mac, mac.b, 6);
        e.ip = net(ip);
        return e;
    }
    // The entry serves as both key and result: a hit overwrites it whole, a miss leaves it as it
    // was. A test that searches again with the same variable therefore searches with what the last
    // hit put there.
    template <typename T> bool find(uint32_t table, T *e)
    {
        kn_lock_guard g(ovdrv_tab_lock(table));
        return ovdrv_tab_search(table, e, e) == 0;
    }
    // The table stores its own copy, so the caller's entry may be changed or reused afterwards. An
    // entry with the same key is replaced.
    template <typename T> void put(uint32_t table, const T &e)
    {
        kn_lock_guard g(ovdrv_tab_lock(table));
        ASSERT_EQ(ovdrv_tab_put_copy(table, &e), 0);
    }
    // When the client has no entry the failure is recorded and the blank key comes back, so zero
    // counters mean something only if the lookup succeeded.
    ovdrv_accounting_entry counters()
    {
        ovdrv_accounting_entry e = key<ovdrv_accounting_entry>();
        EXPECT_TRUE(find(OVDRV_TAB_ACCOUNTING, &e));
        return e;
    }
    ovdrv_session_entry session()
    {
        ovdrv_session_entry s = key<ovdrv_session_entry>();
        EXPECT_TRUE(find(OVDRV_TAB_SESSIONS, &s));
        return s;
    }
    // Writes the session straight into the table, with both times in ticks and all other fields
    // zero. The default expiry of 100000 lies far beyond the ticks these tests run, so a changed
    // expiry shows that the accounting stage set it.
    void start_session(uint32_t start = 0, uint32_t expiry = 100000)
    {
        ovdrv_session_entry s = key<ovdrv_session_entry>();
        s.start = start;
        s.expiry = expiry;
        put(OVDRV_TAB_SESSIONS, s);
    }
    void by_ip()
    {
        // Makes the address alone the key of the three client tables. A change of key clears a
        // table, so this has to run before any entry is stored; each table is rekeyed under its
        // own lock, one at a time.
        for (uint32_t t : {OVDRV_TAB_SESSIONS, OVDRV_TAB_BANDWIDTH, OVDRV_TAB_ACCOUNTING}) {
            kn_lock_guard g(ovdrv_tab_lock(t));
            ASSERT_EQ(ovdrv_tab_rekey(t, 2, 1), 0);
        }
        ovdrv_cfg.flags = OVDRV_FLAG_BY_IP;
    }
    size_t count_text(const std::vector<std::string> &texts, const std::string &t)
    {
        size_t n = 0;
        for (const std::string &s : texts)
            n += s == t;
        return n;
    }
};

/* ------------------------------------------------------------ counting -- */

class AccCount : public AccTest
{
};

TEST_F(AccCount, EachDirectionCountsItsPayloadIntoSecondAndTotal)
{
    // After the address come the down limit, up limit, megabytes already used down and up, and the
    // flags. Limits of 0 mean unlimited, so nothing here can interrupt the counting.
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(down(1000), 0);
    EXPECT_EQ(down(500), 0);
    EXPECT_EQ(up(300), 0);
    ovdrv_accounting_entry e = counters();
    EXPECT_EQ(e.down_bytes, 1500u);
    EXPECT_EQ(e.down_total_lo, 1500u);
    EXPECT_EQ(e.up_bytes, 300u);
    EXPECT_EQ(e.up_total_lo, 300u);
}

TEST_F(AccCount, LowWordOfTheTotalCarriesIntoTheHighWord)
{
    ovdrv_accounting_entry e = key<ovdrv_accounting_entry>();
    // 0xFFFFFF00 + 0x200 is 0x100000100, so the low word becomes 0x100 and the high word goes from
    // 7 to 8. The up total passes from 0xFFFFFFFF by 8 to 0x100000007.
    e.down_total_hi = 7;
    e.down_total_lo = 0xFFFFFF00u;
    e.up_total_lo = 0xFFFFFFFFu;
    put(OVDRV_TAB_ACCOUNTING, e);
    ASSERT_EQ(down(0x200), 0);
    // 8 is the smallest payload the helper can build: a UDP header without data.
    ASSERT_EQ(up(8), 0);
    e = counters();
    EXPECT_EQ(e.down_total_hi, 8u);
    EXPECT_EQ(e.down_total_lo, 0x100u);
    EXPECT_EQ(e.up_total_hi, 1u);
    EXPECT_EQ(e.up_total_lo, 7u);
}

TEST_F(AccCount, UsageGivenInMegabytesBecomesByteTotals)
{
    struct usage_case {
        uint32_t used, hi, lo;
    };
    // 4096 MB is 2^32 bytes and so exactly one in the high word; 5000 MB leaves 904 MB in the low
    // word. The up usage is given 4096 MB higher, which must show as one more in its high word and
    // the same low word.
    const usage_case cases[] = {{0, 0, 0}, {9, 0, 9 * kMB}, {4096, 1, 0}, {5000, 1, 904 * kMB}};
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.used);
        // Each pass stores the same client again, so the checks also need the new entry to replace
        // the one of the pass before.
        ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 1, 2, c.used, c.used + 4096, 1), 0);
        ovdrv_accounting_entry e = counters();
        EXPECT_EQ(e.down_total_hi, c.hi);
        EXPECT_EQ(e.down_total_lo, c.lo);
        EXPECT_EQ(e.up_total_hi, c.hi + 1);
        EXPECT_EQ(e.up_total_lo, c.lo);
        EXPECT_EQ(e.down_limit, 1u);
        EXPECT_EQ(e.up_limit, 2u);
        EXPECT_EQ(e.flags, OVDRV_ACC_COMBINED_LIMIT);
    }
}

TEST_F(AccCount, TrafficOfTheGatewayItselfAndOutsideIsNotCounted)
{
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 0, 0, 0, 0, 0), 0);
    // Four cases that must leave the counters alone: a packet to the gateway's address, one from
    // it, one on the external interface, and one on a binding that SetUp gave no interface.
    EXPECT_EQ(run(OVDRV_INBOUND, from_client(400, "10.0.0.1")), 0);
    EXPECT_EQ(run(OVDRV_OUTBOUND, to_client(400, "10.0.0.1")), 0);
    EXPECT_EQ(run(OVDRV_OUTBOUND, to_client(400), kWan), 0);
    EXPECT_EQ(run(OVDRV_INBOUND, from_client(400), 77), 0);
    ovdrv_accounting_entry e = counters();
    EXPECT_EQ(e.down_bytes + e.up_bytes + e.down_total_lo + e.up_total_lo, 0u);
}

TEST_F(AccCount, CountThatCannotBeStoredLetsThePacketPassUncounted)
{
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 0, 0, 0, 0, 0), 0);
    bytes frame = to_client(100);
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    // The argument is the number of allocations that still succeed, and -1 ends the failures. The
    // context is prepared beforehand so that the failure can only strike inside ovdrv_acc_main,
    // where storing the new count needs a new entry.
    kn_alloc_fail_after(0);
    EXPECT_EQ(ovdrv_acc_main(OVDRV_OUTBOUND, kLan, &ctx), 0);
    kn_alloc_fail_after(-1);
    EXPECT_EQ(counters().down_bytes, 0u);
}

/* -------------------------------------------------------------- limits -- */

class AccLimit : public AccTest
{
};

TEST_F(AccLimit, UsedMegabytesAreRoundedDownAndCombinedLimitsAdd)
{
    struct limit_case {
        const char *name;
        uint32_t direction, down_limit, up_limit, flags;
        uint64_t down_total, up_total;
        int over;
    };
    // A 64-bit copy of kMB: 5000 * kMB in 32 bits would wrap before it reached the 64-bit totals
    // of the cases.
    const uint64_t mb = kMB;
    // Direction 1 is down and 0 is up. Combined, 4 MB + 4 MB meets 5 + 3, while one byte less
    // rounds down to 7 MB and passes. The two halves of a megabyte show that the totals are added
    // before rounding; rounded singly they would give 0.
    const limit_case cases[] = {
        {"one byte short of the limit", 1, 10, 0, 0, 10 * mb - 1, 0, 0},
        {"exactly the limit", 1, 10, 0, 0, 10 * mb, 0, -1},
        {"limit 0 is none", 1, 0, 0, 0, 5000 * mb, 0, 0},
        {"up limit against the up total", 0, 0, 3, 0, 9 * mb, 3 * mb, -1},
        {"down total beyond the high word", 1, 4097, 0, 0, 4097 * mb, 0, -1},
        {"separate: the other direction's use does not count", 1, 5, 3, 0, 4 * mb, 9 * mb, 0},
        {"combined: both totals against both limits", 1, 5, 3, 1, 4 * mb, 4 * mb, -1},
        {"combined: one byte short", 1, 5, 3, 1, 4 * mb, 4 * mb - 1, 0},
        {"combined: halves that make a megabyte", 1, 1, 0, 1, mb / 2, mb / 2, -1},
        {"combined: a direction without a limit is never checked", 0, 5, 0, 1, 9 * mb, 9 * mb, 0},
        {"combined: down limit alone checks both directions", 1, 5, 0, 1, 3 * mb, 2 * mb, -1},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        ovdrv_accounting_entry e = key<ovdrv_accounting_entry>();
        e.down_limit = c.down_limit;
        e.up_limit = c.up_limit;
        e.flags = c.flags;
        e.down_total_hi = (uint32_t)(c.down_total >> 32);
        e.down_total_lo = (uint32_t)c.down_total;
        e.up_total_hi = (uint32_t)(c.up_total >> 32);
        e.up_total_lo = (uint32_t)c.up_total;
        // Works on a local entry without touching a table, so the cases need no session and no
        // traffic.
        EXPECT_EQ(ovdrv_acc_over_limit(c.direction, &e), c.over);
    }
}

TEST_F(AccLimit, ConsumedLimitLogsOnceAndEndsTheSessionFiveSecondsLater)
{
    start_session();
    // 9 of 10 MB are used, so exactly one megabyte is left for megabyte_down().
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 10, 0, 9, 0, 0), 0);
    // Reading the log also empties it, so the later checks see only texts written after this
    // point.
    log_texts();
    megabyte_down();
    EXPECT_TRUE(log_texts().empty()) << "the limit is consumed only after the last byte";
    tick(7);
    // The limit is tested before the packet is counted. The last packet of the megabyte still
    // found the total below 10 MB, so this next one is the first to trigger the event.
    EXPECT_EQ(down(1000), 0) << "the packet that finds the limit consumed passes";
    ovdrv_accounting_entry e = counters();
    EXPECT_EQ(e.down_total_lo, 10 * kMB) << "and is not counted";
    EXPECT_NE(e.flags & OVDRV_ACC_LIMIT_REACHED, 0u);
    // The event came at tick 7, and 50 ticks are five seconds.
    EXPECT_EQ(session().expiry, 7u + 50u);
    std::vector<std::string> texts = log_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "User with MAC: 02-00-00-00-00-05 consumed all bandwidth limit");
    EXPECT_EQ(texts[1], "Sending hello to update servers");

    // With the mark set in the entry's flags the limit is not acted on again, so these three
    // packets are counted as usual: 3 x 1000 bytes on top of the 10 MB.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(down(1000), 0);
    EXPECT_EQ(counters().down_total_lo, 10 * kMB + 3000) << "later packets are counted";
    EXPECT_TRUE(log_texts().empty()) << "the event happens once";
}

TEST_F(AccLimit, GracePeriodGivesTheGraceRatesUntilItsEnd)
{
    ovdrv_cfg.grace_period = 300;
    ovdrv_cfg.grace_down_rate = 1024;
    ovdrv_cfg.grace_up_rate = 512;
    start_session();
    // Gives the client high rates first, so the checks below prove that the grace rates replaced
    // an existing entry.
    ASSERT_EQ(ovdrv_qos_new(kClient.b, net("10.0.0.5"), 100000, 100000), 0);
    // 1 MB used of a limit of 1 MB: the very first packet finds the limit consumed.
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 1, 0, 1, 0, 0), 0);
    tick(4);
    EXPECT_EQ(down(100), 0);
    // 300 seconds of grace are 3000 ticks, counted from the event at tick 4.
    EXPECT_EQ(session().expiry, 4u + 3000u);
    ovdrv_bandwidth_entry b = key<ovdrv_bandwidth_entry>();
    ASSERT_TRUE(find(OVDRV_TAB_BANDWIDTH, &b));
    EXPECT_EQ(b.down_rate, 1024u);
    // Credit and its ceiling are ten times the rate: 10 x 1024 down and 10 x 512 up. The credit
    // starts full.
    EXPECT_EQ(b.down_credit, 10240u);
    EXPECT_EQ(b.down_max, 10240u);
    EXPECT_EQ(b.up_rate, 512u);
    EXPECT_EQ(b.up_credit, 5120u);
    EXPECT_EQ(b.up_max, 5120u);
    EXPECT_EQ(count_text(log_texts(), "Sending hello to update servers"), 1u);
}

TEST_F(AccLimit, LongGracePeriodDoesNotWrapToAShortOne)
{
    ovdrv_cfg.grace_period = 429496730; /* x 10 ticks is past 2^32 */
    ovdrv_cfg.grace_down_rate = 1024;
    ovdrv_cfg.grace_up_rate = 512;
    start_session();
    ASSERT_EQ(ovdrv_qos_new(kClient.b, net("10.0.0.5"), 100000, 100000), 0);
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 1, 0, 1, 0, 0), 0);
    tick(4);
    EXPECT_EQ(down(100), 0);
    // 429496730 x 10 is 4294967300, which is 4 past 2^32. Wrapped, the session would end at tick
    // 8; instead the expiry stops at the largest 32-bit value.
    EXPECT_EQ(session().expiry, 0xFFFFFFFFu);
}

TEST_F(AccLimit, GraceRatesThatCannotBeSetEndTheSessionFiveSecondsLater)
{
    ovdrv_cfg.grace_period = 300;
    ovdrv_cfg.grace_down_rate = 1024;
    start_session();
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 1, 0, 1, 0, 0), 0);
    bytes frame = to_client(100);
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    /* the marked accounting entry is stored; the grace entry is not */
    kn_alloc_fail_after(1);
    EXPECT_EQ(ovdrv_acc_main(OVDRV_OUTBOUND, kLan, &ctx), 0);
    kn_alloc_fail_after(-1);
    // No tick has passed, so the expiry is 0 + 50. The session falls back to the short ending in
    // place of the 3000 ticks of grace, which would have run without the reduced rates.
    EXPECT_EQ(session().expiry, 50u);
    ovdrv_bandwidth_entry b = key<ovdrv_bandwidth_entry>();
    EXPECT_FALSE(find(OVDRV_TAB_BANDWIDTH, &b));
}

TEST_F(AccLimit, ClientWithoutSessionIsDroppedWithoutHello)
{
    // The up limit of 2 MB is already used up, and no session is started, so there is no expiry to
    // shorten: the packet that triggers the event is dropped instead.
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 0, 2, 0, 2, 0), 0);
    log_texts();
    EXPECT_EQ(up(100), -1);
    std::vector<std::string> texts = log_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "User with MAC: 02-00-00-00-00-05 consumed all bandwidth limit");
    EXPECT_EQ(up(100), 0) << "the mark stays: later packets pass counted";
    EXPECT_EQ(counters().up_bytes, 100u);
}

TEST_F(AccLimit, IpModeTextNamesTheAddress)
{
    // Has to come first, since rekeying would clear the session and counters stored below.
    by_ip();
    start_session();
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 3, 0, 3, 0, 0), 0);
    log_texts();
    EXPECT_EQ(down(100), 0);
    std::vector<std::string> texts = log_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "User with IP: 10.0.0.5 consumed all bandwidth limit");
}

/* --------------------------------------------------------- the second -- */

class AccSecond : public AccTest
{
};

TEST_F(AccSecond, AveragesFollowTheirExactSequences)
{
    start_session(0);
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 0, 0, 0, 0, 0), 0);
    struct second {
        uint32_t down, up;
        uint32_t avg300, avg_session, up_avg300, up_avg_session;
    };
    /* avg300 = (avg300 x 299 + last) / 300; session n = seconds since start:
     * (avg x (n - 1) + last) / n, each rounded down */
    const second seconds[] = {
        {1000, 600, 3, 1000, 2, 600},
        {2000, 0, 9, 1500, 1, 300},
        {3000, 900, 18, 2000, 3, 500},
        {0, 0, 17, 1500, 2, 375},
    };
    for (const second &s : seconds) {
        // 0 stands for a second without a packet; the frame helpers cannot build a payload below 8
        // bytes.
        if (s.down) {
            ASSERT_EQ(down(s.down), 0);
        }
        if (s.up) {
            ASSERT_EQ(up(s.up), 0);
        }
        // Ten ticks are one second, so each pass brings one roll-over: the running bytes move to
        // the last-second field and start again at 0.
        tick(10);
        ovdrv_accounting_entry e = counters();
        EXPECT_EQ(e.down_last, s.down);
        EXPECT_EQ(e.up_last, s.up);
        EXPECT_EQ(e.down_bytes, 0u);
        EXPECT_EQ(e.up_bytes, 0u);
        EXPECT_EQ(e.down_avg300, s.avg300);
        EXPECT_EQ(e.down_avg_session, s.avg_session);
        EXPECT_EQ(e.up_avg300, s.up_avg300);
        EXPECT_EQ(e.up_avg_session, s.up_avg_session);
    }
}

TEST_F(AccSecond, ThreeThousandBytesOnAnAverageOfThreeHundredGiveThreeHundredNine)
{
    start_session(0);
    ovdrv_accounting_entry e = key<ovdrv_accounting_entry>();
    e.down_bytes = 3000;
    e.down_avg300 = 300;
    put(OVDRV_TAB_ACCOUNTING, e);
    tick(10);
    e = counters();
    EXPECT_EQ(e.down_last, 3000u);
    // (300 x 299 + 3000) / 300 is 92700 / 300, exactly 309, so rounding plays no part here.
    EXPECT_EQ(e.down_avg300, 309u);
}

TEST_F(AccSecond, AveragesDoNotOverflowAtOrdinaryRates)
{
    /* a session an hour old at the first second (the tick arithmetic is
     * modulo 2^32) */
    start_session(10u - 36000u);
    ovdrv_accounting_entry e = key<ovdrv_accounting_entry>();
    e.down_bytes = 20000000; /* 20 MB/s: x 299 exceeds 32 bits */
    e.down_avg300 = 20000000;
    e.up_bytes = 2000000; /* 2 MB/s for an hour: x 3599 exceeds 32 bits */
    e.up_avg_session = 2000000;
    e.up_avg300 = 2000000;
    put(OVDRV_TAB_ACCOUNTING, e);
    tick(10);
    e = counters();
    EXPECT_EQ(e.down_avg300, 20000000u);
    EXPECT_EQ(e.up_avg_session, 2000000u);
    EXPECT_EQ(e.up_avg300, 2000000u);
    // The down session average started at 0, so the one second is spread over the hour: (0 x 3599
    // + 20000000) / 3600, which is 5555.
    EXPECT_EQ(e.down_avg_session, 20000000u / 3600u);
}

TEST_F(AccSecond, ClientWithoutSessionKeepsItsCountersUntilTheSessionExists)
{
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(down(700), 0);
    tick(10);
    // Without a session there is no start to average from, so the roll-over leaves the entry alone
    // and the bytes go on adding up.
    EXPECT_EQ(counters().down_bytes, 700u);
    EXPECT_EQ(counters().down_last, 0u);
    ASSERT_EQ(down(300), 0);
    start_session(0);
    tick(10);
    // The 700 bytes kept from before and the 300 new ones are rolled over together, as if they all
    // belonged to this second.
    EXPECT_EQ(counters().down_last, 1000u);
    EXPECT_EQ(counters().down_bytes, 0u);
}

TEST_F(AccSecond, SessionIsFoundWhateverThePadOfTheStoredCounters)
{
    /* an entry stored as a control request gave it, pad and all */
    start_session(0);
    ovdrv_accounting_entry e = key<ovdrv_accounting_entry>();
    // The session is stored with a pad of 0. A session lookup that took over the pad of the stored
    // counters would therefore search with a different word from the one the session has.
    e.pad = 0x1234;
    e.down_bytes = 500;
    put(OVDRV_TAB_ACCOUNTING, e);
    tick(10);
    // Searches with e itself, which still carries the pad it was stored with; counters() would
    // search with a pad of 0.
    ASSERT_TRUE(find(OVDRV_TAB_ACCOUNTING, &e));
    EXPECT_EQ(e.down_last, 500u);
}

TEST_F(AccSecond, EveryClientIsRolledOverEverySecondBeyondOneBucketCount)
{
    // Far more than the OVDRV_WALK_PIECE (128) entries of one walk piece, so the roll-over has to
    // go through at least 20 pieces without missing or repeating a client where they meet.
    const uint32_t clients = 2500;
    std::vector<ovdrv_accounting_entry> keys;
    for (uint32_t i = 0; i < clients; i++) {
        ovdrv_session_entry s;
        memset(&s, 0, sizeof s);
        s.mac[0] = 0x02;
        // The index is spread over two bytes to keep every MAC distinct: 2499 is 0x9C3 and gives
        // 09 and C3.
        s.mac[4] = (uint8_t)(i >> 8);
        s.mac[5] = (uint8_t)i;
        // Adds to the word as stored, so which octet changes depends on the byte order of the
        // machine. The addresses only have to differ from each other.
        s.ip = net("10.1.0.0") + i;
        s.expiry = 100000;
        put(OVDRV_TAB_SESSIONS, s);
        ovdrv_accounting_entry e;
        memset(&e, 0, sizeof e);
        memcpy(e.mac, s.mac, 6);
        e.ip = s.ip;
        // i + 1 rather than i, so that no client starts with 0 bytes: a last-second value of 0
        // then shows a second roll-over.
        e.down_bytes = i + 1;
        put(OVDRV_TAB_ACCOUNTING, e);
        keys.push_back(e);
    }
    tick(10);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < clients; i++) {
        ovdrv_accounting_entry e = keys[i];
        ASSERT_TRUE(find(OVDRV_TAB_ACCOUNTING, &e));
        /* rolled twice would show last 0; not at all, bytes still there */
        if (e.down_last != i + 1 || e.down_bytes != 0)
            wrong++;
    }
    EXPECT_EQ(wrong, 0u) << "clients not rolled over exactly once";
}

/* --------------------------------------------------- HTTP to the gateway -- */

class AccGateway : public AccTest
{
  protected:
    bytes http_to_gateway(uint16_t port)
    {
        return frames::eth_tcp(kGateway, kClient, frames::ip("10.0.0.5"), frames::ip("10.0.0.1"),
                               40000, port, FRAMES_TCP_SYN);
    }
};

TEST_F(AccGateway, HttpToTheGatewayRecordsTheClientOnce)
{
    ovdrv_ipmac_entry m;
    memset(&m, 0, sizeof m);
    // Only the address is filled in, as it alone identifies a record; the MAC comes back from the
    // table with a hit.
    m.ip = net("10.0.0.5");
    EXPECT_EQ(run(OVDRV_INBOUND, http_to_gateway(443)), 0);
    EXPECT_FALSE(find(OVDRV_TAB_IPMAC, &m)) << "only port 80 is recorded";
    tick(3);
    EXPECT_EQ(run(OVDRV_INBOUND, http_to_gateway(80)), 0);
    ASSERT_TRUE(find(OVDRV_TAB_IPMAC, &m));
    EXPECT_EQ(memcmp(m.mac, kClient.b, 6), 0);
    EXPECT_EQ(m.pad, 0u);
    // Recorded at tick 3 and kept for 300 ticks, which is 30 seconds.
    EXPECT_EQ(m.expiry, 3u + 300u);
    tick(5);
    EXPECT_EQ(run(OVDRV_INBOUND, http_to_gateway(80)), 0);
    ASSERT_TRUE(find(OVDRV_TAB_IPMAC, &m));
    // This request came at tick 8, so a renewed record would show 308.
    EXPECT_EQ(m.expiry, 303u) << "an existing record is not renewed";
}

TEST_F(AccGateway, RecordThatCannotBeStoredIsReportedAndThePacketPasses)
{
    debug_on(OVDRV_DBG_ERROR | OVDRV_DBG_ACC);
    bytes frame = http_to_gateway(80);
    ovdrv_packet_context ctx;
    int bypass = 0;
    ASSERT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
              ND_STATUS_SUCCESS);
    kn_alloc_fail_after(0);
    EXPECT_EQ(ovdrv_acc_main(OVDRV_INBOUND, kLan, &ctx), 0);
    kn_alloc_fail_after(-1);
    std::string text = debug_text();
    // Both levels report the failure: the function that could not allocate, and the stage that
    // called it. The packet still passes, because the record is not needed to forward it.
    EXPECT_NE(text.find("ovdrv_acc_ipmac_update: couldn't allocate a new entry\n"),
              std::string::npos);
    EXPECT_NE(text.find("ovdrv_acc_main: couldn't update the IP-MAC table\n"), std::string::npos);
}

/* ------------------------------------------------------ session end -- */

TEST_F(AccTest, IdleExpiryRemovesTheClientsCountersAndCredits)
{
    // The session's own expiry stays at 100000, so only the idle timeout can end it by tick 11.
    ovdrv_cfg.idle_timeout = 1;
    start_session(0);
    ASSERT_EQ(ovdrv_acc_new(kClient.b, net("10.0.0.5"), 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(ovdrv_qos_new(kClient.b, net("10.0.0.5"), 10, 10), 0);
    tick(11); /* the Sessions walk deletes both while holding Sessions */
    ovdrv_accounting_entry a = key<ovdrv_accounting_entry>();
    ovdrv_bandwidth_entry b = key<ovdrv_bandwidth_entry>();
    EXPECT_FALSE(find(OVDRV_TAB_ACCOUNTING, &a));
    EXPECT_FALSE(find(OVDRV_TAB_BANDWIDTH, &b));
    // Deleting again fails because the end of the session already removed the entry.
    EXPECT_EQ(ovdrv_acc_del(kClient.b, net("10.0.0.5")), -1);
}

} // namespace
