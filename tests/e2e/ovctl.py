#!/usr/bin/python3
"""ovctl.py - speaks to the driver's control device for the end-to-end tests.

The control device is a Unix-domain stream socket (platform/ctldev/ctldev.h):
a request is five little-endian words (magic, code, input length, output
length, flags) with the input bytes and, for direct-method codes, the output
buffer's contents behind them; an answer is three words (magic, status,
returned length) and the returned bytes.

    ovctl.py bypass on|off
    ovctl.py internal NAME GATEWAY MASK [NAME GATEWAY MASK ...] --external NAME... [--http-port N]
                 [--addresses]   (the virtual gateways too: clients' traffic is translated)
    ovctl.py session IP MAC [SECONDS]
    ovctl.py stop IP MAC         ends the client's session
    ovctl.py accounting          one line per client: IP DOWN_TOTAL UP_TOTAL (bytes)
    ovctl.py redirects           one line per entry: CLIENT:PORT ORIGINAL:PORT
    ovctl.py sessions            one line per session: IP MAC FLAGS USER (FLAGS in hex)
    ovctl.py iftab               one line per adapter: NAME IP MASK EXTERNAL MAC
    ovctl.py usage               one line per Accounting entry: IP MAC DOWN UP (bytes in all)
    ovctl.py time

The socket is $OLVANE_CONTROL_DEVICE.  Exit status 0 on success, 1 when the
driver failed the request, 2 on a usage or connection error.
"""
import io
import os
import socket
import struct
import sys

MAGIC = 0x4F564331
FLAG_OUTPUT = 0x1


def code(function, method):
    return (0x12 << 16) | (3 << 14) | (function << 2) | method


CTL_CONFIG = code(1, 1)
CTL_START_SESSION = code(4, 0)
CTL_STOP_SESSION = code(5, 0)
CTL_GET_TAB = code(6, 2)
CTL_GET_TIME = code(7, 2)
CTL_BYPASS = code(11, 0)

CFG_HTTP_PORT = 0x1
CFG_INTERFACES = 0x2
CFG_IF_ADDRESSES = 0x100
CONFIG_SIZE = 14708
TAB_SESSIONS = 0
TAB_REDIRECT = 7
TAB_ACCOUNTING = 9
TAB_IFTAB = 10


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the control device closed the connection")
        data += chunk
    return data


def request(ctl_code, inp=b"", out_len=0, out=None):
    path = os.environ.get("OLVANE_CONTROL_DEVICE", "/run/olvane/control")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    flags = FLAG_OUTPUT if out is not None else 0
    msg = struct.pack("<5I", MAGIC, ctl_code, len(inp), out_len, flags) + inp
    if out is not None:
        msg += out
    s.sendall(msg)
    magic, status, returned = struct.unpack("<3I", recv_exact(s, 12))
    data = recv_exact(s, returned)
    s.close()
    if magic != MAGIC:
        raise ConnectionError("bad answer")
    return status, data


def ip_bytes(text):
    return socket.inet_aton(text)


def mac_bytes(text):
    parts = text.replace("-", ":").split(":")
    if len(parts) != 6:
        raise ValueError("not a MAC: " + text)
    return bytes(int(p, 16) for p in parts)


def cmd_bypass(args):
    value = {"on": 1, "off": 0}[args[0]]
    return request(CTL_BYPASS, struct.pack("<I", value))[0]


def cmd_internal(args):
    items, external, http_port, addresses = [], [], 0, 0
    i = 0
    while i < len(args):
        if args[i] == "--addresses":
            addresses = CFG_IF_ADDRESSES
            i += 1
        elif args[i] == "--external":
            i += 1
            while i < len(args) and not args[i].startswith("--"):
                external.append(args[i])
                i += 1
        elif args[i] == "--http-port":
            http_port = int(args[i + 1])
            i += 2
        else:
            items.append((args[i], args[i + 1], args[i + 2]))
            i += 3
    record = bytearray(CONFIG_SIZE)
    sections = CFG_INTERFACES | addresses | (CFG_HTTP_PORT if http_port else 0)
    entries = [(n, 0, ip_bytes(g), ip_bytes(m)) for n, g, m in items]
    entries += [(n, 1, b"\0" * 4, b"\0" * 4) for n in external]
    struct.pack_into("<II", record, 0, sections, len(entries))
    for k, (name, ext, gw, mask) in enumerate(entries):
        at = 8 + 48 * k
        raw = name.encode()[:35]
        record[at:at + len(raw)] = raw
        struct.pack_into("<I", record, at + 36, ext)
        record[at + 40:at + 44] = gw
        record[at + 44:at + 48] = mask
    if http_port:
        struct.pack_into("<H", record, 14680, http_port)
    return request(CTL_CONFIG, struct.pack("<II", 0, 0), CONFIG_SIZE, bytes(record))[0]


