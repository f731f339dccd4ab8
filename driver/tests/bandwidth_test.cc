/*
 * bandwidth_test.cc - credit spending and refill of the bandwidth
 * controller, the traffic it never shapes, its keys, and the piecewise walk
 * over a whole client table.
 */
#include "driver/config.h"
#include "driver/log.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

using frames::bytes;

const uint32_t kLan = 1;  /* internal interface, network 10.0.0.0/24 */
const uint32_t kWan = 2;  /* external interface */
const uint32_t kNone = 9; /* no interface */
const frames::mac kClient = {{0x02, 0, 0, 0, 0, 0x05}};
const frames::mac kOther = {{0x02, 0, 0, 0, 0, 0x06}};
const frames::mac kGateway = {{0x02, 0, 0, 0, 0, 0x01}};

/* Network-order value of a dotted address, as table entries hold it. */
uint32_t net(const char *dotted)
{
    uint32_t h = frames::ip(dotted);
    uint8_t b[4] = {(uint8_t)(h >> 24), (uint8_t)(h >> 16), (uint8_t)(h >> 8), (uint8_t)h};
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

/* A UDP frame whose IPv4 payload is exactly `payload` bytes (at least 8). */
bytes to_client(uint32_t payload, const char *from = "192.0.2.1")
{
    // The 8 bytes taken off are the UDP header, so to_client(1000) carries 992 bytes of pattern. A
    // payload below 8 would wrap the unsigned subtraction.
    return frames::eth_udp(kClient, kGateway, frames::ip(from), frames::ip("10.0.0.5"), 53, 5000,
                           frames::pattern(payload - 8));
}
// The mirror of to_client with ports swapped. The MAC and source address can be changed to pose as
// another client.
bytes from_client(uint32_t payload, const char *to = "192.0.2.1", const frames::mac &mac = kClient,
                  const char *src = "10.0.0.5")
{
    return frames::eth_udp(kGateway, mac, frames::ip(src), frames::ip(to), 5000, 53,
                           frames::pattern(payload - 8));
}

class QosTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // The fourth argument separates the two interfaces: 0 for the internal one, 1 for the
        // external one. Only the internal one gets a network and a mask here.
        add_iface(kLan, "wlan0", net("10.0.0.1"), 0, net("10.0.0.1"), net("255.255.255.0"));
        add_iface(kWan, "eth0", net("192.168.1.2"), 1);
    }

    /* Runs the stage over a prepared copy of the frame: 0 pass, -1 drop. */
    int run(uint32_t direction, bytes frame, uint32_t binding = kLan)
    {
        ovdrv_packet_context ctx;
        int bypass = 0;
        // The checks use EXPECT because the ASSERT macros of gtest return without a value and
        // cannot stand in a function that returns int.
        EXPECT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
                  ND_STATUS_SUCCESS);
        EXPECT_EQ(bypass, 0);
        return ovdrv_qos_main(direction, binding, &ctx);
    }
    // Direction is seen from the driver, not from the client: a packet to the client goes out of
    // the internal interface, so a download is OVDRV_OUTBOUND and an upload OVDRV_INBOUND.
    int down(uint32_t payload) { return run(OVDRV_OUTBOUND, to_client(payload)); }
    int up(uint32_t payload) { return run(OVDRV_INBOUND, from_client(payload)); }

    ovdrv_bandwidth_entry client(const frames::mac &mac = kClient, const char *ip = "10.0.0.5")
    {
        ovdrv_bandwidth_entry e;
        // Clearing the whole entry also zeroes the padding after the MAC, which belongs to the key
        // when clients are found by MAC. Leftover stack bytes there would make the lookup miss.
        memset(&e, 0, sizeof e);
        memcpy(e.mac, mac.b, 6);
        e.ip = net(ip);
        return e;
    }
    /* The stored entry of the client; rates of -1 when there is none. */
    ovdrv_bandwidth_entry stored(const ovdrv_bandwidth_entry &key)
    {
        ovdrv_bandwidth_entry e = key;
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
        // A miss changes only the rates. The credits stay as they were in the key, so a test that
        // looks at credits alone cannot tell a missing entry from one that was never refilled.
        if (ovdrv_tab_search(OVDRV_TAB_BANDWIDTH, &key, &e) != 0)
            e.down_rate = e.up_rate = 0xFFFFFFFFu;
        return e;
    }
    ovdrv_bandwidth_entry stored() { return stored(client()); }
    // Stores the entry as given, with no credit worked out. Tests also use it to overwrite the
    // credits of an existing client, which ovdrv_qos_new would fill up.
    void put(const ovdrv_bandwidth_entry &e)
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_BANDWIDTH, &e), 0);
    }
    void by_ip()
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
        // The key becomes one word starting at word 2, which is the address after the two words of
        // MAC and padding. The flag is set under the same lock, so no lookup sees the new key
        // layout with the old mode. Tests call this before they store any client.
        ASSERT_EQ(ovdrv_tab_rekey(OVDRV_TAB_BANDWIDTH, 2, 1), 0);
        ovdrv_cfg.flags = OVDRV_FLAG_BY_IP;
    }
    void new_client(uint32_t down_rate, uint32_t up_rate)
    {
        ASSERT_EQ(ovdrv_qos_new(kClient.b, net("10.0.0.5"), down_rate, up_rate), 0);
    }
};

