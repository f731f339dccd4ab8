/*
 * Every client call of both families against a scripted configuration
 * server (or proxy): the request it writes (its element, its members in
 * record order with the values given, a proxied call's innerStruct with
 * the gateway's address and port after it) and the outputs it takes from
 * an answer that sets every member of the response.
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

/* Members of each record, as the schema declares them: "s:" a string,
 * "i:" an integer. */
const std::map<std::string, std::string> kRecords = {
    {"KivConfigVer1", "s:guid i:configVersion s:networkName s:whiteMacs s:blackMacs s:sites "
                      "s:userCmd s:userCmdIp i:helloInterval s:eupSite i:flags"},
    {"KivConfigVer13", "s:guid i:configVersion s:networkName s:whiteMacs s:blackMacs s:sites "
                       "s:userCmd s:userCmdIp i:helloInterval s:eupSite i:flags i:idleTimeout"},
    {"KivConfigVer14",
     "s:guid i:configVersion s:networkName s:whiteMacs s:blackMacs s:sites s:userCmd s:userCmdIp "
     "i:helloInterval s:eupSite i:flags i:idleTimeout s:whiteIPRanges s:blackIPRanges "
     "s:whitePorts s:altGatewayProxy i:altGatewayProxyPort s:blackSites i:gracePeriod "
     "i:defaultUp i:defaultDown"},
    {"KivNewSession", "s:guid s:macAddr s:ipAddr s:userName i:timeOut i:bwUp i:bwDown"},
    {"KivNewSessionVer14", "s:guid s:macAddr s:ipAddr s:userName i:timeOut i:bwUp i:bwDown "
                           "i:upAlloc i:downAlloc i:upUsed i:downUsed i:flags"},
    {"KivGetUsers", "s:guid"},
    {"KivGetUsersVer14", "s:guid s:macAddr s:ipAddr"},
    {"KivGetNumUsers", "s:guid"},
    {"KivAction", "s:guid i:opcode s:macAddr s:bwUp s:bwDown"},
    {"KivAction13", "s:guid i:opcode s:macAddr s:ipAddr s:bwUp s:bwDown"},
    {"KivActionVer14", "s:guid i:opcode s:macAddr s:ipAddr s:bwUp s:bwDown s:upAlloc s:downAlloc"},
    {"KivLog", "s:guid i:opcode i:position i:numRecords"},
    {"KivGetInfo", "i:flags"},
    {"KivStart", "s:guid i:kivVersion s:machineType i:webPort"},
    {"KivStartVer11", "s:guid i:kivVersion s:machineType i:webPort i:adaptersNum s:adapters"},
    {"KivStop", "s:guid"},
    {"KivHello", "s:guid i:currentConfigVersion i:helloInterval"},
    {"KivHelloVer11", "s:guid i:currentConfigVersion i:helloInterval i:state"},
    {"KivHelloVer14", "s:guid i:currentConfigVersion i:helloInterval i:state s:userNames "
                      "s:macAddr s:ipAddr s:upUsed s:downUsed"},
    {"PxKivStart", "s:guid s:clientIp i:webPort"},
    {"KivConfigVer1Response", "i:KivConfigVer1Result"},
    {"KivConfigVer13Response", "i:KivConfigVer13Result"},
    {"KivConfigVer14Response", "i:KivConfigVer14Result"},
    {"KivNewSessionResponse", "i:KivNewSessionResult"},
    {"KivNewSessionVer14Response", "i:KivNewSessionVer14Result"},
    {"KivGetUsersResponse",
     "s:macAddr s:ipAddr s:totalTime s:userName s:bwUp s:bwDown i:KivGetUsersResult"},
    {"KivGetUsersVer14Response", "s:macAddr s:ipAddr s:totalTime s:userName s:bwUp s:bwDown "
                                 "s:upAlloc s:downAlloc s:upUsed s:downUsed s:flags "
                                 "i:KivGetUsersResult"},
    {"KivGetNumUsersResponse", "i:numUsers i:KivGetNumUsersResult"},
    {"KivActionResponse", "i:KivActionResult"},
    {"KivAction13Response", "i:KivAction13Result"},
    {"KivActionVer14Response", "i:KivActionVer14Result"},
    {"KivLogResponse", "s:logRecords i:logPosition i:KivLogResult"},
    {"KivGetInfoResponse", "s:info i:KivGetInfoResult"},
    {"KivStartResponse", "i:KivStartResult"},
    {"KivStartVer11Response", "s:proxyIp i:proxyPort i:proxyServeTimeout i:KivStartResult"},
    {"KivStopResponse", "i:KivStopResult"},
    {"KivHelloResponse", "i:KivHelloResult"},
    {"KivHelloVer11Response", "i:KivHelloVer11Result"},
    {"KivHelloVer14Response", "i:KivHelloVer14Result"},
};

