/*
 * Faults: their two wire forms, reading them back as a client does, and the
 * fault text that the library's calls hand to their callers.
 */
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/request_reader.h"
#include "kivsoap/tests/stub_handlers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct WrittenFault {
    int version;
    const char *body; /* the whole SOAP-ENV:Body content expected */
};

/* A handler's fault as the serving side writes it: SOAP 1.2 with the text
 * in a Text child of Reason (a standard SOAP 1.2 reader finds no text
 * directly inside Reason), SOAP 1.1 with unprefixed members. */
TEST(Faults, ReceiverFaultInBothWireForms)
{
    const WrittenFault cases[] = {
        {2, "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
            "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">no &lt;table&gt;"
            "</SOAP-ENV:Text></SOAP-ENV:Reason><SOAP-ENV:Detail><why>full</why></SOAP-ENV:Detail></"
            "SOAP-ENV:Fault>"},
        {1, "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>no &lt;table&gt;"
            "</faultstring><detail><why>full</why></detail></SOAP-ENV:Fault>"},
    };
    for (const WrittenFault &f : cases) {
        stub_reset();
        stub_fill = [](struct soap *ctx, const char *, void *) {
            stub_result = soap_receiver_fault(ctx, "no <table>", "<why>full</why>");
        };
        MemContext c;
        EXPECT_EQ(c.serve(envelope(f.version, "<qmx:KivAlive/>", "qmx", true)), SOAP_FAULT);
        EXPECT_EQ(body_of(c.wire().out), f.body);
        EXPECT_EQ(c.wire().out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
    }
}

/* What python3-zeep, a standard SOAP 1.2 client, reads of the fault in
 * xml: "<code>|<message>" ("None" for what it finds none of); "(no zeep)"
 * when it is not there to ask. */
std::string zeep_reads(const std::string &xml)
{
    return python_reads("try:\n"
                        "    from lxml import etree\n"
                        "    from zeep.exceptions import Fault\n"
                        "    from zeep.wsdl.bindings.soap import Soap12Binding\n"
                        "except ImportError:\n"
                        "    print(\"(no zeep)\"); sys.exit(0)\n"
                        "doc = etree.parse(sys.argv[1]).getroot()\n"
                        "try:\n"
                        "    Soap12Binding.__new__(Soap12Binding).process_error(doc, None)\n"
                        "except Fault as f:\n"
                        "    print(\"%s|%s\" % (f.code, ascii(f.message)[1:-1]))\n",
                        xml);
}

/* python3-zeep reads a SOAP 1.2 reason only from its Text child: with the
 * text directly inside Reason it found the code and no message. */
TEST(Faults, StandardSoap12ClientReadsTheReasonText)
{
    stub_reset();
    stub_fill = [](struct soap *ctx, const char *, void *) {
        stub_result = soap_receiver_fault(ctx, "no <table>", nullptr);
    };
    MemContext c;
    ASSERT_EQ(c.serve(envelope(2, "<qmx:KivAlive/>", "qmx", true)), SOAP_FAULT);
    std::string read = zeep_reads(xml_part(c.wire().out));
    if (read == "(no zeep)")
        GTEST_SKIP() << "python3-zeep is not installed (scripts/setup installs it)";
    EXPECT_EQ(read, "SOAP-ENV:Receiver|no <table>");

    /* a reason that is not UTF-8 is still read, with U+FFFD in its place */
    stub_reset();
    stub_fill = [](struct soap *ctx, const char *, void *) {
        stub_result = soap_receiver_fault(ctx, "caf\xE9 closed", nullptr);
    };
    ASSERT_EQ(c.serve(envelope(2, "<qmx:KivAlive/>", "qmx", true)), SOAP_FAULT);
    EXPECT_EQ(zeep_reads(xml_part(c.wire().out)), "SOAP-ENV:Receiver|caf\\ufffd closed");
}

std::string fault_text(MemContext &c)
{
    char buf[KIVSOAP_FAULT_TEXT_SIZE];
    char *p = buf;
    buf[0] = '\0';
    format_fault_text(c.soap(), &p);
    return buf;
}

struct ReadFault {
    int version;
    const char *fault;
    int error; /* the runtime's code for a sender or a receiver fault */
    const char *text;
};

/* What a client call reports for a fault answer, from either version and
 * from the forms other stacks write. */
TEST(Faults, ClientReadsFaultStringAndDetailIntoTheText)
{
    const ReadFault cases[] = {
        {2,
         "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
         "</SOAP-ENV:Code><SOAP-ENV:Reason>db down</SOAP-ENV:Reason>"
         "<SOAP-ENV:Detail>retry later</SOAP-ENV:Detail></SOAP-ENV:Fault>",
         SOAP_SVR_FAULT, "db down: retry later"},
        {2,
         "<SOAP-ENV:Fault><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">db down"
         "</SOAP-ENV:Text></SOAP-ENV:Reason><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender"
         "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
         "</SOAP-ENV:Subcode></SOAP-ENV:Code></SOAP-ENV:Fault>",
         SOAP_CLI_FAULT, "db down"},
        {2,
         "<SOAP-ENV:Fault><SOAP-ENV:Reason>bad</SOAP-ENV:Reason><SOAP-ENV:Detail>"
         "<e:x xmlns:e=\"urn:e\">1</e:x> tail</SOAP-ENV:Detail><qmx:extra/></SOAP-ENV:Fault>",
         SOAP_SVR_FAULT, "bad: <e:x xmlns:e=\"urn:e\">1</e:x> tail"},
        {2,
         "<SOAP-ENV:Fault>\n  <SOAP-ENV:Code>\n    "
         "<SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
         "\n  </SOAP-ENV:Code>\n  <SOAP-ENV:Reason>\n    <SOAP-ENV:Text xml:lang=\"en\">"
         "pretty</SOAP-ENV:Text>\n  </SOAP-ENV:Reason>\n</SOAP-ENV:Fault>",
         SOAP_SVR_FAULT, "pretty"},
        {2, "<SOAP-ENV:Fault><SOAP-ENV:Reason>&lt;x&gt; &amp; y</SOAP-ENV:Reason></SOAP-ENV:Fault>",
         SOAP_SVR_FAULT, "<x> & y"},
        {1,
         "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>boom</faultstring>"
         "<detail><e>why</e></detail></SOAP-ENV:Fault>",
         SOAP_SVR_FAULT, "boom: <e>why</e>"},
        {1,
         "<SOAP-ENV:Fault><faultstring>alone</faultstring><faultcode>SOAP-ENV:Client</faultcode>"
         "</SOAP-ENV:Fault>",
         SOAP_CLI_FAULT, "alone"},
    };
    for (const ReadFault &f : cases) {
        MemContext c;
        c.feed(http_answer(f.version, f.fault));
        struct qmx__KivStopResponse resp;
        EXPECT_EQ(soap_recv___qmx__KivStop(c.soap(), &resp), f.error) << f.fault;
        EXPECT_EQ(fault_text(c), f.text) << f.fault;
    }
}

TEST(Faults, RuntimeFailureGivesTheRuntimesText)
{
    MemContext c;
    c.feed(http_answer(2, "<qmx:KivStopResponse><qmx:KivStopResult>x1</qmx:KivStopResult>"
                          "</qmx:KivStopResponse>"));
    struct qmx__KivStopResponse resp;
    EXPECT_EQ(soap_recv___qmx__KivStop(c.soap(), &resp), SOAP_TYPE);
    std::string text = fault_text(c);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("SOAP error"), std::string::npos) << text;

    MemContext refused;
    soap_set_receiver_error(refused.soap(), "Connection refused", "connect failed in tcp_connect()",
                            SOAP_TCP_ERROR);
    EXPECT_EQ(fault_text(refused), "Connection refused: connect failed in tcp_connect()");
}

