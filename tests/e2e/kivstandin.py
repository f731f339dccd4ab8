#!/usr/bin/python3
"""Stand-in for the configuration server and the proxy.

A gateway can be tried without the real configuration server: this program
answers the gateway's Start, Hello and Stop over HTTPS (client certificate
required), records every request it receives, and calls the gateway's own
operations, either directly on its SOAP port or over the reverse connection
that the gateway opens to the proxy.

It is written with its own SOAP stack (spyne for the served side, the
standard library's XML and HTTP for the calls and for recording) so that it
shares no code with the gateway's library.

  kivstandin.py serve --port P --cert KEYFILE --ca CA --record FILE [...]
  kivstandin.py call OPERATION --endpoint URL --cert KEYFILE --ca CA [--member value ...]
  kivstandin.py call OPERATION --via-proxy CONTROL_SOCKET [--member value ...]
  kivstandin.py gateways --control CONTROL_SOCKET
  kivstandin.py pki DIR
  kivstandin.py operations

Run under /usr/bin/python3 (Debian's spyne).
"""

import argparse
import datetime
import http.client
import io
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape

# the SOAP of its own, beside it (parse_xml and SOAP11_CODES for the tests)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_soap import (CONTENT_TYPES, SOAP11_CODES, SOAP11_ENV, SOAP12_ENV,  # noqa: E402,F401
                          RequestFault, fault_body, fault_in, fault_status, ids_of, members_of,
                          open_body, parse_xml, read_chunked, read_fault, read_request)

PLACEHOLDER_HOST = "kiv-config.invalid"
NS_PATH = "/ZEB1"
MAX_BODY = 4 * 1024 * 1024
IO_TIMEOUT = 30


def protocol_ns(host):
    return "http://" + host + NS_PATH


# ---- operation table ------------------------------------------------------
#
# Members in wire order, each (name, kind) with kind "int" or "str".  For the
# calls: request element, request members, response element, response
# members.  Written from the protocol's wire names; note the irregular
# response elements of the configuration and session operations and the two
# request elements of the Ver14 action.

def _m(spec):
    out = []
    for item in spec.split():
        name, kind = item.split(":")
        out.append((name, kind))
    return out


CONFIG_VER1 = ("guid:str configVersion:int networkName:str whiteMacs:str blackMacs:str sites:str "
               "userCmd:str userCmdIp:str helloInterval:int eupSite:str flags:int")
CONFIG_VER13 = CONFIG_VER1 + " idleTimeout:int"
CONFIG_VER14 = CONFIG_VER13 + (" whiteIPRanges:str blackIPRanges:str whitePorts:str "
                               "altGatewayProxy:str altGatewayProxyPort:int blackSites:str "
                               "gracePeriod:int defaultUp:int defaultDown:int")
SESSION = "guid:str macAddr:str ipAddr:str userName:str timeOut:int bwUp:int bwDown:int"
SESSION_VER14 = SESSION + " upAlloc:int downAlloc:int upUsed:int downUsed:int flags:int"
USERS_OUT = "macAddr:str ipAddr:str totalTime:str userName:str bwUp:str bwDown:str"
USERS_VER14_OUT = USERS_OUT + " upAlloc:str downAlloc:str upUsed:str downUsed:str flags:str"

