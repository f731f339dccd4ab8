#!/usr/bin/python3
"""The gateway service kivsvc against the stand-in configuration server,
another SOAP stack: the whole conversation over TLS, as real processes.

    test process (network namespace of its own, loopback only)
      kivstandin.py serve   :8443 Start/Hello/Stop, proxy port :8600
      kivsvc console        :9443, Start to https://127.0.0.1:8443/ZEB1
      dhcp_driver_host      the driver core and its control device

Checked: Start with the machine and adapter texts and the bound port; the
reverse connection once no direct configuration came in time, and
requests served over it; hellos with the users' usage; a configuration
pushed over the reverse connection; Stop at SIGTERM.  The service runs its
intervals ten times faster (KIV_SVC_TIME_DIVISOR).  Exit code 77 (skipped)
when not root or spyne is missing.

  service_standin_test.py --standin kivstandin.py --kivsvc PATH
                          --kivreg PATH --driver-host PATH
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from e2elib import wait_for, read_lines

OPTS = None
GUID = "GW-SERVICE-STANDIN"
HOST = "127.0.0.1"  # the host of SoapServer is the protocol namespace's host
KEY = "SOFTWARE/Tellurix/1.4"






class Gateway:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kivsvc-standin-")
        self.procs = []
        self.env = dict(os.environ,
                        KIV_REGISTRY_DIR=self.path("registry"),
                        OLVANE_CONTROL_DEVICE=self.path("control"),
                        KIV_SCM_DIR=self.path("scm"),
                        KIV_SYNC_DIR=self.dir,
                        KIV_SYNC_NAME="/kivsvc-standin-%d" % os.getpid(),
                        KIV_SVC_TIME_DIVISOR="10")
        for sub in ("Program", "Logs", "scm"):
            os.makedirs(self.path(sub))
        with open(self.path("Program/guid.txt"), "w") as f:
            f.write(GUID + "\n")
        subprocess.run([sys.executable, OPTS.standin, "pki", self.path("pki"), "--days", "2"],
                       check=True, stdout=subprocess.DEVNULL)
        self.ca = self.path("pki/ca.pem")
        self.record = self.path("standin.jsonl")
        self.control = self.path("standin.sock")
        self.log = self.path("Logs/kivsvc.log")

    def path(self, name):
        return os.path.join(self.dir, name)

    def kivreg(self, *args):
        subprocess.run([OPTS.kivreg] + list(args), check=True, env=self.env,
                       stdout=subprocess.DEVNULL)

    def settings(self):
        sz = {"ServerCert": self.path("pki/gw_server.pem"),
              "ClientCert": self.path("pki/gw_client.pem"), "CACert": self.ca,
              "RedirectionSite": "http://portal.test/login",
              "SoapServer": "https://127.0.0.1:8443/ZEB1", "InstallDir": self.dir,
              "DhcpNetStart": "192.168.100.0/24"}
        dword = {"WebSvcPort": 9443, "WebSvcBackupPort": 9444, "RedirectPort": 8080,
                 "RedirectPortSSL": 8444, "RedirectFilterPort": 8081, "IcsEnabled": 1,
                 "Flags": 0, "ConfigVersion": 3}
        for name, value in sz.items():
            self.kivreg("set", KEY, name, "sz", value)
        for name, value in dword.items():
            self.kivreg("set", KEY, name, "dword", str(value))
        self.kivreg("set", KEY + "/Logs", "File3", "sz", "ON,TIMESTAMP,NAME=" + self.log)

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, **kw)
        self.procs.append(p)
        return p

    def up(self):
        self.settings()
        host = self.start([OPTS.driver_host, "--iface", "lan0=10.0.0.1/24"])
        if not host.stdout.readline().startswith("ready"):
            raise AssertionError("driver host did not start")
        self.host = host
        server = self.start([sys.executable, OPTS.standin, "serve", "--host", HOST,
                             "--port", "8443", "--cert", self.path("pki/cfg_server.pem"),
                             "--ca", self.ca, "--record", self.record, "--proxy-listen", "8600",
                             "--proxy-ip", "127.0.0.1", "--proxy-port", "8600",
                             "--control", self.control])
        if not server.stdout.readline().startswith("ready"):
            raise AssertionError("stand-in did not start")
        self.gateway = self.start([OPTS.kivsvc, "console"])

    def down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()
        self.procs = []
        shm = "/dev/shm/kivsvc-standin-%d" % os.getpid()
        if os.path.exists(shm):
            os.unlink(shm)
        shutil.rmtree(self.dir, ignore_errors=True)

    def requests(self, operation):
        return [e for e in read_lines(self.record) if e.get("operation") == operation]

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def call(self, operation, *members, direct=False):
        argv = [sys.executable, OPTS.standin, "call", operation, "--host", HOST]
        if direct:
            argv += ["--endpoint", "https://127.0.0.1:9443/", "--cert",
                     self.path("pki/cfg_client.pem"), "--ca", self.ca]
        else:
            argv += ["--via-proxy", self.control, "--gateway", GUID]
        out = subprocess.run(argv + list(members), capture_output=True, text=True, timeout=60)
        if not out.stdout.strip():
            raise AssertionError("call %s: %s" % (operation, out.stderr))
        return out.returncode, json.loads(out.stdout)


GW = None


class Conversation(unittest.TestCase):
    """One gateway's life, in order."""

    def test_1_start_carries_machine_adapters_and_port(self):
        start = wait_for(lambda: GW.requests("KivStartVer11"), "Start")[0]["members"]
        self.assertEqual(start["guid"], GUID)
        self.assertEqual(start["kivVersion"], "14")
        self.assertEqual(start["webPort"], "9443")
        self.assertEqual(start["adaptersNum"], "1")
        self.assertEqual(start["adapters"], "lan0 10.0.0.1 02-00-00-00-00-e9 0;")
        self.assertRegex(start["machineType"], r"^Linux .*; [0-9.]+ (MB|GB) of RAM$")

    def test_2_reverse_connection_when_no_direct_configuration(self):
        wait_for(lambda: [e for e in read_lines(GW.record)
                          if e.get("event") == "reverse-connect" and e.get("info") == GUID],
                 "the reverse connection")
        self.assertIn("Failed to receive direct connection. Connecting proxy.", GW.log_text())
        rc, answer = GW.call("KivNewSessionVer14", "--guid", GUID, "--macAddr",
                             "02-11-22-33-44-05", "--ipAddr", "10.0.0.5", "--userName", "alice",
                             "--timeOut", "3600", "--bwUp", "0", "--bwDown", "1000",
                             "--upAlloc", "0", "--downAlloc", "0", "--upUsed", "0",
                             "--downUsed", "0", "--flags", "0")
        self.assertEqual((rc, answer["members"].get("KivNewSessionVer14Result")), (0, 0), answer)
        rc, answer = GW.call("KivGetNumUsers", "--guid", GUID)
        self.assertEqual(answer["members"].get("numUsers"), 1, answer)
        rc, answer = GW.call("KivGetNumUsers", "--guid", "someone-else")
        self.assertEqual(answer["members"].get("KivGetNumUsersResult"), 2, answer)

    def test_3_users_report_direct(self):
        rc, answer = GW.call("KivGetUsersVer14", "--guid", GUID, direct=True)
        self.assertEqual(rc, 0, answer)
        answer = answer["members"]
        self.assertEqual(answer["macAddr"], "02-11-22-33-44-05;")
        self.assertEqual(answer["userName"], "alice;")
        self.assertEqual(answer["bwDown"], "7;")
        self.assertEqual(answer["bwUp"], "Unlimited;")
        self.assertEqual(answer["downAlloc"], "Unlimited;")

    def test_4_hellos_carry_the_usage(self):
        hello = wait_for(lambda: [h for h in GW.requests("KivHelloVer14")
                                  if h["members"].get("userNames") == "alice;"],
                         "a hello with the session", limit=20)[0]["members"]
        self.assertEqual(hello["guid"], GUID)
        self.assertEqual(hello["currentConfigVersion"], "3")
        self.assertEqual(hello["helloInterval"], "60")
        self.assertEqual(hello["state"], "1")
        self.assertEqual(hello["macAddr"], "02-11-22-33-44-05;")
        self.assertEqual(hello["ipAddr"], "10.0.0.5;")
        self.assertEqual(hello["upUsed"], "0;")

    def test_5_configuration_over_the_reverse_connection(self):
        rc, answer = GW.call("KivConfigVer14", "--guid", GUID, "--configVersion", "9",
                             "--networkName", "Z\u00fcrich caf\u00e9", "--whiteMacs",
                             "001122334455;", "--blackMacs", "", "--sites", "portal.test",
                             "--userCmd", "print", "--userCmdIp", "10.0.0.9",
                             "--helloInterval", "300", "--eupSite", "", "--flags", "0",
                             "--idleTimeout", "600", "--altGatewayProxy", "",
                             "--altGatewayProxyPort", "0", "--gracePeriod", "0",
                             "--defaultUp", "0", "--defaultDown", "0")
        self.assertEqual((rc, answer["members"].get("KivConfigVer14Result")), (0, 0), answer)
        out = subprocess.run([OPTS.kivreg, "get", KEY, "Network"], env=GW.env,
                             capture_output=True, text=True)
        self.assertEqual(out.stdout, "Z\u00fcrich caf\u00e9\n")

    def test_6_stop_at_sigterm(self):
        GW.gateway.send_signal(signal.SIGTERM)
        self.assertEqual(GW.gateway.wait(timeout=30), 0)
        wait_for(lambda: GW.requests("KivStop"), "Stop")
        self.assertEqual(GW.requests("KivStop")[0]["members"]["guid"], GUID)
        self.assertIn("Tellurix service stopped.", GW.log_text())


def main():
    global OPTS, GW
    parser = argparse.ArgumentParser()
    for name in ("--standin", "--kivsvc", "--kivreg", "--driver-host"):
        parser.add_argument(name, required=True)
    OPTS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("needs root (a network namespace of its own)")
        return 77
    try:
        import spyne  # noqa: F401
    except ImportError:
        print("python3-spyne is not installed")
        return 77
    if os.environ.get("KIV_IN_NETNS") != "1":
        # everything in a network namespace of its own, loopback up
        os.environ["KIV_IN_NETNS"] = "1"
        return subprocess.call(["unshare", "--net", "sh", "-c",
                                "ip link set lo up && exec \"$0\" \"$@\"", sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:])
    GW = Gateway()
    try:
        GW.up()
        runner = unittest.TextTestRunner(verbosity=2)
        result = runner.run(unittest.defaultTestLoader.loadTestsFromTestCase(Conversation))
        if not result.wasSuccessful():
            print(GW.log_text())
        return 0 if result.wasSuccessful() else 1
    finally:
        GW.down()


if __name__ == "__main__":
    sys.exit(main())
