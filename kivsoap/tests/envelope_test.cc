/*
 * The envelope around every message: SOAP version and HTTP fields, header
 * entries, SOAP-ENV elements where none belongs, bounds on what is read,
 * malformed input, and the protocol namespace set at run time.
 */
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/request_reader.h"
#include "kivsoap/tests/stub_handlers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const char *const STOP = "<qmx:KivStop><qmx:guid>g</qmx:guid></qmx:KivStop>";

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(Envelope, AnswerIsInTheVersionOfTheRequest)
{
    struct {
        int version;
        const char *env, *enc, *type;
    } forms[] = {
        {2, "http://www.w3.org/2003/05/soap-envelope", "http://www.w3.org/2003/05/soap-encoding",
         "Content-Type: application/soap+xml; charset=utf-8\r\n"},
        {1, "http://schemas.xmlsoap.org/soap/envelope/",
         "http://schemas.xmlsoap.org/soap/encoding/", "Content-Type: text/xml; charset=utf-8\r\n"},
    };
    for (const auto &f : forms) {
        stub_reset();
        MemContext c;
        ASSERT_EQ(c.serve(envelope(f.version, STOP, "qmx", true)), SOAP_OK);
        const std::string &out = c.wire().out;
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
        EXPECT_TRUE(has(http_head(out), f.type)) << out;
        EXPECT_TRUE(has(out, std::string("xmlns:SOAP-ENV=\"") + f.env + "\"")) << out;
        EXPECT_TRUE(has(out, std::string("xmlns:SOAP-ENC=\"") + f.enc + "\"")) << out;
        EXPECT_FALSE(has(out, "SOAP-ENV:Header"));
        EXPECT_FALSE(has(out, "encodingStyle"));
        EXPECT_FALSE(has(out, "xsi:type"));
        EXPECT_EQ(xml_part(out).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    }
}

TEST(Envelope, ClientRequestIsSoap12WithoutAction)
{
    MemContext c;
    struct qmx__KivStop req;
    soap_default_qmx__KivStop(c.soap(), &req);
    req.qmx__guid = (char *)"g";
    ASSERT_EQ(soap_send___qmx__KivStop(c.soap(), "http://cfg.test/zeb1/KIVService.asmx", "", &req),
              SOAP_OK);
    std::string head = http_head(c.wire().out);
    EXPECT_EQ(head.rfind("POST /zeb1/KIVService.asmx HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_TRUE(has(head, "Content-Type: application/soap+xml; charset=utf-8\r\n")) << head;
    EXPECT_FALSE(has(head, "SOAPAction")) << head;
    EXPECT_FALSE(has(head, "action=")) << head;
    /* the five prefixes, declared on the envelope */
    std::string xml = xml_part(c.wire().out);
    for (const char *prefix : {"SOAP-ENV", "SOAP-ENC", "xsi", "xsd", "qmx"})
        EXPECT_TRUE(has(xml.substr(0, xml.find('>', 40)), std::string("xmlns:") + prefix + "="))
            << prefix;
    EXPECT_TRUE(has(xml, std::string("xmlns:qmx=\"") + KIVSOAP_DEFAULT_NS + "\""));
    EXPECT_FALSE(has(xml, "SOAP-ENV:Header"));
}

struct HeaderCase {
    const char *header;
    int error;         /* result of serving */
    const char *fault; /* text the answer must carry, or null for a normal answer */
};

TEST(Envelope, HeaderEntriesAreSkippedUnlessTheyMustBeUnderstood)
{
    const HeaderCase cases[] = {
        {"<SOAP-ENV:Header><qmx:x SOAP-ENV:mustUnderstand=\"1\">a</qmx:x></SOAP-ENV:Header>",
         SOAP_MUSTUNDERSTAND, "SOAP-ENV:MustUnderstand"},
        {"<SOAP-ENV:Header><qmx:x SOAP-ENV:mustUnderstand=\"true\" "
         "SOAP-ENV:role=\"http://www.w3.org/2003/05/soap-envelope/role/next\">a</qmx:x>"
         "</SOAP-ENV:Header>",
         SOAP_MUSTUNDERSTAND, "SOAP-ENV:MustUnderstand"},
        {"<SOAP-ENV:Header><qmx:x SOAP-ENV:mustUnderstand=\"1\" "
         "SOAP-ENV:role=\"http://other.test/role\">a</qmx:x></SOAP-ENV:Header>",
         SOAP_OK, nullptr},
        {"<SOAP-ENV:Header><qmx:x>a</qmx:x><o:y xmlns:o=\"urn:o\"><o:z/></o:y></SOAP-ENV:Header>",
         SOAP_OK, nullptr},
        {"<SOAP-ENV:Header/>", SOAP_OK, nullptr},
        {"<SOAP-ENV:Header><SOAP-ENV:Bogus>a</SOAP-ENV:Bogus></SOAP-ENV:Header>", SOAP_TAG_MISMATCH,
         "SOAP-ENV:Sender"},
    };
    for (const HeaderCase &h : cases) {
        stub_reset();
        MemContext c;
        EXPECT_EQ(c.serve(envelope(2, STOP, "qmx", true, h.header)), h.error) << h.header;
        const std::string &out = c.wire().out;
        if (h.fault) {
            EXPECT_EQ(stub_calls.count, 0) << h.header;
            EXPECT_TRUE(has(out, h.fault)) << out;
        } else {
            EXPECT_EQ(stub_calls.count, 1) << h.header;
            /* a request with a header gets an empty one back */
            EXPECT_TRUE(has(out, "<SOAP-ENV:Header></SOAP-ENV:Header><SOAP-ENV:Body>")) << out;
        }
    }
}

struct BodyFaultCase {
    int version;
    const char *body;
    const char *code;
};

TEST(Envelope, SoapEnvElementInsideARecordIsASenderFault)
{
    const BodyFaultCase cases[] = {
        {2, "<qmx:KivStop><SOAP-ENV:x>a</SOAP-ENV:x><qmx:guid>g</qmx:guid></qmx:KivStop>",
         "<SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"},
        {1, "<qmx:KivStop><qmx:guid>g</qmx:guid><SOAP-ENV:Body/></qmx:KivStop>",
         "<faultcode>SOAP-ENV:Client</faultcode>"},
    };
    for (const BodyFaultCase &b : cases) {
        stub_reset();
        MemContext c;
        EXPECT_NE(c.serve(envelope(b.version, b.body, "qmx", true)), SOAP_OK);
        EXPECT_EQ(stub_calls.count, 0);
        EXPECT_TRUE(has(c.wire().out, b.code)) << c.wire().out;
    }
}

struct NestedCase {
    const char *body; /* inside SOAP-ENV:Body */
    int error;        /* result of serving */
    const char *code; /* fault code (SOAP 1.2 form), or null: served with guid "g" */
};

/* An unknown element is skipped with what it holds, but what it holds is
 * looked at as the element itself was: a must-understand element or one of
 * the SOAP-ENV namespace at any depth fails the request as it would one
 * level up, in a record or beside the request element. */
TEST(Envelope, ElementsInsideAnUnknownElementAreCheckedAsItIs)
{
    const NestedCase cases[] = {
        {"<qmx:KivStop><o:x xmlns:o=\"urn:o\"><o:y SOAP-ENV:mustUnderstand=\"1\">a</o:y></o:x>"
         "<qmx:guid>g</qmx:guid></qmx:KivStop>",
         SOAP_MUSTUNDERSTAND, "SOAP-ENV:MustUnderstand"},
        {"<qmx:KivStop><qmx:guid>g</qmx:guid><o:x xmlns:o=\"urn:o\"><o:y/><o:y><o:z "
         "SOAP-ENV:mustUnderstand=\"true\"/></o:y>t</o:x></qmx:KivStop>",
         SOAP_MUSTUNDERSTAND, "SOAP-ENV:MustUnderstand"},
        {"<qmx:KivStop><qmx:guid>g</qmx:guid></qmx:KivStop><o:x xmlns:o=\"urn:o\"><o:y "
         "SOAP-ENV:mustUnderstand=\"1\"/></o:x>",
         SOAP_MUSTUNDERSTAND, "SOAP-ENV:MustUnderstand"},
        {"<qmx:KivStop><o:x xmlns:o=\"urn:o\"><SOAP-ENV:Body/></o:x><qmx:guid>g</qmx:guid>"
         "</qmx:KivStop>",
         SOAP_TAG_MISMATCH, "SOAP-ENV:Sender"},
        {"<qmx:KivStop><qmx:guid>g</qmx:guid><o:x xmlns:o=\"urn:o\"><o:y><SOAP-ENV:x>a</SOAP-ENV:x>"
         "</o:y></o:x></qmx:KivStop>",
         SOAP_TAG_MISMATCH, "SOAP-ENV:Sender"},
        /* beside the request element */
        {"<qmx:KivStop><qmx:guid>g</qmx:guid></qmx:KivStop><o:y xmlns:o=\"urn:o\" "
         "SOAP-ENV:mustUnderstand=\"1\"/>",
         SOAP_MUSTUNDERSTAND, "SOAP-ENV:MustUnderstand"},
        {"<qmx:KivStop><qmx:guid>g</qmx:guid></qmx:KivStop><SOAP-ENV:y>a</SOAP-ENV:y>",
         SOAP_TAG_MISMATCH, "SOAP-ENV:Sender"},
        /* addressed to another node: skipped, as one level up */
        {"<qmx:KivStop><o:x xmlns:o=\"urn:o\"><o:y SOAP-ENV:mustUnderstand=\"1\" "
         "SOAP-ENV:role=\"http://other.test/role\" SOAP-ENV:actor=\"http://other.test/role\">"
         "a</o:y></o:x><qmx:guid>g</qmx:guid></qmx:KivStop>",
         SOAP_OK, nullptr},
        /* whatever else an unknown element holds is skipped, and the members
         * after it are read */
        {"<qmx:KivStop><o:x xmlns:o=\"urn:o\" o:a=\"1\">t<o:y/>u<o:z>v<o:w>x</o:w></o:z>w</o:x>"
         "<o:e xmlns:o=\"urn:o\"/><o:f xmlns:o=\"urn:o\">text &amp; more</o:f>"
         "<qmx:guid>g</qmx:guid></qmx:KivStop>",
         SOAP_OK, nullptr},
        {"<qmx:KivStop><qmx:guid>g</qmx:guid><o:x xmlns:o=\"urn:o\"><o:y><o:z/></o:y></o:x>"
         "</qmx:KivStop><o:after xmlns:o=\"urn:o\"><o:y>t</o:y></o:after>",
         SOAP_OK, nullptr},
    };
    for (const NestedCase &n : cases) {
        for (int version : {2, 1}) {
            stub_reset();
            MemContext c;
            EXPECT_EQ(c.serve(envelope(version, n.body, "qmx", true)), n.error)
                << version << " " << n.body;
            const std::string &out = c.wire().out;
            if (!n.code) {
                ASSERT_EQ(stub_calls.count, 1) << n.body << "\n" << out;
                auto *req = static_cast<const qmx__KivStop *>(stub_calls.request);
                ASSERT_NE(req, nullptr);
                EXPECT_STREQ(req->qmx__guid, "g");
                EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
                continue;
            }
            EXPECT_EQ(stub_calls.count, 0) << n.body;
            std::string code = n.code;
            if (version == 1 && code == "SOAP-ENV:Sender")
                code = "SOAP-ENV:Client";
            EXPECT_TRUE(has(out, version == 2 ? "<SOAP-ENV:Value>" + code + "</SOAP-ENV:Value>"
                                              : "<faultcode>" + code + "</faultcode>"))
                << out;
        }
    }
}

/* The runtime takes a POST whose root is no SOAP envelope for a plain XML
 * POST (its code SOAP_POST) rather than a version mismatch, and its own
 * serve loop then closes the connection without an answer: the library's
 * serve loop answers it with a VersionMismatch fault instead
 * (kivsoap_input_fault; see the served tests). */
TEST(Envelope, RootThatIsNoEnvelopeIsNotServed)
{
    for (const char *xml :
         {"<qmx:KivStop xmlns:qmx=\"" KIVSOAP_DEFAULT_NS "\"/>",
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://bogus.test/\"><SOAP-ENV:Body/>"
          "</SOAP-ENV:Envelope>"}) {
        stub_reset();
        MemContext c;
        std::string msg = "POST / HTTP/1.1\r\nHost: gw\r\nContent-Type: text/xml\r\n"
                          "Content-Length: " +
                          std::to_string(strlen(xml)) + "\r\n\r\n" + xml;
        c.serve(msg);
        EXPECT_EQ(c.soap()->error, SOAP_POST) << xml;
        EXPECT_EQ(stub_calls.count, 0);
        EXPECT_EQ(c.wire().out, "");
    }
}

/* A client's KivStop with a guid of len bytes, compressed by the runtime's
 * own gzip output: a few kilobytes on the wire however long the guid. */
std::string compressed_stop(size_t len)
{
    MemContext c;
    soap_set_omode(c.soap(), SOAP_ENC_ZLIB);
    std::string guid(len, 'a');
    struct qmx__KivStop req;
    soap_default_qmx__KivStop(c.soap(), &req);
    req.qmx__guid = &guid[0];
    soap_send___qmx__KivStop(c.soap(), "http://gw.test/", "", &req);
    return c.wire().out;
}

std::string stop_with_guid_of(size_t len)
{
    return "<qmx:KivStop><qmx:guid>" + std::string(len, 'a') + "</qmx:guid></qmx:KivStop>";
}

/* The bound counts what the parser sees: a small compressed message that
 * inflates past it is refused like a long plain one. */
TEST(Envelope, MessageOverTheBoundIsRefusedPlainOrCompressed)
{
    const size_t over = KIVSOAP_RECV_MAXLENGTH + 1000;
    const std::string cases[] = {
        envelope(2, stop_with_guid_of(over), "qmx", true),
        compressed_stop(over),
    };
    ASSERT_LT(cases[1].size(), 64u * 1024); /* far below the bound until inflated */
    for (const std::string &msg : cases) {
        stub_reset();
        MemContext c;
        EXPECT_NE(c.serve(msg), SOAP_OK);
        EXPECT_EQ(stub_calls.count, 0);
        EXPECT_TRUE(has(c.wire().out, "SOAP-ENV:Fault")) << c.wire().out.substr(0, 600);
    }
    /* under the bound, compressed input is read */
    stub_reset();
    MemContext c;
    std::string small = compressed_stop(100000);
    ASSERT_TRUE(has(http_head(small), "Content-Encoding: gzip")) << http_head(small);
    ASSERT_LT(small.size(), 10000u);
    EXPECT_EQ(c.serve(small), SOAP_OK);
    auto *req = static_cast<const qmx__KivStop *>(stub_calls.request);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(strlen(req->qmx__guid), 100000u);
}

struct LengthCase {
    const char *head; /* HTTP head, up to the blank line */
    bool client;      /* read as an answer by a client stub, else served */
};

/* The runtime would allocate an error answer's announced length before
 * reading it (under the sanitizer, the allocation of 10^23 bytes aborts the
 * test): any Content-Length over the bound, or not a plain number, is
 * refused before anything is allocated or served. */
TEST(Envelope, ContentLengthOverTheBoundIsRefusedAtOnce)
{
    const LengthCase cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 3000000000", true},
        {"HTTP/1.1 302 Found\r\nContent-Length: 111111111111111111111111", true},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: -1", true},
        {"POST / HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 4194305", false},
        {"POST / HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 12abc", false},
    };
    for (const LengthCase &lc : cases) {
        MemContext c;
        std::string msg = std::string(lc.head) + "\r\n\r\n" + envelope(2, STOP);
        if (lc.client) {
            c.feed(msg);
            struct qmx__KivStopResponse resp;
            /* the runtime reports the HTTP status once the head is refused */
            EXPECT_NE(soap_recv___qmx__KivStop(c.soap(), &resp), SOAP_OK) << lc.head;
        } else {
            stub_reset();
            EXPECT_EQ(c.serve(msg), SOAP_EOF) << lc.head;
            EXPECT_EQ(stub_calls.count, 0);
        }
    }
}

TEST(Envelope, NestingPastTheBoundFails)
{
    std::string deep =
        "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>";
    for (int i = 0; i < 2 * KIVSOAP_MAXLEVEL; i++)
        deep += "<SOAP-ENV:Subcode><SOAP-ENV:Value>x</SOAP-ENV:Value>";
    for (int i = 0; i < 2 * KIVSOAP_MAXLEVEL; i++)
        deep += "</SOAP-ENV:Subcode>";
    deep += "</SOAP-ENV:Code></SOAP-ENV:Fault>";
    MemContext c;
    c.feed(envelope(2, deep));
    MessageRead m;
    EXPECT_EQ(read_message(c.soap(), &m), SOAP_LEVEL);

    /* unknown elements are looked into as deep as they go, and no deeper
     * than the bound */
    std::string unknown = "<qmx:KivStop><qmx:guid>g</qmx:guid>";
    for (int i = 0; i < 100 * KIVSOAP_MAXLEVEL; i++)
        unknown += "<o:x xmlns:o=\"urn:o\">";
    for (int i = 0; i < 100 * KIVSOAP_MAXLEVEL; i++)
        unknown += "</o:x>";
    unknown += "</qmx:KivStop>";
    stub_reset();
    EXPECT_EQ(c.serve(envelope(2, unknown, "qmx", true)), SOAP_LEVEL);
    EXPECT_EQ(stub_calls.count, 0);
}

/* Whatever arrives, the serving side answers with a fault or closes
 * without an answer; no handler runs on a message that was not read whole. */
TEST(Envelope, MalformedMessagesGetAFaultAndNoHandler)
{
    std::string good = envelope(2, STOP, "qmx", true);
    const std::string cases[] = {
        good.substr(0, good.size() - 40),                  /* cut short */
        good.substr(0, good.find("<SOAP-ENV:Body>") + 20), /* cut inside the body */
        envelope(2, "<qmx:KivStop><qmx:guid>g</qmx:KivStop>", "qmx", true), /* unclosed member */
        envelope(2, "<qmx:KivStop><qmx:guid a=\"x></qmx:guid></qmx:KivStop>", "qmx", true),
        envelope(2, "<qmx:KivStop><undeclared:guid>g</undeclared:guid></qmx:KivStop>x<", "qmx",
                 true),
        "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n<",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n<",
        "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n0123456789",
        std::string("POST / HTTP/1.1\r\n\r\n") + std::string(100, '\0'),
        std::string(5000, '<'),
        "GET / HTTP/1.1\r\n\r\n",
        "",
    };
    for (const std::string &msg : cases) {
        stub_reset();
        MemContext c;
        c.serve(msg);
        EXPECT_NE(c.soap()->error, SOAP_OK) << msg.substr(0, 200);
        EXPECT_TRUE(stub_calls.count == 0 || stub_calls.request == nullptr) << msg.substr(0, 200);
        const std::string &out = c.wire().out;
        EXPECT_TRUE(out.empty() || has(out, "<SOAP-ENV:Fault>")) << out;
    }
}

/* ---- protocol namespace ------------------------------------------------- */

class ProtocolHost : public ::testing::Test
{
  protected:
    void TearDown() override { ASSERT_EQ(kivsoap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST), 0); }
};

struct HostCase {
    const char *host;
    const char *ns; /* the namespace after the call, or null for a refusal */
};

TEST_F(ProtocolHost, HostNamesAreValidatedBeforeTheTableChanges)
{
    std::string longest(KIVSOAP_HOST_MAX, 'a');
    for (size_t i = 63; i < longest.size(); i += 64)
        longest[i] = '.';
    std::string too_long = longest + "a";
    std::string long_label = std::string(64, 'b') + ".test";
    std::string ns_longest = "http://" + longest + "/ZEB1";
    const HostCase cases[] = {
        {"config.example.net", "http://config.example.net/ZEB1"},
        {"config.example.net.", "http://config.example.net/ZEB1"},
        {"10.20.30.40", "http://10.20.30.40/ZEB1"},
        {"[2001:db8::1]", "http://[2001:db8::1]/ZEB1"},
        {"my_host-1", "http://my_host-1/ZEB1"},
        {longest.c_str(), ns_longest.c_str()},
        {too_long.c_str(), nullptr},
        {long_label.c_str(), nullptr},
        {"", nullptr},
        {".", nullptr},
        {"a..b", nullptr},
        {".a", nullptr},
        {"host:8443", nullptr},
        {"host/path", nullptr},
        {"ho st", nullptr},
        {"host\"><x", nullptr},
        {"[::1", nullptr},
        {"[zz::1]", nullptr},
        {nullptr, nullptr},
    };
    for (const HostCase &h : cases) {
        ASSERT_EQ(kivsoap_set_protocol_host("before.test"), 0);
        int rc = kivsoap_set_protocol_host(h.host);
        EXPECT_EQ(rc, h.ns ? 0 : -1) << (h.host ? h.host : "(null)");
        EXPECT_STREQ(kivsoap_protocol_ns(), h.ns ? h.ns : "http://before.test/ZEB1")
            << (h.host ? h.host : "(null)");
    }
}

TEST_F(ProtocolHost, OnlyTheConfiguredNamespaceMatches)
{
    std::string placeholder_request = envelope(2, STOP, "qmx", true);
    ASSERT_EQ(kivsoap_set_protocol_host("cfg.example.org"), 0);

    stub_reset();
    MemContext c;
    EXPECT_EQ(c.serve(placeholder_request), SOAP_NO_METHOD);
    EXPECT_EQ(stub_calls.count, 0);

    EXPECT_EQ(c.serve(envelope(2, STOP, "qmx", true)), SOAP_OK);
    EXPECT_EQ(stub_calls.count, 1);
    EXPECT_TRUE(has(c.wire().out, "xmlns:qmx=\"http://cfg.example.org/ZEB1\""));

    /* the path is part of the URI: another one matches nothing */
    std::string other = envelope(2, STOP, "qmx", true);
    other.replace(other.find("/ZEB1"), 5, "/ZEB2");
    EXPECT_EQ(c.serve(other), SOAP_NO_METHOD);
}

} // namespace
