#!/usr/bin/python3
"""csumcheck.py IFACE PORT OUT - checks, independently of every stack on the
way, the TCP checksum of each frame to or from PORT that IFACE receives.

A frame whose checksum is still partial (the virtio-net header says it needs
one) must hold exactly the sum of its pseudo header in the checksum field,
with the transport's checksum start and offset; any other frame must sum to
0xFFFF with its pseudo header.  Runs until SIGTERM or SIGINT, then writes
"FRAMES SUPER BAD" to OUT: the frames checked, how many of them were
super-frames (longer than 1514 bytes), how many were wrong.  A line for
each wrong frame goes to standard error.
"""
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_VNET_HDR = 15
PACKET_OUTGOING = 4
NEEDS_CSUM = 1
SO_RCVBUFFORCE = 33


def fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def sum16(b):
    if len(b) % 2:
        b += b"\0"
    return sum(struct.unpack("!%dH" % (len(b) // 2), b))


def check(vnet, frame, port):
    """None for a frame that is not ours, else True (right) or False."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    if ip[9] != 6 or ihl < 20 or total > len(ip) or total < ihl + 20:
        return None
    seg = ip[ihl:total]
    sport, dport = struct.unpack("!HH", seg[:4])
    if port not in (sport, dport):
        return None
    flags, _gso, _hdr_len, _gso_size, start, offset = struct.unpack("=BBHHHH", vnet)
    pseudo = sum16(ip[12:20]) + 6 + len(seg)
    field = struct.unpack("!H", seg[16:18])[0]
    if flags & NEEDS_CSUM:
        if start != 14 + ihl or offset != 16:
            return False
        return fold(pseudo) % 0xFFFF == field % 0xFFFF
    return fold(pseudo + sum16(seg)) == 0xFFFF


def main():
    iface, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
    s.bind((iface, 0))
    counts = [0, 0, 0]

    def finish(*_):
        with open(out, "w") as f:
            f.write("%d %d %d\n" % tuple(counts))
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    with open(out + ".ready", "w") as f:
        f.write("ready\n")
    while True:
        data, addr = s.recvfrom(70000)
        if addr[2] == PACKET_OUTGOING or len(data) < 10:
            continue
        vnet, frame = data[:10], data[10:]
        ok = check(vnet, frame, port)
        if ok is None:
            continue
        counts[0] += 1
        if len(frame) > 1514:
            counts[1] += 1
        if not ok:
            counts[2] += 1
            print("csumcheck: %s: wrong checksum in a frame of %d bytes (header %s)" %
                  (iface, len(frame), vnet.hex()), file=sys.stderr)


if __name__ == "__main__":
    main()
