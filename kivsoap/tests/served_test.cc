/*
 * Serving on the main server, end to end over TLS on 127.0.0.1: every
 * served operation reaches its callback with its members in record order
 * and is answered with what the callback filled in; operations without a
 * callback; dispatch by element name; SOAP 1.1; client certificates; one
 * slow or failing connection never holding up the others.
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

/* What the callbacks saw and gave; callbacks run on serving threads. */
struct Seen {
    // Guards the members below. The recorder holds it for a whole call, and a test that reads them
    // under it cannot see a half-recorded call.
    std::mutex lock;
    std::vector<std::string> args; /* request members, as text */
    std::vector<std::string> outs; /* what the callback filled in, in its order */
    int calls = 0;
};
// Global because the callbacks are plain function pointers with no argument through which a test
// could pass its own state.
Seen seen;
// Atomic because tests set it without taking the lock while serving threads read it. reset_seen
// leaves it alone.
std::atomic<int> next_result{0};

// Returns a copy with its terminator in memory from the library's allocator, so it outlives the
// callback's own locals.
char *lib_string(const std::string &s)
{
    char *p = (char *)kiv_soap_alloc_mem((int)s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The four overloads sort a callback's parameters by type: const char * and int are request
// members, char ** and int * are outputs to fill. They do no locking, so the caller must hold
// seen.lock. A null string is recorded as "(null)", which keeps its place in the list.
void take(const char *s)
{
    seen.args.push_back(s ? s : "(null)");
}
void take(int v)
{
    seen.args.push_back(std::to_string(v));
}
// Numbers the output by how many came before it, so the first is "o1" and the second "o2",
// whichever type the others have.
void take(char **p)
{
    *p = lib_string("o" + std::to_string(seen.outs.size() + 1));
    seen.outs.push_back(*p);
}
// Shares its count with the string outputs: after one string the next integer is 502, not 501. A
// mix-up of outputs therefore shows in the value.
void take(int *p)
{
    *p = 500 + (int)seen.outs.size() + 1;
    seen.outs.push_back(std::to_string(*p));
}

/* A callback of any operation's type that records its arguments and fills
 * its outputs. */
template <typename F> struct Recorder;
// The specialization takes the parameter types out of a callback's pointer type, so call has
// exactly the signature that the operation's setter wants.
template <typename... A> struct Recorder<int (*)(A...)> {
    static int call(A... a)
    {
        // Taken once here for all the take calls; std::mutex is not recursive, so they must not
        // lock it again.
        std::lock_guard<std::mutex> hold(seen.lock);
        // The comma fold that follows runs left to right, so arguments are recorded and outputs
        // numbered in parameter order.
        seen.calls++;
        (take(a), ...);
        return next_result.load();
    }
};

// Emptying outs also starts the output numbering again at "o1" or 501.
void reset_seen(void)
{
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.args.clear();
    seen.outs.clear();
    seen.calls = 0;
}

/* Request members: string member n is "s<n>", integer member n is 100+n;
 * types spells them ('s' or 'i'), in record order. */
std::vector<std::string> expected_args(const char *types)
{
    // "sis" gives "s1", "102", "s3". The number is the position among all members, not among those
    // of one type, so two swapped members of the same type are caught.
    std::vector<std::string> v;
    for (int i = 0; types[i]; i++)
        v.push_back(types[i] == 's' ? "s" + std::to_string(i + 1) : std::to_string(100 + i + 1));
    return v;
}

// Spells a null output as take spells a null argument, since constructing a std::string from null
// is undefined.
std::string str(const char *s)
{
    return s ? s : "(null)";
}

// Eleven strings is what KivGetUsersVer14 needs, the widest row. The integers start at -1, which
// no recorder fills in, so an output that the call left alone can be told from one it set.
struct Outs {
    char *s[11] = {};
    int n[3] = {-1, -1, -1};
    int result = -1;
};

// One row ties an operation to its member types, the registration of its recorder, the client call
// that sends the matching values, and the outputs put in the callback's order. A new operation
// needs only a new row to be covered by both table-driven tests.
struct OpCase {
    const char *op;
    const char *types;
    // Kept apart from the call so that the test without callbacks can run the same rows and simply
    // leave this out.
    std::function<void()> enable;
    std::function<int(const char *ep, Outs &o, char **msg)> call;
    /* the outputs the call returned, in the callback's order */
    std::function<std::vector<std::string>(const Outs &o)> outs;
};

// For the operations whose only output is the result, which Outs holds separately.
std::vector<std::string> none(const Outs &)
{
    return {};
}

std::vector<std::string> strings(const Outs &o, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back(str(o.s[i]));
    return v;
}

// The type given here also fixes the recorder's signature, so a setter paired with the wrong
// callback type does not compile.
#define ENABLE(setter, type) [] { setter(&Recorder<type>::call); }

const std::vector<OpCase> &op_cases(void)
{
    // Built on first use and then shared by the tests that walk it. The literals in each call must
    // follow expected_args: in the first row "sissssssisi" puts integers at positions 2, 9 and 11,
    // hence 102, 109 and 111.
    static const std::vector<OpCase> cases = {
        {"KivConfigVer1", "sissssssisi", ENABLE(kiv_set_config_ver1_func, kiv_config_ver1_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_config_ver1(ep, "s1", 102, "s3", "s4", "s5", "s6", "s7", "s8", 109, "s10",
                                    111, &o.result, m);
         },
         none},
        {"KivConfigVer13", "sissssssisii", ENABLE(kiv_set_config_ver13_func, kiv_config_ver13_func),
         [](const char *ep, Outs &o, char **m) {
             // One integer more than the row before, at position 12, hence 112.
             return kiv_config_ver13(ep, "s1", 102, "s3", "s4", "s5", "s6", "s7", "s8", 109, "s10",
                                     111, 112, &o.result, m);
         },
         none},
        {"KivConfigVer14", "sissssssisiissssisiii",
         ENABLE(kiv_set_config_ver14_func, kiv_config_ver14_func),
         [](const char *ep, Outs &o, char **m) {
             // Twenty-one members; the integers at 2, 9, 11, 12, 17 and 19 to 21 match the 'i'
             // positions of the types.
             return kiv_config_ver14(ep, "s1", 102, "s3", "s4", "s5", "s6", "s7", "s8", 109, "s10",
                                     111, 112, "s13", "s14", "s15", "s16", 117, "s18", 119, 120,
                                     121, &o.result, m);
         },
         none},
        {"KivNewSession", "ssssiii", ENABLE(kiv_set_new_session_func, kiv_new_session_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_new_session(ep, "s1", "s2", "s3", "s4", 105, 106, 107, &o.result, m);
         },
         none},
        {"KivNewSessionVer14", "ssssiiiiiiii",
         ENABLE(kiv_set_new_session_ver14_func, kiv_new_session_ver14_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_new_session_ver14(ep, "s1", "s2", "s3", "s4", 105, 106, 107, 108, 109, 110,
                                          111, 112, &o.result, m);
         },
         none},
        {"KivGetUsers", "s", ENABLE(kiv_set_get_users_func, kiv_get_users_func),
         [](const char *ep, Outs &o, char **m) {
             // The six strings go into s[0] to s[5] in the callback's order, so strings(o, 6)
             // needs no rearranging.
             return kiv_get_users(ep, "s1", &o.s[0], &o.s[1], &o.s[2], &o.s[3], &o.s[4], &o.s[5],
                                  &o.result, m);
         },
         [](const Outs &o) { return strings(o, 6); }},
        {"KivGetUsersVer14", "sss", ENABLE(kiv_set_get_users_ver14_func, kiv_get_users_ver14_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_get_users_ver14(ep, "s1", "s2", "s3", &o.s[0], &o.s[1], &o.s[2], &o.s[3],
                                        &o.s[4], &o.s[5], &o.s[6], &o.s[7], &o.s[8], &o.s[9],
                                        &o.s[10], &o.result, m);
         },
         [](const Outs &o) { return strings(o, 11); }},
        {"KivGetNumUsers", "s", ENABLE(kiv_set_get_num_users_func, kiv_get_num_users_func),
         [](const char *ep, Outs &o, char **m) {
             // As the first output of its callback the number comes back as 501.
             return kiv_get_num_users(ep, "s1", &o.n[0], &o.result, m);
         },
         [](const Outs &o) { return std::vector<std::string>{std::to_string(o.n[0])}; }},
        {"KivAction", "sisss", ENABLE(kiv_set_action_func, kiv_action_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_action(ep, "s1", 102, "s3", "s4", "s5", &o.result, m);
         },
         none},
        {"KivAction13", "sissss", ENABLE(kiv_set_action13_func, kiv_action13_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_action13(ep, "s1", 102, "s3", "s4", "s5", "s6", &o.result, m);
         },
         none},
        {"KivActionVer14", "sissssss", ENABLE(kiv_set_action_ver14_func, kiv_action_ver14_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_action_ver14(ep, "s1", 102, "s3", "s4", "s5", "s6", "s7", "s8", &o.result,
                                     m);
         },
         none},
        /* the callback takes the position first, the call returns the
         * records first */
        {"KivLog", "siii", ENABLE(kiv_set_log_func, kiv_log_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_log_operation(ep, "s1", 102, 103, 104, &o.s[0], &o.n[0], &o.result, m);
         },
         [](const Outs &o) {
             // The callback fills the position first, giving 501, and then the records, giving
             // "o2". Listing n[0] before s[0] restores that order for the comparison.
             return std::vector<std::string>{std::to_string(o.n[0]), str(o.s[0])};
         }},
        {"KivGetInfo", "i", ENABLE(kiv_set_get_info_func, kiv_get_info_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_get_info(ep, 101, &o.s[0], &o.result, m);
         },
         [](const Outs &o) { return strings(o, 1); }},
        {"KivStart", "sisi", ENABLE(kiv_set_start_func, kiv_start_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_start(ep, "s1", 102, "s3", 104, &o.result, m);
         },
         none},
        {"KivStartVer11", "sisiis", ENABLE(kiv_set_start_ver11_func, kiv_start_ver11_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_start_ver11(ep, "s1", 102, "s3", 104, 105, "s6", &o.s[0], &o.n[0], &o.n[1],
                                    &o.result, m);
         },
         [](const Outs &o) {
             // Here the string comes first, so the expected outputs are "o1", "502" and "503".
             return std::vector<std::string>{str(o.s[0]), std::to_string(o.n[0]),
                                             std::to_string(o.n[1])};
         }},
        {"KivStop", "s", ENABLE(kiv_set_stop_func, kiv_stop_func),
         [](const char *ep, Outs &o, char **m) { return kiv_stop(ep, "s1", &o.result, m); }, none},
        {"KivHello", "sii", ENABLE(kiv_set_kiv_hello_func, kiv_hello_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_hello(ep, "s1", 102, 103, &o.result, m);
         },
         none},
        {"KivHelloVer11", "siii", ENABLE(kiv_set_hello_ver11_func, kiv_hello_ver11_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_hello_ver11(ep, "s1", 102, 103, 104, &o.result, m);
         },
         none},
        {"KivHelloVer14", "siiisssss", ENABLE(kiv_set_hello_ver14_func, kiv_hello_ver14_func),
         [](const char *ep, Outs &o, char **m) {
             return kiv_hello_ver14(ep, "s1", 102, 103, 104, "s5", "s6", "s7", "s8", "s9",
                                    &o.result, m);
         },
         none},
    };
    return cases;
}

class Served : public LibTest
{
  protected:
    void SetUp() override
    {
        LibTest::SetUp();
        reset_seen();
        // Both roles are on because the table's client calls leave from the same library that
        // serves them.
        ASSERT_EQ(start(KIV_ROLE_CLIENT | KIV_ROLE_SERVER), 0) << text_;
    }

    /* One request over a fresh TLS connection with the test configuration
     * server's client certificate; the answer, or "" when none came. */
    std::string exchange(const std::string &request, const char *cert = nullptr)
    {
        const TestPki &pki = test_pki();
        PeerConn c;
        // A null cert means the configuration server's client certificate, not a connection
        // without one; a test that wants none must use PeerConn itself.
        if (!c.connect_to(bound_, cert ? cert : pki.cfg_client.c_str(), pki.ca1.c_str()))
            return "";
        // The send result is not checked: a peer that refused the connection shows as an empty
        // answer anyway.
        c.send_all(request);
        return c.read_message();
    }
};

TEST_F(Served, EveryOperationReachesItsCallbackInRecordOrderAndAnswersWhatItFilled)
{
    int n = 0;
    for (const OpCase &c : op_cases()) {
        reset_seen();
        c.enable();
        // Each operation gets a result of its own, 7001 for the first and 7002 for the second, so
        // one left over from the row before cannot pass.
        next_result = 7000 + ++n;
        Outs o;
        // The return value tells only whether the exchange worked. What the callback returned
        // arrives separately in o.result.
        ASSERT_EQ(c.call(endpoint().c_str(), o, &message_), 0) << c.op << ": " << text_;
        // The callback ran on a serving thread, so its records are read under the lock it wrote
        // them with.
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(seen.calls, 1) << c.op;
        EXPECT_EQ(seen.args, expected_args(c.types)) << c.op;
        // Both lists are in the callback's order; the row's outs function has already undone any
        // difference in the client call.
        EXPECT_EQ(c.outs(o), seen.outs) << c.op;
        EXPECT_EQ(o.result, 7000 + n) << c.op;
    }
}

TEST_F(Served, OperationWithoutCallbackAnswersZeroAndNoStrings)
{
    // The enable function is left out on purpose, so no recorder is registered for these calls.
    for (const OpCase &c : op_cases()) {
        Outs o;
        ASSERT_EQ(c.call(endpoint().c_str(), o, &message_), 0) << c.op << ": " << text_;
        if (!strcmp(c.op, "KivStartVer11")) {
            /* no result record at all: the call says 1, the proxy settings
             * stay as they were */
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(o.s[0], nullptr);
            EXPECT_EQ(o.n[0], -1);
            continue;
        }
        // o.result started at -1, so the 0 was written by the call.
        EXPECT_EQ(o.result, 0) << c.op;
        for (char *s : o.s)
            EXPECT_EQ(s, nullptr) << c.op;
    }
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(Served, RegisteringNullAnswersZeroAgain)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    next_result = 9;
    int result = -1;
    ASSERT_EQ(kiv_hello(endpoint().c_str(), "g", 1, 2, &result, &message_), 0);
    EXPECT_EQ(result, 9);
    // result still holds 9 at this point, so the 0 checked next has to come from the second
    // answer.
    kiv_set_kiv_hello_func(nullptr);
    ASSERT_EQ(kiv_hello(endpoint().c_str(), "g", 1, 2, &result, &message_), 0);
    EXPECT_EQ(result, 0);
}

TEST_F(Served, BothElementNamesOfTheActionRequestReachTheSameCallback)
{
    kiv_set_action_ver14_func(&Recorder<kiv_action_ver14_func>::call);
    next_result = 14;
    // Requests are accepted under either spelling, while the answer is expected under one name for
    // both.
    for (const char *element : {"qmx:KivActioVern14", "qmx:KivActionVer14"}) {
        reset_seen();
        std::string body = std::string("<") + element + "><qmx:guid>g</qmx:guid><qmx:opcode>3" +
                           "</qmx:opcode></" + element + ">";
        std::string answer = exchange(soap_post(2, body));
        EXPECT_EQ(first_body_element(answer), "qmx:KivActionVer14Response") << element;
        EXPECT_EQ(element_text(answer, "qmx:KivActionVer14Result"), "14") << element;
        EXPECT_EQ(seen.calls, 1) << element;
        // Only guid and opcode are sent. The callback still gets its full eight arguments, with
        // the members that were left out recorded too.
        EXPECT_EQ(seen.args.size(), 8u) << element;
    }
}

TEST_F(Served, Soap11RequestIsAnsweredInSoap11)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    next_result = 11;
    std::string answer =
        exchange(soap_post(1, "<qmx:KivHello><qmx:guid>g</qmx:guid><qmx:helloInterval>60"
                              "</qmx:helloInterval></qmx:KivHello>"));
    // The envelope's namespace is what tells the SOAP versions apart, so the answer must hold the
    // 1.1 name and not the 1.2 one. The text/xml content type belongs to 1.1 as well; 1.2 uses
    // application/soap+xml.
    EXPECT_NE(answer.find("http://schemas.xmlsoap.org/soap/envelope/"), std::string::npos);
    EXPECT_EQ(answer.find("http://www.w3.org/2003/05/soap-envelope"), std::string::npos);
    EXPECT_NE(http_head(answer).find("text/xml"), std::string::npos);
    EXPECT_EQ(element_text(answer, "qmx:KivHelloResult"), "11");
    // The middle member, the configuration version, was not sent and arrives as 0 in its own
    // place. The interval does not move up.
    EXPECT_EQ(seen.args, (std::vector<std::string>{"g", "0", "60"}));
}

TEST_F(Served, RequestsThatReachNoCallback)
{
    // Stays registered for the cases below, so a nil KivAlive that got through to the callback
    // would be counted.
    kiv_set_alive_func(&Recorder<kiv_alive_func>::call);
    next_result = 5;
    /* KivAlive has no client call of its own */
    std::string alive =
        exchange(soap_post(2, "<qmx:KivAlive><qmx:flags>4</qmx:flags></qmx:KivAlive>"));
    EXPECT_EQ(element_text(alive, "qmx:KivAliveResult"), "5");
    EXPECT_EQ(seen.args, (std::vector<std::string>{"4"}));
    // Drops the successful call above; the zero at the end is to count the three cases only.
    reset_seen();

    struct {
        const char *body;
        const char *expect; /* in the answer */
    } cases[] = {
        /* the proxy's announcement is answered 0 by a library */
        {"<qmx:PxKivStart><qmx:guid>g</qmx:guid></qmx:PxKivStart>", "<qmx:KivStartResult>0<"},
        {"<qmx:KivNoSuchThing/>", "Method 'qmx:KivNoSuchThing' not implemented"},
        {"<qmx:KivAlive xsi:nil=\"true\"/>", "Missing request element"},
    };
    for (auto &c : cases) {
        std::string answer = exchange(soap_post(2, c.body));
        EXPECT_NE(answer.find(c.expect), std::string::npos) << c.body << "\n" << answer;
    }
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(Served, Utf8StringsArriveAndAreAnsweredAsUtf8)
{
    /* "Zoë-€-漢"; 漢 cut to its low 8 bits is a double quote */
    const std::string name = "Zo\xC3\xAB-\xE2\x82\xAC-\xE6\xBC\xA2";
    kiv_set_new_session_func(&Recorder<kiv_new_session_func>::call);
    next_result = 0;
    std::string answer =
        exchange(soap_post(2, "<qmx:KivNewSession><qmx:guid>g</qmx:guid><qmx:userName>" + name +
                                  "</qmx:userName></qmx:KivNewSession>"));
    EXPECT_EQ(element_text(answer, "qmx:KivNewSessionResult"), "0") << answer;
    ASSERT_EQ(seen.args.size(), 7u);
    // userName is the fourth member of the record, hence index 3, although the request sends it
    // second.
    EXPECT_EQ(seen.args[3], name);

    // The callback has to be a lambda without captures to convert to a function pointer, and a
    // static can be used without capturing it.
    static std::string answered;
    answered = name;
    kiv_set_get_info_func([](int, char **info) {
        *info = lib_string(answered);
        return 0;
    });
    answer = exchange(soap_post(2, "<qmx:KivGetInfo><qmx:flags>1</qmx:flags></qmx:KivGetInfo>"));
    EXPECT_EQ(element_text(answer, "qmx:info"), name) << answer;
}

/* A POST of XML without a SOAP 1.2 or 1.1 envelope is not SOAP: a
 * VersionMismatch fault says so, rather than a silent close. */
TEST_F(Served, PostWithoutASoapEnvelopeGetsAVersionMismatchFault)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    const std::string ns = kivsoap_protocol_ns();
    // Three ways to lack a SOAP envelope: a bare request, an envelope in a foreign namespace, and
    // one in no namespace. The explicit std::string on the last gives the list a single element
    // type, which the deduction needs.
    for (const std::string &xml :
         {"<qmx:KivHello xmlns:qmx=\"" + ns + "\"><qmx:guid>g</qmx:guid></qmx:KivHello>",
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://bogus.test/\"><SOAP-ENV:Body>"
          "<qmx:KivHello xmlns:qmx=\"" +
              ns + "\"/></SOAP-ENV:Body></SOAP-ENV:Envelope>",
          std::string("<Envelope><Body/></Envelope>")}) {
        // The HTTP part is well formed and its length is right, so the XML alone can be the reason
        // for the fault.
        std::string answer = exchange("POST / HTTP/1.1\r\nHost: gw\r\nContent-Type: text/xml\r\n"
                                      "Content-Length: " +
                                      std::to_string(xml.size()) + "\r\n\r\n" + xml);
        EXPECT_NE(answer.find("VersionMismatch"), std::string::npos) << xml << "\n" << answer;
        EXPECT_NE(answer.find("<SOAP-ENV:Fault>"), std::string::npos) << answer;
    }
    EXPECT_EQ(seen.calls, 0);
}

/* SOAP messages carry no document type declaration: one that does is
 * refused with a sender fault before it is parsed, however it travels. */
TEST_F(Served, RequestWithADoctypeGetsASenderFaultAndReachesNoCallback)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    next_result = 0;
    // The guid refers to the entity that the DOCTYPE declares. If the declaration were acted on,
    // the callback would see "expanded" as the guid.
    const std::string hello = "<qmx:KivHello><qmx:guid>&e;</qmx:guid></qmx:KivHello>";
    std::string plain = soap_post(2, hello);
    size_t xml_at = plain.find("<?xml");
    // The 2 steps over "?>", so decl_end is where the envelope's text begins and where the DOCTYPE
    // is put in.
    size_t decl_end = plain.find("?>", xml_at) + 2;
    const std::string dtd = "<!DOCTYPE x [<!ENTITY e \"expanded\">]>";
    std::string xml = plain.substr(xml_at, decl_end - xml_at) + dtd + plain.substr(decl_end);
    std::string no_decl = plain.substr(decl_end); /* the DOCTYPE first of all */
    const char *head = "POST / HTTP/1.1\r\nHost: gw\r\nContent-Type: application/soap+xml\r\n";
    auto sized = [&](const std::string &body) {
        return head + std::string("Content-Length: ") + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    auto chunked = [&](const std::string &body) {
        std::string msg = head + std::string("Transfer-Encoding: chunked\r\n\r\n");
        // The nine characters of "<!DOCTYPE" cannot fit in a seven-byte chunk, so the word always
        // straddles a boundary. A check that looks at one chunk at a time would miss it.
        for (size_t at = 0; at < body.size(); at += 7) { /* "<!DOCTY" "PE x [<" ... */
            std::string part = body.substr(at, 7);
            char size[16];
            // Chunk sizes are hexadecimal in HTTP. A full part is announced as 7, the last one by
            // whatever is left.
            snprintf(size, sizeof(size), "%zx\r\n", part.size());
            msg += size + part + "\r\n";
        }
        // A chunk of size zero followed by an empty line ends the body.
        return msg + "0\r\n\r\n";
    };
    struct {
        const char *name;
        std::string request;
    } cases[] = {
        {"after the XML declaration", sized(xml)},
        {"first of all", sized("<!doctype x>" + no_decl)},
        {"in chunks", chunked(xml)},
    };
    for (auto &c : cases) {
        reset_seen();
        std::string answer = exchange(c.request);
        EXPECT_NE(answer.find("Document type declaration not allowed"), std::string::npos)
            << c.name << "\n"
            << answer;
        // The sender's fault is called Sender in SOAP 1.2 and Client in 1.1. Either will do here.
        EXPECT_TRUE(answer.find("SOAP-ENV:Sender") != std::string::npos ||
                    answer.find("SOAP-ENV:Client") != std::string::npos)
            << c.name << "\n"
            << answer;
        EXPECT_EQ(answer.find("expanded"), std::string::npos) << answer;
        EXPECT_EQ(seen.calls, 0) << c.name;
    }
    /* the same request without the DOCTYPE is served */
    std::string ok = exchange(soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>"));
    // Shows that the DOCTYPE was the reason for the refusals and that the callback was reachable
    // throughout.
    EXPECT_EQ(element_text(ok, "qmx:KivHelloResult"), "0") << ok;
}

/* The end of the body is the end of the message: an envelope left open
 * there is answered with a fault at once, while the client still holds the
 * connection open, not after the server's 30-second receive time-out (the
 * test peer gives up after 10 seconds). */
TEST_F(Served, BodyEndingBeforeItsXmlIsAnsweredAtOnce)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    std::string full = soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>");
    std::string xml = xml_part(full);
    // Three places to stop: 20 bytes before the end, inside the body, and after 10 bytes.
    // "<SOAP-ENV:Body>" has 15 characters, so the second cut falls five characters past the start
    // tag.
    for (size_t keep : {xml.size() - 20, xml.find("<SOAP-ENV:Body>") + 20, (size_t)10}) {
        std::string cut = xml.substr(0, keep);
        const TestPki &pki = test_pki();
        PeerConn c;
        ASSERT_TRUE(c.connect_to(bound_, pki.cfg_client.c_str(), pki.ca1.c_str()));
        // The length announced is that of the cut text, so the HTTP message is complete and only
        // its XML is short. With the full length the server would rightly wait for more.
        ASSERT_TRUE(c.send_all("POST / HTTP/1.1\r\nHost: gw\r\nContent-Type: "
                               "application/soap+xml\r\nContent-Length: " +
                               std::to_string(cut.size()) + "\r\n\r\n" + cut));
        // c is still open while this waits, so the answer cannot have been set off by the client
        // closing.
        std::string answer = c.read_message();
        EXPECT_NE(answer.find("Message ends before its XML does"), std::string::npos)
            << keep << "\n"
            << answer;
    }
    EXPECT_EQ(seen.calls, 0);
}

/* A connection kept alive carries at most its context's keep-alive maximum
 * of requests, however many the peer sends: the last answer closes it. */
TEST_F(Served, KeptAliveConnectionCarriesAtMostItsMaximumOfRequests)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    next_result = 3;
    const std::string plain = soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>");
    /* as a keep-alive client of the runtime sends it, too */
    std::string asked = plain;
    // Goes in right after the request line, as the first header.
    asked.insert(asked.find("\r\n") + 2, "Connection: keep-alive\r\n");
    for (const std::string &request : {plain, asked})
        for (int max : {1, 3}) {
            reset_seen();
            int fds[2];
            // A socket pair stands in for the main server, which closes after one request. The
            // loop can then run on a context whose limit the test chooses.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            struct soap ctx;
            // Keep-alive is set for input and output alike; without it the loop would have no
            // reason to go on after the first answer.
            soap_init2(&ctx, SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE);
            kivsoap_prepare_context(&ctx);
            ctx.max_keep_alive = max;
            // Should the loop miss its limit, the time-out still ends it, so the join below does
            // not hang.
            ctx.recv_timeout = ctx.send_timeout = 5;
            ctx.socket = fds[0];
            // The thread uses ctx by reference, so ctx must not be cleaned up or leave scope
            // before the join.
            std::thread server([&ctx] { serve_loop(&ctx); });
            PeerConn peer;
            peer.accept_from(fds[1], nullptr);
            int answers = 0;
            // Offers two requests more than the maximum: with max 3, five are tried and three
            // answered. A failed send or an empty answer both mean that the server has closed.
            for (int i = 0; i < max + 2; i++) {
                if (!peer.send_all(request))
                    break;
                std::string a = peer.read_message();
                if (a.empty())
                    break;
                answers++;
                EXPECT_EQ(element_text(a, "qmx:KivHelloResult"), "3") << a;
                /* the last one it carries says so */
                EXPECT_EQ(http_head(a).find("Connection: close") != std::string::npos,
                          answers == max)
                    << answers << "\n"
                    << a;
            }
            // After the join the loop has finished, so seen and ctx can be used here without a
            // lock.
            server.join();
            EXPECT_EQ(answers, max);
            EXPECT_EQ(seen.calls, max);
            // The runtime wants this order: its class instances first, then its other data, and
            // the context itself last.
            soap_destroy(&ctx);
            soap_end(&ctx);
            soap_done(&ctx);
        }
}

