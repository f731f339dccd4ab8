/*
 * checksum_test.cc - the driver's checksums against the frame builder's
 * independent sums, and their bounds on frames that claim more than they
 * hold.
 *
 * Every packet is copied into a heap block of exactly its size, so that the
 * address sanitizer reports any read past the frame's end.
 */
#include "driver/packet.h"
#include "driver/tests/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

using frames::bytes;

const uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

/* A copy of a packet in a block of exactly its size. */
struct exact_copy {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;
    explicit exact_copy(const bytes &b, size_t n) : data(new uint8_t[n ? n : 1]), size((uint32_t)n)
    {
        if (n)
            memcpy(data.get(), b.data(), n);
    }
    explicit exact_copy(const bytes &b) : exact_copy(b, b.size()) {}
};

uint16_t l4_field_offset(uint8_t protocol)
{
    return protocol == kTcp ? 16 : protocol == kUdp ? 6 : 2;
}

uint16_t driver_l4(uint8_t protocol, const uint8_t *ip, uint32_t available)
{
    if (protocol == kTcp)
        return ovdrv_tcp_checksum(ip, available);
    if (protocol == kUdp)
        return ovdrv_udp_checksum(ip, available);
    return ovdrv_icmp_checksum(ip, available);
}

/* ------------------------------------------------------------ agreement -- */

struct agree_case {
    std::string name;
    bytes packet; /* IPv4 packet, possibly followed by link padding */
};

uint32_t A(const char *s)
{
    return frames::ip(s);
}

bytes with_options(uint8_t protocol, const bytes &l4, const bytes &options)
{
    frames::ip_opts o;
    o.options = options;
    return frames::ipv4(A("192.168.7.20"), A("10.1.2.3"), protocol, l4, o);
}

/* A UDP datagram whose sum folds to 0xFFFF: its checksum is 0. */
bytes udp_summing_to_ffff()
{
    uint32_t s = A("172.20.0.9"), d = A("8.8.4.4");
    bytes u = frames::udp(s, d, 5353, 53, {0, 0});
    uint16_t c = frames::get16(u, 6);
    return frames::ipv4(s, d, kUdp, frames::udp(s, d, 5353, 53, {(uint8_t)(c >> 8), (uint8_t)c}));
}

std::vector<agree_case> agree_cases()
{
    uint32_t s = A("192.168.7.20"), d = A("10.1.2.3");
    std::vector<agree_case> v;
    v.push_back({"tcp_empty", frames::ipv4(s, d, kTcp, frames::tcp(s, d, 1025, 80, 0x02, {}))});
    v.push_back({"tcp_even", frames::ipv4(s, d, kTcp,
                                          frames::tcp(s, d, 1025, 80, 0x18, frames::pattern(64),
                                                      0xDEADBEEF, 0x01020304))});
    v.push_back({"tcp_odd_1", frames::ipv4(s, d, kTcp, frames::tcp(s, d, 1025, 80, 0x18, {0xFF}))});
    v.push_back(
        {"tcp_odd_1461",
         frames::ipv4(s, d, kTcp, frames::tcp(s, d, 443, 50000, 0x10, frames::pattern(1461, 3)))});
    v.push_back({"udp_empty", frames::ipv4(s, d, kUdp, frames::udp(s, d, 68, 67, {}))});
    v.push_back(
        {"udp_odd", frames::ipv4(s, d, kUdp, frames::udp(s, d, 68, 67, frames::pattern(301, 9)))});
    v.push_back({"udp_all_ones",
                 frames::ipv4(s, d, kUdp, frames::udp(s, d, 0xFFFF, 0xFFFF, bytes(255, 0xFF)))});
    v.push_back({"udp_folds_to_ffff", udp_summing_to_ffff()});
    v.push_back({"icmp_echo_odd",
                 frames::ipv4(s, d, kIcmp, frames::icmp_echo(8, 0x1234, 7, frames::pattern(57)))});
    /* all zero: sum 0, complement 0xFFFF, stored as 0 */
    v.push_back({"icmp_all_zero", frames::ipv4(s, d, kIcmp, frames::icmp_echo(0, 0, 0, {}))});
    v.push_back({"icmp_zero_odd_payload",
                 frames::ipv4(s, d, kIcmp, frames::icmp_echo(0, 0, 0, bytes(3, 0)))});
    /* id + seq + data = 0x1FFFF: the first fold gives 0x10000, only the
     * second one brings it to 1 */
    v.push_back({"icmp_carry_after_first_fold",
                 frames::ipv4(s, d, kIcmp, frames::icmp_echo(0, 0xFFFF, 0xFFFF, {0, 1}))});
    /* record route (7 bytes, padded to 8) and a router alert */
    v.push_back(
        {"options_tcp_odd", with_options(kTcp, frames::tcp(s, d, 1, 2, 0x18, frames::pattern(7)),
                                         {7, 7, 4, 0, 0, 0, 0})});
    v.push_back(
        {"options_udp_max", with_options(kUdp, frames::udp(s, d, 1, 2, frames::pattern(5)),
                                         bytes(40, 1) /* 40 no-operation options: ihl 15 */)});
    v.push_back(
        {"options_icmp", with_options(kIcmp, frames::icmp_echo(8, 1, 1, {1}), {148, 4, 0, 0})});
    /* link padding behind the packet must not be summed */
    v.push_back({"tcp_with_trailer",
                 frames::pad(frames::ipv4(s, d, kTcp, frames::tcp(s, d, 1, 2, 0x04, {})), 46)});
    v.back().packet.back() = 0xA5;
    return v;
}

