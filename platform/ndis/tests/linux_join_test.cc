/*
 * linux_join_test.cc - joining the frames written up to a TAP device into
 * super-frames: what may be joined, what must not, and that a joined frame
 * carries the segments' bytes with headers and checksums the far end can
 * finish.  Frames and sums are made here, apart from the code under test.
 */
#include "platform/ndis/linux_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// A full segment's data in a 1500-byte IPv4 packet: 1500 less 20 bytes of IPv4 header and 32 of
// TCP header with options.
const uint32_t kMss = 1448;

uint32_t get16(const bytes &b, size_t at)
{
    return ((uint32_t)b[at] << 8) | b[at + 1];
}

void put16(bytes &b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

void put32(bytes &b, size_t at, uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// Ones' complement sum of the big-endian 16-bit words in [from, to), folded but not inverted. An
// odd last byte counts as the high half of a word. A range that includes its own valid checksum
// sums to 0xFFFF, which the tests use as their check.
uint32_t sum(const bytes &b, size_t from, size_t to)
{
    uint64_t s = 0;
    size_t i = from;
    for (; i + 1 < to; i += 2)
        s += get16(b, i);
    if (i < to)
        s += (uint32_t)b[i] << 8;
    // One fold can carry again, so it repeats: 0x1FFFF becomes 0x10000, then 1.
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return (uint32_t)s;
}

// The defaults describe the first segment of a stream. A test changes one field at a time, so that
// a refusal has a single cause.
struct segment_options {
    uint32_t seq = 1000;
    uint32_t ack = 5000;
    uint16_t sport = 40000;
    uint8_t flags = 0x10; /* ACK */
    uint8_t ttl = 64;
    uint16_t window = 512;
    uint8_t timestamp = 1; /* the options' last byte */
    bool ip_options = false;
    bool fragment = false;
    bool bad_checksum = false;
};

/* An Ethernet + IPv4 + TCP segment with 12 bytes of options and valid
 * checksums. */
bytes segment(size_t payload, const segment_options &o = {})
{
    const size_t ip_header = o.ip_options ? 24 : 20;
    const size_t tcp_header = 32;
    bytes f(14 + ip_header + tcp_header + payload, 0);
    for (int i = 0; i < 6; i++) {
        f[i] = (uint8_t)(0x02 + i);
        f[6 + i] = (uint8_t)(0x12 + i);
    }
    put16(f, 12, 0x0800);
    const size_t ip = 14, tcp = 14 + ip_header;
    f[ip] = (uint8_t)(0x40 | (ip_header / 4));
    put16(f, ip + 2, (uint32_t)(f.size() - 14));
    put16(f, ip + 4, 77);
    // 0x2000 is the more-fragments bit, 0x4000 is don't-fragment.
    put16(f, ip + 6, o.fragment ? 0x2000 : 0x4000);
    f[ip + 8] = o.ttl;
    f[ip + 9] = 6;
    put32(f, ip + 12, 0x0A000102);
    put32(f, ip + 16, 0xC0000202);
    // Summed while the checksum field is still zero, so the other IPv4 header fields must be
    // filled in before this.
    put16(f, ip + 10, ~sum(f, ip, ip + ip_header) & 0xFFFF);
    put16(f, tcp, o.sport);
    put16(f, tcp + 2, 80);
    put32(f, tcp + 4, o.seq);
    put32(f, tcp + 8, o.ack);
    f[tcp + 12] = (uint8_t)((tcp_header / 4) << 4);
    f[tcp + 13] = o.flags;
    put16(f, tcp + 14, o.window);
    // Two one-byte no-ops, then a timestamp option (kind 8, length 10), fill the 12 option bytes.
    // Offset 31 is the last byte of the echoed timestamp.
    f[tcp + 20] = 1;
    f[tcp + 21] = 1;
    f[tcp + 22] = 8;
    f[tcp + 23] = 10;
    f[tcp + 31] = o.timestamp;
    // The pattern follows the sequence number, so it runs on from one segment into the next and
    // data joined at the wrong place shows up in a comparison.
    for (size_t i = 0; i < payload; i++)
        f[tcp + tcp_header + i] = (uint8_t)((o.seq + i) * 7 + 3);
    // The TCP checksum also covers a pseudo-header: both addresses, a zero byte, the protocol and
    // the TCP length.
    bytes pseudo(12, 0);
    std::memcpy(pseudo.data(), &f[ip + 12], 8);
    pseudo[9] = 6;
    put16(pseudo, 10, (uint32_t)(f.size() - tcp));
    uint64_t s = sum(pseudo, 0, 12) + (uint64_t)sum(f, tcp, f.size());
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    put16(f, tcp + 16, ~s & 0xFFFF);
    // Flipped after the checksum is stored, so the lengths and headers stay right and only the sum
    // fails.
    if (o.bad_checksum)
        f[f.size() - 1] ^= 0x40;
    return f;
}

// All zero: no offload flags and no GSO type, so the frame's own checksum has to hold.
nd_offload none()
{
    nd_offload o;
    std::memset(&o, 0, sizeof o);
    return o;
}

struct JoinTest : testing::Test {
    std::unique_ptr<ndl::joined> j{new ndl::joined};
    bool start(const bytes &f, const nd_offload &o = none())
    {
        return ndl::join_start(j.get(), f.data(), (uint32_t)f.size(), o);
    }
    bool more(const bytes &f, const nd_offload &o = none())
    {
        return ndl::join_more(j.get(), f.data(), (uint32_t)f.size(), o);
    }
    // A copy of what has been joined so far, which later calls on j do not change.
    bytes frame() const { return bytes(j->frame, j->frame + j->length); }
};

TEST_F(JoinTest, SegmentsInOrderBecomeOneSuperFrameThatFinishesToTheirBytes)
{
    std::vector<bytes> segs;
    for (uint32_t k = 0; k < 5; k++) {
        segment_options o;
        o.seq = 1000 + k * kMss;
        o.flags = k == 4 ? 0x18 : 0x10; /* the last one pushes */
        segs.push_back(segment(kMss, o));
    }
    ASSERT_TRUE(start(segs[0]));
    for (size_t k = 1; k < segs.size(); k++)
        ASSERT_TRUE(more(segs[k])) << k;
    ndl::vnet_header h;
    ndl::join_finish(j.get(), &h);
    bytes f = frame();
    // The headers appear once: 66 + 5 * 1448 = 7306 bytes.
    EXPECT_EQ(f.size(), 14 + 20 + 32 + 5 * kMss);
    EXPECT_EQ(h.flags, ndl::kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, ND_GSO_TCPV4);
    EXPECT_EQ(h.gso_size, kMss);
    EXPECT_EQ(h.hdr_len, 14 + 20 + 32);
    // The TCP header starts at 14 + 20 = 34 and its checksum field lies 16 bytes in, at offset 50
    // of the frame.
    EXPECT_EQ(h.csum_start, 34);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(get16(f, 16), f.size() - 14);
    EXPECT_EQ(sum(f, 14, 34), 0xFFFFu) << "IPv4 header checksum";
    EXPECT_EQ(f[34 + 13], 0x18) << "the push of the last segment";
    for (size_t k = 0; k < segs.size(); k++)
        EXPECT_EQ(0, std::memcmp(&f[66 + k * kMss], &segs[k][66], kMss)) << k;
    /* finished as the far end does: the whole segment's checksum holds */
    uint32_t s = sum(f, 34, f.size());
    // The sum took in whatever join_finish left in the checksum field. The result is a valid
    // checksum only if that was the pseudo-header's sum, since the far end adds nothing for it.
    put16(f, 50, ~s & 0xFFFF);
    bytes pseudo(12, 0);
    std::memcpy(pseudo.data(), &f[26], 8);
    pseudo[9] = 6;
    put16(pseudo, 10, (uint32_t)(f.size() - 34));
    uint64_t all = sum(pseudo, 0, 12) + (uint64_t)sum(f, 34, f.size());
    while (all >> 16)
        all = (all & 0xFFFF) + (all >> 16);
    EXPECT_EQ(all, 0xFFFFu);
    // Finishing also empties the joiner, ready for another first segment.
    EXPECT_EQ(j->segments, 0u);
}

TEST_F(JoinTest, OneSegmentIsWrittenAsItCame)
{
    const bytes f = segment(kMss);
    ASSERT_TRUE(start(f));
    ndl::vnet_header h;
    ndl::join_finish(j.get(), &h);
    EXPECT_EQ(frame(), f);
    // With nothing joined, the checksum that came with the segment stands and the far end has
    // nothing to finish or cut.
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.gso_type, ND_GSO_NONE);
}

struct refusal {
    // Owns its text, because some names are built from temporaries that are gone by the time the
    // cases run.
    std::string name;
    bytes frame;
    nd_offload offload;
};

nd_offload with_flags(uint8_t flags, uint8_t gso)
{
    nd_offload o = none();
    o.flags = flags;
    o.gso_type = gso;
    return o;
}

TEST_F(JoinTest, FramesThatDoNotContinueTheSegmentAreLeftAlone)
{
    const uint32_t next = 1000 + kMss;
    // Moves a segment to sequence 2448, where the first one ends, unless the case chose a number
    // of its own. A case that wants 1000 itself has to bypass this.
    auto at = [next](segment_options o) {
        o.seq = o.seq == 1000 ? next : o.seq;
        return o;
    };
    segment_options o;
    std::vector<refusal> cases;
    auto add = [&](const char *name, const bytes &f, nd_offload off = none()) {
        cases.push_back({name, f, off});
    };
    o = {};
    o.seq = next + 1;
    add("a gap in the sequence", segment(kMss, o));
    o = {};
    o.seq = 1000;
    add("the same segment again", segment(kMss, o));
    o = {};
    o.sport = 40001;
    add("another connection", segment(kMss, at(o)));
    o = {};
    o.ack = 5001;
    add("another acknowledgement", segment(kMss, at(o)));
    o = {};
    o.window = 513;
    add("another window", segment(kMss, at(o)));
    o = {};
    o.ttl = 63;
    add("another TTL", segment(kMss, at(o)));
    o = {};
    o.timestamp = 2;
    add("other options", segment(kMss, at(o)));
    o = {};
    o.bad_checksum = true;
    add("a checksum that does not hold", segment(kMss, at(o)));
    // ACK together with FIN, SYN, RST, URG, ECE and CWR in turn. PSH is absent because a pushing
    // segment may still be joined as the last one.
    for (uint8_t flags : {0x11, 0x12, 0x14, 0x30, 0x50, 0x90}) {
        o = {};
        o.flags = flags;
        add(("flags " + std::to_string(flags)).c_str(), segment(kMss, at(o)));
    }
    o = {};
    // The super-frame is cut at a single gso_size, so a segment longer than the first could not be
    // restored.
    add("a longer segment", segment(kMss + 1, at(o)));
    add("no data", segment(0, at(o)));
    o = {};
    o.ip_options = true;
    add("IP options", segment(kMss, at(o)));
    o = {};
    o.fragment = true;
    add("a fragment", segment(kMss, at(o)));
    o = {};
    // In these two cases the bytes would continue the segment; only the offload passed along with
    // them differs.
    add("a partial checksum of its own", segment(kMss, at(o)),
        with_flags(ND_OFFLOAD_CSUM_PARTIAL, ND_GSO_NONE));
    add("a super-frame of its own", segment(kMss, at(o)),
        with_flags(ND_OFFLOAD_CSUM_PARTIAL, ND_GSO_TCPV4));
    // The IPv4 header still says 1500 bytes, but only 1499 follow the Ethernet header.
    bytes cut = segment(kMss, at(o));
    cut.resize(cut.size() - 1);
    add("a frame shorter than its IPv4 length", cut);

    const bytes first = segment(kMss);
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts over on the same joiner. A refused frame must leave the count and the
        // bytes as they were, so that what is already held can still be written.
        ASSERT_TRUE(start(first));
        EXPECT_FALSE(more(c.frame, c.offload));
        EXPECT_EQ(j->segments, 1u);
        EXPECT_EQ(frame(), first);
    }
}

