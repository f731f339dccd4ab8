/*
 * Operations of the protocol: the element names under which each of the 33
 * requests and responses travels, what the client stubs write and accept,
 * which declaration group the generated dispatcher serves, and the schema's
 * default endpoint and actions.
 */
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/request_reader.h"
#include "kivsoap/tests/stub_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Checks the protocol's operations from one table, with a row for each entry of operations.def.
// Loops over the table drive the client stubs and the dispatcher; other tests take irregular
// names, unknown and nil elements, and one full exchange. Messages travel through a MemContext,
// whose wire holds the bytes fed in and those written out. Tests that serve requests reset the
// stub handlers first, may set stub_fill to fill the answer, and afterwards read from stub_calls
// what the handler was given.
struct OpRow {
    const char *op;
    const char *request1; /* group-1 request element */
    const char *request2; /* group-2 request element */
    const char *record;   /* request record */
    const char *response; /* response element */
    const char *resprec;  /* response record */
    // A null endpoint or action makes the stub fall back on the schema's default; an empty action
    // is passed on as it is.
    int (*send)(struct soap *ctx, const char *endpoint, const char *action);
    int (*recv)(struct soap *ctx);
};

// Builds one row by stringising and pasting the names. For op KivStartVer11 the first lambda calls
// soap_send___qmx__KivStartVer11 and the second soap_recv___qmx__KivStartVer11. Records and
// elements are separate arguments because their names can differ. The lambdas capture nothing,
// which is what lets them convert to the plain function pointers of OpRow.
#define KIV_OPERATION(op, reqrec, e1, e2, resprec, respelem)                                       \
    {#op,                                                                                          \
     "qmx:" #e1,                                                                                   \
     "qmx:" #e2,                                                                                   \
     #reqrec,                                                                                      \
     "qmx:" #respelem,                                                                             \
     #resprec,                                                                                     \
     [](struct soap *s, const char *endpoint, const char *action) {                                \
         struct qmx__##reqrec *req = soap_new_qmx__##reqrec(s, -1);                                \
         return soap_send___qmx__##op(s, endpoint, action, req);                                   \
     },                                                                                            \
     [](struct soap *s) {                                                                          \
         struct qmx__##resprec *resp = soap_new_qmx__##resprec(s, -1);                             \
         return soap_recv___qmx__##op(s, resp);                                                    \
     }},
// The order of the rows matters: the first test addresses row 20, counted from zero, by its index.
const OpRow ops[] = {
#include "kivsoap/tests/operations.def"
};
#undef KIV_OPERATION

const char *const ENDPOINT = "http://cfg.test/zeb1/KIVService.asmx";

TEST(Operations, ClientStubsWriteTheFirstGroupsRequestElement)
{
    for (const OpRow &row : ops) {
        // A fresh context for each row, so the wire holds this request alone.
        MemContext c;
        ASSERT_EQ(row.send(c.soap(), ENDPOINT, ""), SOAP_OK) << row.op;
        EXPECT_EQ(first_body_element(c.wire().out), row.request1) << row.op;
        EXPECT_EQ(c.wire().endpoint, ENDPOINT);
    }
    /* the irregular one, spelled out */
    EXPECT_STREQ(ops[20].op, "KivActionVer14");
    // Written out as a literal because the loop above takes its expected name from the table: a
    // name changed in operations.def would still have to get past this line.
    EXPECT_STREQ(ops[20].request1, "qmx:KivActioVern14");
}

TEST(Operations, ClientStubsAcceptOnlyTheirResponseElement)
{
    for (const OpRow &row : ops) {
        MemContext c;
        // An empty response element is enough: the stub goes by the element's name and accepts a
        // record without members.
        c.feed(http_answer(2, std::string("<") + row.response + "/>"));
        EXPECT_EQ(row.recv(c.soap()), SOAP_OK) << row.response;

        /* the record's own name is no response element where they differ */
        std::string by_record = std::string("qmx:") + row.resprec;
        // Where both names are the same, this would be the accepted element and the refusal below
        // could not hold.
        if (by_record != row.response) {
            c.feed(http_answer(2, "<" + by_record + "/>"));
            EXPECT_NE(row.recv(c.soap()), SOAP_OK) << row.op << " took " << by_record;
        }
        // The context is used again after a refusal; feed() replaces the input and rewinds it, so
        // nothing is left over from the message before.
        c.feed(http_answer(2, "<qmx:SomethingElse/>"));
        EXPECT_NE(row.recv(c.soap()), SOAP_OK) << row.op;
    }
}