CALLS = {
    "KivConfigVer1": ("KivConfigVer1", _m(CONFIG_VER1), "KivConfigVer1tResponse",
                      _m("KivConfigVer1Result:int")),
    "KivConfigVer13": ("KivConfigVer13", _m(CONFIG_VER13), "KivConfigVer13Response",
                       _m("KivConfigVer13Result:int")),
    "KivConfigVer14": ("KivConfigVer14", _m(CONFIG_VER14), "KivConfigVer14Response",
                       _m("KivConfigVer14Result:int")),
    "KivNewSession": ("KivNewSession", _m(SESSION), "KivNewSessiontResponse",
                      _m("KivNewSessionResult:int")),
    "KivNewSessionVer14": ("KivNewSessionVer14", _m(SESSION_VER14),
                           "KivNewSessionResponseVer14", _m("KivNewSessionVer14Result:int")),
    "KivGetUsers": ("KivGetUsers", _m("guid:str"), "KivGetUsersResponse",
                    _m(USERS_OUT + " KivGetUsersResult:int")),
    "KivGetUsersVer14": ("KivGetUsersVer14", _m("guid:str macAddr:str ipAddr:str"),
                         "KivGetUsersVer14Response",
                         _m(USERS_VER14_OUT + " KivGetUsersResult:int")),
    "KivGetNumUsers": ("KivGetNumUsers", _m("guid:str"), "KivGetNumUsersResponse",
                       _m("numUsers:int KivGetNumUsersResult:int")),
    "KivAction": ("KivAction", _m("guid:str opcode:int macAddr:str bwUp:str bwDown:str"),
                  "KivActionResponse", _m("KivActionResult:int")),
    "KivAction13": ("KivAction13",
                    _m("guid:str opcode:int macAddr:str ipAddr:str bwUp:str bwDown:str"),
                    "KivAction13Response", _m("KivAction13Result:int")),
    "KivActionVer14": ("KivActioVern14",
                       _m("guid:str opcode:int macAddr:str ipAddr:str bwUp:str bwDown:str "
                          "upAlloc:str downAlloc:str"),
                       "KivActionVer14Response", _m("KivActionVer14Result:int")),
    "KivLog": ("KivLog", _m("guid:str opcode:int position:int numRecords:int"),
               "KivLogResponse", _m("logRecords:str logPosition:int KivLogResult:int")),
    "KivGetInfo": ("KivGetInfo", _m("flags:int"), "KivGetInfoResponse",
                   _m("info:str KivGetInfoResult:int")),
    "KivAlive": ("KivAlive", _m("flags:int"), "KivAliveResponse", _m("KivAliveResult:int")),
}
# Both request elements under which a gateway takes the Ver14 action.
ACTION_ELEMENTS = ("KivActioVern14", "KivActionVer14")


# ---- writing requests -------------------------------------------------------

def envelope(ns, body_xml):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:qmx="%s">'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (SOAP12_ENV, escape(ns, {'"': "&quot;"}), body_xml)).encode("utf-8")


def request_xml(operation, values, selfclosed=(), element=None, extra=""):
    """The body element of a call.  values: member name to text; a member
    not in values is left out; one in selfclosed is written as <qmx:m/>."""
    req_element, req_members, _resp, _out = CALLS[operation]
    if element:
        req_element = element
    parts = []
    for name, _kind in req_members:
        if name in selfclosed:
            parts.append("<qmx:%s/>" % name)
        elif name in values:
            parts.append("<qmx:%s>%s</qmx:%s>" % (name, escape(str(values[name])), name))
    return "<qmx:%s>%s%s</qmx:%s>" % (req_element, "".join(parts), extra, req_element)


def read_answer(operation, status, data, ns):
    """Turns an HTTP answer into the printed JSON object."""
    _req, _members, resp_element, out_members = CALLS[operation]
    answer = {"operation": operation, "status": status}
    try:
        version, first, env = open_body(data)
    except ValueError as e:
        answer["error"] = str(e)
        answer["raw"] = data.decode("utf-8", "replace")[:2000]
        return answer
    answer["soap"] = version
    if first is None:
        answer["error"] = "empty body"
        return answer
    if first.name == "Fault" and first.ns in (SOAP12_ENV, SOAP11_ENV):
        answer["fault"] = read_fault(first)
        return answer
    answer["response"] = first.name
    if first.ns != ns or first.name != resp_element:
        answer["error"] = "unexpected response element {%s}%s, want %s" % (
            first.ns, first.name, resp_element)
    values, order, other = members_of(first, ns, ids_of(env))
    kinds = dict(out_members)
    for name, v in list(values.items()):
        if kinds.get(name) == "int" and isinstance(v, str):
            try:
                values[name] = int(v.strip()) if v.strip() else 0
            except ValueError:
                answer.setdefault("bad", []).append(name)
    answer["members"] = values
    answer["order"] = order
    unknown = [n for n in order if n not in kinds] + other
    if unknown:
        answer["unknown"] = unknown
    return answer


# ---- TLS -----------------------------------------------------------------

def server_tls(cert, ca, require_client=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert)
    ctx.load_verify_locations(cafile=ca)
    ctx.verify_mode = ssl.CERT_REQUIRED if require_client else ssl.CERT_NONE
    return ctx


def client_tls(cert, ca, check_name=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile=ca)
    if cert:
        ctx.load_cert_chain(cert)
    ctx.check_hostname = check_name
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def peer_name(sslsock):
    try:
        cert = sslsock.getpeercert()
    except (ValueError, OSError):
        return None
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


# ---- the record file ------------------------------------------------------

