#!/usr/bin/python3
"""The stand-in configuration server against the library's gateway side.

Certificates are made at test time with the openssl command; everything
runs on loopback.  Exit code 77 (skipped) when spyne or openssl is missing.

  standin_test.py --standin kivstandin.py --peer kiv_standin_peer
                  --test-gateway kivsoap_test_gateway [unittest options]
"""

import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from e2elib import wait_for, read_lines, start_on_free_port

OPTS = None
PKI = None
standin = None  # the stand-in module, for its parser's own tests

GUID = "GW-STANDIN-PEER"
# a host of the protocol namespace other than the stand-in's default, so
# that a side that ignores the setting shows
HOST = "cfg.e2e.invalid"


class Pki:
    """The stand-in's trial PKI, and a second one whose leaves nobody in the
    first trusts."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-standin-")
        for sub, ca_name in (("pki", "Test CA"), ("rogue", "Rogue CA")):
            subprocess.run([sys.executable, OPTS.standin, "pki", os.path.join(self.dir, sub),
                            "--ca-name", ca_name, "--days", "2"], check=True,
                           stdout=subprocess.DEVNULL)
        self.ca = self.path("pki/ca.pem")
        for leaf in ("gw_server", "gw_client", "cfg_server", "cfg_client"):
            setattr(self, leaf, self.path("pki/%s.pem" % leaf))
        self.rogue_client = self.path("rogue/cfg_client.pem")

    def path(self, name):
        return os.path.join(self.dir, name)








class Processes:
    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        self.procs = []


def first_line(proc, what):
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        raise AssertionError("%s did not start: %r %s" % (what, line, proc.stderr.read()))
    return line.split()


class StandinServer:
    """One running 'kivstandin.py serve'."""

    def __init__(self, procs, name, *extra):
        self.record = PKI.path(name + ".jsonl")
        self.control = PKI.path(name + ".sock")
        argv = [sys.executable, OPTS.standin, "serve", "--host", HOST, "--cert", PKI.cfg_server,
                "--ca", PKI.ca,
                "--record", self.record, "--proxy-listen", "0", "--control", self.control,
                "--proxy-ip", "127.0.0.1"] + list(extra)
        self.proc = procs.start(argv)
        _, port, proxy_port = first_line(self.proc, "stand-in " + name)
        self.port, self.proxy_port = int(port), int(proxy_port)
        self.endpoint = "https://127.0.0.1:%d/" % self.port

    def lines(self):
        return read_lines(self.record)

    def requests(self, operation):
        return [e for e in self.lines() if e.get("operation") == operation]


def call(operation, *members, via=None, endpoint=None, cert=None, element=None, selfclose=(),
         host=HOST):
    argv = [sys.executable, OPTS.standin, "call", operation, "--host", host]
    if via:
        argv += ["--via-proxy", via]
    else:
        argv += ["--endpoint", endpoint, "--cert", cert or PKI.cfg_client, "--ca", PKI.ca]
    if element:
        argv += ["--element", element]
    for m in selfclose:
        argv += ["--selfclose", m]
    argv += list(members)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if not out.stdout.strip():
        raise AssertionError("call %s printed nothing: %s" % (operation, out.stderr))
    return out.returncode, json.loads(out.stdout)


def run_peer_client(endpoint, starts=1, older=False):
    argv = [OPTS.peer, "--host", HOST, "client", endpoint, PKI.gw_client, PKI.ca, str(starts)]
    out = subprocess.run(argv + (["older"] if older else []), capture_output=True, text=True,
                         timeout=180)
    if out.returncode != 0:
        raise AssertionError("peer client failed: %s %s" % (out.stdout, out.stderr))
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


# ---------------------------------------------------------------------------
# The calls: the stand-in's request members against what the gateway's
# callbacks received, and the answers against what they gave.

# (operation, element, member arguments, members written self-closed,
#  what the gateway's callback must have received, answer members)
CALL_CASES = [
    ("KivConfigVer14", None,
     ["--guid", GUID, "--configVersion", "42", "--networkName", "Cafe <Net> & \"co\"",
      "--whiteMacs", "001a2b3c4d5e;", "--blackMacs", "", "--sites", "a.example;10.0.0.1;",
      "--userCmd", "logout;", "--userCmdIp", "10.1.1.1;", "--helloInterval", "300",
      "--eupSite", "https://portal.invalid/", "--flags", "4", "--idleTimeout", "900",
      "--whiteIPRanges", "wr", "--blackIPRanges", "br", "--whitePorts", "80;443;",
      "--altGatewayProxy", "10.2.2.2", "--altGatewayProxyPort", "3128",
      "--gracePeriod", "60", "--defaultUp", "-5", "--defaultDown", "2147483647"],
     ["blackSites"],
     {"guid": GUID, "configVersion": 42, "networkName": "Cafe <Net> & \"co\"",
      "whiteMacs": "001a2b3c4d5e;", "blackMacs": "", "sites": "a.example;10.0.0.1;",
      "userCmd": "logout;", "userCmdIp": "10.1.1.1;", "helloInterval": 300,
      "eupSite": "https://portal.invalid/", "flags": 4, "idleTimeout": 900,
      "whiteIPRanges": "wr", "blackIPRanges": "br", "whitePorts": "80;443;",
      "altGatewayProxy": "10.2.2.2", "altGatewayProxyPort": 3128, "blackSites": None,
      "gracePeriod": 60, "defaultUp": -5, "defaultDown": 2147483647},
     {"KivConfigVer14Result": 14}),
    ("KivNewSessionVer14", None,
     ["--guid", GUID, "--macAddr", "00-0c-29-aa-bb-cc", "--ipAddr", "192.168.0.10",
      "--userName", "", "--timeOut", "3600", "--bwUp", "10", "--bwDown", "20",
      "--upAlloc", "30", "--downAlloc", "40", "--upUsed", "1", "--downUsed", "2",
      "--flags", "6"],
     [],
     {"guid": GUID, "macAddr": "00-0c-29-aa-bb-cc", "ipAddr": "192.168.0.10", "userName": "",
      "timeOut": 3600, "bwUp": 10, "bwDown": 20, "upAlloc": 30, "downAlloc": 40, "upUsed": 1,
      "downUsed": 2, "flags": 6},
     {"KivNewSessionVer14Result": 9}),
    ("KivGetUsersVer14", None, ["--guid", GUID, "--macAddr", ""], ["ipAddr"],
     {"guid": GUID, "macAddr": "", "ipAddr": None},
     # the gateway gave totalTime as "" and bwDown, downAlloc as null
     {"macAddr": "00-0c-29-aa-bb-cc;00-0c-29-aa-bb-cd;", "ipAddr": "192.168.0.10;192.168.0.11;",
      "totalTime": "", "userName": "Z\u00fc<rich> & \"co\";b;", "bwUp": "100;200;",
      "upAlloc": "0;0;", "upUsed": "1;2;", "downUsed": "3;4;", "flags": "0;4;",
      "KivGetUsersResult": 13}),
    ("KivGetNumUsers", None, [], [], {"guid": None},
     {"numUsers": 2, "KivGetNumUsersResult": 15}),
    ("KivActionVer14", None,
     ["--guid", GUID, "--opcode", "1", "--macAddr", "00-0c-29-aa-bb-cc;00-0c-29-aa-bb-cd;",
      "--ipAddr", "192.168.0.10;192.168.0.11;", "--bwUp", "1;2;", "--bwDown", "",
      "--upAlloc", "5;6;"],
     ["downAlloc"],
     {"guid": GUID, "opcode": 1, "macAddr": "00-0c-29-aa-bb-cc;00-0c-29-aa-bb-cd;",
      "ipAddr": "192.168.0.10;192.168.0.11;", "bwUp": "1;2;", "bwDown": "", "upAlloc": "5;6;",
      "downAlloc": None},
     {"KivActionVer14Result": 22}),
    ("KivActionVer14", "KivActionVer14",
     ["--guid", GUID, "--opcode", "3", "--bwUp", "7;"], [],
     {"guid": GUID, "opcode": 3, "macAddr": None, "ipAddr": None, "bwUp": "7;", "bwDown": None,
      "upAlloc": None, "downAlloc": None},
     {"KivActionVer14Result": 24}),
    ("KivLog", None,
     ["--guid", GUID, "--opcode", "2", "--position", "100", "--numRecords", "25"], [],
     {"guid": GUID, "opcode": 2, "position": 100, "numRecords": 25},
     {"logRecords": "line one\nline <two> & three\n", "logPosition": 125, "KivLogResult": 23}),
    ("KivGetInfo", None, ["--flags", "1"], [], {"flags": 1},
     {"info": GUID, "KivGetInfoResult": 26}),
    ("KivGetInfo", None, ["--flags", "2"], [], {"flags": 2},
     {"info": "", "KivGetInfoResult": 26}),
]


class GatewayFixture:
    """The stand-in and a library gateway with its reverse connection to the
    stand-in's proxy port."""

    def __init__(self):
        self.procs = Processes()
        self.server = StandinServer(self.procs, "main")
        self.gw_record = PKI.path("gateway.jsonl")
        _, self.gw_port, _ = start_on_free_port(
            lambda port: self.procs.start([OPTS.peer, "--host", HOST, "gateway", str(port),
                                           PKI.gw_server, PKI.gw_client, PKI.ca, self.gw_record,
                                           str(self.server.proxy_port), "600"]),
            "peer gateway")
        self.gw_endpoint = "https://127.0.0.1:%d/" % self.gw_port
        wait_for(lambda: [e for e in self.server.lines()
                          if e.get("event") == "reverse-connect" and e.get("info") == GUID],
                 "the gateway's reverse connection")

    def gateway_lines(self):
        return read_lines(self.gw_record)