/* ------------------------------------------------------------- credits -- */

class QosCredit : public QosTest
{
};

struct edge_case {
    const char *name;
    uint32_t direction;
};

TEST_F(QosCredit, PayloadEqualToTheCreditPassesOneByteMoreIsDropped)
{
    const edge_case cases[] = {{"down", OVDRV_OUTBOUND}, {"up", OVDRV_INBOUND}};
    for (const edge_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first round leaves both credits at 0, so the second round also shows that
        // ovdrv_qos_new fills an existing client afresh.
        new_client(100, 100); /* 1000 bytes of credit each way */
        const bool is_down = c.direction == OVDRV_OUTBOUND;
        // Both lambdas read the table again at each call, so every check sees the credit as the
        // last packet left it.
        auto credit = [&] { return is_down ? stored().down_credit : stored().up_credit; };
        auto other = [&] { return is_down ? stored().up_credit : stored().down_credit; };

        // The charge is all or nothing: 1001 bytes against a credit of 1000 are dropped and leave
        // it at 1000, so the next packet of exactly 1000 still fits.
        EXPECT_EQ(is_down ? down(1001) : up(1001), -1);
        EXPECT_EQ(credit(), 1000u) << "a dropped packet must not be paid";
        EXPECT_EQ(is_down ? down(1000) : up(1000), 0);
        EXPECT_EQ(credit(), 0u);
        EXPECT_EQ(other(), 1000u) << "the other direction's credit is separate";
        // The smallest UDP payload, a bare header of 8 bytes, is already too much for a credit of
        // 0.
        EXPECT_EQ(is_down ? run(c.direction, to_client(8)) : run(c.direction, from_client(8)), -1);
        /* the other direction still passes */
        EXPECT_EQ(is_down ? up(1000) : down(1000), 0);
    }
}

TEST_F(QosCredit, RefillAddsATenthOfTheRatePerTickUpToTheCap)
{
    // The cap is ten times the rate, 10000 here, and each tick gives back 100. Ten ticks take 8500
    // to 9500; ten more would reach 10500 and stop at the cap.
    new_client(1000, 1000);
    EXPECT_EQ(stored().down_credit, 10000u);
    EXPECT_EQ(stored().down_max, 10000u);
    ASSERT_EQ(down(1500), 0);
    EXPECT_EQ(stored().down_credit, 8500u);
    tick(10);
    EXPECT_EQ(stored().down_credit, 9500u);
    tick(10);
    EXPECT_EQ(stored().down_credit, 10000u) << "the credit is capped";
    EXPECT_EQ(stored().up_credit, 10000u) << "a full credit never exceeds its cap";
}