class Record:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        entry = dict(entry)
        entry["time"] = datetime.datetime.now(datetime.timezone.utc).isoformat(
            timespec="milliseconds")
        line = json.dumps(entry, ensure_ascii=False, sort_keys=False)
        with self.lock:
            if self.file:
                self.file.write(line + "\n")
                self.file.flush()
                os.fsync(self.file.fileno())


# ---- served side (spyne) --------------------------------------------------

class Answers:
    """What the served operations answer; set from the command line."""

    def __init__(self, args):
        self.start_result = args.start_result
        self.proxy_ip = args.proxy_ip
        self.proxy_port = args.proxy_port
        self.proxy_timeout = args.proxy_timeout
        self.start_no_record = args.start_no_record
        self.hello_result = args.hello_result
        self.stop_result = args.stop_result
        self.refuse = {"Start": args.fail_starts, "Hello": args.fail_hellos,
                       "Stop": args.fail_stops}
        self.fail_mode = args.fail_mode
        self.fault_style = args.fault_style
        self.seen = {kind: 0 for kind in self.refuse}
        self.lock = threading.Lock()

    def refused(self, kind):
        """Counts a request of kind; its number when it is to be refused."""
        with self.lock:
            self.seen[kind] += 1
            return self.seen[kind] if self.seen[kind] <= self.refuse[kind] else 0


# the requests that --fail-starts, --fail-hellos and --fail-stops refuse
REFUSABLE = {"KivStartVer11": "Start", "KivStart": "Start", "KivHelloVer14": "Hello",
             "KivHelloVer11": "Hello", "KivHello": "Hello", "KivStop": "Stop"}


def build_spyne_app(ns, answers, version="1.2"):
    from spyne import Application, ComplexModel, Integer32, ServiceBase, Unicode, rpc
    from spyne.protocol.soap import Soap11, Soap12

    class KivStartResponseVer11(ComplexModel):
        __namespace__ = ns
        _type_info = [("proxyIp", Unicode), ("proxyPort", Integer32),
                      ("proxyServeTimeout", Integer32), ("KivStartResult", Integer32)]

    class ConfigurationServer(ServiceBase):
        @rpc(Unicode, Integer32, Unicode, Integer32, Integer32, Unicode,
             _returns=KivStartResponseVer11)
        def KivStartVer11(ctx, guid, kivVersion, machineType, webPort, adaptersNum, adapters):
            if answers.start_no_record:
                return None
            return KivStartResponseVer11(proxyIp=answers.proxy_ip, proxyPort=answers.proxy_port,
                                         proxyServeTimeout=answers.proxy_timeout,
                                         KivStartResult=answers.start_result)

        @rpc(Unicode, Integer32, Unicode, Integer32, _returns=Integer32)
        def KivStart(ctx, guid, kivVersion, machineType, webPort):
            return answers.start_result

        @rpc(Unicode, Unicode, Integer32, _returns=Integer32, _out_variable_name="KivStartResult")
        def PxKivStart(ctx, guid, clientIp, webPort):
            return answers.start_result

        @rpc(Unicode, _returns=Integer32)
        def KivStop(ctx, guid):
            return answers.stop_result

        @rpc(Unicode, Integer32, Integer32, _returns=Integer32)
        def KivHello(ctx, guid, currentConfigVersion, helloInterval):
            return answers.hello_result

        @rpc(Unicode, Integer32, Integer32, Integer32, _returns=Integer32)
        def KivHelloVer11(ctx, guid, currentConfigVersion, helloInterval, state):
            return answers.hello_result

        @rpc(Unicode, Integer32, Integer32, Integer32, Unicode, Unicode, Unicode, Unicode,
             Unicode, _returns=Integer32)
        def KivHelloVer14(ctx, guid, currentConfigVersion, helloInterval, state, userNames,
                          macAddr, ipAddr, upUsed, downUsed):
            return answers.hello_result

    # the protocol's types carry the same namespace as its elements
    ConfigurationServer.__namespace__ = ns
    # a request is answered in its own SOAP version
    soap = Soap12 if version == "1.2" else Soap11
    return Application([ConfigurationServer], tns=ns, name="ConfigurationServer" + version,
                       in_protocol=soap(validator="soft"), out_protocol=soap())


SERVED = ("KivStartVer11", "KivStart", "PxKivStart", "KivStop", "KivHello", "KivHelloVer11",
          "KivHelloVer14")