FIX = None


def setUpModule():
    global FIX
    FIX = GatewayFixture()


def tearDownModule():
    if FIX:
        FIX.procs.stop_all()


class CallsReachTheGatewayIntact(unittest.TestCase):
    """Every member the stand-in writes reaches the callback as written (text,
    empty and absent told apart) and every response member comes back, over
    both ways to the gateway."""

    def check_cases(self, via):
        for op, element, args, selfclose, received, answer in CALL_CASES:
            with self.subTest(operation=op, element=element, via=bool(via)):
                before = len(FIX.gateway_lines())
                rc, out = call(op, *args, via=via, endpoint=FIX.gw_endpoint, element=element,
                               selfclose=selfclose)
                self.assertEqual(rc, 0, out)
                self.assertNotIn("unknown", out)
                self.assertEqual(out["members"], answer)
                self.assertEqual(out["order"], [k for k in out["members"]])
                got = FIX.gateway_lines()[before:]
                self.assertEqual(len(got), 1, got)
                want = {"operation": "KivActionVer14" if op == "KivActionVer14" else op}
                want.update(received)
                self.assertEqual(got[0], want)

    def test_direct_calls(self):
        self.check_cases(None)

    def test_calls_over_the_reverse_connection(self):
        out = subprocess.run([sys.executable, OPTS.standin, "gateways", "--control",
                              FIX.server.control], capture_output=True, text=True, timeout=60)
        self.assertEqual([g["guid"] for g in json.loads(out.stdout)], [GUID])
        self.check_cases(FIX.server.control)

    def test_response_members_in_record_order(self):
        _req, _members, resp, out_members = standin.CALLS["KivGetUsersVer14"]
        rc, out = call("KivGetUsersVer14", "--guid", GUID, endpoint=FIX.gw_endpoint)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out["response"], resp)
        names = [n for n, _ in out_members]
        self.assertEqual(out["order"], [n for n in names if n in out["order"]])
        self.assertEqual(out["order"][-1], "KivGetUsersResult")

    def test_operation_without_callback_answers_zero(self):
        rc, out = call("KivAlive", "--flags", "1", endpoint=FIX.gw_endpoint)
        self.assertEqual((rc, out["members"]), (0, {"KivAliveResult": 0}))

    def test_other_protocol_host_matches_no_operation(self):
        def connects():
            return [e for e in FIX.server.lines() if e.get("event") == "reverse-connect"]

        def calls_seen():
            return [e for e in FIX.gateway_lines() if e["operation"] != "KivGetInfo"]

        for via in (None, FIX.server.control):
            with self.subTest(via=bool(via)):
                before, links = len(calls_seen()), len(connects())
                rc, out = call("KivGetNumUsers", "--guid", GUID, endpoint=FIX.gw_endpoint,
                               via=via, host="kiv-config.invalid")
                self.assertEqual(rc, 1, out)
                self.assertIn("KivGetNumUsers", out["fault"]["reason"])
                self.assertIn("not implemented", out["fault"]["reason"])
                self.assertEqual(len(calls_seen()), before)
                if via:
                    # the gateway ends its reverse connection after a fault
                    # and opens a new one
                    wait_for(lambda: len(connects()) > links, "a new reverse connection")

    def test_integer_member_with_trailing_letter_is_refused(self):
        for text, refused in (("12x", True), (" 12 ", False)):
            with self.subTest(text=text):
                before = len(FIX.gateway_lines())
                rc, out = call("KivLog", "--raw-ints", "--guid", GUID, "--position", text,
                               endpoint=FIX.gw_endpoint)
                got = FIX.gateway_lines()[before:]
                if refused:
                    self.assertEqual(rc, 1, out)
                    self.assertEqual(got, [])
                else:
                    self.assertEqual(rc, 0, out)
                    self.assertEqual(got[0]["position"], 12)

    def test_calls_without_a_trusted_certificate_are_refused(self):
        rc, out = call("KivGetNumUsers", "--guid", GUID, endpoint=FIX.gw_endpoint,
                       cert=PKI.rogue_client)
        self.assertEqual(rc, 3, out)
        self.assertIn("error", out)