TEST(Faults, NoTextWithoutABuffer)
{
    MemContext c;
    soap_sender_fault(c.soap(), "reason", "detail");
    format_fault_text(c.soap(), nullptr);
    char *none = nullptr;
    format_fault_text(c.soap(), &none);
    EXPECT_EQ(none, nullptr);
}

struct CutCase {
    size_t reason, detail; /* lengths; 0 detail: none */
    size_t expect;
};

TEST(Faults, TextIsCutToTheBuffer)
{
    const CutCase cases[] = {
        {8191, 0, 8191}, {8192, 0, 8191},    {20000, 0, 8191},
        {8189, 1, 8191}, /* "r...r: d" exactly fills it */
        {8189, 2, 8191}, {4000, 9000, 8191}, {10, 5, 17},
    };
    for (const CutCase &cc : cases) {
        MemContext c;
        std::string reason(cc.reason, 'r'), detail(cc.detail, 'd');
        soap_sender_fault(c.soap(), reason.c_str(), cc.detail ? detail.c_str() : nullptr);
        std::string buf(KIVSOAP_FAULT_TEXT_SIZE + 16, '#');
        char *p = &buf[0];
        format_fault_text(c.soap(), &p);
        size_t len = strlen(p);
        EXPECT_EQ(len, cc.expect) << cc.reason << "+" << cc.detail;
        std::string want = reason + (cc.detail ? ": " + detail : "");
        EXPECT_EQ(std::string(p, len), want.substr(0, cc.expect));
        /* nothing written past the 8192 bytes */
        EXPECT_EQ(buf.substr(KIVSOAP_FAULT_TEXT_SIZE), std::string(16, '#'));
    }
}

TEST(Faults, FormatCharactersInTheFaultAreText)
{
    MemContext c;
    soap_sender_fault(c.soap(), "100%s %n done", "%x%x");
    EXPECT_EQ(fault_text(c), "100%s %n done: %x%x");
}

TEST(Faults, ReadingTheTextAddsNothingToTheNextFault)
{
    stub_reset();
    stub_fill = [](struct soap *ctx, const char *, void *) {
        stub_result = soap_receiver_fault(ctx, "reason only", nullptr);
        char buf[KIVSOAP_FAULT_TEXT_SIZE];
        char *p = buf;
        format_fault_text(ctx, &p);
        EXPECT_STREQ(buf, "reason only");
    };
    MemContext c;
    c.serve(envelope(1, "<qmx:KivAlive/>", "qmx", true));
    EXPECT_FALSE(has(c.wire().out, "detail")) << c.wire().out;
}

} // namespace