class ServedApp:
    """WSGI application: reads the request from its raw XML, faults what a
    SOAP node must fault, records it, applies the configured failures, and
    hands everything else to spyne (whose own faults it rewrites the way it
    writes its own)."""

    def __init__(self, ns, answers, record):
        from spyne.server.wsgi import WsgiApplication
        self.ns, self.answers, self.record = ns, answers, record
        self.spyne = {v: WsgiApplication(build_spyne_app(ns, answers, v)) for v in ("1.2", "1.1")}

    def __call__(self, environ, start_response):
        def reply(status, ctype, body):
            start_response(status, [("Content-Type", ctype), ("Content-Length", str(len(body)))])
            return [body]

        def fault(version, code, reason, **kw):
            entry["fault"] = "%s: %s" % (code, reason)
            self.record.write(entry)
            return reply(fault_status(version, code), CONTENT_TYPES[version],
                         fault_body(version, code, reason, style=self.answers.fault_style, **kw))

        entry = {"peer": environ.get("REMOTE_ADDR", "") + ":" + environ.get("REMOTE_PORT", ""),
                 "client": environ.get("standin.client_cn"), "method": environ["REQUEST_METHOD"],
                 "path": environ.get("PATH_INFO", "")}
        if environ["REQUEST_METHOD"] != "POST":
            entry["error"] = "not a POST"
            self.record.write(entry)
            return reply("405 Method Not Allowed", "text/plain", b"POST only\n")
        coding = environ.get("HTTP_TRANSFER_ENCODING", "").strip().lower()
        try:
            length = int(environ.get("CONTENT_LENGTH") or "-1")
        except ValueError:
            length = -1
        if coding and coding != "chunked":
            entry["error"] = "transfer coding %s" % coding
            self.record.write(entry)
            return reply("501 Not Implemented", "text/plain", b"chunked coding only\n")
        if not coding and length < 0:
            entry["error"] = "bad or missing Content-Length"
            self.record.write(entry)
            return reply("411 Length Required", "text/plain", b"Content-Length needed\n")
        if length > MAX_BODY:
            entry["error"] = "request of %d bytes refused" % length
            self.record.write(entry)
            return reply("413 Payload Too Large", "text/plain", b"request too long\n")
        if coding:
            entry["chunked"] = True
            try:
                data = read_chunked(environ["wsgi.input"], MAX_BODY)
            except OverflowError as e:
                entry["error"] = str(e)
                self.record.write(entry)
                return reply("413 Payload Too Large", "text/plain", b"request too long\n")
            except ValueError as e:
                entry["error"] = str(e)
                self.record.write(entry)
                return reply("400 Bad Request", "text/plain", b"bad chunked body\n")
        else:
            data = environ["wsgi.input"].read(length)
        entry["content_type"] = environ.get("CONTENT_TYPE", "")
        try:
            version, first, ids = read_request(data, entry["content_type"])
        except RequestFault as e:
            entry["soap"] = e.version
            return fault(e.version, e.code, e.reason, subcode=e.subcode,
                         not_understood=e.not_understood)
        entry["soap"] = version
        entry["operation"] = first.name
        if first.ns != self.ns:
            entry["namespace"] = first.ns
        try:
            values, order, other = members_of(first, self.ns, ids)
        except RecursionError:
            # a record nested deeper than the reader goes: a fault all the same
            return fault(version, "Sender", "XML nested too deep")
        entry["members"] = values
        entry["order"] = order
        if other:
            entry["other"] = other
        if first.ns != self.ns or first.name not in SERVED:
            return fault(version, "Sender", "Method '%s' not implemented by the stand-in"
                         % first.name)
        kind = REFUSABLE.get(first.name)
        n = self.answers.refused(kind) if kind else 0
        if n:
            entry["answer"] = "refused %s %d (%s)" % (kind.lower(), n, self.answers.fail_mode)
            if self.answers.fail_mode == "http500":
                self.record.write(entry)
                return reply("500 Internal Server Error", "text/plain",
                             b"stand-in: request refused\n")
            text = "%s refused by the stand-in (%d of %d)" % (kind, n, self.answers.refuse[kind])
            return fault(version, "Receiver", text, detail="retry later")
        environ["wsgi.input"] = io.BytesIO(data)
        environ["CONTENT_LENGTH"] = str(len(data))
        environ.pop("HTTP_TRANSFER_ENCODING", None)
        got = {}

        def keep(status, headers, exc_info=None):
            got["status"], got["headers"] = status, headers
            return lambda _data: None

        try:
            body = b"".join(self.spyne[version](environ, keep))
        except RecursionError:
            return fault(version, "Sender", "XML nested too deep")
        spyne_fault = fault_in(body)
        if spyne_fault:
            # spyne writes its faults otherwise: a SOAP 1.2 reason without
            # its Text, every status 500
            code = "Sender" if spyne_fault["code"].split(":")[-1].split(".")[0] in \
                ("Client", "Sender") else "Receiver"
            return fault(version, code, spyne_fault["reason"] or "request refused")
        self.record.write(entry)
        start_response(got["status"], got["headers"])
        return [body]