TEST_F(QosCredit, RateBelowTenRefillsNothingAndRateZeroNeverDrops)
{
    // The tenth is an integer division, so 9 / 10 adds 0 on each tick. The client starts with 90
    // bytes, spends 50 and stays at 40 through twenty ticks.
    new_client(9, 0);
    ASSERT_EQ(down(50), 0);
    EXPECT_EQ(stored().down_credit, 40u);
    tick(20);
    EXPECT_EQ(stored().down_credit, 40u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(up(60000), 0) << "rate 0 is unlimited";
    // An unlimited direction is not charged either. Taking 60000 from a credit of 0 would have
    // wrapped it to a huge value.
    EXPECT_EQ(stored().up_credit, 0u);
}

TEST_F(QosCredit, BareAcknowledgementCostsTwentyBytesWhatEverItsPadding)
{
    new_client(100, 100);
    // Ethernet, IPv4 and TCP headers make 54 bytes, padded here to 60. The charge must come from
    // the length in the IP header, giving 20; counting to the end of the frame would give 26 and
    // leave 974.
    bytes ack = frames::pad(frames::eth_tcp(kGateway, kClient, frames::ip("10.0.0.5"),
                                            frames::ip("192.0.2.1"), 40000, 80, FRAMES_TCP_ACK),
                            60);
    ASSERT_EQ(ack.size(), 60u);
    ASSERT_EQ(run(OVDRV_INBOUND, ack), 0);
    EXPECT_EQ(stored().up_credit, 980u) << "Ethernet padding is not IP payload";
}

TEST_F(QosCredit, CapOfAHugeRateSaturatesInsteadOfWrapping)
{
    // Ten times this rate is 0x140000000, which cut to 32 bits would give a cap of only
    // 0x40000000.
    new_client(0x20000000u, 1);
    EXPECT_EQ(stored().down_max, 0xFFFFFFFFu);
    EXPECT_EQ(stored().down_credit, 0xFFFFFFFFu);
    /* a credit set near 2^32 by a control request stays at its cap */
    ovdrv_bandwidth_entry e = stored();
    // One tick adds 53687091, a tenth of the rate. In 32 bits the sum would wrap to 53687075, so
    // the refill has to compare with the cap before it adds, or add in a wider type.
    e.down_credit = 0xFFFFFFF0u;
    put(e);
    tick();
    EXPECT_EQ(stored().down_credit, 0xFFFFFFFFu);
}

/* ------------------------------------------------------ never shaped -- */

class QosExempt : public QosTest
{
};

// The binding is part of the case because some rows are exempt only through the interface they are
// seen on.
struct exempt_case {
    const char *name;
    uint32_t direction;
    uint32_t binding;
    bytes frame;
};

TEST_F(QosExempt, TrafficOutsideTheClientsInternetPathIsNeverShaped)
{
    ovdrv_ip_entry white = {net("192.0.2.99")};
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_WHITE_IPS));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_WHITE_IPS, &white), 0);
    }
    new_client(100, 100);
    // With both credits at 0 any shaped packet is dropped, so a pass in the table below can only
    // mean that the packet was exempt.
    ovdrv_bandwidth_entry empty = stored();
    empty.down_credit = empty.up_credit = 0;
    put(empty);
    /* the setup does shape the client's ordinary traffic */
    ASSERT_EQ(down(8), -1);
    ASSERT_EQ(up(8), -1);

    const frames::mac zero = {{0, 0, 0, 0, 0, 0}};
    // The rows use the client that was just shown to be dropped and change what takes the packet
    // out of shaping: the far address, the interface or the framing. One row instead uses a client
    // that has no entry.
    const exempt_case cases[] = {
        {"to a permitted address", OVDRV_INBOUND, kLan, from_client(500, "192.0.2.99")},
        {"from a permitted address", OVDRV_OUTBOUND, kLan, to_client(500, "192.0.2.99")},
        {"to the gateway", OVDRV_INBOUND, kLan, from_client(500, "10.0.0.1")},
        {"from the gateway", OVDRV_OUTBOUND, kLan, to_client(500, "10.0.0.1")},
        {"client without an entry", OVDRV_INBOUND, kLan,
         from_client(500, "192.0.2.1", kOther, "10.0.0.6")},
        {"on the external interface", OVDRV_OUTBOUND, kWan, to_client(500)},
        {"on an unknown interface", OVDRV_INBOUND, kNone, from_client(500)},
        {"carried by PPPoE", OVDRV_INBOUND, kLan,
         frames::pppoe(kGateway, kClient, FRAMES_PPP_IPV4,
                       frames::ipv4(frames::ip("10.0.0.5"), frames::ip("192.0.2.1"), 17,
                                    frames::pattern(500)))},
        {"ARP", OVDRV_INBOUND, kLan,
         frames::eth(
             kGateway, kClient, FRAMES_ETHERTYPE_ARP,
             frames::arp(1, kClient, frames::ip("10.0.0.5"), zero, frames::ip("10.0.0.1")))},
    };
    for (const exempt_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.direction, c.frame, c.binding), 0);
        // The credits are read after each row because a pass alone would not reveal a packet that
        // was let through but still charged.
        EXPECT_EQ(stored().down_credit, 0u);
        EXPECT_EQ(stored().up_credit, 0u);
    }
}