TEST(Operations, ResponseElementsWithIrregularNames)
{
    const std::pair<const char *, const char *> irregular[] = {
        {"KivConfigVer1", "qmx:KivConfigVer1tResponse"},
        {"PxKivConfigVer1", "qmx:PxKivConfigVer1tResponse"},
        {"KivNewSession", "qmx:KivNewSessiontResponse"},
        {"PxKivNewSession", "qmx:PxKivNewSessiontResponse"},
        {"KivNewSessionVer14", "qmx:KivNewSessionResponseVer14"},
        {"PxKivNewSessionVer14", "qmx:PxKivNewSessionResponseVer14"},
        {"PxKivConfigVer13", "qmx:PxKivConfigVer13Response"},
        {"PxKivStart", "qmx:PxKivStartResponse"},
    };
    // Rows are found by operation name, so this list does not depend on the order of the table.
    // The expected elements are literals, independent of the row's own response field.
    for (const auto &e : irregular) {
        stub_reset();
        MemContext c;
        const OpRow *row = nullptr;
        for (const OpRow &r : ops)
            if (!strcmp(r.op, e.first))
                row = &r;
        // Ends the test when an operation is missing from the table, before the null row is used.
        ASSERT_NE(row, nullptr);
        std::string req = std::string("<") + row->request1 + "/>";
        EXPECT_EQ(c.serve(envelope(2, req, "qmx", true)), SOAP_OK) << e.first;
        EXPECT_EQ(first_body_element(c.wire().out), e.second);
    }
}

/* Every request element of both groups reaches the handler of its row; only
 * row 21 under its second name is served by group 2, and both names of row
 * 21 are answered alike. */
TEST(Operations, DispatcherServesEachRequestElementByItsRow)
{
    // Each row is served four times: in SOAP 1.2 and SOAP 1.1, and under its group 1 and group 2
    // names.
    for (int version : {2, 1}) {
        for (const OpRow &row : ops) {
            for (int group : {1, 2}) {
                const char *element = group == 1 ? row.request1 : row.request2;
                stub_reset();
                MemContext c;
                std::string req = std::string("<") + element + "></" + element + ">";
                ASSERT_EQ(c.serve(envelope(version, req, "qmx", true)), SOAP_OK) << element;
                EXPECT_STREQ(stub_calls.operation, row.op) << element;
                // Group 2 is expected only where the names differ and the second one was sent.
                // With equal names both rounds send the same element, the dispatcher cannot tell
                // them apart, and group 1 answers both.
                bool second_name = strcmp(row.request1, row.request2) && group == 2;
                EXPECT_EQ(stub_calls.group, second_name ? 2 : 1) << element;
                // The answer's element does not depend on which of the two names was used.
                EXPECT_EQ(first_body_element(c.wire().out), row.response) << element;
            }
        }
    }
}

