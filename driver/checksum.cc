/*
 * checksum.cc - IPv4, TCP, UDP and ICMP checksums over a flat frame.
 *
 * The rewriting stages (address translation, redirection, the ARP proxy and
 * DHCP answers) call these after every change to a packet and store the
 * result in network order.  The one exception is the first fragment of a
 * datagram: its transport checksum covers bytes the frame does not hold,
 * so the stages adjust it for the words they change (RFC 1624) instead of
 * summing the fragment alone.  Every length
 * taken from the packet (header length, total length) is bounded by the
 * bytes the caller says lie in the frame, because the frame comes from a
 * client that may claim anything.
 *
 * No state, no locks: callable from any thread.
 */
#include "driver/packet.h"

#include <cstdint>

#define IP_MIN_HEADER 20u
#define IP_CHECKSUM_OFFSET 10u
#define TCP_CHECKSUM_OFFSET 16u
#define UDP_CHECKSUM_OFFSET 6u
#define ICMP_CHECKSUM_OFFSET 2u

/* Byte at off, or 0 beyond the frame: a header cut short by the frame sums
 * as if its missing bytes were zero instead of reading past the end. */
static uint32_t byte_at(const uint8_t *p, uint32_t available, uint32_t off)
{
    return off < available ? p[off] : 0u;
}

/* Ones' complement sum (not folded) of len bytes at p as big-endian 16-bit
 * words, the 2 bytes at skip left out; an odd last byte is the high byte of
 * a word. */
static uint32_t sum_words(const uint8_t *p, uint32_t len, uint32_t skip)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < len; i += 2) {
        if (i == skip)
            continue;
        sum += ((uint32_t)p[i] << 8) | p[i + 1];
    }
    if (i < len && i != skip)
        sum += (uint32_t)p[i] << 8;
    return sum;
}

/* Folds twice, complements, and gives 0 for a complement of 0xFFFF, as every
 * checksum of the driver does. */
static uint16_t finish(uint32_t sum)
{
    sum = (sum >> 16) + (sum & 0xFFFFu);
    if (sum > 0xFFFFu)
        sum -= 0xFFFFu;
    uint16_t result = (uint16_t)~sum;
    return result == 0xFFFFu ? 0 : result;
}

/* Header length of the IPv4 packet, bounded by the frame. */
static uint32_t ip_header_length(const uint8_t *ip, uint32_t available)
{
    if (available == 0)
        return 0;
    uint32_t hl = (uint32_t)(ip[0] & 0x0Fu) * 4u;
    return hl < available ? hl : available;
}

/* Where the segment behind the IPv4 header starts and how long it is:
 * total length - header length, both bounded by the frame. */
static void ip_payload(const uint8_t *ip, uint32_t available, uint32_t *offset, uint32_t *length)
{
    uint32_t hl = ip_header_length(ip, available);
    uint32_t total = (byte_at(ip, available, 2) << 8) | byte_at(ip, available, 3);
    if (total > available)
        total = available;
    *offset = hl;
    *length = total > hl ? total - hl : 0;
}

uint16_t ovdrv_ip_checksum(const uint8_t *ip, uint32_t available)
{
    if (!ip)
        return 0;
    return finish(sum_words(ip, ip_header_length(ip, available), IP_CHECKSUM_OFFSET));
}

/* TCP and UDP: the segment plus the pseudo header (addresses, protocol,
 * segment length).  The addresses sit inside the minimal header, which a
 * short frame may not hold; byte_at keeps those reads in bounds. */
static uint16_t transport_checksum(const uint8_t *ip, uint32_t available, uint32_t skip)
{
    if (!ip)
        return 0;
    uint32_t offset, length;
    ip_payload(ip, available, &offset, &length);
    uint32_t sum = 0;
    for (uint32_t i = 12; i < IP_MIN_HEADER; i += 2)
        sum += (byte_at(ip, available, i) << 8) | byte_at(ip, available, i + 1);
    sum += byte_at(ip, available, 9);
    sum += length;
    sum += sum_words(ip + offset, length, skip);
    return finish(sum);
}

uint16_t ovdrv_tcp_checksum(const uint8_t *ip, uint32_t available)
{
    return transport_checksum(ip, available, TCP_CHECKSUM_OFFSET);
}

uint16_t ovdrv_udp_checksum(const uint8_t *ip, uint32_t available)
{
    return transport_checksum(ip, available, UDP_CHECKSUM_OFFSET);
}

uint16_t ovdrv_icmp_checksum(const uint8_t *ip, uint32_t available)
{
    if (!ip)
        return 0;
    uint32_t offset, length;
    ip_payload(ip, available, &offset, &length);
    return finish(sum_words(ip + offset, length, ICMP_CHECKSUM_OFFSET));
}

/* RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m'). */
uint16_t ovdrv_checksum_adjust(uint16_t sum, uint16_t from, uint16_t to)
{
    uint32_t s = (uint32_t)(uint16_t)~sum + (uint16_t)~from + to;
    s = (s & 0xFFFFu) + (s >> 16);
    s = (s & 0xFFFFu) + (s >> 16);
    return (uint16_t)~s;
}

/* The same for a partial sum, which is kept as it stands, not complemented:
 * S' = S + ~m + m'. */
uint16_t ovdrv_partial_adjust(uint16_t partial, uint16_t from, uint16_t to)
{
    uint32_t s = (uint32_t)partial + (uint16_t)~from + to;
    s = (s & 0xFFFFu) + (s >> 16);
    s = (s & 0xFFFFu) + (s >> 16);
    return (uint16_t)s;
}

int ovdrv_finish_partial(uint8_t *frame, uint32_t end, uint32_t start, uint32_t field)
{
    if (!frame || start >= end || field < start || field + 2 > end)
        return -1;
    /* the field's partial sum counts: it is not skipped */
    uint32_t sum = sum_words(frame + start, end - start, end - start);
    sum = (sum >> 16) + (sum & 0xFFFFu);
    sum = (sum >> 16) + (sum & 0xFFFFu);
    uint16_t result = (uint16_t)~sum;
    if (result == 0)
        result = 0xFFFF; /* a UDP checksum of 0 would mean none */
    frame[field] = (uint8_t)(result >> 8);
    frame[field + 1] = (uint8_t)result;
    return 0;
}