/* ---------------------------------------------------------------- keys -- */

class QosKeys : public QosTest
{
};

TEST_F(QosKeys, BytesAfterTheCallersMacAreNotTakenIntoTheKey)
{
    /* the MAC as it stands in a request record, followed by other fields */
    const uint8_t record[8] = {0x02, 0, 0, 0, 0, 0x05, 0xAA, 0xBB};
    // If eight bytes were copied from the pointer, AA BB would land in the padding of the key, and
    // neither stored() nor the packet path would find the entry.
    ASSERT_EQ(ovdrv_qos_new(record, net("10.0.0.5"), 100, 100), 0);
    ovdrv_bandwidth_entry e = stored();
    // stored() reports a rate of 0xFFFFFFFF on a miss, so this one comparison checks both the
    // lookup and the rate.
    ASSERT_EQ(e.down_rate, 100u) << "the entry must be found under the zero-padded key";
    EXPECT_EQ(e.pad, 0u);
    EXPECT_EQ(up(100), 0);
    EXPECT_EQ(stored().up_credit, 900u) << "packets must find the entry";
    EXPECT_EQ(ovdrv_qos_del(record, net("10.0.0.5")), 0);
    // The second deletion must fail, which shows that the first one removed the entry and that no
    // twin was stored under another key.
    EXPECT_EQ(ovdrv_qos_del(record, net("10.0.0.5")), -1);
}

TEST_F(QosKeys, IpModeFindsTheClientByAddressAlone)
{
    by_ip();
    // Debug output has to be on before the packets run, since the messages are compared at the
    // end.
    debug_on(OVDRV_DBG_QOS);
    new_client(100, 100);
    /* the same address behind another MAC is the same client */
    EXPECT_EQ(run(OVDRV_INBOUND, from_client(300, "192.0.2.1", kOther, "10.0.0.5")), 0);
    EXPECT_EQ(stored().up_credit, 700u);
    // An address without an entry passes unshaped, as in MAC mode, and only leaves a message. The
    // deletion after it fails and leaves one of its own.
    EXPECT_EQ(run(OVDRV_INBOUND, from_client(300, "192.0.2.1", kOther, "10.0.0.7")), 0);
    EXPECT_EQ(ovdrv_qos_del(kOther.b, net("10.0.0.7")), -1);
    std::string text = debug_text();
    EXPECT_NE(text.find("ovdrv_qos_main: couldn't find associated bandwidth entry with IP: "
                        "10.0.0.7\n"),
              std::string::npos);
    EXPECT_NE(text.find("ovdrv_qos_del: couldn't find associated bandwidth entry with IP: "
                        "10.0.0.7\n"),
              std::string::npos);
}

