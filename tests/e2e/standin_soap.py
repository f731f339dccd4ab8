#!/usr/bin/python3
"""The stand-in's own SOAP: reading a message with the form of every
element, the checks by which a SOAP node faults a request before any
operation sees it, and the faults it answers with, in either SOAP version.
Shares no code with the gateway's library.  Imported by kivstandin.py.
"""

import xml.parsers.expat
from xml.sax.saxutils import escape

SOAP12_ENV = "http://www.w3.org/2003/05/soap-envelope"
SOAP11_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12_ENC = "http://www.w3.org/2003/05/soap-encoding"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
ENVELOPES = {SOAP12_ENV: "1.2", SOAP11_ENV: "1.1"}
# the roles and the actor that a header entry without one also has: this node
ROLES_OF_THIS_NODE = {"1.2": (None, SOAP12_ENV + "/role/next",
                              SOAP12_ENV + "/role/ultimateReceiver"),
                      "1.1": (None, "http://schemas.xmlsoap.org/soap/actor/next")}
CONTENT_TYPES = {"1.2": "application/soap+xml; charset=utf-8", "1.1": "text/xml; charset=utf-8"}


# ---- reading XML with the form of every element ----------------------------

class Node:
    __slots__ = ("ns", "name", "attrs", "children", "text", "selfclosed")

    def __init__(self, ns, name, attrs):
        self.ns, self.name, self.attrs = ns, name, attrs
        self.children, self.text, self.selfclosed = [], [], False

    def value(self):
        return "".join(self.text)


def _start_tag_selfclosed(data, start):
    """Whether the start tag at data[start] ends in '/>' (quotes respected)."""
    i, quote, n = start + 1, None, len(data)
    while i < n:
        c = data[i]
        if quote:
            if c == quote:
                quote = None
        elif c in (0x22, 0x27):
            quote = c
        elif c == 0x3E:
            return data[i - 1] == 0x2F
        i += 1
    return False


def parse_xml(data):
    """Parses bytes into a Node tree that keeps, for every element, whether
    it was self-closed (<a/>: an absent string) or had a start and an end tag
    (<a></a>: the empty string).  Raises ValueError on malformed XML."""
    if not isinstance(data, (bytes, bytearray)):
        raise ValueError("XML must be bytes")
    parser = xml.parsers.expat.ParserCreate(namespace_separator=" ")
    stack, root = [], []

    def start(tag, attrs):
        ns, _, name = tag.rpartition(" ")
        node = Node(ns, name, attrs)
        node.selfclosed = _start_tag_selfclosed(data, parser.CurrentByteIndex)
        if stack:
            stack[-1].children.append(node)
        else:
            root.append(node)
        stack.append(node)

    def end(_tag):
        stack.pop()

    def chars(text):
        if stack:
            stack[-1].text.append(text)

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = chars
    # no DTDs, no entities of the document's own
    parser.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)

    def no_dtd(*_a):
        raise ValueError("DTD not allowed")

    parser.StartDoctypeDeclHandler = no_dtd
    try:
        parser.Parse(bytes(data), True)
    except xml.parsers.expat.ExpatError as e:
        raise ValueError("malformed XML: %s" % e) from None
    if not root:
        raise ValueError("no root element")
    return root[0]


def open_body(data):
    """Returns (soap version, first body element or None, envelope)."""
    env = parse_xml(data)
    if env.name != "Envelope" or env.ns not in (SOAP12_ENV, SOAP11_ENV):
        raise ValueError("not a SOAP envelope: {%s}%s" % (env.ns, env.name))
    version = "1.2" if env.ns == SOAP12_ENV else "1.1"
    for child in env.children:
        if child.ns == env.ns and child.name == "Body":
            return version, (child.children[0] if child.children else None), env
    raise ValueError("no SOAP body")


def members_of(element, ns, ids=None):
    """The members of a record element: (values, order, other).  values maps
    a member name to its text, None for a self-closed element, or a nested
    dict for a record member; order lists the member names as they came;
    other lists elements outside the protocol namespace and repeats.  With
    ids (from ids_of), a member that refers to a value elsewhere ("href",
    "ref") takes that value."""
    values, order, other = {}, [], []
    for child in element.children:
        if child.ns != ns:
            other.append("{%s}%s" % (child.ns, child.name))
            continue
        if child.name in values:
            other.append("repeated " + child.name)
            continue
        order.append(child.name)
        target = child
        if ids is not None and reference_of(child) is not None:
            target = ids.get(reference_of(child), child)
        if target.children:
            inner, inner_order, inner_other = members_of(target, ns, ids)
            values[child.name] = inner
            other.extend(child.name + "/" + o for o in inner_other)
        elif target.selfclosed:
            values[child.name] = None
        else:
            values[child.name] = target.value()
    return values, order, other


def walk(node):
    """node and every element under it, in document order; without
    recursion, so that no nesting depth breaks it."""
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(reversed(n.children))