// One entry of a kRecords line after splitting. The text flag decides two things: whether the
// member's value is a prefixed string or a plain number, and whether the test looks for it in
// Outputs::s or Outputs::i.
struct Member {
    bool text;
    std::string name;
};

// Splits a kRecords line at its blanks and keeps the order, so "s:guid i:flags" gives {true,
// "guid"} and {false, "flags"}. A first letter other than 's' counts as an integer. The lookup
// uses at(), which throws for a record name that is not in the table, so a misspelt name in kCalls
// fails the test instead of passing as a record without members.
std::vector<Member> members_of(const std::string &record)
{
    std::vector<Member> out;
    std::istringstream in(kRecords.at(record));
    std::string word;
    // Extraction skips runs of blanks, so the table's string literals may be broken across source
    // lines anywhere between two members.
    while (in >> word)
        out.push_back({word[0] == 's', word.substr(2)});
    return out;
}

/* The members with the values that the calls below are given: the k-th
 * member (from 1) is "v<k>" or k; in an answer, "r<k>" or 100 + k. */
std::string members_xml(const std::string &record, const char *text_prefix, int int_base)
{
    std::string xml;
    // Strings and integers share this one counter, so a number names a position in the whole
    // record and two swapped members cannot carry the same value.
    int k = 0;
    for (const Member &m : members_of(record)) {
        k++;
        // For KivLog with prefix "v" and base 0 this gives v1, 2, 3, 4. For KivLogResponse with
        // "r" and 100 it gives r1, 102, 103. The different prefix and base keep a value echoed
        // from the request from passing as one taken from the answer.
        std::string v = m.text ? text_prefix + std::to_string(k) : std::to_string(int_base + k);
        xml += "<qmx:" + m.name + ">" + v + "</qmx:" + m.name + ">";
    }
    return xml;
}

/* What a call handed back: its string and its integer outputs in order. */
struct Outputs {
    // Must hold the strings of the largest response; KivGetUsersVer14Response has eleven. The null
    // start lets the test tell a string that was not returned from one that was.
    char *s[12] = {};
    // KivStartVer11 fills the most of these, three. The start value -1 cannot equal an expected
    // value, since those are 100 plus a position.
    int i[4] = {-1, -1, -1, -1};
};

// One row of the call table. The request and response fields are keys of kRecords, while element
// and answer are the names on the wire. They are kept apart because they do not always match: the
// record KivNewSessionVer14Response, for example, travels as KivNewSessionResponseVer14.
struct CallCase {
    const char *request;  /* request record */
    // Tells the test to expect the record inside innerStruct, followed by the gateway's address
    // and port. It follows the shape of the request and not the Px prefix: the PxKivStart row has
    // it false because its members stand directly in the element.
    bool proxied;         /* sent as Px<request> with innerStruct */
    const char *element;  /* request element, without "qmx:" */
    const char *response; /* response record */
    const char *answer;   /* response element, without "qmx:" */
    // Takes the endpoint, the slots for the outputs and the pointer to the fault text buffer, and
    // passes on the client call's return value, 0 for success.
    std::function<int(const char *, Outputs &, char **)> call;
};

// Expands to two arguments, the address and the port, so it must stand exactly where a proxied
// call takes both. The test spells out the same values in the XML it expects; change them
// together.
#define PX "10.0.0.9", 4242