class ServedSideRecordsEveryMember(unittest.TestCase):
    """The library's Start, Hello and Stop against the stand-in."""

    def test_start_hello_stop(self):
        server = FIX.server
        before = len(server.lines())
        calls = run_peer_client(server.endpoint)
        self.assertEqual([c["call"] for c in calls], ["start", "hello", "stop"])
        start, hello, stop = calls
        self.assertEqual((start["rc"], start["result"], start["proxyIp"], start["proxyPort"],
                          start["proxyServeTimeout"]),
                         (0, 0, "127.0.0.1", server.proxy_port, 600), start)
        self.assertEqual((hello["rc"], hello["result"]), (0, 0), hello)
        self.assertEqual((stop["rc"], stop["result"]), (0, 0), stop)
        got = [e for e in server.lines()[before:] if "operation" in e]
        self.assertEqual([e["operation"] for e in got],
                         ["KivStartVer11", "KivHelloVer14", "KivStop"])
        for e in got:
            self.assertEqual(e["client"], "gw_client")
            self.assertEqual(e["soap"], "1.2")
            self.assertNotIn("other", e)
        self.assertEqual(got[0]["members"], {
            "guid": GUID, "kivVersion": "14", "machineType": "Windows XP SP2; 1.5 GB of RAM",
            "webPort": "8443", "adaptersNum": "2",
            "adapters": "lan 192.168.0.1 00-0c-29-aa-bb-cc 0;wan 62.1.2.3 00-0c-29-aa-bb-cd 1;"})
        self.assertEqual(got[0]["order"], ["guid", "kivVersion", "machineType", "webPort",
                                           "adaptersNum", "adapters"])
        # an empty list goes out as an empty element, an absent one not at all
        self.assertEqual(got[1]["members"], {
            "guid": GUID, "currentConfigVersion": "7", "helloInterval": "60", "state": "1",
            "userNames": "alice;b\u00f6b & <co>;",
            "macAddr": "00-0c-29-aa-bb-cc;00-0c-29-aa-bb-cd;", "ipAddr": "",
            "upUsed": "12;Unknown;"})
        self.assertEqual(got[1]["order"], ["guid", "currentConfigVersion", "helloInterval",
                                           "state", "userNames", "macAddr", "ipAddr", "upUsed"])
        self.assertEqual(got[2]["members"], {"guid": GUID})

    def test_older_versions(self):
        server = FIX.server
        before = len(server.lines())
        calls = run_peer_client(server.endpoint, older=True)[3:]
        self.assertEqual([(c["call"], c["rc"]) for c in calls],
                         [("start_old", 0), ("hello_old", 0), ("hello_ver11", 0)])
        got = [e for e in server.lines()[before:] if "operation" in e][3:]
        self.assertEqual([(e["operation"], e["members"]) for e in got], [
            ("KivStart", {"guid": "GW-OLD", "kivVersion": "10", "machineType": "",
                          "webPort": "80"}),
            ("KivHello", {"guid": "GW-OLD", "currentConfigVersion": "1", "helloInterval": "30"}),
            ("KivHelloVer11", {"guid": "GW-OLD", "currentConfigVersion": "2",
                               "helloInterval": "45", "state": "3"})])

    @staticmethod
    def post(body, ctype="application/soap+xml; charset=utf-8"):
        import ssl
        import http.client
        ctx = ssl.create_default_context(cafile=PKI.ca)
        ctx.load_cert_chain(PKI.gw_client)
        conn = http.client.HTTPSConnection("127.0.0.1", FIX.server.port, timeout=30,
                                           context=ctx)
        try:
            conn.request("POST", "/", body=body.encode(),
                         headers={"Content-Type": ctype, "SOAPAction": '""'})
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    def test_request_answered_in_its_soap_version(self):
        ns = standin.protocol_ns(HOST)
        for env, ctype in ((standin.SOAP11_ENV, "text/xml; charset=utf-8"),
                           (standin.SOAP12_ENV, "application/soap+xml; charset=utf-8")):
            with self.subTest(envelope=env):
                body = ('<e:Envelope xmlns:e="%s" xmlns:q="%s"><e:Body><q:KivStop>'
                        '<q:guid>v</q:guid></q:KivStop></e:Body></e:Envelope>' % (env, ns))
                status, got_type, data = self.post(body, ctype)
                self.assertEqual((status, got_type), (200, ctype))
                version, first, _ = standin.open_body(data)
                self.assertEqual(version, "1.1" if env == standin.SOAP11_ENV else "1.2")
                self.assertEqual((first.name, standin.members_of(first, ns)[0]),
                                 ("KivStopResponse", {"KivStopResult": "0"}))

    def test_proxy_announcement_and_unknown_operations(self):
        ns = standin.protocol_ns(HOST)

        def body(element, inner, namespace=ns):
            return ('<e:Envelope xmlns:e="%s" xmlns:q="%s"><e:Body><q:%s>%s</q:%s></e:Body>'
                    '</e:Envelope>' % (standin.SOAP12_ENV, namespace, element, inner, element))

        # the announcement answers with KivStartResult, not PxKivStartResult
        status, _, data = self.post(body("PxKivStart", "<q:guid>g</q:guid>"
                                         "<q:clientIp>10.0.0.5</q:clientIp>"
                                         "<q:webPort>53764</q:webPort>"))
        _, first, _ = standin.open_body(data)
        self.assertEqual((status, first.name, standin.members_of(first, ns)[0]),
                         (200, "PxKivStartResponse", {"KivStartResult": "0"}))
        for element, namespace in (("KivConfigVer14", ns), ("KivStop", "http://other/ZEB1")):
            with self.subTest(element=element, namespace=namespace):
                before = len(FIX.server.lines())
                status, _, data = self.post(body(element, "<q:guid>g</q:guid>", namespace))
                _, first, _ = standin.open_body(data)
                self.assertEqual((status, first.name), (400, "Fault"))
                self.assertIn(element, standin.read_fault(first)["reason"])
                entry = FIX.server.lines()[before]
                self.assertEqual(entry["operation"], element)
                self.assertEqual(entry.get("namespace"), None if namespace == ns else namespace)

    def test_client_certificate_is_required(self):
        import ssl
        import http.client
        for cert in (None, PKI.rogue_client):
            with self.subTest(cert=cert):
                ctx = ssl.create_default_context(cafile=PKI.ca)
                if cert:
                    ctx.load_cert_chain(cert)
                conn = http.client.HTTPSConnection("127.0.0.1", FIX.server.port, timeout=30,
                                                   context=ctx)
                before = len(FIX.server.lines())
                with self.assertRaises((ssl.SSLError, OSError, http.client.HTTPException)):
                    conn.request("POST", "/", body=b"<x/>")
                    conn.getresponse().read()
                conn.close()
                self.assertEqual(len(FIX.server.lines()), before)