class ChecksumAgreement : public ::testing::TestWithParam<agree_case>
{
};

/* The driver's value equals what the builder stored, also when the stored
 * field holds garbage (it must be left out of the sum), and the builder's
 * independent verifier accepts what the driver computed. */
TEST_P(ChecksumAgreement, DriverMatchesIndependentSumWithStoredFieldIgnored)
{
    bytes p = GetParam().packet;
    uint8_t protocol = p[9];
    size_t hl = (size_t)(p[0] & 0x0F) * 4;
    size_t l4 = hl + l4_field_offset(protocol);
    uint16_t ip_want = frames::get16(p, 10), l4_want = frames::get16(p, l4);
    ASSERT_TRUE(frames::ipv4_checksum_ok(p, 0));
    ASSERT_TRUE(frames::l4_checksum_ok(p, 0));

    frames::put16(p, 10, 0xA5C3);
    frames::put16(p, l4, 0x3C5A);
    exact_copy c(p);
    uint16_t ip_got = ovdrv_ip_checksum(c.data.get(), c.size);
    uint16_t l4_got = driver_l4(protocol, c.data.get(), c.size);
    EXPECT_EQ(ip_got, ip_want);
    EXPECT_EQ(l4_got, l4_want);
    EXPECT_NE(ip_got, 0xFFFF);
    EXPECT_NE(l4_got, 0xFFFF);

    frames::put16(p, 10, ip_got);
    frames::put16(p, l4, l4_got);
    EXPECT_TRUE(frames::ipv4_checksum_ok(p, 0));
    EXPECT_TRUE(frames::l4_checksum_ok(p, 0));
}

INSTANTIATE_TEST_SUITE_P(ChecksumTable, ChecksumAgreement, ::testing::ValuesIn(agree_cases()),
                         [](const ::testing::TestParamInfo<agree_case> &i) {
                             return i.param.name;
                         });

TEST(ChecksumValue, FoldToFFFFGivesZeroNotFFFF)
{
    bytes p = udp_summing_to_ffff();
    EXPECT_EQ(frames::get16(p, 20 + 6), 0);
    exact_copy c(p);
    EXPECT_EQ(ovdrv_udp_checksum(c.data.get(), c.size), 0);
}

TEST(ChecksumValue, AllZeroMessageGivesZeroInPlaceOfFFFF)
{
    bytes p = frames::ipv4(1, 2, kIcmp, frames::icmp_echo(0, 0, 0, {}));
    exact_copy c(p);
    EXPECT_EQ(ovdrv_icmp_checksum(c.data.get(), c.size), 0);
}

/* The UDP length field is not used: the segment is total - header length.
 * A datagram whose length field lies gets the checksum that the builder's
 * verifier (which goes by the total length) accepts. */