// Two rules hold for each row. The k-th member of the request record is passed as "v<k>" or k,
// since members_xml builds the expected request that way. Output slots are handed over in the
// order of the response record, strings from s[0] and integers from i[0], since the test walks the
// record and takes the next slot of the matching kind.
const CallCase kCalls[] = {
    {"KivConfigVer1", false, "KivConfigVer1", "KivConfigVer1Response", "KivConfigVer1tResponse",
     [](const char *ep, Outputs &o, char **m) {
         // The numbers are positions: configVersion is the record's second member, helloInterval
         // the ninth and flags the eleventh, which gives 2, 9 and 11 among the strings.
         return kiv_config_ver1(ep, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", 9, "v10", 11,
                                &o.i[0], m);
     }},
    {"KivConfigVer13", false, "KivConfigVer13", "KivConfigVer13Response", "KivConfigVer13Response",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_config_ver13(ep, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", 9, "v10", 11, 12,
                                 &o.i[0], m);
     }},
    {"KivConfigVer14", false, "KivConfigVer14", "KivConfigVer14Response", "KivConfigVer14Response",
     [](const char *ep, Outputs &o, char **m) {
         // The record alternates kinds late in its list: altGatewayProxy is "v16", its port 17,
         // blackSites "v18", and gracePeriod, defaultUp and defaultDown are 19, 20 and 21.
         return kiv_config_ver14(ep, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", 9, "v10", 11, 12,
                                 "v13", "v14", "v15", "v16", 17, "v18", 19, 20, 21, &o.i[0], m);
     }},
    {"KivNewSession", false, "KivNewSession", "KivNewSessionResponse", "KivNewSessiontResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_new_session(ep, "v1", "v2", "v3", "v4", 5, 6, 7, &o.i[0], m);
     }},
    {"KivNewSessionVer14", false, "KivNewSessionVer14", "KivNewSessionVer14Response",
     "KivNewSessionResponseVer14",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_new_session_ver14(ep, "v1", "v2", "v3", "v4", 5, 6, 7, 8, 9, 10, 11, 12,
                                      &o.i[0], m);
     }},
    {"KivGetUsers", false, "KivGetUsers", "KivGetUsersResponse", "KivGetUsersResponse",
     [](const char *ep, Outputs &o, char **m) {
         // Six strings come before the result, so the result is expected to be 107 although it
         // sits in i[0].
         return kiv_get_users(ep, "v1", &o.s[0], &o.s[1], &o.s[2], &o.s[3], &o.s[4], &o.s[5],
                              &o.i[0], m);
     }},
    {"KivGetUsersVer14", false, "KivGetUsersVer14", "KivGetUsersVer14Response",
     "KivGetUsersVer14Response",
     [](const char *ep, Outputs &o, char **m) {
         // All eleven strings of the response are taken, flags among them, which this response
         // declares as a string. The result is the twelfth member and is expected to be 112.
         return kiv_get_users_ver14(ep, "v1", "v2", "v3", &o.s[0], &o.s[1], &o.s[2], &o.s[3],
                                    &o.s[4], &o.s[5], &o.s[6], &o.s[7], &o.s[8], &o.s[9], &o.s[10],
                                    &o.i[0], m);
     }},
    {"KivGetNumUsers", false, "KivGetNumUsers", "KivGetNumUsersResponse", "KivGetNumUsersResponse",
     [](const char *ep, Outputs &o, char **m) {
         // Both outputs are integers, so their order matters: numUsers goes to i[0] and is
         // expected to be 101, the result to i[1] as 102.
         return kiv_get_num_users(ep, "v1", &o.i[0], &o.i[1], m);
     }},
    {"KivAction", false, "KivAction", "KivActionResponse", "KivActionResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_action(ep, "v1", 2, "v3", "v4", "v5", &o.i[0], m);
     }},
    {"KivAction13", false, "KivAction13", "KivAction13Response", "KivAction13Response",
     [](const char *ep, Outputs &o, char **m) {
         // The ipAddr member, absent from KivAction, is the fourth here and moves the two
         // bandwidth strings on to "v5" and "v6".
         return kiv_action13(ep, "v1", 2, "v3", "v4", "v5", "v6", &o.i[0], m);
     }},
    {"KivActionVer14", false, "KivActioVern14", "KivActionVer14Response", "KivActionVer14Response",
     [](const char *ep, Outputs &o, char **m) {
         // The request element is KivActioVern14 while its record and its answer are spelt
         // KivActionVer14. The comparison is literal, so the element has to stay as the client
         // writes it.
         return kiv_action_ver14(ep, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", &o.i[0], m);
     }},
    {"KivLog", false, "KivLog", "KivLogResponse", "KivLogResponse",
     [](const char *ep, Outputs &o, char **m) {
         // The string logRecords lands in s[0] as r1; logPosition and the result follow in i[0]
         // and i[1] as 102 and 103.
         return kiv_log_operation(ep, "v1", 2, 3, 4, &o.s[0], &o.i[0], &o.i[1], m);
     }},
    {"KivGetInfo", false, "KivGetInfo", "KivGetInfoResponse", "KivGetInfoResponse",
     [](const char *ep, Outputs &o, char **m) { return kiv_get_info(ep, 1, &o.s[0], &o.i[0], m); }},
    {"KivStart", false, "KivStart", "KivStartResponse", "KivStartResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_start(ep, "v1", 2, "v3", 4, &o.i[0], m);
     }},
    {"KivStartVer11", false, "KivStartVer11", "KivStartVer11Response", "KivStartVer11Response",
     [](const char *ep, Outputs &o, char **m) {
         // The outputs are proxyIp, proxyPort, proxyServeTimeout and the result, expected as r1,
         // 102, 103 and 104. They arrive one level deeper than in the other answers; full_answer
         // adds that level.
         return kiv_start_ver11(ep, "v1", 2, "v3", 4, 5, "v6", &o.s[0], &o.i[0], &o.i[1], &o.i[2],
                                m);
     }},
    {"KivStop", false, "KivStop", "KivStopResponse", "KivStopResponse",
     [](const char *ep, Outputs &o, char **m) { return kiv_stop(ep, "v1", &o.i[0], m); }},
    {"KivHello", false, "KivHello", "KivHelloResponse", "KivHelloResponse",
     [](const char *ep, Outputs &o, char **m) { return kiv_hello(ep, "v1", 2, 3, &o.i[0], m); }},
    {"KivHelloVer11", false, "KivHelloVer11", "KivHelloVer11Response", "KivHelloVer11Response",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_hello_ver11(ep, "v1", 2, 3, 4, &o.i[0], m);
     }},
    {"KivHelloVer14", false, "KivHelloVer14", "KivHelloVer14Response", "KivHelloVer14Response",
     [](const char *ep, Outputs &o, char **m) {
         // The usage figures upUsed and downUsed are strings in this record, hence "v8" and "v9"
         // and not numbers.
         return kiv_hello_ver14(ep, "v1", 2, 3, 4, "v5", "v6", "v7", "v8", "v9", &o.i[0], m);
     }},
    {"KivConfigVer1", true, "PxKivConfigVer1", "KivConfigVer1Response", "PxKivConfigVer1tResponse",
     [](const char *ep, Outputs &o, char **m) {
         // The gateway's address and port come before the record's own arguments and are not
         // counted as members, so the numbering starts again at "v1" for guid, as in the direct
         // call.
         return kiv_proxy_config_ver1(ep, PX, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", 9, "v10",
                                      11, &o.i[0], m);
     }},
    {"KivConfigVer13", true, "PxKivConfigVer13", "KivConfigVer13Response",
     "PxKivConfigVer13Response",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_config_ver13(ep, PX, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", 9,
                                       "v10", 11, 12, &o.i[0], m);
     }},
    {"KivConfigVer14", true, "PxKivConfigVer14", "KivConfigVer14Response",
     "PxKivConfigVer14Response",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_config_ver14(ep, PX, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", 9,
                                       "v10", 11, 12, "v13", "v14", "v15", "v16", 17, "v18", 19, 20,
                                       21, &o.i[0], m);
     }},
    {"KivNewSession", true, "PxKivNewSession", "KivNewSessionResponse", "PxKivNewSessiontResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_new_session(ep, PX, "v1", "v2", "v3", "v4", 5, 6, 7, &o.i[0], m);
     }},
    {"KivNewSessionVer14", true, "PxKivNewSessionVer14", "KivNewSessionVer14Response",
     "PxKivNewSessionResponseVer14",
     [](const char *ep, Outputs &o, char **m) {
         // After the four strings, the integers 5 to 12 run from timeOut to flags. Two
         // neighbouring arguments swapped inside the client would show up as swapped numbers in
         // the request.
         return kiv_proxy_new_session_ver14(ep, PX, "v1", "v2", "v3", "v4", 5, 6, 7, 8, 9, 10, 11,
                                            12, &o.i[0], m);
     }},
    {"KivGetUsers", true, "PxKivGetUsers", "KivGetUsersResponse", "PxKivGetUsersResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_get_users(ep, PX, "v1", &o.s[0], &o.s[1], &o.s[2], &o.s[3], &o.s[4],
                                    &o.s[5], &o.i[0], m);
     }},
    {"KivGetUsersVer14", true, "PxKivGetUsersVer14", "KivGetUsersVer14Response",
     "PxKivGetUsersVer14Response",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_get_users_ver14(ep, PX, "v1", "v2", "v3", &o.s[0], &o.s[1], &o.s[2],
                                          &o.s[3], &o.s[4], &o.s[5], &o.s[6], &o.s[7], &o.s[8],
                                          &o.s[9], &o.s[10], &o.i[0], m);
     }},
    {"KivGetNumUsers", true, "PxKivGetNumUsers", "KivGetNumUsersResponse",
     "PxKivGetNumUsersResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_get_num_users(ep, PX, "v1", &o.i[0], &o.i[1], m);
     }},
    {"KivAction", true, "PxKivAction", "KivActionResponse", "PxKivActionResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_action(ep, PX, "v1", 2, "v3", "v4", "v5", &o.i[0], m);
     }},
    {"KivAction13", true, "PxKivAction13", "KivAction13Response", "PxKivAction13Response",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_action13(ep, PX, "v1", 2, "v3", "v4", "v5", "v6", &o.i[0], m);
     }},
    {"KivActionVer14", true, "PxKivActionVer14", "KivActionVer14Response",
     "PxKivActionVer14Response",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_action_ver14(ep, PX, "v1", 2, "v3", "v4", "v5", "v6", "v7", "v8", &o.i[0],
                                       m);
     }},
    {"KivLog", true, "PxKivLog", "KivLogResponse", "PxKivLogResponse",
     [](const char *ep, Outputs &o, char **m) {
         return kiv_proxy_log_operation(ep, PX, "v1", 2, 3, 4, &o.s[0], &o.i[0], &o.i[1], m);
     }},
    {"PxKivStart", false, "PxKivStart", "KivStartResponse", "PxKivStartResponse",
     [](const char *ep, Outputs &o, char **m) {
         // Takes no PX: the client's address and port are members of the record itself, clientIp
         // as "v2" and webPort as 3.
         return kiv_proxy_start(ep, "v1", "v2", 3, &o.i[0], m);
     }},
};