def soap_request(version, body, header=None, env_attrs=""):
    """A request envelope in SOAP version "1.1" or "1.2": prefix e for the
    envelope, q for the protocol, x for XML Schema instances."""
    return ('<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="%s" xmlns:q="%s" '
            'xmlns:x="http://www.w3.org/2001/XMLSchema-instance"%s>%s<e:Body>%s</e:Body>'
            '</e:Envelope>' % (standin.SOAP12_ENV if version == "1.2" else standin.SOAP11_ENV,
                               standin.protocol_ns(HOST), env_attrs,
                               "<e:Header>%s</e:Header>" % header if header is not None else "",
                               body))


STOP = "<q:KivStop><q:guid>GW</q:guid></q:KivStop>"


def strict_cases():
    """(case, SOAP version, envelope or raw text, fault code, or code and
    subcode, or None for a request that is served)."""
    OTHER_ROLE = ' e:role="http://other.invalid/role"'
    NEXT = standin.SOAP12_ENV + "/role/next"

    return [
        ("must understand", "1.2", soap_request("1.2", STOP, '<q:tx e:mustUnderstand="1">1</q:tx>'),
         "MustUnderstand"),
        ("must understand, true, next role", "1.2",
         soap_request("1.2", STOP, '<q:tx e:mustUnderstand="true" e:role="%s"/>' % NEXT),
         "MustUnderstand"),
        ("must understand, ultimate receiver", "1.2",
         soap_request("1.2", STOP, '<q:tx e:mustUnderstand="1" e:role="%s/role/ultimateReceiver"/>'
                      % standin.SOAP12_ENV), "MustUnderstand"),
        ("must understand, SOAP 1.1", "1.1",
         soap_request("1.1", STOP, '<q:tx e:mustUnderstand="1">1</q:tx>'), "MustUnderstand"),
        ("must understand, SOAP 1.1, next actor", "1.1",
         soap_request("1.1", STOP, '<q:tx e:mustUnderstand="1" '
                      'e:actor="http://schemas.xmlsoap.org/soap/actor/next"/>'), "MustUnderstand"),
        ("must understand, not a boolean", "1.2",
         soap_request("1.2", STOP, '<q:tx e:mustUnderstand="yes"/>'), "Sender"),
        ("envelope element as header entry", "1.2", soap_request("1.2", STOP, "<e:Body/>"), "Sender"),
        ("envelope element inside the record", "1.2",
         soap_request("1.2", "<q:KivStop><q:guid>GW</q:guid><e:Body/></q:KivStop>"), "Sender"),
        ("envelope element in an unknown element", "1.2",
         soap_request("1.2", "<q:KivStop><q:extra><q:in><e:Fault/></q:in></q:extra>"
                      "<q:guid>GW</q:guid></q:KivStop>"), "Sender"),
        ("envelope element in an unknown element, SOAP 1.1", "1.1",
         soap_request("1.1", "<q:KivStop><q:extra><e:Header/></q:extra></q:KivStop>"), "Sender"),
        ("element after the body", "1.2", soap_request("1.2", STOP).replace(
            "</e:Body>", "</e:Body><q:after/>"), "Sender"),
        ("href to no id", "1.1", soap_request("1.1", '<q:KivStop><q:guid href="#_9"/></q:KivStop>'),
         "Sender"),
        ("ref to no id", "1.2", soap_request("1.2", '<q:KivStop><q:guid ref="_9"/></q:KivStop>'),
         ("Sender", "MissingID")),
        ("nil request element", "1.2", soap_request("1.2", '<q:KivStop x:nil="true"/>'), "Sender"),
        ("nil request element, SOAP 1.1", "1.1", soap_request("1.1", '<q:KivStop x:nil="1"/>'),
         "Sender"),
        ("empty body", "1.2", soap_request("1.2", ""), "Sender"),
        ("no envelope", "1.2", '<q:KivStop xmlns:q="%s"/>' % standin.protocol_ns(HOST),
         "VersionMismatch"),
        ("envelope of another version", "1.2", soap_request("1.2", STOP).replace(
            standin.SOAP12_ENV, "http://envelope.invalid/"), "VersionMismatch"),
        ("malformed XML, SOAP 1.1 content type", "1.1", "<e:Envelope", "Sender"),
        ("20,000-deep nesting in the record", "1.2", soap_request(
            "1.2", "<q:KivStop>" + "<q:x>" * 20000 + "</q:x>" * 20000 + "</q:KivStop>"),
         "Sender"),
        ("20,000-deep nesting in a member, SOAP 1.1", "1.1", soap_request(
            "1.1", "<q:KivStop><q:guid>" + "<q:x>" * 20000 + "</q:x>" * 20000
            + "</q:guid></q:KivStop>"), "Sender"),
        ("unknown operation, SOAP 1.1", "1.1", soap_request("1.1", "<q:KivConfigVer14/>"), "Sender"),
        ("integer that is no number", "1.2", soap_request(
            "1.2", "<q:KivHello><q:guid>GW</q:guid><q:helloInterval>x1</q:helloInterval></q:KivHello>"),
         "Sender"),
        # served: entries not for this node, nothing to understand, a resolved href
        ("header entry without mustUnderstand", "1.2", soap_request("1.2", STOP, "<q:tx>1</q:tx>"),
         None),
        ("must understand, other role", "1.2",
         soap_request("1.2", STOP, '<q:tx e:mustUnderstand="1"%s/>' % OTHER_ROLE), None),
        ("must understand, role none", "1.2", soap_request(
            "1.2", STOP, '<q:tx e:mustUnderstand="1" e:role="%s/role/none"/>' % standin.SOAP12_ENV),
         None),
        ("must understand false", "1.2", soap_request("1.2", STOP, '<q:tx e:mustUnderstand="0"/>'),
         None),
        ("must understand, SOAP 1.1, other actor", "1.1", soap_request(
            "1.1", STOP, '<q:tx e:mustUnderstand="1" e:actor="http://other.invalid/"/>'), None),
        ("mustUnderstand inside the body", "1.2", soap_request(
            "1.2", '<q:KivStop><q:guid e:mustUnderstand="1">GW</q:guid></q:KivStop>'), None),
        ("href to a later id", "1.1", soap_request(
            "1.1", '<q:KivStop><q:guid href="#_1"/></q:KivStop><q:v id="_1">GW</q:v>'), None),
    ]