/* ---------------------------------------------------- whole-table walk -- */

class QosRefill : public QosTest
{
  protected:
    /* Empty credits for `count` clients; returns their keys. */
    std::vector<ovdrv_bandwidth_entry> empty_clients(uint32_t count, bool same_bucket)
    {
        std::vector<ovdrv_bandwidth_entry> keys;
        for (uint32_t i = 0; i < count; i++) {
            ovdrv_bandwidth_entry e;
            memset(&e, 0, sizeof e);
            e.mac[0] = 0x02;
            // The index is spread over the last three MAC bytes, so that clients differ in MAC
            // mode too: 300 gives 00 01 2C.
            e.mac[3] = (uint8_t)(i >> 16);
            e.mac[4] = (uint8_t)(i >> 8);
            e.mac[5] = (uint8_t)i;
            /* in IP mode the key is this one word, its own hash value */
            e.ip = same_bucket ? 7 + 1000 * i : net("10.0.0.0") + i;
            // A tick adds 10 to each credit, and the cap of 1000 is far above what the tests
            // reach, so it cannot hide a double refill.
            e.down_rate = e.up_rate = 100;
            e.down_max = e.up_max = 1000;
            put(e);
            keys.push_back(e);
        }
        return keys;
    }
    void expect_credits(const std::vector<ovdrv_bandwidth_entry> &keys, uint32_t credit)
    {
        // Mismatches are counted and reported once, so a broken walk gives one line instead of
        // thousands. A missing entry comes back with the key's credit of 0 and counts as wrong.
        uint32_t wrong = 0;
        for (const ovdrv_bandwidth_entry &k : keys) {
            ovdrv_bandwidth_entry e = stored(k);
            if (e.down_credit != credit || e.up_credit != credit)
                wrong++;
        }
        EXPECT_EQ(wrong, 0u) << "clients not refilled exactly once (credit " << credit << ")";
    }
};

TEST_F(QosRefill, EveryClientIsRefilledOnEveryTickBeyondOneBucketCount)
{
    // Exact values catch both kinds of error: after the first tick a skipped client would still
    // have 0, and one visited twice would have 20.
    std::vector<ovdrv_bandwidth_entry> keys = empty_clients(2500, false);
    tick();
    expect_credits(keys, 10);
    tick();
    expect_credits(keys, 20);
}

TEST_F(QosRefill, ChainLongerThanOnePieceIsRefilledWhole)
{
    by_ip();
    std::vector<ovdrv_bandwidth_entry> keys = empty_clients(1200, true);
    // Checks the assumption behind the addresses. If the first and last client hashed apart, there
    // would be no long chain and the test would prove nothing.
    ASSERT_EQ(ovdrv_tab_bucket_of(OVDRV_TAB_BANDWIDTH, &keys.front()),
              ovdrv_tab_bucket_of(OVDRV_TAB_BANDWIDTH, &keys.back()));
    tick();
    expect_credits(keys, 10);
}