TEST_F(Served, OneRequestPerConnectionOnTheMainServer)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    const TestPki &pki = test_pki();
    PeerConn c;
    ASSERT_TRUE(c.connect_to(bound_, pki.cfg_client.c_str(), pki.ca1.c_str()));
    std::string hello = soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>");
    // Both requests go out together, so the second is already on its way when the first is
    // answered. The server still has to close without serving it.
    c.send_all(hello + hello);
    EXPECT_EQ(first_body_element(c.read_message()), "qmx:KivHelloResponse");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(Served, ClientCertificatesThatDoNotVerifyAreRefused)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    const TestPki &pki = test_pki();
    std::string hello = soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>");
    /* the second CA is in the "system" store (see lib_fixture.h): refused
     * all the same, as is a client without a certificate */
    struct {
        const char *name;
        const char *cert;
    } refused[] = {{"second CA", pki.rogue_client.c_str()}, {"no certificate", nullptr}};
    for (auto &r : refused) {
        PeerConn c;
        bool up = c.connect_to(bound_, r.cert, pki.ca1.c_str());
        /* TLS 1.3 finishes the client's side before the server refuses */
        if (up) {
            c.send_all(hello);
            // A handshake that seemed to succeed proves nothing, so the refusal is looked for in
            // the missing answer.
            EXPECT_EQ(c.read_message(), "") << r.name;
        }
    }
    EXPECT_EQ(seen.calls, 0);
    /* and the server goes on serving */
    EXPECT_EQ(first_body_element(exchange(hello)), "qmx:KivHelloResponse");
    // A refused client is the client's failure; the serving step must not return 0 for it as
    // though the server were gone.
    EXPECT_EQ(loop_->zero_returns(), 0);
}