TEST(ChecksumValue, UdpLengthFieldIgnoredSegmentFromTotalLength)
{
    for (uint16_t lie : {0, 8, 9, 0xFFFF}) {
        bytes p = frames::ipv4(A("1.2.3.4"), A("5.6.7.8"), kUdp,
                               frames::udp(A("1.2.3.4"), A("5.6.7.8"), 9, 9, frames::pattern(21)));
        frames::put16(p, 20 + 4, lie);
        exact_copy c(p);
        frames::put16(p, 20 + 6, ovdrv_udp_checksum(c.data.get(), c.size));
        EXPECT_TRUE(frames::l4_checksum_ok(p, 0)) << "length field " << lie;
    }
}

/* ---------------------------------------------------------------- bounds -- */

/* Every checksum over every prefix of the packet, each in a block of exactly
 * that size: the sanitizer reports a read past the end. */
void sweep_prefixes(const bytes &p)
{
    for (size_t n = 0; n <= p.size(); n++) {
        exact_copy c(p, n);
        (void)ovdrv_ip_checksum(c.data.get(), c.size);
        (void)ovdrv_tcp_checksum(c.data.get(), c.size);
        (void)ovdrv_udp_checksum(c.data.get(), c.size);
        (void)ovdrv_icmp_checksum(c.data.get(), c.size);
    }
}

TEST(ChecksumBounds, TruncatedPacketsReadNothingPastTheFrame)
{
    uint32_t s = A("10.9.8.7"), d = A("10.9.8.1");
    sweep_prefixes(frames::ipv4(s, d, kTcp, frames::tcp(s, d, 1, 2, 0x10, frames::pattern(13))));
    sweep_prefixes(with_options(kUdp, frames::udp(s, d, 1, 2, {}), bytes(40, 1)));
}

struct lie_case {
    std::string name;
    uint8_t ihl;
    uint16_t total_length;
};

class ChecksumLyingLengths : public ::testing::TestWithParam<lie_case>
{
};

/* Header and total lengths claiming more than the frame holds (or less than
 * a header) stay inside the frame, at every truncation. */