def cmd_session(args):
    seconds = int(args[2]) if len(args) > 2 else 3600
    params = bytearray(80)
    struct.pack_into("<I", params, 0, 1)
    params[4:8] = ip_bytes(args[0])
    params[8:14] = mac_bytes(args[1])
    struct.pack_into("<I", params, 24, seconds)
    params[48:48 + 8] = b"e2e-test"
    return request(CTL_START_SESSION, bytes(params))[0]


def cmd_stop(args):
    entry = bytearray(64)
    entry[0:6] = mac_bytes(args[1])
    entry[8:12] = ip_bytes(args[0])
    return request(CTL_STOP_SESSION, bytes(entry))[0]


def table(tab_id):
    status, data = request(CTL_GET_TAB, struct.pack("<II", tab_id, 0), 32768, bytes(32768))
    return status, data


def cmd_redirects(args):
    status, data = table(TAB_REDIRECT)
    for at in range(0, len(data) - 23, 24):
        client, port = data[at:at + 4], data[at + 4:at + 6]
        orig_port, orig = data[at + 14:at + 16], data[at + 16:at + 20]
        print("%s:%d %s:%d" % (socket.inet_ntoa(client), struct.unpack(">H", port)[0],
                               socket.inet_ntoa(orig), struct.unpack(">H", orig_port)[0]))
    return status


def cmd_sessions(args):
    status, data = table(TAB_SESSIONS)
    for at in range(0, len(data) - 63, 64):
        e = data[at:at + 64]
        print("%s %s %#x %s" % (socket.inet_ntoa(e[8:12]), "-".join("%02x" % b for b in e[0:6]),
                                struct.unpack("<I", e[60:64])[0],
                                e[28:60].split(b"\0")[0].decode(errors="replace")))
    return status


def cmd_accounting(args):
    status, data = table(TAB_ACCOUNTING)
    for at in range(0, len(data) - 71, 72):
        e = data[at:at + 72]
        down_hi, down_lo, up_hi, up_lo = struct.unpack("<4I", e[20:36])
        print("%s %d %d" % (socket.inet_ntoa(e[8:12]), down_hi << 32 | down_lo, up_hi << 32 | up_lo))
    return status


def cmd_iftab(args):
    status, data = table(TAB_IFTAB)
    for at in range(0, len(data) - 103, 104):
        e = data[at:at + 104]
        name = e[22:56].split(b"\0")[0].decode(errors="replace")
        print("%s %s %s %d %s" % (name, socket.inet_ntoa(e[4:8]), socket.inet_ntoa(e[8:12]),
                                  struct.unpack("<I", e[12:16])[0],
                                  ":".join("%02x" % b for b in e[16:22])))
    return status


def cmd_usage(args):
    status, data = table(TAB_ACCOUNTING)
    for at in range(0, len(data) - 71, 72):
        e = data[at:at + 72]
        down_hi, down_lo, up_hi, up_lo = struct.unpack("<4I", e[20:36])
        print("%s %s %d %d" % (socket.inet_ntoa(e[8:12]), "-".join("%02x" % b for b in e[0:6]),
                               down_hi << 32 | down_lo, up_hi << 32 | up_lo))
    return status


def cmd_time(args):
    status, data = request(CTL_GET_TIME, b"", 4, bytes(4))
    if len(data) == 4:
        print(struct.unpack("<I", data)[0])
    return status


COMMANDS = {"bypass": cmd_bypass, "internal": cmd_internal, "session": cmd_session,
            "redirects": cmd_redirects, "sessions": cmd_sessions, "iftab": cmd_iftab, "time": cmd_time,
            "usage": cmd_usage,
            "stop": cmd_stop, "accounting": cmd_accounting}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        return 2
    # what a command prints is written once it is all known: a reader that
    # stops at what it looked for (grep -q) then costs the write alone, not
    # the answer's status
    out, sys.stdout = sys.stdout, io.StringIO()
    try:
        status = COMMANDS[sys.argv[1]](sys.argv[2:])
    except (OSError, ConnectionError, ValueError, IndexError, KeyError) as e:
        print("ovctl: %s" % e, file=sys.stderr)
        return 2
    finally:
        text, sys.stdout = sys.stdout.getvalue(), out
    try:
        out.write(text)
        out.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
