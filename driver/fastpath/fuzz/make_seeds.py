#!/usr/bin/python3
"""Writes the seed inputs of fastpath_fuzz: two control bytes, then a frame
(see fastpath_fuzz.cc).  The frames are the filter target's seeds (their
own control byte off), adopted as frames of the offloaded flow, and the
legs' own frames with a payload, over the worlds the control bytes name."""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "seeds")
filter_seeds = os.path.join(here, "..", "..", "fuzz", "seeds")
os.makedirs(out, exist_ok=True)

ACK, PSH_ACK = 0x10, 0x18


def control(leg=0, udp=0, segs=0, form=0, session=0, before=0, second=0, low=0):
    c0 = leg | udp << 1 | segs << 2 | form << 4 | session << 6
    c1 = before | second << 3 | low << 4
    return bytes([c0, c1])


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


# the filter's frames, adopted on both legs (TCP and UDP worlds)
for name in sorted(os.listdir(filter_seeds)):
    with open(os.path.join(filter_seeds, name), "rb") as f:
        frame = f.read()[1:]
    for leg in (0, 1):
        write("adopted_%s_%d" % (name, leg), control(leg=leg, udp=int("udp" in name)) + frame)

# the legs' own frames, with a payload, in every kind of world
payload = bytes(range(256)) * 16
for leg in (0, 1):
    for udp in (0, 1):
        for session in range(4):
            write("leg_%d_%d_s%d" % (leg, udp, session),
                  control(leg=leg, udp=udp, form=3, session=session) + bytes([ACK]) + payload[:300])
        write("leg_%d_%d_second" % (leg, udp),
              control(leg=leg, udp=udp, form=3, second=1) + bytes([PSH_ACK]) + payload[:100])
    # super-frames of two and three segments
    write("super_%d_2" % leg, control(leg=leg, segs=1, form=3) + bytes([ACK]) + payload[:2896])
    write("super_%d_3" % leg, control(leg=leg, segs=2, form=3) + bytes([ACK]) + payload[:3000])
    # the limit near, the limit consumed, the session stopped, its expiry
    # passed; credit short
    for before in (1, 2, 3, 4):
        write("before_%d_%d" % (leg, before),
              control(leg=leg, form=3, session=2, before=before) + bytes([ACK]) + payload[:100])
    write("credit_short_%d" % leg,
          control(leg=leg, form=3, session=1, low=1) + bytes([ACK]) + payload[:1400])