TEST_P(ChecksumLyingLengths, StayWithinFrame)
{
    uint32_t s = A("10.0.0.1"), d = A("10.0.0.2");
    for (uint8_t protocol : {kTcp, kUdp, kIcmp}) {
        bytes l4 = protocol == kTcp   ? frames::tcp(s, d, 1, 2, 0x02, frames::pattern(5))
                   : protocol == kUdp ? frames::udp(s, d, 1, 2, frames::pattern(5))
                                      : frames::icmp_echo(8, 1, 2, frames::pattern(5));
        frames::ip_opts o;
        o.ihl = GetParam().ihl;
        o.total_length = GetParam().total_length;
        sweep_prefixes(frames::ipv4(s, d, protocol, l4, o));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ChecksumTable, ChecksumLyingLengths,
    ::testing::Values(lie_case{"ihl15_total_max", 15, 0xFFFF}, lie_case{"ihl15", 15, 0},
                      lie_case{"total_max", 5, 0xFFFF}, lie_case{"total_below_header", 5, 3},
                      lie_case{"ihl1", 1, 0},
                      /* 0x10: a header length nibble of 0 (0 would mean "computed") */
                      lie_case{"ihl0", 0x10, 0}),
    [](const ::testing::TestParamInfo<lie_case> &i) { return i.param.name; });

/* A total length beyond the frame is cut to the frame, so a whole segment
 * under a lying total still sums as the segment it is. */
TEST(ChecksumBounds, OverlongTotalLengthCutToFrame)
{
    uint32_t s = A("10.0.0.1"), d = A("10.0.0.2");
    bytes l4 = frames::tcp(s, d, 7, 8, 0x18, frames::pattern(11));
    frames::ip_opts o;
    o.total_length = 0xFFFF;
    bytes p = frames::ipv4(s, d, kTcp, l4, o);
    exact_copy c(p);
    EXPECT_EQ(ovdrv_tcp_checksum(c.data.get(), c.size), frames::get16(l4, 16));
}

TEST(ChecksumBounds, NullOrEmptyPacketReturnsWithoutReading)
{
    EXPECT_EQ(ovdrv_ip_checksum(nullptr, 100), 0);
    EXPECT_EQ(ovdrv_tcp_checksum(nullptr, 100), 0);
    EXPECT_EQ(ovdrv_udp_checksum(nullptr, 100), 0);
    EXPECT_EQ(ovdrv_icmp_checksum(nullptr, 100), 0);
    exact_copy c(bytes{}, 0);
    (void)ovdrv_ip_checksum(c.data.get(), 0);
    (void)ovdrv_tcp_checksum(c.data.get(), 0);
}

/* -------------------------------------------------- partial checksums -- */

/* A partial sum as a sender with checksum offload leaves it: the pseudo
 * header's sum, not complemented (RFC 1071 arithmetic, done here apart). */
uint16_t pseudo_partial(const bytes &ip)
{
    uint32_t ihl = (ip[0] & 0x0Fu) * 4u;
    uint32_t s = 0;
    for (size_t i = 12; i < 20; i += 2)
        s += frames::get16(ip, i);
    s += ip[9] + (frames::get16(ip, 2) - ihl);
    while (s >> 16)
        s = (s & 0xFFFFu) + (s >> 16);
    return (uint16_t)s;
}

struct partial_case {
    std::string name;
    uint8_t protocol;
    size_t payload; /* odd: a last byte alone */
};

TEST(PartialChecksum, FinishingGivesTheWholeChecksumAndAnAdjustedSumFollowsTheAddress)
{
    const partial_case cases[] = {
        {"TCP, even", kTcp, 1000},
        {"TCP, odd", kTcp, 1001},
        {"UDP, odd", kUdp, 333},
    };
    for (const partial_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes payload = frames::pattern(c.payload, 9);
        const uint32_t src = A("10.0.0.5"), dst = A("203.0.113.9");
        bytes ip = frames::ipv4(src, dst, c.protocol,
                                c.protocol == kTcp ? frames::tcp(src, dst, 40000, 80, 0x10, payload)
                                                   : frames::udp(src, dst, 5353, 53, payload));
        const uint32_t field = 20 + l4_field_offset(c.protocol);
        const uint16_t whole = frames::get16(ip, field);

        /* finished as the far end would: the sender's own checksum */
        bytes partial = ip;
        frames::put16(partial, field, pseudo_partial(partial));
        exact_copy a(partial);
        ASSERT_EQ(ovdrv_finish_partial(a.data.get(), a.size, 20, field), 0);
        EXPECT_EQ(((a.data[field] << 8) | a.data[field + 1]) % 0xFFFF, whole % 0xFFFF);

        /* the source rewritten, the partial sum adjusted word by word: the
         * sum of the new pseudo header, and finished a valid checksum */
        bytes moved = partial;
        frames::put32(moved, 12, A("198.51.100.1"));
        uint16_t sum = frames::get16(partial, field);
        sum = ovdrv_partial_adjust(sum, frames::get16(partial, 12), frames::get16(moved, 12));
        sum = ovdrv_partial_adjust(sum, frames::get16(partial, 14), frames::get16(moved, 14));
        EXPECT_EQ(sum % 0xFFFF, pseudo_partial(moved) % 0xFFFF);
        frames::put16(moved, field, sum);
        frames::put16(moved, 10, ovdrv_ip_checksum(moved.data(), (uint32_t)moved.size()));
        exact_copy b(moved);
        ASSERT_EQ(ovdrv_finish_partial(b.data.get(), b.size, 20, field), 0);
        bytes finished(b.data.get(), b.data.get() + b.size);
        EXPECT_TRUE(frames::l4_checksum_ok(finished, 0));
    }
}

TEST(PartialChecksum, FieldOrStartOutsideTheBytesIsRefusedAndNothingWritten)
{
    const uint32_t src = A("10.0.0.5"), dst = A("203.0.113.9");
    bytes ip =
        frames::ipv4(src, dst, kTcp, frames::tcp(src, dst, 40000, 80, 0x10, frames::pattern(40)));
    const uint32_t n = (uint32_t)ip.size();
    const struct {
        uint32_t start, field;
    } cases[] = {{n, n + 2}, {20, n - 1}, {20, n}, {40, 36}, {20, 0xFFFFFFF0u}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "/" << c.field);
        exact_copy a(ip);
        EXPECT_EQ(ovdrv_finish_partial(a.data.get(), a.size, c.start, c.field), -1);
        EXPECT_EQ(memcmp(a.data.get(), ip.data(), n), 0);
    }
}

} // namespace