class StandinFaultsBadRequests(unittest.TestCase):
    """The stand-in faults what a SOAP node must fault, in the version of the
    request, with the HTTP status that version gives a fault, readable by
    other SOAP stacks (zeep, spyne); it serves what it must serve, chunked
    requests too."""

    @staticmethod
    def post(text, version, chunked=False):
        import http.client
        import ssl
        ctx = ssl.create_default_context(cafile=PKI.ca)
        ctx.load_cert_chain(PKI.gw_client)
        conn = http.client.HTTPSConnection("127.0.0.1", FIX.server.port, timeout=30,
                                           context=ctx)
        data = text.encode()
        headers = {"Content-Type": standin.CONTENT_TYPES[version]}
        if version == "1.1":
            headers["SOAPAction"] = '""'
        try:
            if chunked:
                pieces = [data[i:i + 17] for i in range(0, len(data), 17)]
                conn.request("POST", "/", body=iter(pieces), headers=headers,
                             encode_chunked=True)
            else:
                conn.request("POST", "/", body=data, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    def check_readable_by_other_stacks(self, version, data, code, reason):
        from lxml import etree
        from zeep.exceptions import Fault
        from zeep.wsdl.bindings.soap import Soap11Binding, Soap12Binding
        binding = Soap12Binding if version == "1.2" else Soap11Binding
        with self.assertRaises(Fault) as caught:
            binding.process_error(binding.__new__(binding), etree.fromstring(data), None)
        self.assertEqual((caught.exception.code, caught.exception.message), (code, reason))
        if version == "1.1":
            # spyne reads a SOAP 1.1 fault (its SOAP 1.2 reader knows only its own prefix)
            from spyne import Application, ServiceBase, Unicode, rpc
            from spyne.client._base import RemoteProcedureBase
            from spyne.protocol.soap import Soap11

            class Peer(ServiceBase):
                @rpc(Unicode)
                def KivStop(ctx, guid):
                    pass

            if not hasattr(StandinFaultsBadRequests, "spyne_peer"):
                StandinFaultsBadRequests.spyne_peer = Application(
                    [Peer], tns="urn:peer", in_protocol=Soap11(), out_protocol=Soap11())
            call = RemoteProcedureBase("https://127.0.0.1/", self.spyne_peer, "KivStop")
            ctx = call.contexts[0]
            ctx.in_string = [data]
            call.get_in_object(ctx)
            self.assertEqual((ctx.in_error.faultcode, ctx.in_error.faultstring), (code, reason))

    def check_case(self, version, text, want, chunked=False):
        before = len(FIX.server.lines())
        status, ctype, data = self.post(text, version, chunked)
        entry = FIX.server.lines()[before]
        self.assertEqual(entry["soap"], version)
        self.assertEqual(ctype, standin.CONTENT_TYPES[version])
        got_version, first, _ = standin.open_body(data)
        self.assertEqual(got_version, version)
        if want is None:
            self.assertEqual((status, first.name), (200, "KivStopResponse"), data)
            self.assertNotIn("fault", entry)
            return entry
        code, subcode = want if isinstance(want, tuple) else (want, None)
        self.assertEqual(first.name, "Fault", data)
        fault = standin.read_fault(first)
        wire = standin.SOAP11_CODES.get(code, code) if version == "1.1" else code
        self.assertEqual((fault["code"], fault.get("subcode")),
                         ("SOAP-ENV:" + wire, subcode and "SOAP-ENC:" + subcode))
        self.assertEqual(status, 400 if (version, code) == ("1.2", "Sender") else 500)
        self.assertTrue(fault["reason"])
        self.assertEqual(entry["fault"], "%s: %s" % (code, fault["reason"]))
        self.check_readable_by_other_stacks(version, data, "SOAP-ENV:" + wire, fault["reason"])
        return entry

    def test_bad_requests_are_faulted_and_good_ones_served(self):
        for case, version, text, want in strict_cases():
            with self.subTest(case=case):
                self.check_case(version, text, want)

    def test_must_understand_fault_names_the_entry(self):
        _, _, data = self.post(strict_cases()[0][2], "1.2")
        env = standin.parse_xml(data)
        header = [c for c in env.children if c.name == "Header"][0]
        self.assertEqual([(c.name, c.attrs["qname"]) for c in header.children],
                         [("NotUnderstood", "nu:tx")])

    def test_resolved_href_is_recorded(self):
        entry = self.check_case("1.1", strict_cases()[-1][2], None)
        self.assertEqual(entry["members"], {"guid": "GW"})

    def test_chunked_requests_are_read(self):
        for version in ("1.2", "1.1"):
            with self.subTest(version=version):
                entry = self.check_case(version, soap_request(version, STOP), None, chunked=True)
                self.assertEqual((entry["chunked"], entry["members"]), (True, {"guid": "GW"}))
        self.check_case("1.2", strict_cases()[0][2], "MustUnderstand", chunked=True)


class StartAnswers(unittest.TestCase):
    """The configurable answers, as the library's Start call sees them."""

    def setUp(self):
        self.procs = Processes()

    def tearDown(self):
        self.procs.stop_all()

    def test_refused_starts_are_retried(self):
        for mode, style, text in (
                ("fault", "text", "Start refused by the stand-in (%d of 2): retry later"),
                ("fault", "bare", "Start refused by the stand-in (%d of 2): retry later"),
                ("http500", "text", None)):
            with self.subTest(mode=mode, style=style):
                server = StandinServer(self.procs, "fail-%s-%s" % (mode, style), "--fail-starts",
                                       "2", "--fail-mode", mode, "--fault-style", style,
                                       "--start-result", "3", "--proxy-timeout", "45")
                calls = run_peer_client(server.endpoint, starts=4)
                starts = [c for c in calls if c["call"] == "start"]
                self.assertEqual([c["rc"] == 0 for c in starts], [False, False, True])
                for n, c in enumerate(starts[:2], 1):
                    # a refused start writes no output
                    self.assertEqual((c["result"], c["proxyServeTimeout"]), (-7, 600))
                    if text:
                        self.assertEqual(c["message"], text % n)
                    else:
                        self.assertNotEqual(c["message"], "")
                self.assertEqual((starts[2]["result"], starts[2]["proxyServeTimeout"]), (3, 45))
                self.assertEqual(len(server.requests("KivStartVer11")), 3)

    def test_refused_hello_and_stop_leave_results_unwritten(self):
        server = StandinServer(self.procs, "fail-hello-stop", "--fail-hellos", "1",
                               "--fail-stops", "1")
        for n in (1, 2):
            with self.subTest(run=n):
                start, hello, stop = run_peer_client(server.endpoint)
                self.assertEqual(start["rc"], 0)
                if n == 1:
                    for c, kind in ((hello, "Hello"), (stop, "Stop")):
                        self.assertNotEqual(c["rc"], 0)
                        self.assertEqual(c["result"], -7)
                        self.assertEqual(c["message"],
                                         "%s refused by the stand-in (1 of 1): retry later" % kind)
                else:
                    self.assertEqual((hello["rc"], stop["rc"]), (0, 0))
        self.assertEqual([e.get("answer") for e in server.requests("KivHelloVer14")],
                         ["refused hello 1 (fault)", None])

    def test_answer_without_result_record(self):
        server = StandinServer(self.procs, "norecord", "--start-no-record")
        start = run_peer_client(server.endpoint)[0]
        self.assertEqual((start["rc"], start["result"], start["proxyIp"],
                          start["proxyServeTimeout"]), (0, 1, None, 600), start)

    def test_results_of_hello_and_stop(self):
        server = StandinServer(self.procs, "results", "--hello-result", "5", "--stop-result",
                               "-2", "--proxy-ip", "")
        start, hello, stop = run_peer_client(server.endpoint)
        self.assertEqual(start["proxyIp"], "")
        self.assertEqual((hello["result"], stop["result"]), (5, -2))


class ReverseConnectionNeedsATrustedGateway(unittest.TestCase):
    def test_untrusted_client_certificate_is_refused(self):
        procs = Processes()
        try:
            server = StandinServer(procs, "rogue-reverse")
            start_on_free_port(
                lambda port: procs.start([OPTS.peer, "--host", HOST, "gateway", str(port),
                                          PKI.gw_server, PKI.rogue_client, PKI.ca,
                                          PKI.path("rogue.jsonl"), str(server.proxy_port), "60"]),
                "peer gateway")
            refused = wait_for(lambda: [e for e in server.lines()
                                        if e.get("event") == "reverse-connect"],
                               "a reverse connection attempt")
            self.assertIn("TLS handshake failed", refused[0]["error"])
            self.assertFalse([e for e in server.lines() if e.get("info")])
            self.assertEqual(read_lines(PKI.path("rogue.jsonl")), [])
        finally:
            procs.stop_all()


class LibraryTestGateway(unittest.TestCase):
    """The library's own test host, which registers only two callbacks."""

    def test_served_operations(self):
        procs = Processes()
        try:
            _, port, _ = start_on_free_port(
                lambda port: procs.start([OPTS.test_gateway, str(port), PKI.gw_server, PKI.ca,
                                          HOST]),
                "kivsoap_test_gateway")
            endpoint = "https://127.0.0.1:%d/" % port
            rc, out = call("KivGetInfo", "--flags", "5", endpoint=endpoint)
            self.assertEqual(rc, 0, out)
            self.assertRegex(out["members"]["info"], r"^gateway pid \d+ flags 5$")
            # no callback registered: result 0
            for op, args in (("KivConfigVer14", ["--guid", GUID, "--configVersion", "3"]),
                             ("KivGetNumUsers", ["--guid", GUID]),
                             ("KivActionVer14", ["--guid", GUID, "--opcode", "1"])):
                with self.subTest(operation=op):
                    rc, out = call(op, *args, endpoint=endpoint)
                    self.assertEqual(rc, 0, out)
                    self.assertTrue(all(v == 0 for k, v in out["members"].items()
                                        if k.endswith("Result")), out)
        finally:
            procs.stop_all()


class StandinReadsTheWire(unittest.TestCase):
    """The stand-in's own reader: a fault there would hide the library's."""

    def test_element_forms(self):
        ns = "urn:t"
        cases = [
            (b'<a/>', None),
            (b'<a></a>', ""),
            (b'<a x="/>"></a>', ""),
            (b"<a x='>'/>", None),
            (b'<a>x/></a>', "x/>"),
            (b'<a> 1 </a>', " 1 "),
            (b'<a>&lt;&amp;&#x41;</a>', "<&A"),
        ]
        for xml, want in cases:
            with self.subTest(xml=xml):
                doc = b'<r xmlns="urn:t">' + xml + b'</r>'
                values, order, other = standin.members_of(standin.parse_xml(doc), ns)
                self.assertEqual((values, order, other), ({"a": want}, ["a"], []))

    def test_repeats_and_foreign_members(self):
        doc = b'<r xmlns="urn:t" xmlns:o="urn:o"><a>1</a><o:b>2</o:b><a>3</a></r>'
        values, order, other = standin.members_of(standin.parse_xml(doc), "urn:t")
        self.assertEqual(values, {"a": "1"})
        self.assertEqual(other, ["{urn:o}b", "repeated a"])

    def test_irregular_response_elements(self):
        ns = standin.protocol_ns(standin.PLACEHOLDER_HOST)

        def answer(op, element, inner):
            body = standin.envelope(ns, "<qmx:%s>%s</qmx:%s>" % (element, inner, element))
            return standin.read_answer(op, 200, body, ns)

        ok = answer("KivConfigVer1", "KivConfigVer1tResponse",
                    "<qmx:KivConfigVer1Result>4</qmx:KivConfigVer1Result>")
        self.assertEqual((ok.get("error"), ok["members"]), (None, {"KivConfigVer1Result": 4}))
        for op, wrong in (("KivConfigVer1", "KivConfigVer1Response"),
                          ("KivNewSession", "KivNewSessionResponse"),
                          ("KivNewSessionVer14", "KivNewSessionVer14Response")):
            with self.subTest(operation=op):
                self.assertIn("unexpected response element", answer(op, wrong, "").get("error"))
        # the result of the Ver14 users answer carries no Ver14
        out = answer("KivGetUsersVer14", "KivGetUsersVer14Response",
                     "<qmx:KivGetUsersVer14Result>1</qmx:KivGetUsersVer14Result>")
        self.assertEqual(out["unknown"], ["KivGetUsersVer14Result"])

    def test_malformed_input_is_refused(self):
        for doc in (b"", b"<a>", b"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "<a/>"):
            with self.subTest(doc=doc):
                with self.assertRaises(ValueError):
                    standin.parse_xml(doc)


def main():
    global OPTS, PKI, standin
    p = argparse.ArgumentParser()
    p.add_argument("--standin", required=True)
    p.add_argument("--peer", required=True)
    p.add_argument("--test-gateway", required=True)
    OPTS, rest = p.parse_known_args()
    if importlib.util.find_spec("spyne") is None or shutil.which("openssl") is None:
        print("skipped: needs python3-spyne and openssl")
        return 77
    spec = importlib.util.spec_from_file_location("kivstandin", OPTS.standin)
    standin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(standin)
    PKI = Pki()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        if not os.environ.get("KIV_STANDIN_KEEP"):
            shutil.rmtree(PKI.dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
