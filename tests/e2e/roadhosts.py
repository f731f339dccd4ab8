#!/usr/bin/python3
"""The Internet host's servers of the road test and the demo: a name
server, a web server (http and https) and the network's registration site.

  roadhosts.py dns  --listen IP --record FILE NAME=ADDRESS...
  roadhosts.py web  --listen IP --dir DIR --cert PEM --record FILE
  roadhosts.py site --listen IP --record FILE --standin kivstandin.py
                    --endpoint URL --host HOST --cert PEM --ca PEM

Each prints "ready" once it listens and runs until it is killed; each
writes one JSON line per request it gets to its record file.

dns answers A queries for the names given (any case) and NXDOMAIN for
every other name; it never asks anyone else.

web serves DIR on port 80 and, with the key file PEM, on port 443.

site is the registration page that the gateway's redirect points to:
/login shows the gateway's GUID, the client's MAC and IP and the URL it
asked for, with a sign-in link; /signin asks the stand-in configuration
server (kivstandin.py call) to send the gateway KivNewSessionVer14 for the
client, with the session's time-out, rates and limits from the query.
"""

import argparse
import html
import http.server
import json
import re
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

RECORD_LOCK = threading.Lock()


def record(path, entry):
    entry = dict(entry, time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    with RECORD_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


# ---- dns ------------------------------------------------------------------

def parse_question(data):
    """(id, flags, name, qtype, end of question) of a query, or None."""
    if len(data) < 12:
        return None
    qid, flags, qd = struct.unpack(">HHH", data[:6])
    if qd != 1 or flags & 0x8000:
        return None
    labels, at = [], 12
    while True:
        if at >= len(data):
            return None
        n = data[at]
        at += 1
        if n == 0:
            break
        if n > 63 or at + n > len(data):
            return None  # no compression in a question
        labels.append(data[at:at + n].decode("ascii", "replace"))
        at += n
    if at + 4 > len(data):
        return None
    qtype, _qclass = struct.unpack(">HH", data[at:at + 4])
    return qid, flags, ".".join(labels).lower(), qtype, at + 4


def cmd_dns(args):
    names = {}
    for item in args.names:
        name, _, address = item.partition("=")
        names[name.lower().rstrip(".")] = socket.inet_aton(address)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.listen, 53))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(1500)
        q = parse_question(data)
        if q is None:
            continue
        qid, flags, name, qtype, end = q
        address = names.get(name)
        rd = flags & 0x0100
        if address is None:
            rcode, answers = 3, b""
        else:
            rcode = 0
            answers = b"" if qtype != 1 else (
                b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + address)
        count = 1 if answers else 0
        head = struct.pack(">HHHHHH", qid, 0x8400 | rd | rcode, 1, count, 0, 0)
        try:
            s.sendto(head + data[12:end] + answers, peer)
        except OSError:
            continue  # the way back is down for a moment (the gateway restarts)
        record(args.record, {"peer": peer[0], "name": name, "type": qtype,
                             "answer": socket.inet_ntoa(address) if address and count else None})


# ---- web ------------------------------------------------------------------

