/*
 * frames.cc - builder of test frames (see frames.h), and its self-checks.
 *
 * The checksums here sum the data as 32-bit big-endian words into a 64-bit
 * accumulator and fold at the end, which gives the same ones' complement
 * sum as 16-bit words (2^16 is 1 modulo 0xFFFF) by a different road than
 * the driver's 16-bit loop.  Verification sums the whole header including
 * the stored field and asks for ones' complement zero.
 */
#include "driver/tests/frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace frames
{

namespace
{

#define IP_PROTO_ICMP 1u
#define IP_PROTO_TCP 6u
#define IP_PROTO_UDP 17u

void append16(bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void append32(bytes &b, uint32_t v)
{
    append16(b, (uint16_t)(v >> 16));
    append16(b, (uint16_t)v);
}

void append_mac(bytes &b, const mac &m)
{
    b.insert(b.end(), m.b, m.b + 6);
}

/* Ones' complement sum of data, folded to 16 bits: 32-bit words into 64
 * bits, the tail padded with zeros on the right. */
uint16_t fold_sum(const bytes &data)
{
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= data.size(); i += 4)
        sum += ((uint64_t)data[i] << 24) | ((uint64_t)data[i + 1] << 16) |
               ((uint64_t)data[i + 2] << 8) | data[i + 3];
    uint32_t tail = 0;
    for (size_t k = 0; i + k < data.size(); k++)
        tail |= (uint32_t)data[i + k] << (24 - 8 * k);
    sum += tail;
    while (sum > 0xFFFFu)
        sum = (sum & 0xFFFFu) + (sum >> 16);
    return (uint16_t)sum;
}

uint16_t checksum_of(const bytes &data_with_zero_field)
{
    uint16_t c = (uint16_t)~fold_sum(data_with_zero_field);
    return c == 0xFFFFu ? 0 : c;
}

/* A sum that folds to 0xFFFF is ones' complement zero; a stored 0 in place
 * of 0xFFFF over all-zero data folds to plain 0. */
bool verifies(const bytes &data_with_stored_field)
{
    uint16_t s = fold_sum(data_with_stored_field);
    return s == 0xFFFFu || s == 0;
}

bytes pseudo_header(uint32_t src, uint32_t dst, uint8_t protocol, size_t length)
{
    bytes b;
    append32(b, src);
    append32(b, dst);
    b.push_back(0);
    b.push_back(protocol);
    append16(b, (uint16_t)length);
    return b;
}

/* Stores the transport checksum at field of segment. */
void seal_transport(bytes &segment, size_t field, uint32_t src, uint32_t dst, uint8_t protocol)
{
    bytes all = pseudo_header(src, dst, protocol, segment.size());
    all.insert(all.end(), segment.begin(), segment.end());
    put16(segment, field, checksum_of(all));
}

} // namespace

uint16_t get16(const bytes &f, size_t o)
{
    return (uint16_t)((f.at(o) << 8) | f.at(o + 1));
}

void put16(bytes &f, size_t o, uint16_t v)
{
    f.at(o) = (uint8_t)(v >> 8);
    f.at(o + 1) = (uint8_t)v;
}

uint32_t get32(const bytes &f, size_t o)
{
    return ((uint32_t)get16(f, o) << 16) | get16(f, o + 2);
}

void put32(bytes &f, size_t o, uint32_t v)
{
    put16(f, o, (uint16_t)(v >> 16));
    put16(f, o + 2, (uint16_t)v);
}

bytes pad(const bytes &frame, size_t length)
{
    bytes b = frame;
    if (b.size() < length)
        b.resize(length, 0);
    return b;
}

bytes pattern(size_t count, uint8_t seed)
{
    bytes b(count);
    for (size_t i = 0; i < count; i++)
        b[i] = (uint8_t)(i * 7 + seed);
    return b;
}

uint32_t ip(const char *dotted)
{
    unsigned a, b, c, d;
    char extra;
    if (!dotted || sscanf(dotted, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255) {
        fprintf(stderr, "frames::ip: not an address: %s\n", dotted ? dotted : "(null)");
        abort();
    }
    return (a << 24) | (b << 16) | (c << 8) | d;
}

uint32_t nip(const char *dotted)
{
    uint32_t v = ip(dotted);
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    uint32_t out;
    memcpy(&out, b, 4);
    return out;
}

bytes eth(const mac &dst, const mac &src, uint16_t ethertype, const bytes &payload)
{
    bytes b;
    append_mac(b, dst);
    append_mac(b, src);
    append16(b, ethertype);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes pppoe(const mac &dst, const mac &src, uint16_t session, uint16_t ppp_protocol,
            const bytes &payload)
{
    bytes b;
    b.push_back(0x11); /* version 1, type 1 */
    b.push_back(0x00); /* code: session data */
    append16(b, session);
    append16(b, (uint16_t)(payload.size() + 2)); /* the PPP protocol field counts */
    append16(b, ppp_protocol);
    b.insert(b.end(), payload.begin(), payload.end());
    return eth(dst, src, FRAMES_ETHERTYPE_PPPOE_SESSION, b);
}

bytes pppoe(const mac &dst, const mac &src, uint16_t ppp_protocol, const bytes &payload)
{
    return pppoe(dst, src, FRAMES_PPPOE_SESSION_ID, ppp_protocol, payload);
}

bytes arp(uint16_t op, const mac &sha, uint32_t spa, const mac &tha, uint32_t tpa)
{
    bytes b;
    append16(b, 1); /* Ethernet */
    append16(b, FRAMES_ETHERTYPE_IPV4);
    b.push_back(6);
    b.push_back(4);
    append16(b, op);
    append_mac(b, sha);
    append32(b, spa);
    append_mac(b, tha);
    append32(b, tpa);
    return b;
}

bytes ipv4(uint32_t src, uint32_t dst, uint8_t protocol, const bytes &l4, const ip_opts &o)
{
    bytes opts = o.options;
    while (opts.size() % 4)
        opts.push_back(0); /* end of options list */
    size_t header = 20 + opts.size();
    uint8_t ihl = o.ihl ? o.ihl : (uint8_t)(header / 4);
    uint16_t total = o.total_length ? o.total_length : (uint16_t)(header + l4.size());

    bytes b;
    b.push_back((uint8_t)((o.version << 4) | (ihl & 0x0F)));
    b.push_back(0); /* type of service */
    append16(b, total);
    append16(b, o.id);
    append16(b, o.frag);
    b.push_back(o.ttl);
    b.push_back(protocol);
    append16(b, 0);
    append32(b, src);
    append32(b, dst);
    b.insert(b.end(), opts.begin(), opts.end());
    b.insert(b.end(), l4.begin(), l4.end());

    size_t covered = (size_t)(ihl & 0x0F) * 4;
    if (covered > b.size())
        covered = b.size();
    bytes head(b.begin(), b.begin() + covered);
    if (covered >= 12)
        head[10] = head[11] = 0;
    uint16_t c = checksum_of(head);
    if (o.bad_checksum)
        c ^= 0x5555; /* never turns 0 into 0xFFFF, which would verify again */
    if (covered >= 12)
        put16(b, 10, c);
    return b;
}

bytes tcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags,
          const bytes &payload, uint32_t seq, uint32_t ack)
{
    bytes b;
    append16(b, sport);
    append16(b, dport);
    append32(b, seq);
    append32(b, ack);
    b.push_back(5 << 4); /* data offset: no options */
    b.push_back(flags);
    append16(b, 8192); /* window */
    append16(b, 0);    /* checksum */
    append16(b, 0);    /* urgent pointer */
    b.insert(b.end(), payload.begin(), payload.end());
    seal_transport(b, 16, src, dst, IP_PROTO_TCP);
    return b;
}

bytes udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const bytes &payload)
{
    bytes b;
    append16(b, sport);
    append16(b, dport);
    append16(b, (uint16_t)(8 + payload.size()));
    append16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    seal_transport(b, 6, src, dst, IP_PROTO_UDP);
    return b;
}

bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const bytes &payload)
{
    bytes b;
    b.push_back(type);
    b.push_back(0);
    append16(b, 0);
    append16(b, id);
    append16(b, seq);
    b.insert(b.end(), payload.begin(), payload.end());
    put16(b, 2, checksum_of(b));
    return b;
}

