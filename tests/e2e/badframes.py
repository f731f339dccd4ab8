#!/usr/bin/python3
"""badframes.py IFACE DST_MAC SRC_IP DST_IP - sends malformed frames on IFACE.

Truncated and inconsistent Ethernet, IPv4, TCP, UDP, ICMP, ARP and PPPoE
frames, then random bytes under the ethertypes the driver filters, all to
DST_MAC from IFACE's own address.  The seed is fixed, so every run sends the
same frames.  Prints how many frames went out.
"""
import random
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload, ihl=5, total=None, frag=0, options=b""):
    total = 20 + len(options) + len(payload) if total is None else total
    head = struct.pack("!BBHHHBBH4s4s", (4 << 4) | ihl, 0, total & 0xFFFF, 1, frag, 64, proto, 0,
                       src, dst) + options
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + payload


def main():
    iface, dst_mac, src_ip, dst_ip = sys.argv[1:5]
    dst = bytes(int(x, 16) for x in dst_mac.split(":"))
    src_ip, dst_ip = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    src = s.getsockname()[4][:6]

    def eth(ethertype, body):
        return dst + src + struct.pack("!H", ethertype) + body

    tcp_ok = struct.pack("!HHIIBBHHH", 4000, 80, 1, 0, 5 << 4, 0x02, 8192, 0, 0)
    frames = [
        eth(0x0800, b""),
        eth(0x0800, b"\x45"),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, b"", ihl=15)),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, tcp_ok, ihl=4)),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, tcp_ok, total=65535)),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, tcp_ok, total=10)),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, tcp_ok[:10])),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, tcp_ok[:12] + b"\xf0" + tcp_ok[13:])),
        eth(0x0800, ipv4(src_ip, dst_ip, 17, b"\x00\x35")),
        eth(0x0800, ipv4(src_ip, dst_ip, 17, struct.pack("!HHHH", 68, 67, 2000, 0) + b"\x02" * 40)),
        eth(0x0800, ipv4(src_ip, dst_ip, 1, b"\x08")),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, tcp_ok, frag=0x2001)),
        eth(0x0800, ipv4(src_ip, dst_ip, 6, tcp_ok, ihl=7, options=b"\x44\x40" + b"\0" * 6)),
        eth(0x0806, b"\x00\x01\x08\x00\x06\x04"),
        eth(0x0806, b"\x00\x01\x08\x00\xff\xff\x00\x01" + b"\0" * 20),
        eth(0x8864, b"\x11\x00\x00\x01"),
        eth(0x8864, b"\x11\x00\x00\x01\x00\x30\x00\x21" + b"\x45\x00"),
        eth(0x8864, b"\x11\x00\x00\x01\x00\x30\x00\x21" + ipv4(src_ip, dst_ip, 6, tcp_ok[:6])),
        eth(0x8863, b"\x11\x09\x00\x00\xff\xff"),
    ]
    rnd = random.Random(1234)
    for _ in range(400):
        kind = rnd.choice([0x0800, 0x0806, 0x8864])
        body = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 120)))
        if kind == 0x0800 and body:
            body = bytes([0x40 | (body[0] & 0x0F)]) + body[1:]
        frames.append(eth(kind, body))
    frames.append(eth(0x0800, bytes(rnd.getrandbits(8) for _ in range(1500))))
    sent = 0
    for f in frames:
        try:
            s.send(f)
            sent += 1
        except OSError:
            pass  # the kernel refuses some of them itself
    print(sent)


if __name__ == "__main__":
    main()