class Threading(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_forever(servers):
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready", flush=True)
    servers[0].serve_forever()


def cmd_web(args):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def log_message(self, *a):
            pass

        def send_head(self):
            record(args.record, {"peer": self.client_address[0], "path": self.path,
                                 "host": self.headers.get("Host"),
                                 "tls": isinstance(self.connection, ssl.SSLSocket)})
            return super().send_head()

    plain = Threading((args.listen, 80), Handler)
    tls = Threading((args.listen, 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    serve_forever([plain, tls])


# ---- registration site ----------------------------------------------------

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>%(title)s</title>
<style>
body { font-family: sans-serif; margin: 2em; background: #f4f6f8; }
h1 { color: #24527a; }
table { border-collapse: collapse; background: white; }
td, th { border: 1px solid #c8d0d8; padding: 0.4em 0.8em; text-align: left; }
a.button { display: inline-block; margin-top: 1.2em; padding: 0.6em 1.4em;
           background: #24527a; color: white; text-decoration: none; border-radius: 4px; }
</style></head>
<body><h1>%(title)s</h1>%(body)s</body></html>
"""

MAC_RE = re.compile(r"^[0-9a-fA-F]{2}(-[0-9a-fA-F]{2}){5}$")
IP_RE = re.compile(r"^\d{1,3}(\.\d{1,3}){3}$")
NUMBER_RE = re.compile(r"^\d{1,10}$")
SESSION_NUMBERS = ("timeOut", "bwUp", "bwDown", "upAlloc", "downAlloc")


def cmd_site(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def answer(self, status, title, body):
            data = (PAGE % {"title": html.escape(title), "body": body}).encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
            record(args.record, {"peer": self.client_address[0], "path": url.path,
                                 "query": query})
            if url.path == "/login":
                self.login(query)
            elif url.path == "/signin":
                self.signin(query)
            else:
                self.answer(404, "Not found", "<p>No such page.</p>")

        def login(self, q):
            rows = "".join('<tr><th>%s</th><td id="%s">%s</td></tr>' % (
                key, key.lower(), html.escape(q.get(key, ""))) for key in ("GUID", "MAC", "IP", "URL"))
            link = "/signin?" + urllib.parse.urlencode(
                {"GUID": q.get("GUID", ""), "MAC": q.get("MAC", ""), "IP": q.get("IP", "")})
            self.answer(200, "Welcome to the network",
                        "<p>Sign in to reach the Internet.</p><table>%s</table>"
                        '<a class="button" href="%s">Sign in</a>' % (rows, html.escape(link)))

        def signin(self, q):
            mac, ip = q.get("MAC", ""), q.get("IP", "")
            if not MAC_RE.match(mac) or not IP_RE.match(ip):
                self.answer(400, "Sign-in refused", "<p>No client MAC and IP address.</p>")
                return
            numbers = {}
            for key, default in zip(SESSION_NUMBERS, args.session):
                value = q.get(key, str(default))
                if not NUMBER_RE.match(value) or int(value) > 0x7FFFFFFF:
                    self.answer(400, "Sign-in refused", "<p>%s is no number.</p>" % key)
                    return
                numbers[key] = value
            user = re.sub(r"[^A-Za-z0-9_.-]", "", q.get("user", "guest"))[:31] or "guest"
            argv = [sys.executable, args.standin, "call", "KivNewSessionVer14", "--host",
                    args.host, "--endpoint", args.endpoint, "--cert", args.cert, "--ca", args.ca,
                    "--guid", q.get("GUID", args.guid), "--macAddr", mac, "--ipAddr", ip,
                    "--userName", user, "--upUsed", "0", "--downUsed", "0", "--flags", "0"]
            for key, value in numbers.items():
                argv += ["--" + key, value]
            out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
            try:
                result = json.loads(out.stdout)["members"]["KivNewSessionVer14Result"]
            except (ValueError, KeyError, TypeError):
                result = None
            record(args.record, {"signin": mac, "ip": ip, "user": user, "result": result,
                                 "stderr": out.stderr[-400:]})
            if result == 0:
                self.answer(200, "Signed in", "<p>Welcome, %s. You are online.</p>" % user)
            else:
                self.answer(502, "Sign-in failed",
                            "<p>The gateway did not open the session (%s).</p>" %
                            html.escape(str(result)))

    serve_forever([Threading((args.listen, 80), Handler)])


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    d = sub.add_parser("dns")
    d.add_argument("--listen", required=True)
    d.add_argument("--record", required=True)
    d.add_argument("names", nargs="+", metavar="NAME=ADDRESS")
    w = sub.add_parser("web")
    w.add_argument("--listen", required=True)
    w.add_argument("--dir", required=True)
    w.add_argument("--cert", required=True)
    w.add_argument("--record", required=True)
    s = sub.add_parser("site")
    s.add_argument("--listen", required=True)
    s.add_argument("--record", required=True)
    s.add_argument("--standin", required=True)
    s.add_argument("--endpoint", required=True, help="https URL of the gateway's SOAP server")
    s.add_argument("--host", required=True, help="host of the protocol namespace")
    s.add_argument("--cert", required=True, help="the configuration server's client key file")
    s.add_argument("--ca", required=True)
    s.add_argument("--guid", default="", help="GUID when the query has none")
    s.add_argument("--session", type=int, nargs=5, default=(3600, 0, 0, 0, 0),
                   metavar=("TIMEOUT", "UP", "DOWN", "UPALLOC", "DOWNALLOC"),
                   help="defaults of the session's time-out (s), rates (bytes/s), limits (MB)")
    args = p.parse_args()
    return {"dns": cmd_dns, "web": cmd_web, "site": cmd_site}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