// Calls ovdrv_walk_piece directly with small pieces, so that a test can change the table at the
// points where the walk gives up the lock.
class QosWalk : public QosRefill
{
  protected:
    /* Walks Bandwidth in pieces of `capacity`; between pieces deletes, when
     * asked, the first entry of the bucket the cursor stands in.  Returns
     * how often each address was handed out. */
    std::map<uint32_t, int> walk(uint32_t capacity, bool delete_between, uint32_t *deleted)
    {
        std::map<uint32_t, int> seen;
        std::vector<ovdrv_bandwidth_entry> piece(capacity);
        ovdrv_tab_cursor cursor;
        ovdrv_tab_iter_init(&cursor);
        kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH);
        // The bound ends the test if a faulty cursor never reaches the end of the table.
        for (int guard = 0; guard < 100000; guard++) {
            uint32_t count = 0;
            kn_lock_acquire(lock);
            int more =
                ovdrv_walk_piece(OVDRV_TAB_BANDWIDTH, &cursor, piece.data(), capacity, &count);
            // The lock is held for one piece only. It has to be free here because
            // delete_first_of_bucket takes the same lock.
            kn_lock_release(lock);
            EXPECT_GE(more, 0);
            // The piece is counted before the end is tested, since the last call can hand out
            // entries as well.
            for (uint32_t i = 0; i < count; i++)
                seen[piece[i].ip]++;
            if (more <= 0)
                break;
            if (delete_between)
                *deleted += delete_first_of_bucket(cursor.bucket);
        }
        return seen;
    }
    uint32_t delete_first_of_bucket(uint32_t bucket)
    {
        ovdrv_bandwidth_entry first;
        // Position 0 asks for the front of the bucket. The bucket of the result is compared
        // afterwards, because an entry found from an empty bucket would belong to a later one and
        // must not be deleted.
        ovdrv_tab_cursor c = {bucket, 0};
        uint32_t n = 0, words = 0;
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
        if (ovdrv_tab_iterate(OVDRV_TAB_BANDWIDTH, &c, &first, 1, &n, &words) != 0 || n != 1 ||
            ovdrv_tab_bucket_of(OVDRV_TAB_BANDWIDTH, &first) != bucket)
            return 0;
        deleted_ips.push_back(first.ip);
        return ovdrv_tab_delete(OVDRV_TAB_BANDWIDTH, &first) == 0 ? 1 : 0;
    }
    std::vector<uint32_t> deleted_ips;
};

TEST_F(QosWalk, EntriesDeletedBetweenPiecesShiftNoOtherEntryPastTheCursor)
{
    by_ip();
    /* 50 buckets with chains of three: addresses b + 1000 j */
    std::vector<uint32_t> all;
    for (uint32_t b = 0; b < 50; b++)
        for (uint32_t j = 0; j < 3; j++) {
            ovdrv_bandwidth_entry e;
            memset(&e, 0, sizeof e);
            // Bucket 7, for example, gets the addresses 7, 1007 and 2007. The MAC stays zero
            // because only the address is the key in this mode.
            e.ip = b + 1000 * j;
            put(e);
            all.push_back(e.ip);
        }
    uint32_t deleted = 0;
    // Ten is not a multiple of three, so a first piece that is filled ends inside a chain. If the
    // cursor only counted places, deleting the front entry would move the next one back into a
    // place already passed, and it would be skipped.
    std::map<uint32_t, int> seen = walk(10, true, &deleted);
    ASSERT_GT(deleted, 0u) << "the walk never stopped inside a chain";
    for (uint32_t ip : all) {
        bool gone = std::find(deleted_ips.begin(), deleted_ips.end(), ip) != deleted_ips.end();
        // The count is asked first because indexing the map with an unseen address would insert
        // it.
        int times = seen.count(ip) ? seen[ip] : 0;
        // A deleted entry may have gone before or after its turn, so 0 and 1 are both right; a
        // survivor must appear exactly once.
        if (gone)
            EXPECT_LE(times, 1) << ip;
        else
            EXPECT_EQ(times, 1) << "entry " << ip << " handed out " << times << " times";
    }
}

TEST_F(QosWalk, SingleChainLongerThanAPieceIsHandedOutInParts)
{
    by_ip();
    for (uint32_t j = 0; j < 25; j++) {
        ovdrv_bandwidth_entry e;
        memset(&e, 0, sizeof e);
        e.ip = 3 + 1000 * j;
        put(e);
    }
    uint32_t deleted = 0;
    // The 25 entries of the chain need at least three pieces, such as 10, 10 and 5, so the cursor
    // has to resume inside the same bucket. The size check finds lost entries, the loop repeated
    // ones.
    std::map<uint32_t, int> seen = walk(10, false, &deleted);
    EXPECT_EQ(seen.size(), 25u);
    for (const auto &s : seen)
        EXPECT_EQ(s.second, 1) << s.first;
}

} // namespace