def make_https_server(address, port, tls, app, verbose):
    from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

    class Handler(WSGIRequestHandler):
        timeout = IO_TIMEOUT

        def get_environ(self):
            env = super().get_environ()
            env["standin.client_cn"] = peer_name(self.connection)
            env["REMOTE_PORT"] = str(self.client_address[1])
            return env

        def log_message(self, fmt, *a):
            if verbose:
                sys.stderr.write("standin: %s %s\n" % (self.address_string(), fmt % a))

        def handle(self):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError) as e:
                if verbose:
                    sys.stderr.write("standin: TLS handshake failed: %s\n" % e)
                return
            super().handle()

    class Server(socketserver.ThreadingMixIn, WSGIServer):
        daemon_threads = True
        allow_reuse_address = True

        def get_request(self):
            sock, addr = self.socket.accept()
            sock.settimeout(IO_TIMEOUT)
            return tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

        def handle_error(self, request, client_address):
            if verbose:
                super().handle_error(request, client_address)

    server = Server((address, port), Handler)
    server.set_app(app)
    return server


# ---- the proxy: gateways' reverse connections ------------------------------

class ReverseLink:
    """One gateway's reverse connection: the gateway is the TLS client, the
    stand-in sends the requests."""

    def __init__(self, sslsock, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.conn = http.client.HTTPConnection(peer[0], peer[1], timeout=IO_TIMEOUT)
        self.conn.sock = sslsock
        self.guid = None
        self.alive = True

    def exchange(self, body, path="/"):
        with self.lock:
            if not self.alive:
                raise OSError("reverse connection closed")
            try:
                self.conn.request("POST", path, body=body, headers={
                    "Content-Type": "application/soap+xml; charset=utf-8",
                    "Connection": "keep-alive"})
                resp = self.conn.getresponse()
                data = resp.read(MAX_BODY + 1)
                if len(data) > MAX_BODY:
                    raise OSError("answer too long")
                if resp.will_close:
                    self.alive = False
                return resp.status, data
            except (OSError, http.client.HTTPException) as e:
                self.alive = False
                self.conn.close()
                raise OSError("reverse exchange failed: %s" % e) from None

    def close(self):
        with self.lock:
            self.alive = False
            self.conn.close()


class Proxy:
    def __init__(self, ns, tls, record, verbose):
        self.ns, self.tls, self.record, self.verbose = ns, tls, record, verbose
        self.links = []
        self.lock = threading.Lock()

    def serve(self, listener):
        while True:
            try:
                sock, peer = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.set_up, args=(sock, peer), daemon=True).start()

    def set_up(self, sock, peer):
        entry = {"event": "reverse-connect", "peer": "%s:%d" % peer}
        sock.settimeout(IO_TIMEOUT)
        try:
            sslsock = self.tls.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            entry["error"] = "TLS handshake failed: %s" % e
            self.record.write(entry)
            sock.close()
            return
        entry["client"] = peer_name(sslsock)
        link = ReverseLink(sslsock, peer)
        # the gateway tells its GUID when asked with flags 1
        try:
            status, data = link.exchange(envelope(self.ns, request_xml("KivGetInfo",
                                                                       {"flags": 1})))
            answer = read_answer("KivGetInfo", status, data, self.ns)
        except OSError as e:
            entry["error"] = str(e)
            self.record.write(entry)
            sslsock.close()
            return
        info = answer.get("members", {}).get("info")
        entry["info"] = info
        if not info:
            entry["error"] = "gateway gave no GUID"
            entry["answer"] = answer
            self.record.write(entry)
            sslsock.close()
            return
        link.guid = info
        with self.lock:
            # a newer connection of a gateway replaces its older one
            gone = [lk for lk in self.links if not lk.alive or lk.guid == info]
            self.links = [lk for lk in self.links if lk not in gone]
            self.links.append(link)
        for lk in gone:
            lk.close()
        self.record.write(entry)

    def listing(self):
        with self.lock:
            return [{"guid": lk.guid, "peer": "%s:%d" % lk.peer} for lk in self.links if lk.alive]

    def find(self, guid):
        with self.lock:
            live = [lk for lk in self.links if lk.alive]
        if guid:
            live = [lk for lk in live if lk.guid == guid]
        return live[-1] if live else None