TEST_F(JoinTest, APushOrAShortSegmentEndsTheSuperFrame)
{
    const struct {
        const char *name;
        uint8_t flags;
        size_t payload;
    } enders[] = {{"a push", 0x18, kMss}, {"a short segment", 0x10, 100}};
    for (const auto &e : enders) {
        SCOPED_TRACE(e.name);
        segment_options o;
        ASSERT_TRUE(start(segment(kMss, o)));
        o.seq = 1000 + kMss;
        o.flags = e.flags;
        ASSERT_TRUE(more(segment(e.payload, o)));
        // The third segment follows on exactly, at 2548 after the short one, so only the segment
        // before it can be the reason for the refusal.
        o.seq += (uint32_t)e.payload;
        o.flags = 0x10;
        EXPECT_FALSE(more(segment(kMss, o)));
        EXPECT_EQ(j->segments, 2u);
    }
}

TEST_F(JoinTest, NoFirstSegmentFromAFrameThatIsNotOne)
{
    segment_options o;
    o.bad_checksum = true;
    EXPECT_FALSE(start(segment(kMss, o)));
    EXPECT_FALSE(start(segment(0)));
    // Twenty bytes cannot even hold the Ethernet and IPv4 headers.
    EXPECT_FALSE(start(bytes(20, 0)));
    /* a frame the kernel vouches for needs no sum of ours */
    EXPECT_TRUE(start(segment(kMss, o), with_flags(ND_OFFLOAD_CSUM_VALID, ND_GSO_NONE)));
}

TEST_F(JoinTest, SuperFrameStopsShortOf64KilobytesOfIpv4)
{
    segment_options o;
    ASSERT_TRUE(start(segment(kMss, o)));
    uint32_t joined = 1;
    for (;;) {
        o.seq += kMss;
        if (!more(segment(kMss, o)))
            break;
        joined++;
        // Keeps the loop finite should no segment ever be refused.
        ASSERT_LT(joined, 100u);
    }
    // IPv4's total length has 16 bits and leaves out the Ethernet header. 45 segments make 52 + 45
    // * 1448 = 65212 bytes; a 46th would make 66660. The second check makes sure that joining did
    // not stop early.
    EXPECT_LE(j->length - 14, 65535u);
    EXPECT_GT(j->length - 14 + kMss, 65535u);
}

} // namespace
