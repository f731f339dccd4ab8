#!/usr/bin/python3
"""The proxy relay end to end, three processes on loopback:

    configuration server            proxy host                 gateway
    (kivstandin.py serve)  <-----  (kivproxy)  <-- reverse --  (kiv_standin_peer)
      PxKivStart, HTTPS             proxy port    TLS           its seven callbacks
    test's own proxied    ----->   (TLS, client
    requests (HTTPS)               cert required)

Certificates are made at test time with the openssl command.  Exit code 77
(skipped) when spyne or openssl is missing.

  proxy_relay_test.py --standin kivstandin.py --proxy kivproxy
                      --peer kiv_standin_peer [unittest options]
"""

import argparse
import http.client
import importlib.util
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from e2elib import free_port, wait_for, start_on_free_port

OPTS = None
PKI = None
GUID = "GW-STANDIN-PEER"  # what kiv_standin_peer answers KivGetInfo with
HOST = "cfg.e2e.invalid"  # host of the protocol namespace, shared by all three
NS = "http://%s/ZEB1" % HOST






def openssl(*argv):
    subprocess.run(["openssl"] + list(argv), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class Pki:
    """The stand-in's trial PKI, plus gateway client keys whose subjects
    carry a GUID (a UID attribute)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-proxyrelay-")
        subprocess.run([sys.executable, OPTS.standin, "pki", self.dir, "--days", "2",
                        "--guid", GUID], check=True, stdout=subprocess.DEVNULL)
        self.ca = self.path("ca.pem")
        for leaf in ("gw_server", "gw_client", "cfg_server", "cfg_client"):
            setattr(self, leaf, self.path(leaf + ".pem"))
        subprocess.run([sys.executable, OPTS.standin, "pki", self.path("rogue"), "--days", "2",
                        "--ca-name", "Rogue CA"], check=True, stdout=subprocess.DEVNULL)
        self.rogue_client = self.path("rogue/gw_client.pem")
        self.gw_uid_ok = self.uid_client("uid_ok", GUID)
        self.gw_uid_other = self.uid_client("uid_other", "SOMEONE-ELSE")

    def path(self, name):
        return os.path.join(self.dir, name)

    def uid_client(self, name, uid):
        base = self.path(name)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s/UID=%s" % (name, uid),
                "-keyout", base + ".key", "-out", base + ".csr")
        with open(base + ".ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=clientAuth\n")
        openssl("x509", "-req", "-sha256", "-days", "2", "-in", base + ".csr", "-CA", self.ca,
                "-CAkey", self.path("ca.key"), "-CAcreateserial", "-extfile", base + ".ext",
                "-out", base + ".crt")
        with open(base + ".pem", "w") as out:
            for part in (".crt", ".key"):
                with open(base + part) as f:
                    out.write(f.read())
        return base + ".pem"


class Lines:
    """The standard output of a process, line by line, as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class Relay(unittest.TestCase):
    """A stand-in configuration server and a proxy host of their own per
    test, and gateways as the test starts them."""

    def setUp(self):
        self.procs = []
        self.record = PKI.path("record-%s.jsonl" % self._testMethodName)
        standin = self.start([sys.executable, OPTS.standin, "serve", "--host", HOST, "--port", "0",
                              "--cert", PKI.cfg_server, "--ca", PKI.ca, "--record", self.record])
        ready = standin.stdout.readline().split()
        self.assertEqual(ready[:1], ["ready"])
        self.standin_port = int(ready[1])
        # another process may take a port between the look and the proxy's
        # bind (any connection's local port comes from the same range): a
        # proxy that cannot bind ends, and is started again on others
        for _ in range(8):
            self.proxy_port, self.proxied_port = free_port(), free_port()
            self.proxy = self.start([OPTS.proxy, "--host", HOST, str(self.proxy_port),
                                     str(self.proxied_port), PKI.cfg_server, PKI.cfg_client,
                                     PKI.ca, "https://127.0.0.1:%d/" % self.standin_port],
                                    stdin=True)
            self.out = Lines(self.proxy.stdout)
            wait_for(lambda: any(l.startswith("ready ") for l in self.out.snapshot()) or
                     self.proxy.poll() is not None, "the proxy")
            if self.proxy.poll() is None:
                break
            err = self.proxy.stderr.read()
            if "kiv_soap_init: 4 " not in err and "did not get port" not in err:
                self.fail("the proxy did not start: " + err)
        else:
            self.fail("the proxy found no free ports")

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for s in (p.stdin, p.stdout, p.stderr):
                if s:
                    s.close()

    def start(self, argv, stdin=False):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def gateway(self, client_key):
        record = PKI.path("gw-%s-%d.jsonl" % (self._testMethodName, len(self.procs)))
        p, _, _ = start_on_free_port(
            lambda port: self.start([OPTS.peer, "--host", HOST, "gateway", str(port),
                                     PKI.gw_server, client_key, PKI.ca, record,
                                     str(self.proxied_port), "30"]),
            "peer gateway")
        return p, record

    def announcements(self):
        try:
            with open(self.record) as f:
                return [json.loads(l) for l in f
                        if l.strip() and json.loads(l).get("operation") == "PxKivStart"]
        except FileNotFoundError:
            return []

    def command(self, text, until):
        """Sends a command to the proxy host; the output lines it gave."""
        before = len(self.out.snapshot())
        self.proxy.stdin.write(text + "\n")
        self.proxy.stdin.flush()
        wait_for(lambda: any(until(l) for l in self.out.snapshot()[before:]), text)
        return self.out.snapshot()[before:]

    def connections(self):
        """The number of gateway connections in the proxy host's table."""
        line = [l for l in self.command("count", lambda l: l.startswith("connections "))
                if l.startswith("connections ")][0]
        return int(line.split()[1])

    def alive(self):
        lines = self.command("alive", lambda l: l.startswith("alive rc="))
        return [l for l in lines if not l.startswith("message: ")]

    def proxied_get_num_users(self, client_addr, client_port, cert=True):
        ctx = ssl.create_default_context(cafile=PKI.ca)
        if cert:
            ctx.load_cert_chain(PKI.cfg_client)
        body = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
                'xmlns:qmx="%s"><env:Body><qmx:PxKivGetNumUsers><qmx:innerStruct>'
                '<qmx:guid>%s</qmx:guid></qmx:innerStruct><qmx:clientAddr>%s</qmx:clientAddr>'
                '<qmx:clientPort>%s</qmx:clientPort></qmx:PxKivGetNumUsers></env:Body>'
                '</env:Envelope>') % (NS, GUID, client_addr, client_port)
        conn = http.client.HTTPSConnection("127.0.0.1", self.proxy_port, context=ctx, timeout=15)
        try:
            conn.request("POST", "/", body, {"Content-Type": "application/soap+xml; charset=utf-8"})
            answer = conn.getresponse()
            return answer.status, answer.read().decode()
        finally:
            conn.close()

    def test_gateway_announced_served_and_its_death_found(self):
        gw, gw_record = self.gateway(PKI.gw_client)
        start = wait_for(self.announcements, "PxKivStart")[0]
        members = start["members"]
        self.assertEqual(members["guid"], GUID)
        self.assertEqual(members["clientIp"], "127.0.0.1")
        self.assertEqual(start["client"], "cfg_client")
        # the proxy host puts the connection into its table once the
        # announcement is answered, a moment after the stand-in recorded it
        wait_for(lambda: self.connections() == 1, "the gateway's connection in the table")

        # a proxied GetNumUsers, answered by the gateway's callback
        status, xml = self.proxied_get_num_users(members["clientIp"], members["webPort"])
        self.assertEqual(status, 200, xml)
        self.assertIn("<qmx:PxKivGetNumUsersResponse><qmx:numUsers>2</qmx:numUsers>"
                      "<qmx:KivGetNumUsersResult>15</qmx:KivGetNumUsersResult>", xml)
        with open(gw_record) as f:
            calls = [json.loads(l) for l in f if l.strip()]
        self.assertIn({"operation": "KivGetNumUsers", "guid": GUID}, calls)

        # the proxy server answers only the configuration's certificates
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            self.proxied_get_num_users(members["clientIp"], members["webPort"], cert=False)

        self.assertEqual(self.alive(), ["Num connections: 1", "Alive succeeded: 127.0.0.1",
                                        "alive rc=0 result=0"])
        gw.kill()
        gw.wait()
        report = self.alive()
        self.assertEqual(report[:2], ["Num connections: 1", "Alive failed 1: 127.0.0.1"], report)
        self.assertIn("connections 0",
                      self.command("count", lambda l: l.startswith("connections ")))
        self.assertEqual(self.alive(), ["Free soap: 127.0.0.1", "Num connections: 0",
                                        "alive rc=0 result=0"])
        # and the configuration server's requests for it find nothing
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.proxied_get_num_users(members["clientIp"], members["webPort"])

    def test_gateway_guid_is_bound_to_its_certificate(self):
        self.gateway(PKI.gw_uid_other)
        wait_for(lambda: any("refused" in l for l in self.out.snapshot()), "the refusal")
        self.assertTrue(any(re.search(r"Gateway %s refused: the GUID is not the one of its "
                                      "certificate" % GUID, l) for l in self.out.snapshot()),
                        self.out.snapshot())
        self.assertEqual(self.announcements(), [])
        self.assertIn("connections 0",
                      self.command("count", lambda l: l.startswith("connections ")))
        # a certificate that names the GUID it announces is taken
        self.gateway(PKI.gw_uid_ok)
        start = wait_for(self.announcements, "PxKivStart")[0]
        self.assertEqual(start["members"]["guid"], GUID)

    def test_gateway_of_another_ca_is_refused(self):
        self.gateway(PKI.rogue_client)
        wait_for(lambda: any(l.startswith("message: IP: 127.0.0.1\\n") for l in
                             self.out.snapshot()), "the handshake failure")
        self.assertEqual(self.announcements(), [])
        self.assertIn("connections 0",
                      self.command("count", lambda l: l.startswith("connections ")))


def main():
    global OPTS, PKI
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--peer", required=True)
    OPTS, rest = parser.parse_known_args()
    if importlib.util.find_spec("spyne") is None or shutil.which("openssl") is None:
        print("skipped: python3-spyne or openssl missing")
        return 77
    PKI = Pki()
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    finally:
        shutil.rmtree(PKI.dir, ignore_errors=True)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