/* The answer that sets every member of the response record. */
std::string full_answer(const CallCase &c)
{
    // Prefix "r" and base 100 are what the test's final loop expects to find in the outputs.
    std::string members = members_xml(c.response, "r", 100);
    std::string resp = c.response;
    if (resp == "KivStartVer11Response") /* its members are in the result record */
        members = "<qmx:KivStartVer11Result>" + members + "</qmx:KivStartVer11Result>";
    return soap_ok(2, std::string("<qmx:") + c.answer + ">" + members + "</qmx:" + c.answer + ">");
}

// Starts the library in both client roles, since kCalls mixes direct and proxied calls in one run.
class Calls : public LibTest
{
  protected:
    void SetUp() override
    {
        LibTest::SetUp();
        // A fatal failure in SetUp keeps googletest from running the test body, so no call is made
        // on a library that did not start.
        ASSERT_EQ(start(KIV_ROLE_CLIENT | KIV_ROLE_PROXY_CLIENT), 0) << text_;
    }
};

// Runs each row against a server of its own, then checks the request first and the outputs after.
// An ASSERT that fails leaves the whole test, so the rows after it are not tried; the trace names
// the element it stopped at.
TEST_F(Calls, EachCallWritesItsRecordAndTakesEveryMemberOfTheAnswer)
{
    const TestPki &pki = test_pki();
    for (const CallCase &c : kCalls) {
        SCOPED_TRACE(c.element);
        // The answer function captures the row by reference, which holds because the server lives
        // only within this pass of the loop.
        ScriptServer server(server_tls(pki.cfg_server.c_str(), pki.ca1.c_str()),
                            [&](const std::string &) { return full_answer(c); });
        Outputs o;
        ASSERT_EQ(c.call(server.endpoint().c_str(), o, &message_), 0) << text_;

        // The server is new for this row, so a count of one shows that the call sent its request
        // exactly once. It also guards the index 0 used below.
        ASSERT_EQ(server.requests().size(), 1u);
        std::string members = members_xml(c.request, "v", 0);
        // The gateway's address and port stand after the closing innerStruct tag, outside the
        // record.
        if (c.proxied)
            members = "<qmx:innerStruct>" + members +
                      "</qmx:innerStruct><qmx:clientAddr>10.0.0.9</qmx:clientAddr>"
                      "<qmx:clientPort>4242</qmx:clientPort>";
        // The body is compared as one string, so a missing, extra, renamed or reordered member
        // fails, and so does a change of prefix or of white space between elements.
        EXPECT_EQ(body_of(server.requests()[0]),
                  std::string("<qmx:") + c.element + ">" + members + "</qmx:" + c.element + ">");

        // The slots of each kind have their own index, while k counts across both kinds. For
        // KivGetUsersResponse, s runs to 6 over r1 to r6, and the result is then i[0] with k at 7,
        // giving 107.
        size_t s = 0, i = 0;
        int k = 0;
        for (const Member &m : members_of(c.response)) {
            k++;
            if (m.text) {
                ASSERT_NE(o.s[s], nullptr) << m.name;
                // The slot index advances inside the macro, which is sound because googletest
                // evaluates each argument once.
                EXPECT_STREQ(o.s[s++], ("r" + std::to_string(k)).c_str()) << m.name;
            } else {
                EXPECT_EQ(o.i[i++], 100 + k) << m.name;
            }
        }
    }
}

} // namespace
