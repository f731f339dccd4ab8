/*
 * frames.h - builder of test frames for the driver's tests and fuzz seeds.
 *
 * Builds Ethernet II, PPPoE session, ARP, IPv4, TCP, UDP and ICMP echo
 * frames byte by byte, with their checksums computed here by a method of
 * its own (32-bit words summed into 64 bits), so that a test comparing the
 * driver's checksums with these never compares the driver's code with
 * itself.  Like the driver, the builder stores 0 in place of a checksum of
 * 0xFFFF.
 *
 * Addresses are host-order values, written big-endian into the frames.
 */
#ifndef DRIVER_TESTS_FRAMES_H
#define DRIVER_TESTS_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace frames
{

using bytes = std::vector<uint8_t>;

struct mac {
    uint8_t b[6];
};

#define FRAMES_ETH_HEADER 14u
#define FRAMES_PPPOE_HEADER 22u /* Ethernet + PPPoE session + PPP protocol */
#define FRAMES_ETHERTYPE_IPV4 0x0800u
#define FRAMES_ETHERTYPE_ARP 0x0806u
#define FRAMES_ETHERTYPE_PPPOE_SESSION 0x8864u
#define FRAMES_PPP_IPV4 0x0021u
#define FRAMES_PPPOE_SESSION_ID 0x0001u /* session id of pppoe() */

/* TCP flags */
#define FRAMES_TCP_FIN 0x01u
#define FRAMES_TCP_SYN 0x02u
#define FRAMES_TCP_RST 0x04u
#define FRAMES_TCP_PSH 0x08u
#define FRAMES_TCP_ACK 0x10u

/* Host-order value of "a.b.c.d"; aborts the test program on another text. */
uint32_t ip(const char *dotted);
/* The same address in network order, as the driver's tables and packets
 * hold it. */
uint32_t nip(const char *dotted);

struct ip_opts {
    uint8_t version = 4;
    uint8_t ihl = 0;           /* 0: computed from options */
    bytes options;             /* IPv4 options (padded to 4 bytes by the builder) */
    uint16_t total_length = 0; /* 0: computed */
    uint16_t frag = 0;         /* flags + fragment offset field, host order (0x2000 MF) */
    uint8_t ttl = 64;
    uint16_t id = 1;
    bool bad_checksum = false;
};

bytes eth(const mac &dst, const mac &src, uint16_t ethertype, const bytes &payload);
/* 0x8864 session frame, session FRAMES_PPPOE_SESSION_ID */
bytes pppoe(const mac &dst, const mac &src, uint16_t ppp_protocol, const bytes &payload);
bytes pppoe(const mac &dst, const mac &src, uint16_t session, uint16_t ppp_protocol,
            const bytes &payload);
/* the 28-byte body (Ethernet, IPv4) */
bytes arp(uint16_t op, const mac &sha, uint32_t spa, const mac &tha, uint32_t tpa);
/* The header checksum covers ihl x 4 bytes (as far as the packet reaches),
 * whatever ihl and total_length say. */
bytes ipv4(uint32_t src, uint32_t dst, uint8_t protocol, const bytes &l4, const ip_opts &o = {});
/* segment, checksum over the pseudo header */
bytes tcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags,
          const bytes &payload, uint32_t seq = 1, uint32_t ack = 0);
bytes udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const bytes &payload);
/* type 8 request, 0 reply; code 0 */
bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const bytes &payload);

/* whole-frame shorthands (Ethernet II around IPv4) */
bytes eth_tcp(const mac &dst, const mac &src, uint32_t sip, uint32_t dip, uint16_t sport,
              uint16_t dport, uint8_t flags, const bytes &payload = {});
bytes eth_udp(const mac &dst, const mac &src, uint32_t sip, uint32_t dip, uint16_t sport,
              uint16_t dport, const bytes &payload = {});

/* Checks by an independent method (not the driver's code): true when the
 * stored checksum verifies.  False when the frame does not hold what the
 * IPv4 header claims (header or total length). */
bool ipv4_checksum_ok(const bytes &frame, size_t l3_offset);
/* TCP, UDP or ICMP by the protocol byte; false for another protocol. */
bool l4_checksum_ok(const bytes &frame, size_t l3_offset);

/* Helpers for tests that patch frames. */
uint16_t get16(const bytes &frame, size_t offset);
void put16(bytes &frame, size_t offset, uint16_t value);
uint32_t get32(const bytes &frame, size_t offset);
void put32(bytes &frame, size_t offset, uint32_t value);
/* The frame padded with zeros to at least length bytes (Ethernet minimum 60). */
bytes pad(const bytes &frame, size_t length = 60);
/* Count bytes of a recognisable pattern (byte i = (i * 7 + seed) & 0xFF). */
bytes pattern(size_t count, uint8_t seed = 0);

} // namespace frames

#endif