bytes eth_tcp(const mac &dst, const mac &src, uint32_t sip, uint32_t dip, uint16_t sport,
              uint16_t dport, uint8_t flags, const bytes &payload)
{
    return eth(dst, src, FRAMES_ETHERTYPE_IPV4,
               ipv4(sip, dip, IP_PROTO_TCP, tcp(sip, dip, sport, dport, flags, payload)));
}

bytes eth_udp(const mac &dst, const mac &src, uint32_t sip, uint32_t dip, uint16_t sport,
              uint16_t dport, const bytes &payload)
{
    return eth(dst, src, FRAMES_ETHERTYPE_IPV4,
               ipv4(sip, dip, IP_PROTO_UDP, udp(sip, dip, sport, dport, payload)));
}

bool ipv4_checksum_ok(const bytes &frame, size_t l3)
{
    if (l3 >= frame.size())
        return false;
    size_t hl = (size_t)(frame[l3] & 0x0F) * 4;
    if (hl < 20 || frame.size() - l3 < hl)
        return false;
    return verifies(bytes(frame.begin() + l3, frame.begin() + l3 + hl));
}

bool l4_checksum_ok(const bytes &frame, size_t l3)
{
    if (l3 >= frame.size() || frame.size() - l3 < 20)
        return false;
    size_t hl = (size_t)(frame[l3] & 0x0F) * 4;
    size_t total = get16(frame, l3 + 2);
    if (hl < 20 || total < hl || frame.size() - l3 < total)
        return false;
    uint8_t protocol = frame[l3 + 9];
    bytes segment(frame.begin() + l3 + hl, frame.begin() + l3 + total);
    if (protocol == IP_PROTO_ICMP)
        return segment.size() >= 4 && verifies(segment);
    size_t need = protocol == IP_PROTO_TCP ? 20 : 8;
    if ((protocol != IP_PROTO_TCP && protocol != IP_PROTO_UDP) || segment.size() < need)
        return false;
    bytes all =
        pseudo_header(get32(frame, l3 + 12), get32(frame, l3 + 16), protocol, segment.size());
    all.insert(all.end(), segment.begin(), segment.end());
    return verifies(all);
}

} // namespace frames