def id_of(node):
    return node.attrs.get("id", node.attrs.get(SOAP12_ENC + " id"))


def reference_of(node):
    """The id that an element refers to, or None: "href" with "#" (SOAP 1.1
    encoding), "ref" plain or in the SOAP 1.2 encoding namespace."""
    href = node.attrs.get("href")
    if href is not None:
        return href[1:] if href.startswith("#") else href
    return node.attrs.get("ref", node.attrs.get(SOAP12_ENC + " ref"))


def ids_of(env):
    return {id_of(n): n for n in walk(env) if id_of(n) is not None}


class RequestFault(Exception):
    """A request that a SOAP node must fault.  code is one of Sender,
    Receiver, MustUnderstand, VersionMismatch (their SOAP 1.1 names are
    Client and Server for the first two)."""

    def __init__(self, code, reason, subcode=None, not_understood=None):
        super().__init__(reason)
        self.code, self.reason, self.subcode = code, reason, subcode
        self.not_understood = not_understood  # (namespace, name) of a header entry


def is_true(value):
    """An xs:boolean attribute (SOAP 1.1 knows only "0" and "1"; "true" and
    "false" are taken there too); another value faults the request."""
    if value in ("1", "true"):
        return True
    if value in ("0", "false"):
        return False
    raise RequestFault("Sender", "invalid boolean %r" % value)


def check_request(env, version):
    """Faults a request as a SOAP node must before it gets to its operation:
    the envelope's structure, the header entries this node must understand
    (it understands none), elements of the envelope namespaces inside the
    body, references to no id, a nil request element.  Returns the first
    body element."""
    header, body, extra = None, None, []
    for child in env.children:
        if child.ns == env.ns and child.name == "Header" and header is None and body is None:
            header = child
        elif child.ns == env.ns and child.name == "Body" and body is None:
            body = child
        elif version == "1.2" or child.ns in ENVELOPES:
            extra.append(child)
    if body is None:
        raise RequestFault("Sender", "no SOAP body")
    if extra:
        raise RequestFault("Sender", "unexpected element {%s}%s in the envelope"
                           % (extra[0].ns, extra[0].name))
    for entry in (header.children if header else ()):
        if entry.ns in ENVELOPES:
            raise RequestFault("Sender", "SOAP envelope element %s as a header entry"
                               % entry.name)
        role = entry.attrs.get(env.ns + (" role" if version == "1.2" else " actor"))
        must = entry.attrs.get(env.ns + " mustUnderstand")
        if must is not None and is_true(must) and role in ROLES_OF_THIS_NODE[version]:
            raise RequestFault("MustUnderstand", "header entry {%s}%s not understood"
                               % (entry.ns, entry.name), not_understood=(entry.ns, entry.name))
    for part in body.children:
        for node in walk(part):
            if node.ns in ENVELOPES:
                raise RequestFault("Sender", "SOAP envelope element %s inside the body"
                                   % node.name)
    ids = ids_of(env)
    for node in walk(body):
        ref = reference_of(node)
        if ref is not None and ref not in ids:
            raise RequestFault("Sender", "reference to the undefined id %r" % ref,
                               subcode="MissingID")
    first = body.children[0] if body.children else None
    if first is None:
        raise RequestFault("Sender", "empty body")
    nil = first.attrs.get(XSI + " nil")
    if nil is not None and is_true(nil):
        raise RequestFault("Sender", "Missing request element %s" % first.name)
    return first


def read_request(data, content_type):
    """(version, first body element, ids) of a request, or RequestFault with
    the version to answer it in as its version attribute."""
    # before the envelope tells, the content type does
    version = "1.1" if content_type.split(";")[0].strip().lower() == "text/xml" else "1.2"
    try:
        env = parse_xml(data)
        if env.name != "Envelope" or env.ns not in ENVELOPES:
            raise RequestFault("VersionMismatch", "not a SOAP envelope: {%s}%s"
                               % (env.ns, env.name))
        version = ENVELOPES[env.ns]
        return version, check_request(env, version), ids_of(env)
    except ValueError as e:
        fault = RequestFault("Sender", str(e))
        fault.version = version
        raise fault from None
    except RecursionError:
        fault = RequestFault("Sender", "XML nested too deep")
        fault.version = version
        raise fault from None
    except RequestFault as fault:
        fault.version = version
        raise


def read_fault(element):
    """Code, reason and detail of a SOAP 1.2 or 1.1 fault element."""
    out = {"code": None, "reason": None, "detail": None}
    for c in element.children:
        if c.name == "Code":
            for v in c.children:
                if v.name == "Value":
                    out["code"] = v.value().strip()
                elif v.name == "Subcode":
                    out["subcode"] = [w.value().strip() for w in v.children
                                      if w.name == "Value"][0]
        elif c.name in ("Reason", "faultstring"):
            # this protocol puts the text straight into the reason; a
            # standard SOAP 1.2 peer wraps it into a Text element
            texts = [t.value() for t in c.children if t.name == "Text"]
            out["reason"] = texts[0] if texts else c.value()
        elif c.name == "faultcode":
            out["code"] = c.value().strip()
        elif c.name in ("Detail", "detail"):
            out["detail"] = c.value() if not c.children else serialize_children(c)
    return out