class Control(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """Local control socket: one JSON line in ({"guid", "body"}), one out
    ({"status", "body"} or {"error"})."""
    daemon_threads = True


def control_handler(proxy):
    class Handler(socketserver.StreamRequestHandler):
        timeout = IO_TIMEOUT * 2

        def handle(self):
            line = self.rfile.readline(MAX_BODY * 2)
            try:
                req = json.loads(line)
                if req.get("list"):
                    self.reply({"gateways": proxy.listing()})
                    return
                body = req["body"].encode("utf-8")
            except (ValueError, KeyError, TypeError, AttributeError):
                self.reply({"error": "bad control request"})
                return
            link = proxy.find(req.get("guid"))
            if link is None:
                self.reply({"error": "no reverse connection" +
                            (" for " + req["guid"] if req.get("guid") else "")})
                return
            try:
                status, data = link.exchange(body)
            except OSError as e:
                self.reply({"error": str(e)})
                return
            self.reply({"status": status, "guid": link.guid,
                        "body": data.decode("utf-8", "surrogateescape")})

        def reply(self, obj):
            self.wfile.write((json.dumps(obj) + "\n").encode("utf-8", "surrogateescape"))
    return Handler


def cmd_serve(args):
    ns = protocol_ns(args.host)
    record = Record(args.record)
    answers = Answers(args)
    tls = server_tls(args.cert, args.ca, True)
    server = make_https_server(args.listen, args.port, tls, ServedApp(ns, answers, record),
                               args.verbose)
    port = server.server_address[1]
    proxy_port = 0
    if args.proxy_listen is not None:
        proxy = Proxy(ns, server_tls(args.proxy_cert or args.cert, args.ca,
                                     not args.proxy_no_client_cert), record, args.verbose)
        listener = socket.create_server((args.listen, args.proxy_listen), reuse_port=False)
        proxy_port = listener.getsockname()[1]
        if answers.proxy_port is None:
            answers.proxy_port = proxy_port
        threading.Thread(target=proxy.serve, args=(listener,), daemon=True).start()
        if args.control:
            if os.path.exists(args.control):
                os.unlink(args.control)
            control = Control(args.control, control_handler(proxy))
            threading.Thread(target=control.serve_forever, daemon=True).start()
    if answers.proxy_port is None:
        answers.proxy_port = 0
    print("ready %d %d" % (port, proxy_port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


# ---- calling side --------------------------------------------------------

def cmd_call(args, member_args):
    if args.operation not in CALLS:
        sys.stderr.write("unknown operation %s; known: %s\n" % (args.operation,
                                                                " ".join(sorted(CALLS))))
        return 2
    _req, req_members, _resp, _out = CALLS[args.operation]
    names = dict(req_members)
    values, selfclosed = {}, set()
    it = iter(member_args)
    for arg in it:
        if not arg.startswith("--") or arg[2:].split("=")[0] not in names:
            sys.stderr.write("%s: unknown member %s (members: %s)\n" % (
                args.operation, arg, " ".join(n for n, _ in req_members)))
            return 2
        name, eq, value = arg[2:].partition("=")
        if not eq:
            try:
                value = next(it)
            except StopIteration:
                sys.stderr.write("%s needs a value\n" % arg)
                return 2
        if names[name] == "int" and not args.raw_ints:
            try:
                value = str(int(value, 16) if value.lower().startswith(("0x", "-0x"))
                            else int(value))
            except ValueError:
                sys.stderr.write("%s wants an integer, got %r\n" % (arg, value))
                return 2
        values[name] = value
    for name in args.selfclose or ():
        if name not in names:
            sys.stderr.write("--selfclose: unknown member %s\n" % name)
            return 2
        selfclosed.add(name)
    element = args.element
    if element and args.operation == "KivActionVer14" and element not in ACTION_ELEMENTS:
        sys.stderr.write("--element: one of %s\n" % ", ".join(ACTION_ELEMENTS))
        return 2
    ns = protocol_ns(args.host)
    body = envelope(ns, request_xml(args.operation, values, selfclosed, element))
    try:
        if args.via_proxy:
            status, data = call_via_proxy(args.via_proxy, args.gateway, body)
        else:
            if not args.endpoint or not args.cert or not args.ca:
                sys.stderr.write("a direct call needs --endpoint, --cert and --ca\n")
                return 2
            status, data = call_direct(args.endpoint, args.cert, args.ca, body,
                                       not args.no_name_check)
    except (OSError, ssl.SSLError, http.client.HTTPException, ValueError) as e:
        print(json.dumps({"operation": args.operation, "error": str(e)}), flush=True)
        return 3
    answer = read_answer(args.operation, status, data, ns)
    print(json.dumps(answer, ensure_ascii=False), flush=True)
    if "fault" in answer:
        return 1
    return 0 if "error" not in answer else 3


def call_direct(endpoint, cert, ca, body, check_name):
    url = urllib.parse.urlsplit(endpoint)
    if url.scheme != "https" or not url.hostname:
        raise ValueError("endpoint must be an https URL")
    conn = http.client.HTTPSConnection(url.hostname, url.port or 443, timeout=IO_TIMEOUT,
                                       context=client_tls(cert, ca, check_name))
    try:
        conn.request("POST", url.path or "/", body=body,
                     headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        resp = conn.getresponse()
        data = resp.read(MAX_BODY + 1)
        if len(data) > MAX_BODY:
            raise ValueError("answer too long")
        return resp.status, data
    finally:
        conn.close()


def call_via_proxy(control, guid, body):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(IO_TIMEOUT * 2)
        s.connect(control)
        s.sendall((json.dumps({"guid": guid, "body": body.decode("utf-8")}) + "\n").encode())
        f = s.makefile("rb")
        line = f.readline(MAX_BODY * 2)
    reply = json.loads(line)
    if "error" in reply:
        raise OSError(reply["error"])
    return reply["status"], reply["body"].encode("utf-8", "surrogateescape")


def cmd_gateways(args):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(IO_TIMEOUT)
        s.connect(args.control)
        s.sendall(b'{"list": true}\n')
        line = s.makefile("rb").readline(MAX_BODY)
    print(json.dumps(json.loads(line)["gateways"]))
    return 0


def run_openssl(*argv):
    import subprocess
    out = subprocess.run(("openssl",) + argv, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (argv[0], out.stderr.strip()))


def cmd_pki(args):
    """A CA and the four leaves of a trial, for 127.0.0.1 and localhost; the
    gateway's two name its GUID in a UID attribute, as a proxy host requires
    and a gateway's main server refuses from a client."""
    d = args.dir
    os.makedirs(d, exist_ok=True)
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    run_openssl("req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days",
                str(args.days), "-subj", "/CN=%s" % args.ca_name, "-keyout", ca_key, "-out", ca)
    names = ["IP:127.0.0.1", "DNS:localhost"] + ["DNS:" + n for n in args.name or ()]
    for leaf, usage in (("gw_server", "serverAuth"), ("gw_client", "clientAuth"),
                        ("cfg_server", "serverAuth"), ("cfg_client", "clientAuth")):
        base = os.path.join(d, leaf)
        subject = "/CN=" + leaf
        if leaf.startswith("gw_"):
            subject += "/UID=" + args.guid
        run_openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                    "-keyout", base + ".key", "-out", base + ".csr")
        with open(base + ".ext", "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=%s\n" % (",".join(names), usage))
        run_openssl("x509", "-req", "-sha256", "-days", str(args.days), "-in", base + ".csr",
                    "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-extfile", base + ".ext",
                    "-out", base + ".crt")
        with open(base + ".pem", "w") as out:
            for part in (".crt", ".key"):
                with open(base + part) as f:
                    out.write(f.read())
        os.chmod(base + ".pem", 0o600)
        print(base + ".pem")
    return 0


def cmd_operations(_args):
    for op, (req, members, resp, out) in sorted(CALLS.items()):
        print("%s: qmx:%s (%s) -> qmx:%s (%s)" % (
            op, req, " ".join(n for n, _ in members), resp, " ".join(n for n, _ in out)))
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description="stand-in configuration server and proxy")
    sub = p.add_subparsers(dest="command", required=True)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--host", default=PLACEHOLDER_HOST,
                        help="host part of the protocol namespace (default %(default)s)")

    s = sub.add_parser("serve", parents=[common],
                       help="serve Start, Hello and Stop; accept reverse connections")
    s.add_argument("--listen", default="127.0.0.1", help="address to listen on")
    s.add_argument("--port", type=int, default=0, help="HTTPS port (0: any free port)")
    s.add_argument("--cert", required=True, help="server key file (certificate and key, PEM)")
    s.add_argument("--ca", required=True, help="CA file that client certificates must verify to")
    s.add_argument("--record", help="file that gets one JSON line per request received")
    s.add_argument("--start-result", type=int, default=0)
    s.add_argument("--proxy-ip", default=None,
                   help="proxyIp of the Start answer (default: left out)")
    s.add_argument("--proxy-port", type=int, default=None,
                   help="proxyPort of the Start answer (default: the --proxy-listen port, or 0)")
    s.add_argument("--proxy-timeout", type=int, default=600,
                   help="proxyServeTimeout of the Start answer")
    s.add_argument("--start-no-record", action="store_true",
                   help="answer Start without its result record")
    s.add_argument("--hello-result", type=int, default=0)
    s.add_argument("--stop-result", type=int, default=0)
    s.add_argument("--fail-starts", type=int, default=0,
                   help="refuse the first N Starts so that the gateway retries")
    s.add_argument("--fail-hellos", type=int, default=0, help="refuse the first N Hellos")
    s.add_argument("--fail-stops", type=int, default=0, help="refuse the first N Stops")
    s.add_argument("--fail-mode", choices=("fault", "http500"), default="fault")
    s.add_argument("--fault-style", choices=("text", "bare"), default="text",
                   help="text: a SOAP 1.2 reason in its Text element (as the library writes "
                   "it); bare: the reason straight in Reason")
    s.add_argument("--proxy-listen", type=int, default=None,
                   help="port for the gateways' reverse connections (0: any)")
    s.add_argument("--proxy-cert", help="key file of the proxy (default: --cert)")
    s.add_argument("--proxy-no-client-cert", action="store_true",
                   help="do not require a client certificate on reverse connections")
    s.add_argument("--control", help="Unix socket for calls over reverse connections")
    s.add_argument("--verbose", action="store_true")

    c = sub.add_parser("call", parents=[common], help="call one of the gateway's operations")
    c.add_argument("operation")
    c.add_argument("--endpoint", help="https URL of the gateway's SOAP server")
    c.add_argument("--cert", help="client key file (certificate and key, PEM)")
    c.add_argument("--ca", help="CA file that the gateway's certificate must verify to")
    c.add_argument("--no-name-check", action="store_true",
                   help="do not check the gateway's certificate name against the endpoint")
    c.add_argument("--via-proxy", metavar="CONTROL",
                   help="send over a reverse connection of a running 'serve'")
    c.add_argument("--gateway", help="GUID of the gateway (with --via-proxy; default: latest)")
    c.add_argument("--element", help="request element (KivActionVer14: %s)" %
                   " or ".join(ACTION_ELEMENTS))
    c.add_argument("--selfclose", action="append", metavar="MEMBER",
                   help="write MEMBER as a self-closed element")
    c.add_argument("--raw-ints", action="store_true",
                   help="send integer members as given, unchecked (to try the gateway's checks)")

    sub.add_parser("operations", help="list the operations that 'call' knows")

    g = sub.add_parser("gateways", help="list the gateways connected to a running 'serve'")
    g.add_argument("--control", required=True, help="control socket of the 'serve'")

    k = sub.add_parser("pki", help="make a trial CA and key files with openssl")
    k.add_argument("dir")
    k.add_argument("--name", action="append", help="another DNS name for the leaves")
    k.add_argument("--ca-name", default="Stand-in trial CA")
    k.add_argument("--days", type=int, default=30)
    k.add_argument("--guid", default="GW-TRIAL",
                   help="GUID the gateway's certificates name (default %(default)s)")

    args, rest = p.parse_known_args(argv)
    if args.command == "call":
        return cmd_call(args, rest)
    if rest:
        p.error("unrecognised arguments: %s" % " ".join(rest))
    if args.command == "serve":
        return cmd_serve(args)
    if args.command == "gateways":
        return cmd_gateways(args)
    if args.command == "pki":
        return cmd_pki(args)
    return cmd_operations(args)


if __name__ == "__main__":
    sys.exit(main())