TEST(Operations, ProxiedRequestIsAnsweredWithThePlainResponseRecord)
{
    stub_reset();
    stub_fill = [](struct soap *, const char *op, void *response) {
        // The response arrives as an untyped pointer, so the operation's name is checked before
        // the cast. The proxied operation fills the record type of the plain one,
        // qmx__KivConfigVer13Response.
        if (!strcmp(op, "PxKivConfigVer13"))
            static_cast<qmx__KivConfigVer13Response *>(response)->qmx__KivConfigVer13Result = 3;
    };
    MemContext c;
    std::string req =
        "<qmx:PxKivConfigVer13><qmx:innerStruct><qmx:guid>G</qmx:guid>"
        "<qmx:idleTimeout>60</qmx:idleTimeout></qmx:innerStruct>"
        "<qmx:clientAddr>10.1.2.3</qmx:clientAddr><qmx:clientPort>4431</qmx:clientPort>"
        "</qmx:PxKivConfigVer13>";
    ASSERT_EQ(c.serve(envelope(2, req, "qmx", true)), SOAP_OK);
    auto *px = static_cast<const qmx__PxKivConfigVer13 *>(stub_calls.request);
    ASSERT_NE(px, nullptr);
    EXPECT_STREQ(px->qmx__innerStruct.qmx__guid, "G");
    EXPECT_EQ(px->qmx__innerStruct.qmx__idleTimeout, 60);
    EXPECT_STREQ(px->qmx__clientAddr, "10.1.2.3");
    EXPECT_EQ(px->qmx__clientPort, 4431);
    // The outer element takes the proxied name, while the member inside keeps the plain record's
    // name, KivConfigVer13Result, with the 3 set by stub_fill.
    EXPECT_EQ(body_of(c.wire().out), "<qmx:PxKivConfigVer13Response><qmx:KivConfigVer13Result>3<"
                                     "/qmx:KivConfigVer13Result></qmx:PxKivConfigVer13Response>");
}

struct UnknownCase {
    const char *body;
    const char *name; /* as it stands in the request */
};

TEST(Operations, UnknownElementOrNamespaceGetsTheNoMethodFault)
{
    // Three ways to miss: an unknown name in the right namespace, a known name in a foreign
    // namespace, and a known name in no namespace at all.
    const UnknownCase cases[] = {
        {"<qmx:KivNope/>", "qmx:KivNope"},
        {"<o:KivStop xmlns:o=\"http://other.test/ZEB1\"><o:guid>g</o:guid></o:KivStop>",
         "o:KivStop"},
        {"<KivStop><guid>g</guid></KivStop>", "KivStop"},
    };
    for (const UnknownCase &u : cases) {
        stub_reset();
        MemContext c;
        // serve() returns the error code, yet the fault has been written to the wire by then, so
        // both can be checked.
        EXPECT_EQ(c.serve(envelope(2, u.body, "qmx", true)), SOAP_NO_METHOD) << u.body;
        EXPECT_EQ(stub_calls.count, 0);
        std::string text = std::string("Method '") + u.name +
                           "' not implemented: method name or namespace not recognized";
        // Reason with a Text child is the SOAP 1.2 form of the fault, matching the version of the
        // request.
        EXPECT_NE(c.wire().out.find("<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" + text +
                                    "</SOAP-ENV:Text></SOAP-ENV:Reason>"),
                  std::string::npos)
            << c.wire().out;
    }
}

/* A nil request element leaves the wrapper without a record: the guard
 * answers with a sender fault before anything else runs. */
TEST(Operations, NilRequestElementIsRefusedWithASenderFault)
{
    // The same refusal looks different in each version: SOAP 1.2 sends a Sender fault with status
    // 400, whereas SOAP 1.1 calls it Client and uses 500 for faults over HTTP.
    struct {
        int version;
        const char *status;
        const char *code;
    } forms[] = {
        {2, "HTTP/1.1 400 Bad Request", "<SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"},
        {1, "HTTP/1.1 500 Internal Server Error", "<faultcode>SOAP-ENV:Client</faultcode>"}};
    for (const auto &f : forms) {
        stub_reset();
        // Fails the test if the dispatcher gets as far as filling a response.
        stub_fill = [](struct soap *, const char *, void *) {
            ADD_FAILURE() << "filled without a request";
        };
        MemContext c;
        EXPECT_EQ(c.serve(envelope(f.version, "<qmx:KivStop xsi:nil=\"true\"/>", "qmx", true)),
                  SOAP_FAULT);
        EXPECT_EQ(stub_calls.request, nullptr);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // answer begins with the status line.
        EXPECT_EQ(c.wire().out.rfind(f.status, 0), 0u) << c.wire().out;
        EXPECT_NE(c.wire().out.find(f.code), std::string::npos) << c.wire().out;
        EXPECT_NE(c.wire().out.find("Missing request element"), std::string::npos);
    }
}