def serialize_children(node):
    parts = []
    for c in node.children:
        parts.append("<%s>%s</%s>" % (c.name, escape(c.value()) if not c.children
                                      else serialize_children(c), c.name))
    return "".join(parts)


# the codes of RequestFault in SOAP 1.1
SOAP11_CODES = {"Sender": "Client", "Receiver": "Server"}


def fault_body(version, code, reason, detail=None, style="text", subcode=None,
               not_understood=None):
    """A fault envelope in the given SOAP version.  code: Sender, Receiver,
    MustUnderstand or VersionMismatch.  style "text" writes a SOAP 1.2 reason
    in a Text element, as the library does; "bare" writes it straight into
    Reason, as some older peers do.  A detail is its text, as the library
    writes it."""
    q = lambda text: escape(text, {'"': "&quot;"})
    if version == "1.1":
        d = "<detail>%s</detail>" % escape(detail) if detail else ""
        return ('<?xml version="1.0" encoding="UTF-8"?>'
                '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body><SOAP-ENV:Fault>'
                '<faultcode>SOAP-ENV:%s</faultcode><faultstring>%s</faultstring>%s'
                '</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>'
                % (SOAP11_ENV, SOAP11_CODES.get(code, code), escape(reason), d)).encode("utf-8")
    header = ""
    if not_understood:
        header = ('<SOAP-ENV:Header><SOAP-ENV:NotUnderstood qname="nu:%s" xmlns:nu="%s"/>'
                  '</SOAP-ENV:Header>' % (not_understood[1], q(not_understood[0])))
    elif code == "VersionMismatch":
        header = ('<SOAP-ENV:Header><SOAP-ENV:Upgrade>'
                  '<SOAP-ENV:SupportedEnvelope qname="e12:Envelope" xmlns:e12="%s"/>'
                  '<SOAP-ENV:SupportedEnvelope qname="e11:Envelope" xmlns:e11="%s"/>'
                  '</SOAP-ENV:Upgrade></SOAP-ENV:Header>' % (SOAP12_ENV, SOAP11_ENV))
    sub = ("<SOAP-ENV:Subcode><SOAP-ENV:Value>SOAP-ENC:%s</SOAP-ENV:Value></SOAP-ENV:Subcode>"
           % subcode if subcode else "")
    if style == "bare":
        r = "<SOAP-ENV:Reason>%s</SOAP-ENV:Reason>" % escape(reason)
    else:
        r = ('<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang="en">%s</SOAP-ENV:Text>'
             '</SOAP-ENV:Reason>' % escape(reason))
    d = "<SOAP-ENV:Detail>%s</SOAP-ENV:Detail>" % escape(detail) if detail else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:SOAP-ENC="%s">%s<SOAP-ENV:Body>'
            '<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:%s</SOAP-ENV:Value>%s'
            '</SOAP-ENV:Code>%s%s</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (SOAP12_ENV, SOAP12_ENC, header, code, sub, r, d)).encode("utf-8")


def fault_status(version, code):
    """HTTP status of a fault answer: 500, but 400 for a SOAP 1.2 Sender
    fault."""
    return "400 Bad Request" if version == "1.2" and code == "Sender" else \
        "500 Internal Server Error"


def read_chunked(stream, limit):
    """The body of a request sent with Transfer-Encoding chunked; ValueError
    when it is malformed, OverflowError when it is longer than limit."""
    data = bytearray()
    while True:
        line = stream.readline(1024)
        size_text = line.split(b";", 1)[0].strip()
        if not line.endswith(b"\n") or not size_text or \
                any(c not in b"0123456789abcdefABCDEF" for c in size_text):
            raise ValueError("bad chunk size line %r" % line[:40])
        size = int(size_text, 16)
        if size == 0:
            break
        if len(data) + size > limit:
            raise OverflowError("request longer than %d bytes" % limit)
        chunk = stream.read(size)
        if len(chunk) != size or stream.readline(3) not in (b"\r\n", b"\n"):
            raise ValueError("truncated chunk")
        data += chunk
    for _ in range(100):  # trailer fields, up to the empty line
        if stream.readline(8192) in (b"\r\n", b"\n", b""):
            return bytes(data)
    raise ValueError("too many trailer fields")


def fault_in(body):
    """The fault (read_fault) of an answer, or None."""
    try:
        _version, first, _env = open_body(body)
    except ValueError:
        return None
    if first is None or first.name != "Fault" or first.ns not in ENVELOPES:
        return None
    out = read_fault(first)
    out["code"] = out["code"] or ""
    return out
