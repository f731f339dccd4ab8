#!/usr/bin/python3
"""Writes the seed inputs of filter_fuzz: one control byte, then a frame."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)

CLIENT = bytes.fromhex("020000000001")
GATEWAY = bytes.fromhex("020000000002")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def addr(text):
    return bytes(int(x) for x in text.split("."))


def ipv4(src, dst, proto, l4, options=b"", frag=0):
    ihl = 5 + len(options) // 4
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(l4), 1, frag, 64, proto, 0,
                       addr(src), addr(dst)) + options
    head = head[:10] + struct.pack("!H", csum(head)) + head[12:]
    return head + l4


def l4sum(src, dst, proto, seg, at):
    pseudo = addr(src) + addr(dst) + struct.pack("!BBH", 0, proto, len(seg))
    c = csum(pseudo + seg)
    return seg[:at] + struct.pack("!H", c) + seg[at + 2:]


def tcp(src, dst, sport, dport, payload=b""):
    seg = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 0x50, 0x02, 8192, 0, 0) + payload
    return l4sum(src, dst, 6, seg, 16)


def udp(src, dst, sport, dport, payload=b""):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    return l4sum(src, dst, 17, seg, 6)


def icmp(payload=b"ping"):
    msg = struct.pack("!BBHHH", 8, 0, 0, 1, 1) + payload
    return msg[:2] + struct.pack("!H", csum(msg)) + msg[4:]


def eth(ethertype, payload, dst=GATEWAY, src=CLIENT):
    return dst + src + struct.pack("!H", ethertype) + payload


def pppoe(proto, payload):
    return eth(0x8864, struct.pack("!BBHH", 0x11, 0, 1, 2 + len(payload)) +
               struct.pack("!H", proto) + payload)


arp_body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + CLIENT + addr("10.0.0.5") + \
    bytes(6) + addr("10.0.0.1")
http = b"GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"
c, s = "10.0.0.5", "192.0.2.1"
seeds = {
    "tcp_syn_in": (0, eth(0x0800, ipv4(c, s, 6, tcp(c, s, 40000, 80)))),
    "tcp_http_out": (1, eth(0x0800, ipv4(s, c, 6, tcp(s, c, 80, 40000, http)), CLIENT, GATEWAY)),
    "tcp_options": (8, eth(0x0800, ipv4(c, s, 6, tcp(c, s, 40000, 443), b"\x94\x04\0\0"))),
    "udp_dns": (0, eth(0x0800, ipv4(c, s, 17, udp(c, s, 5353, 53, b"\x12\x34" + bytes(10))))),
    "udp_dhcp_out": (3, eth(0x0800, ipv4("10.0.0.1", "255.255.255.255", 17,
                                         udp("10.0.0.1", "255.255.255.255", 67, 68, bytes(240))),
                             b"\xff" * 6, GATEWAY)),
    "icmp_echo": (0, eth(0x0800, ipv4(c, s, 1, icmp()))),
    "fragment": (0, eth(0x0800, ipv4(c, s, 6, bytes(16), frag=0x0004))),
    "arp_request": (0, eth(0x0806, arp_body, b"\xff" * 6)),
    "pppoe_tcp": (2, pppoe(0x0021, ipv4(c, s, 6, tcp(c, s, 40001, 80)))),
    "pppoe_lcp": (2, pppoe(0xC021, bytes(20))),
    "ipv6": (0, eth(0x86DD, bytes(40))),
    "tick_after_udp": (4, eth(0x0800, ipv4(c, s, 17, udp(c, s, 1000, 2000)))),
}
# clients of the fuzz target's tables: sessions at 10.0.0.11-14 (MAC ...:01-04),
# a white-listed MAC ...:20, the gateway at 10.0.0.1
s1, s2, gw = "10.0.0.11", "10.0.0.12", "10.0.0.1"
mac = lambda n: bytes([2, 0, 0, 0, 0, n])
seeds.update({
    "session_tcp_in": (0, eth(0x0800, ipv4(s1, s, 6, tcp(s1, s, 40000, 443, http)), GATEWAY, mac(1))),
    "session_udp_out": (1, eth(0x0800, ipv4(s, s2, 17, udp(s, s2, 53, 5353, bytes(64))), mac(2), GATEWAY)),
    "http_to_gateway": (0, eth(0x0800, ipv4(c, gw, 6, tcp(c, gw, 40002, 80, http)))),
    "redirected_reply": (1, eth(0x0800, ipv4(gw, c, 6, tcp(gw, c, 80, 40000, b"HTTP/1.0 302")), CLIENT, GATEWAY)),
    "white_mac_syn": (0, eth(0x0800, ipv4("10.0.0.32", s, 6, tcp("10.0.0.32", s, 40003, 80)), GATEWAY, mac(0x20))),
    "dns_before_signin": (0, eth(0x0800, ipv4(c, s, 17, udp(c, s, 40004, 53, bytes(30))))),
})
# translation: replies to the gateway's external address 192.168.1.2 on the
# first pool ports (the fuzz target makes one TCP, UDP and echo mapping);
# ARP for the virtual gateway, a forged claim, a DHCP offer of the gateway
wan, net = "192.168.1.2", "192.0.2.1"
def dhcp_offer(options):
    body = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 2, 1, 6, 0, 0x1234, 0, 0, bytes(4),
                       addr("10.0.0.20"), addr("10.0.0.1"), bytes(4), mac(1) + bytes(10),
                       bytes(64), bytes(128))
    return body + b"\x63\x82\x53\x63" + options
offer = dhcp_offer(b"\x35\x01\x02\x01\x04\xff\xff\xff\x00\x03\x04\x0a\x00\x00\x01\xff")
echo_reply = struct.pack("!BBHHH", 0, 0, 0, 1, 32768) + b"ping"
echo_reply = echo_reply[:2] + struct.pack("!H", csum(echo_reply)) + echo_reply[4:]
seeds.update({
    "nat_tcp_reply": (2, eth(0x0800, ipv4(net, wan, 6, tcp(net, wan, 80, 32768)), GATEWAY, mac(0xee))),
    "nat_udp_reply": (2, eth(0x0800, ipv4(net, wan, 17, udp(net, wan, 53, 32768, bytes(20))), GATEWAY, mac(0xee))),
    "nat_echo_reply": (2, eth(0x0800, ipv4(net, wan, 1, echo_reply), GATEWAY, mac(0xee))),
    "nat_new_flow_out": (3, eth(0x0800, ipv4(s1, net, 6, tcp(s1, net, 40100, 443)), mac(0xee), mac(1))),
    "arp_for_gateway": (0, eth(0x0806, struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac(1) +
                                addr(s1) + bytes(6) + addr(gw), b"\xff" * 6, mac(1))),
    "arp_forged_claim": (0, eth(0x0806, struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + CLIENT +
                                 addr("8.8.8.8") + bytes(6) + addr(gw), b"\xff" * 6)),
    "dhcp_offer_out": (1, eth(0x0800, ipv4(gw, "255.255.255.255", 17,
                                          udp(gw, "255.255.255.255", 67, 68, offer)), b"\xff" * 6, GATEWAY)),
    "icmp_short": (0, eth(0x0800, ipv4(c, net, 1, b"\x08\x00"))),
})
for name, (control, frame) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([control]) + frame)
