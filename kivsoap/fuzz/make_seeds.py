#!/usr/bin/python3
"""Writes the seed inputs of soap_request_fuzz: whole messages as a peer
sends them, requests with and without their HTTP head, answers and faults,
in both SOAP versions and in the forms other stacks write."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)

NS = "http://kiv-config.invalid/ZEB1"
ENV = {2: "http://www.w3.org/2003/05/soap-envelope",
       1: "http://schemas.xmlsoap.org/soap/envelope/"}


def envelope(version, body, prefix="qmx", header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:%s="%s">%s'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV[version], prefix, NS, header, body))


def post(version, xml):
    ctype = "text/xml; charset=utf-8" if version == 1 else "application/soap+xml; charset=utf-8"
    action = 'SOAPAction: ""\r\n' if version == 1 else ""
    return ("POST /zeb1/KIVService.asmx HTTP/1.1\r\nHost: gw.test\r\nContent-Type: %s\r\n%s"
            "Content-Length: %d\r\n\r\n%s" % (ctype, action, len(xml.encode()), xml))


def answer(version, xml):
    ctype = "text/xml; charset=utf-8" if version == 1 else "application/soap+xml; charset=utf-8"
    return ("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s"
            % (ctype, len(xml.encode()), xml))


CONFIG14 = ("<qmx:KivConfigVer14><qmx:guid>GW-1</qmx:guid><qmx:configVersion>7</qmx:configVersion>"
            "<qmx:networkName>lobby</qmx:networkName><qmx:whiteMacs>00-11-22-33-44-55;</qmx:whiteMacs>"
            "<qmx:blackMacs></qmx:blackMacs><qmx:sites>example.org;</qmx:sites><qmx:userCmd/>"
            "<qmx:userCmdIp/><qmx:helloInterval> 300 </qmx:helloInterval>"
            "<qmx:eupSite>http://portal.test/</qmx:eupSite><qmx:flags>1</qmx:flags>"
            "<qmx:idleTimeout>600</qmx:idleTimeout><qmx:whiteIPRanges/><qmx:blackIPRanges/>"
            "<qmx:whitePorts>80;443</qmx:whitePorts><qmx:altGatewayProxy>10.0.0.9</qmx:altGatewayProxy>"
            "<qmx:altGatewayProxyPort>3128</qmx:altGatewayProxyPort><qmx:blackSites/>"
            "<qmx:gracePeriod>60</qmx:gracePeriod><qmx:defaultUp>8</qmx:defaultUp>"
            "<qmx:defaultDown>16</qmx:defaultDown></qmx:KivConfigVer14>")
SESSION14 = ("<qmx:KivNewSessionVer14><qmx:guid>GW-1</qmx:guid><qmx:macAddr>00-11-22-33-44-55"
             "</qmx:macAddr><qmx:ipAddr>192.168.5.20</qmx:ipAddr><qmx:userName>ann &amp; bob"
             "</qmx:userName><qmx:timeOut>3600</qmx:timeOut><qmx:bwUp>1000</qmx:bwUp>"
             "<qmx:bwDown>2000</qmx:bwDown><qmx:upAlloc>10</qmx:upAlloc><qmx:downAlloc>20"
             "</qmx:downAlloc><qmx:upUsed>0</qmx:upUsed><qmx:downUsed>0</qmx:downUsed>"
             "<qmx:flags>0</qmx:flags></qmx:KivNewSessionVer14>")
ACTION_OTHER = ('<n1:KivActioVern14 xmlns:n1="%s"><n1:downAlloc>1;2;</n1:downAlloc>'
                '<n1:zz><n1:guid>x</n1:guid></n1:zz><n1:opcode>2</n1:opcode>'
                '<n1:macAddr>00-11-22-33-44-55;00-11-22-33-44-66;</n1:macAddr>'
                '<n1:guid>GW-1</n1:guid></n1:KivActioVern14>' % NS)
HREF11 = ('<qmx:KivAction13><qmx:guid href="#id0"/><qmx:opcode>1</qmx:opcode>'
          '<qmx:macAddr href="#id1"/><qmx:bwUp href="#id1"/></qmx:KivAction13>'
          '<multiRef id="id0" xsi:type="xsd:string">GW-1</multiRef>'
          '<multiRef id="id1" xsi:type="xsd:string">1;2</multiRef>')
PROXIED = ("<qmx:PxKivGetUsersVer14><qmx:innerStruct><qmx:guid>GW-1</qmx:guid><qmx:macAddr/>"
           "<qmx:ipAddr></qmx:ipAddr></qmx:innerStruct><qmx:clientAddr>10.1.2.3</qmx:clientAddr>"
           "<qmx:clientPort>4431</qmx:clientPort></qmx:PxKivGetUsersVer14>")
HEADER = ('<SOAP-ENV:Header><qmx:trace SOAP-ENV:mustUnderstand="1" '
          'SOAP-ENV:role="http://other.test/role">x</qmx:trace></SOAP-ENV:Header>')
START11 = ("<qmx:KivStartVer11Response><qmx:KivStartVer11Result "
           'xsi:type="qmx:KivStartResponseVer11"><qmx:proxyIp>192.0.2.7</qmx:proxyIp>'
           "<qmx:proxyPort>5443</qmx:proxyPort><qmx:proxyServeTimeout>120</qmx:proxyServeTimeout>"
           "<qmx:KivStartResult>0</qmx:KivStartResult></qmx:KivStartVer11Result>"
           "</qmx:KivStartVer11Response>")
USERS = ("<qmx:KivGetUsersVer14Response><qmx:macAddr>00-11-22-33-44-55;</qmx:macAddr>"
         "<qmx:ipAddr>192.168.5.20;</qmx:ipAddr><qmx:totalTime>60;</qmx:totalTime>"
         "<qmx:userName>ann;</qmx:userName><qmx:bwUp>8;</qmx:bwUp><qmx:bwDown>16;</qmx:bwDown>"
         "<qmx:upAlloc>0;</qmx:upAlloc><qmx:downAlloc>0;</qmx:downAlloc><qmx:upUsed>1;</qmx:upUsed>"
         "<qmx:downUsed>2;</qmx:downUsed><qmx:flags>0;</qmx:flags>"
         "<qmx:KivGetUsersResult>0</qmx:KivGetUsersResult></qmx:KivGetUsersVer14Response>")
FAULT12 = ("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
           "<SOAP-ENV:Subcode><SOAP-ENV:Value>qmx:Busy</SOAP-ENV:Value></SOAP-ENV:Subcode>"
           "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">busy</SOAP-ENV:Text>"
           "</SOAP-ENV:Reason><SOAP-ENV:Detail><qmx:guid>GW-1</qmx:guid> later</SOAP-ENV:Detail>"
           "</SOAP-ENV:Fault>")
FAULT11 = ("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>busy</faultstring>"
           "<detail><e>why</e></detail></SOAP-ENV:Fault>")

seeds = {
    "config14_12": post(2, envelope(2, CONFIG14)),
    "config14_11": post(1, envelope(1, CONFIG14)),
    "session14_bare": envelope(2, SESSION14),
    "action14_other_prefix": post(2, envelope(2, ACTION_OTHER, prefix="n1")),
    "action14_second_name": post(2, envelope(2, "<qmx:KivActionVer14><qmx:guid>GW-1</qmx:guid>"
                                                "<qmx:bwUp>5;</qmx:bwUp></qmx:KivActionVer14>")),
    "action13_href_11": post(1, envelope(1, HREF11)),
    "proxied_users": post(2, envelope(2, PROXIED)),
    "header_entry": post(2, envelope(2, "<qmx:KivLog><qmx:guid>GW-1</qmx:guid><qmx:opcode>1"
                                        "</qmx:opcode><qmx:position>0</qmx:position>"
                                        "<qmx:numRecords>50</qmx:numRecords></qmx:KivLog>",
                                     header=HEADER)),
    "nil_request": post(2, envelope(2, '<qmx:KivGetInfo xsi:nil="true"/>')),
    "ref_12": post(2, envelope(2, '<qmx:KivHelloVer14><qmx:guid id="_1">G</qmx:guid>'
                                  '<qmx:userNames ref="_1"/></qmx:KivHelloVer14>')),
    "start11_answer": answer(2, envelope(2, START11)),
    "users_answer_11": answer(1, envelope(1, USERS)),
    "fault_12": answer(2, envelope(2, FAULT12)),
    "fault_11": answer(1, envelope(1, FAULT11)),
    "chunked": ("POST / HTTP/1.1\r\nHost: gw\r\nContent-Type: application/soap+xml\r\n"
                "Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                % (len(envelope(2, "<qmx:KivAlive><qmx:flags>1</qmx:flags></qmx:KivAlive>")),
                   envelope(2, "<qmx:KivAlive><qmx:flags>1</qmx:flags></qmx:KivAlive>"))),
}
for name, text in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(text.encode())