TEST(Operations, DefaultEndpointAndActionsCarryThePlaceholderHost)
{
    for (const OpRow &row : ops) {
        MemContext c;
        ASSERT_EQ(row.send(c.soap(), nullptr, nullptr), SOAP_OK) << row.op;
        EXPECT_EQ(c.wire().endpoint, "http://" KIVSOAP_PLACEHOLDER_HOST "/zeb1/KIVService.asmx");
        ASSERT_NE(c.soap()->action, nullptr);
        // The default action ends in the operation's name, not the element's: row 20 has
        // KivActionVer14 here although its element is KivActioVern14.
        EXPECT_EQ(std::string(c.soap()->action),
                  std::string("http://" KIVSOAP_PLACEHOLDER_HOST KIVSOAP_NS_PATH "/") + row.op);
    }
}

/* A client stub's request served by the generated serve function, and the
 * answer read back by the stub: the whole exchange of one operation. */
TEST(Operations, StartVer11ExchangeCarriesTheResultRecord)
{
    stub_reset();
    stub_fill = [](struct soap *ctx, const char *op, void *response) {
        // On a mismatch the assertion returns from the lambda, so the cast below is never made on
        // another operation's record.
        ASSERT_STREQ(op, "KivStartVer11");
        auto *resp = static_cast<qmx__KivStartVer11Response *>(response);
        EXPECT_EQ(resp->qmx__KivStartVer11Result, nullptr); /* reaches the handler absent */
        // Allocated in the serving context, which owns it; it is still there when the answer is
        // written, and nobody deletes it here.
        auto *res = soap_new_qmx__KivStartResponseVer11(ctx, -1);
        res->qmx__proxyIp = (char *)"192.0.2.7";
        res->qmx__proxyPort = 5443;
        res->qmx__proxyServeTimeout = 120;
        res->qmx__KivStartResult = 0;
        resp->qmx__KivStartVer11Result = res;
    };
    MemContext client;
    struct qmx__KivStartVer11 req;
    // The request is a plain local variable, so its members need their defaults before some are
    // set. The adapters member is left alone and must reach the server as null.
    soap_default_qmx__KivStartVer11(client.soap(), &req);
    req.qmx__guid = (char *)"GW-1";
    req.qmx__kivVersion = 14;
    req.qmx__machineType = (char *)"";
    req.qmx__adaptersNum = 2;
    ASSERT_EQ(soap_send___qmx__KivStartVer11(client.soap(), ENDPOINT, "", &req), SOAP_OK);

    MemContext server;
    // The client's output, HTTP head included, is the server's input unchanged.
    ASSERT_EQ(server.serve(client.wire().out), SOAP_OK);
    auto *got = static_cast<const qmx__KivStartVer11 *>(stub_calls.request);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->qmx__guid, "GW-1");
    EXPECT_STREQ(got->qmx__machineType, "");
    EXPECT_EQ(got->qmx__adapters, nullptr);
    EXPECT_EQ(got->qmx__kivVersion, 14);
    EXPECT_EQ(got->qmx__adaptersNum, 2);

    // Feeding the answer clears the client's output, which the server has already read.
    client.feed(server.wire().out);
    struct qmx__KivStartVer11Response resp;
    ASSERT_EQ(soap_recv___qmx__KivStartVer11(client.soap(), &resp), SOAP_OK);
    ASSERT_NE(resp.qmx__KivStartVer11Result, nullptr);
    EXPECT_STREQ(resp.qmx__KivStartVer11Result->qmx__proxyIp, "192.0.2.7");
    EXPECT_EQ(resp.qmx__KivStartVer11Result->qmx__proxyPort, 5443);
    EXPECT_EQ(resp.qmx__KivStartVer11Result->qmx__proxyServeTimeout, 120);
}

} // namespace