/* ------------------------------------------------------- self-checks -- */

/* Known answers worked out outside this code: the header of the example
 * in common use (4500 0073 0000 4000 4011 .... c0a8 0001 c0a8 00c7, checksum
 * 0xB861), and an odd-length UDP datagram summed by hand. */
TEST(FramesChecksum, KnownHeaderGetsPublishedChecksum)
{
    frames::ip_opts o;
    o.id = 0;
    o.frag = 0x4000;
    o.total_length = 0x0073;
    frames::bytes h =
        frames::ipv4(frames::ip("192.168.0.1"), frames::ip("192.168.0.199"), 17, {}, o);
    EXPECT_EQ(frames::get16(h, 10), 0xB861);
    EXPECT_TRUE(frames::ipv4_checksum_ok(h, 0));
}

TEST(FramesChecksum, OddTrailingByteIsHighByteOfWord)
{
    /* 10.0.0.1:1 -> 10.0.0.2:2, payload "a": pseudo header 0a00 0001 0a00 0002
     * 0011 0009, header 0001 0002 0009, data 6100: sum 0x7529, checksum
     * 0x8AD6 (0xEB75 were the byte taken as a low byte). */
    frames::bytes u = frames::udp(frames::ip("10.0.0.1"), frames::ip("10.0.0.2"), 1, 2, {'a'});
    EXPECT_EQ(frames::get16(u, 6), 0x8AD6);
}

TEST(FramesChecksum, CorruptedByteFailsVerification)
{
    frames::mac a = {{2, 0, 0, 0, 0, 1}}, b = {{2, 0, 0, 0, 0, 2}};
    frames::bytes f = frames::eth_tcp(a, b, frames::ip("10.0.0.1"), frames::ip("10.0.0.2"), 80,
                                      1234, FRAMES_TCP_ACK, frames::pattern(33));
    ASSERT_TRUE(frames::ipv4_checksum_ok(f, 14));
    ASSERT_TRUE(frames::l4_checksum_ok(f, 14));
    f[f.size() - 1] ^= 0x10;
    EXPECT_FALSE(frames::l4_checksum_ok(f, 14));
    f[14 + 8] ^= 0x01; /* ttl */
    EXPECT_FALSE(frames::ipv4_checksum_ok(f, 14));
}

TEST(FramesChecksum, BadChecksumOptionFailsVerification)
{
    frames::ip_opts o;
    o.bad_checksum = true;
    frames::bytes p = frames::ipv4(1, 2, 17, frames::udp(1, 2, 3, 4, {}), o);
    EXPECT_FALSE(frames::ipv4_checksum_ok(p, 0));
}