TEST_F(Served, StalledHandshakeDoesNotHoldUpOtherClients)
{
    PeerConn staller; /* connects and never says a word */
    ASSERT_TRUE(staller.connect_to(bound_, nullptr, nullptr));
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    next_result = 3;
    int result = -1;
    /* the call's own time-out (3 s) is far shorter than the staller's */
    EXPECT_EQ(kiv_hello(endpoint().c_str(), "g", 1, 2, &result, &message_), 0) << text_;
    // A 3 means the call was served while the silent connection was still open, since that one is
    // closed only afterwards.
    EXPECT_EQ(result, 3);
    staller.close_now();
}

/* The CA signs every gateway's certificate too: a client certificate that
 * names a gateway (a UID) opens nothing on another gateway, and with the
 * configuration server's subject set nothing but that one is served. */
TEST_F(Served, OnlyTheConfigurationServersCertificateIsServed)
{
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    const TestPki &pki = test_pki();
    // Gives a failed connection a text of its own, so a refused case tells in its message at which
    // stage it was turned away.
    auto hello = [this](const std::string &cert) {
        PeerConn c;
        if (!c.connect_to(bound_, cert.c_str(), test_pki().ca1.c_str()))
            return std::string("(no connection)");
        c.send_all(soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>"));
        return first_body_element(c.read_message());
    };
    const std::string served = "qmx:KivHelloResponse";
    struct {
        const char *subject;
        // References to strings held by the test certificates, which outlive the table.
        const std::string &cert;
        bool served;
    } cases[] = {
        {"", pki.gw_client, false},
        {"", pki.gw_client_other, false},
        {"", pki.client_no_uid, true},
        {"", pki.cfg_client, true},
        {pki.cfg_client_subject.c_str(), pki.client_no_uid, false},
        {pki.cfg_client_subject.c_str(), pki.gw_client, false},
        {pki.cfg_client_subject.c_str(), pki.cfg_client, true},
        {"O=Test configuration server,CN=127.0.0.1", pki.cfg_client, true},
        {"O=Test configuration server,CN=127.0.0.1", pki.client_no_uid, false},
    };
    for (auto &c : cases) {
        // Set before connecting, as the setting belongs to the library and not to one connection.
        // The two-part subject in the table names only O and CN, and it too must match the
        // configuration server's certificate and turn away the other one.
        kiv_soap_set_config_server_subject(c.subject);
        std::string answer = hello(c.cert);
        if (c.served)
            EXPECT_EQ(answer, served) << c.subject << " " << c.cert;
        else
            EXPECT_NE(answer, served) << c.subject << " " << c.cert;
    }
    // Takes the restriction off again so that it does not reach into later tests.
    kiv_soap_set_config_server_subject(nullptr);
}

/* Two GetUsersVer14 requests served at once, each callback emptying the
 * pool and allocating its own string, then waiting for the other. */
std::mutex both_lock;
// Signals changes of both_inside, which the callbacks change and read under both_lock.
std::condition_variable both_cv;
int both_inside;

// Each callback leaves a string that names its own guid and returns how many callbacks it saw
// inside. The answer thus tells both whose string was sent and whether the two really overlapped.
int meet_callback(const char *guid, const char *, const char *, char **mac, char **, char **,
                  char **, char **, char **, char **, char **, char **, char **, char **)
{
    kiv_soap_free_mem();
    std::string mine = std::string("users of ") + guid;
    *mac = lib_string(mine);
    std::unique_lock<std::mutex> hold(both_lock);
    both_inside++;
    both_cv.notify_all();
    // The limit of 5 seconds is for a server that runs requests one after the other: the first
    // callback then returns 1 and the test fails instead of hanging. The predicate also covers a
    // wake-up that came before the wait.
    both_cv.wait_for(hold, std::chrono::seconds(5), [] { return both_inside >= 2; });
    // By now both strings exist, so a pool shared between the callbacks would lose the other's
    // string here. The string in *mac must survive this as well, because the answer is written
    // after the return.
    kiv_soap_free_mem();
    return both_inside;
}

TEST_F(Served, TwoCallbacksAtOnceKeepTheirOwnStrings)
{
    // Needs no lock, as no callback runs yet. Without it a repeated run would start at 2 and not
    // wait.
    both_inside = 0;
    kiv_set_get_users_ver14_func(meet_callback);
    std::string answers[2];
    std::thread peers[2];
    for (int i = 0; i < 2; i++)
        peers[i] = std::thread([this, i, &answers] {
            // Each thread writes only its own slot, and the slots are read after both joins.
            answers[i] =
                exchange(soap_post(2, "<qmx:KivGetUsersVer14><qmx:guid>g" + std::to_string(i) +
                                          "</qmx:guid></qmx:KivGetUsersVer14>"));
        });
    for (auto &t : peers)
        t.join();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(element_text(answers[i], "qmx:macAddr"), "users of g" + std::to_string(i));
        // This operation answers with KivGetUsersResult, without the Ver14 of its request. A 2
        // from both shows that neither gave up waiting.
        EXPECT_EQ(element_text(answers[i], "qmx:KivGetUsersResult"), "2") << "ran at once";
    }
}

