/*
 * linux_join.cc - joining the frames that the Linux backend writes up to a
 * TAP device into super-frames, as a network card's receive offload would.
 *
 * Consecutive TCP segments of one connection, in order, each with checksums
 * that hold, and with equal headers but for the lengths, identification,
 * checksums, sequence number and push, become one frame with a virtio-net
 * header that tells the stack how it was cut (segment size, headers) and
 * that its TCP checksum is partial.  The stack routes it whole, and the TAP
 * on the other side hands it back whole: one write, one read and one
 * filter pass for up to 64 KB instead of one per segment.  A push or a
 * shorter segment ends a super-frame, as it ends the sender's.  Only
 * frames without offload state of their own take part.
 *
 * Pure functions over the caller's state; no locks.
 */
#include "platform/ndis/linux_internal.h"

#include <cstring>

namespace ndl
{

namespace
{

const uint32_t kIpHeader = 20;
const uint32_t kEthHeader = 14;

inline uint32_t get16(const uint8_t *p)
{
    return ((uint32_t)p[0] << 8) | p[1];
}

inline uint32_t get32(const uint8_t *p)
{
    return (get16(p) << 16) | get16(p + 2);
}

inline void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

uint32_t fold(uint64_t s)
{
    while (s >> 16)
        s = (s & 0xFFFFu) + (s >> 16);
    return (uint32_t)s;
}

uint64_t sum_bytes(const uint8_t *p, uint32_t n)
{
    uint64_t s = 0;
    uint32_t i = 0;
    for (; i + 1 < n; i += 2)
        s += get16(p + i);
    if (i < n)
        s += (uint32_t)p[i] << 8;
    return s;
}

/* The sum of the pseudo header of an IPv4 TCP segment of tcp_length bytes. */
uint64_t pseudo_sum(const uint8_t *ip, uint32_t tcp_length)
{
    return sum_bytes(ip + 12, 8) + 6 + tcp_length;
}

/* Whether a flat frame is a TCP segment with data that may be joined:
 * IPv4 without options or fragments, ACK with at most PSH besides, a
 * checksum that holds.  *header gets the header bytes, *payload the data. */
bool joinable(const uint8_t *f, uint32_t length, const nd_offload &o, uint32_t *header,
              uint32_t *payload)
{
    if (o.flags & ND_OFFLOAD_CSUM_PARTIAL || o.gso_type != ND_GSO_NONE ||
        length < kEthHeader + kIpHeader + 20 || get16(f + 12) != 0x0800)
        return false;
    const uint8_t *ip = f + kEthHeader;
    const uint32_t total = get16(ip + 2);
    if (ip[0] != 0x45 || ip[9] != 6 || (get16(ip + 6) & 0x3FFF) != 0 || total > length - kEthHeader)
        return false;
    const uint8_t *tcp = ip + kIpHeader;
    const uint32_t doff = (uint32_t)(tcp[12] >> 4) * 4;
    if (doff < 20 || kIpHeader + doff >= total)
        return false;
    const uint8_t flags = tcp[13];
    if ((flags & ~0x08u) != 0x10u || (tcp[12] & 0x0F) != 0)
        return false;
    /* the IPv4 header must hold too: the joined frame's is made anew */
    if (fold(sum_bytes(ip, kIpHeader)) != 0xFFFF)
        return false;
    if (!(o.flags & ND_OFFLOAD_CSUM_VALID) &&
        fold(pseudo_sum(ip, total - kIpHeader) + sum_bytes(tcp, total - kIpHeader)) != 0xFFFF)
        return false;
    *header = kEthHeader + kIpHeader + doff;
    *payload = total - kIpHeader - doff;
    return true;
}

/* Whether the segment continues what is pending: same link, IPv4 and TCP
 * headers but for the length, identification, checksums, sequence number
 * and push, and the next sequence number. */
bool continues(const joined &j, const uint8_t *f, uint32_t header, uint32_t payload)
{
    if (j.closed || header != j.header || payload > j.mss ||
        j.length + payload > kEthHeader + 65535 || j.length + payload > kSuperFrameMax)
        return false;
    const uint8_t *p = j.frame;
    if (memcmp(p, f, kEthHeader) != 0)
        return false;
    const uint8_t *ip = f + kEthHeader, *pip = p + kEthHeader;
    /* version, header length, TOS; flags; TTL, protocol; addresses */
    if (memcmp(ip, pip, 2) != 0 || ip[6] != pip[6] || memcmp(ip + 8, pip + 8, 2) != 0 ||
        memcmp(ip + 12, pip + 12, 8) != 0)
        return false;
    const uint8_t *tcp = ip + kIpHeader, *ptcp = pip + kIpHeader;
    /* ports; acknowledgement, offset, window; options */
    if (memcmp(tcp, ptcp, 4) != 0 || memcmp(tcp + 8, ptcp + 8, 5) != 0 ||
        memcmp(tcp + 14, ptcp + 14, 2) != 0 ||
        memcmp(tcp + 20, ptcp + 20, header - kEthHeader - kIpHeader - 20) != 0)
        return false;
    return get32(tcp + 4) == j.next_seq;
}

} // namespace

bool join_start(joined *j, const uint8_t *f, uint32_t length, const nd_offload &o)
{
    uint32_t header = 0, payload = 0;
    if (!f || !joinable(f, length, o, &header, &payload))
        return false;
    const uint8_t *tcp = f + kEthHeader + kIpHeader;
    memcpy(j->frame, f, header + payload);
    j->length = header + payload;
    j->segments = 1;
    j->mss = payload;
    j->header = header;
    j->next_seq = get32(tcp + 4) + payload;
    j->closed = (tcp[13] & 0x08) != 0;
    return true;
}

bool join_more(joined *j, const uint8_t *f, uint32_t length, const nd_offload &o)
{
    uint32_t header = 0, payload = 0;
    if (!f || j->segments == 0 || !joinable(f, length, o, &header, &payload) ||
        !continues(*j, f, header, payload))
        return false;
    const uint8_t *tcp = f + kEthHeader + kIpHeader;
    memcpy(j->frame + j->length, f + header, payload);
    j->length += payload;
    j->segments++;
    j->next_seq += payload;
    if (tcp[13] & 0x08) {
        j->frame[kEthHeader + kIpHeader + 13] |= 0x08;
        j->closed = true;
    }
    if (payload < j->mss)
        j->closed = true;
    return true;
}

void join_finish(joined *j, vnet_header *h)
{
    memset(h, 0, sizeof *h);
    if (j->segments > 1) {
        uint8_t *ip = j->frame + kEthHeader;
        uint8_t *tcp = ip + kIpHeader;
        const uint32_t total = j->length - kEthHeader;
        put16(ip + 2, total);
        put16(ip + 10, 0);
        put16(ip + 10, ~fold(sum_bytes(ip, kIpHeader)) & 0xFFFF);
        put16(tcp + 16, fold(pseudo_sum(ip, total - kIpHeader)));
        h->flags = kVnetNeedsCsum;
        h->gso_type = ND_GSO_TCPV4;
        h->hdr_len = (uint16_t)j->header;
        h->gso_size = (uint16_t)j->mss;
        h->csum_start = (uint16_t)(kEthHeader + kIpHeader);
        h->csum_offset = 16;
    }
    j->segments = 0;
}

} // namespace ndl