/* Accept errors of the kind that pass: one aborted connection, descriptors
 * short for a moment.  The step retries them and never reports the server
 * gone. */
SOAP_SOCKET (*real_accept)(struct soap *, SOAP_SOCKET, struct sockaddr *, int *);
// Counts every accept, failed or not; atomic because the serving loop and the test both use it.
std::atomic<int> accept_failures;

// Replaces the server's accept hook. Calls 0, 1 and 2 fail with one error each, and from the
// fourth on the real function is called.
SOAP_SOCKET failing_accept(struct soap *ctx, SOAP_SOCKET s, struct sockaddr *a, int *n)
{
    static const int errors[] = {ECONNABORTED, EMFILE, EPROTO};
    int i = accept_failures.fetch_add(1);
    if (i < 3) {
        // The caller learns the reason from errno, as after a real accept, so it has to be set
        // just before the return.
        errno = errors[i];
        return SOAP_INVALID_SOCKET;
    }
    return real_accept(ctx, s, a, n);
}

TEST(ServedAccept, PassingAcceptErrorsAreRetried)
{
    clear_callbacks();
    int port = free_port();
    kiv_soap_config c = test_config(KIV_ROLE_CLIENT | KIV_ROLE_SERVER, port, free_port());
    int bound = 0;
    ASSERT_EQ(kiv_soap_init(&c, &bound, nullptr), 0);
    // Saved and replaced after the library is initialised but before the loop starts, so the first
    // accept already goes through the failing one and no thread sees the pointer change.
    real_accept = kiv_lib.main_server.faccept;
    accept_failures = 0;
    kiv_lib.main_server.faccept = failing_accept;
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    next_result = 21;
    {
        // The block ends the loop's lifetime before the real accept is put back below.
        ServerLoop loop(bound);
        int result = -1;
        std::string ep = "https://127.0.0.1:" + std::to_string(bound) + "/";
        EXPECT_EQ(kiv_hello(ep.c_str(), "g", 1, 2, &result, nullptr), 0);
        EXPECT_EQ(result, 21);
        // Three failures and at least one accept that went through make four. The client's single
        // call had to outlast them.
        EXPECT_GE(accept_failures.load(), 4);
        // A 0 from the step would mean that one of the passing errors was taken for the end of the
        // server.
        EXPECT_EQ(loop.zero_returns(), 0);
    }
    kiv_lib.main_server.faccept = real_accept;
    // Waits for requests still being served before the library they use is shut down.
    EXPECT_TRUE(wait_serving_done());
    kiv_soap_deinit(nullptr);
    clear_callbacks();
}

TEST(ServedUninitialised, RequestGetsNoAnswerAndReachesNoCallback)
{
    clear_callbacks();
    reset_seen();
    // The test means something only if the library is down, so one left initialised by an earlier
    // test stops it here.
    ASSERT_EQ(kiv_soap_initialized(), 0);
    kiv_set_kiv_hello_func(&Recorder<kiv_hello_func>::call);
    MemContext c;
    // The request is valid and its callback registered, leaving the uninitialised library as the
    // reason for the refusal. It ends like a closed connection, with SOAP_EOF.
    EXPECT_EQ(c.serve(soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>")),
              SOAP_EOF);
    EXPECT_EQ(c.wire().out.find("KivHelloResponse"), std::string::npos);
    EXPECT_EQ(seen.calls, 0);
    // Removes the registration, which is global and would otherwise carry over to the next test.
    clear_callbacks();
}

} // namespace
