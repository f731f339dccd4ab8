/*
 * Client calls against a stand-in configuration server (a scripted TLS
 * server with its own certificate of the common CA): fault texts of failing
 * calls, outputs left alone on failure, time-outs, the Start answer without
 * its result record, returned strings that outlive later calls, and calls
 * of two threads.
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <string.h>

#include <thread>

namespace
{

// Starts the library with the client role alone, which is enough for the direct calls made here.
class Client : public LibTest
{
  protected:
    void SetUp() override
    {
        LibTest::SetUp();
        ASSERT_EQ(start(KIV_ROLE_CLIENT), 0) << text_;
    }

    // The server side that the client accepts: the configuration server's certificate together
    // with the first CA. The refusal test builds its own context from pki.rogue_server instead.
    static SSL_CTX *config_server_tls(void)
    {
        const TestPki &pki = test_pki();
        return server_tls(pki.cfg_server.c_str(), pki.ca1.c_str());
    }
};

// Answers any request with the result 4, the value the tests look for to know that an answer was
// taken. Its signature is that of a server's answer function, so it can be passed by name.
std::string hello_ok(const std::string &)
{
    return soap_ok(2, "<qmx:KivHelloVer14Response><qmx:KivHelloVer14Result>4"
                      "</qmx:KivHelloVer14Result></qmx:KivHelloVer14Response>");
}

// A valid call with fixed arguments, so that the tests vary only the endpoint, the result slot and
// the message buffer. It returns the client call's own code, 0 for success.
int hello14(const std::string &ep, int *result, char **message)
{
    return kiv_hello_ver14(ep.c_str(), "gw", 3, 60, 1, "u1;", "m1;", "i1;", "1;", "2;", result,
                           message);
}

// The text is the reason, then ": " and the detail with its markup kept. Without a detail the
// reason stands alone, with no separator after it. Both fault versions must give the same form.
TEST_F(Client, FaultTextsOfAnsweredFaults)
{
    struct Case {
        int version;
        const char *reason, *detail, *text;
    } cases[] = {
        {2, "No such gateway", "<why>unknown guid</why>",
         "No such gateway: <why>unknown guid</why>"},
        {2, "Reason alone", nullptr, "Reason alone"},
        {1, "Old style", "<why>1.1</why>", "Old style: <why>1.1</why>"},
        {1, "Old style alone", nullptr, "Old style alone"},
    };
    for (const Case &c : cases) {
        ScriptServer server(config_server_tls(), [&](const std::string &) {
            return soap_fault(c.version, c.reason, c.detail);
        });
        // No answer here carries 77, so finding it afterwards shows that the failed call did not
        // write the result.
        int result = 77;
        // Fills the buffer behind message_ with other text, so a call that wrote nothing cannot
        // pass on the text of the case before.
        strcpy(text_, "before");
        EXPECT_EQ(hello14(server.endpoint(), &result, &message_), SOAP_SVR_FAULT) << c.reason;
        EXPECT_STREQ(text_, c.text);
        EXPECT_EQ(result, 77) << "outputs untouched on failure";
    }
}

TEST_F(Client, FaultTextsOfTransportFailures)
{
    const TestPki &pki = test_pki();
    int result = 77;
    /* nobody listening */
    std::string closed = "https://127.0.0.1:" + std::to_string(free_port()) + "/";
    // The port was picked as a free one, so the connection itself fails and the text has to
    // mention connecting.
    EXPECT_NE(hello14(closed, &result, &message_), 0);
    EXPECT_NE(strstr(text_, "connect"), nullptr) << text_;

    /* a server whose certificate is of the second CA (the one in the
     * "system" store): refused */
    {
        ScriptServer rogue(server_tls(pki.rogue_server.c_str(), nullptr), hello_ok);
        // Emptied because the failed connection above left its text here; what is found below then
        // comes from this call.
        text_[0] = '\0';
        EXPECT_EQ(hello14(rogue.endpoint(), &result, &message_), SOAP_SSL_ERROR);
        EXPECT_NE(text_[0], '\0');
        // The server may have recorded nothing or an empty request, depending on how far the
        // connection got. Either way no request content reached a server that the client refused.
        EXPECT_TRUE(rogue.requests().empty() || rogue.requests()[0].empty());
    }
    /* a server that accepts and never answers: the call ends by its own
     * time-out, and the next call is not held up */
    {
        ScriptServer mute(config_server_tls(), [](const std::string &) { return std::string(); });
        EXPECT_NE(hello14(mute.endpoint(), &result, &message_), 0);
        EXPECT_NE(text_[0], '\0');
        ScriptServer good(config_server_tls(), hello_ok);
        EXPECT_EQ(hello14(good.endpoint(), &result, &message_), 0) << text_;
        EXPECT_EQ(result, 4);
    }
}

// Covers both ways of giving no buffer: a null argument, and a pointer that is itself null. The
// call must still fail normally, and must not put a buffer of its own into the caller's pointer.
TEST_F(Client, NoTextIsWrittenWithoutABuffer)
{
    std::string closed = "https://127.0.0.1:" + std::to_string(free_port()) + "/";
    int result = 1;
    char *none = nullptr;
    EXPECT_NE(hello14(closed, &result, nullptr), 0);
    EXPECT_NE(hello14(closed, &result, &none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Client, RequestIsTheFirstGroupsElementInRecordOrder)
{
    ScriptServer server(config_server_tls(), hello_ok);
    int result = 0;
    ASSERT_EQ(hello14(server.endpoint(), &result, &message_), 0) << text_;
    ASSERT_EQ(server.requests().size(), 1u);
    std::string req = server.requests()[0];
    EXPECT_EQ(first_body_element(req), "qmx:KivHelloVer14");
    const char *order[] = {"qmx:guid",          "qmx:currentConfigVersion",
                           "qmx:helloInterval", "qmx:state",
                           "qmx:userNames",     "qmx:macAddr",
                           "qmx:ipAddr",        "qmx:upUsed",
                           "qmx:downUsed"};
    size_t at = 0;
    for (const char *m : order) {
        size_t next = req.find(std::string("<") + m + ">", at);
        EXPECT_NE(next, std::string::npos) << m;
        // The next search starts at this tag, so a tag that appears only earlier in the request is
        // not found. Once one is missing, the position is npos and the tags after it are reported
        // as missing too.
        at = next;
    }
}

// A response element with nothing in it still counts as a successful call: the result is set to 1
// and the three proxy outputs keep what the caller put there.
TEST_F(Client, StartAnswerWithoutResultRecordKeepsTheProxySettings)
{
    ScriptServer server(config_server_tls(), [](const std::string &) {
        return soap_ok(2, "<qmx:KivStartVer11Response/>");
    });
    char *ip = nullptr;
    // Each start value differs from what a wrong write would likely leave: port and timeout are
    // non-zero so that a reset to 0 shows, and result starts at 0 so that the 1 must come from the
    // call.
    int port = 9, timeout = 600, result = 0;
    ASSERT_EQ(kiv_start_ver11(server.endpoint().c_str(), "gw", 14, "Linux", 8443, 1, "eth0", &ip,
                              &port, &timeout, &result, &message_),
              0)
        << text_;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ip, nullptr);
    EXPECT_EQ(port, 9);
    EXPECT_EQ(timeout, 600);
}

// Keeps the pointer that the first call returned and reads it only after further calls on the same
// thread, which would expose a string kept in memory that a later call releases or reuses.
TEST_F(Client, ProxyAddressOfStartOutlivesLaterCalls)
{
    ScriptServer start(config_server_tls(), [](const std::string &) {
        return soap_ok(2, "<qmx:KivStartVer11Response><qmx:KivStartVer11Result>"
                          "<qmx:proxyIp>10.9.8.7</qmx:proxyIp><qmx:proxyPort>4433</qmx:proxyPort>"
                          "<qmx:proxyServeTimeout>90</qmx:proxyServeTimeout>"
                          "<qmx:KivStartResult>0</qmx:KivStartResult>"
                          "</qmx:KivStartVer11Result></qmx:KivStartVer11Response>");
    });
    char *ip = nullptr;
    int port = 0, timeout = 0, result = -1;
    ASSERT_EQ(kiv_start_ver11(start.endpoint().c_str(), "gw", 14, "Linux", 8443, 1, "eth0", &ip,
                              &port, &timeout, &result, &message_),
              0)
        << text_;
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(port, 4433);
    EXPECT_EQ(timeout, 90);
    EXPECT_EQ(result, 0);
    ScriptServer hello(config_server_tls(), hello_ok);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(hello14(hello.endpoint(), &result, &message_), 0);
    EXPECT_STREQ(ip, "10.9.8.7");
}

/* "Zoë-€-漢": two, three and four... bytes of UTF-8; 漢 cut to its low
 * 8 bits is a double quote */
const char kUtf8Name[] = "Zo\xC3\xAB-\xE2\x82\xAC-\xE6\xBC\xA2";

// Sends the name as the guid and gets it back as userName, so one call covers both directions. The
// comparison is byte by byte.
TEST_F(Client, Utf8StringsGoOutAndComeBackAsUtf8)
{
    ScriptServer server(config_server_tls(), [](const std::string &) {
        return soap_ok(2, std::string("<qmx:KivGetUsersResponse><qmx:userName>") + kUtf8Name +
                              "</qmx:userName><qmx:KivGetUsersResult>0</qmx:KivGetUsersResult>"
                              "</qmx:KivGetUsersResponse>");
    });
    int result = -1;
    char *mac = nullptr, *ip = nullptr, *total = nullptr, *user = nullptr, *up = nullptr,
         *down = nullptr;
    ASSERT_EQ(kiv_get_users(server.endpoint().c_str(), kUtf8Name, &mac, &ip, &total, &user, &up,
                            &down, &result, &message_),
              0)
        << text_;
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user, kUtf8Name);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(element_text(server.requests()[0], "qmx:guid"), kUtf8Name);
}

/* An answer with a document type declaration is not SOAP: the call fails
 * with that reason and returns nothing of it; an error page of another
 * status keeps the runtime's report of that status. */
TEST_F(Client, AnswerWithADoctypeIsRefused)
{
    ScriptServer server(config_server_tls(), [](const std::string &) {
        std::string ok = hello_ok("");
        // The declaration goes right after the XML declaration, the place where XML allows it, so
        // that the refusal is for the declaration itself and not for its position.
        size_t decl_end = ok.find("?>") + 2;
        std::string dtd = "<!DOCTYPE x [<!ENTITY e \"4\">]>";
        ok.insert(decl_end, dtd);
        // 16 is the length of "Content-Length: ", so this is the first digit of the number.
        size_t at = ok.find("Content-Length: ") + 16;
        size_t end = ok.find("\r\n", at);
        // The body grew by the 30 characters of the declaration, and the header has to grow with
        // it; otherwise the client would read a body cut short and might fail for that reason
        // instead.
        size_t len = (size_t)std::stoul(ok.substr(at, end - at)) + dtd.size();
        return ok.replace(at, end - at, std::to_string(len));
    });
    int result = 77;
    EXPECT_NE(hello14(server.endpoint(), &result, &message_), 0);
    EXPECT_NE(strstr(text_, "Document type declaration not allowed"), nullptr) << text_;
    EXPECT_EQ(result, 77);

    ScriptServer page(config_server_tls(), [](const std::string &) {
        std::string html = "<!DOCTYPE html><html><body>gone</body></html>";
        return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(html.size()) + "\r\n\r\n" + html;
    });
    // The HTTP status comes back as the call's return value. The page starts with a document type
    // too, so this shows that the status takes precedence over that refusal.
    EXPECT_EQ(hello14(page.endpoint(), &result, &message_), 404);
    EXPECT_EQ(strstr(text_, "Document type"), nullptr) << text_;
}

TEST_F(Client, TwoThreadsEachGetTheirOwnFaultText)
{
    ScriptServer server(config_server_tls(), [](const std::string &req) {
        // The two threads' requests arrive in no fixed order, so the server chooses the fault by
        // the request's element and not by counting.
        bool stop = first_body_element(req) == "qmx:KivStop";
        return soap_fault(2, stop ? "stop refused" : "hello refused", nullptr);
    });
    // Each thread has its own buffer and its own pointer to it; a text kept in common by the
    // library would turn up in the wrong one.
    char stop_text[KIV_FAULT_TEXT_SIZE], hello_text[KIV_FAULT_TEXT_SIZE];
    char *stop_msg = stop_text, *hello_msg = hello_text;
    std::thread stopper([&] {
        for (int i = 0; i < 5; i++) {
            int r = 0;
            EXPECT_EQ(kiv_stop(server.endpoint().c_str(), "gw", &r, &stop_msg), SOAP_SVR_FAULT);
            EXPECT_STREQ(stop_text, "stop refused");
        }
    });
    for (int i = 0; i < 5; i++) {
        int r = 0;
        EXPECT_EQ(hello14(server.endpoint(), &r, &hello_msg), SOAP_SVR_FAULT);
        EXPECT_STREQ(hello_text, "hello refused");
    }
    // The thread uses this function's locals by reference, so it must end before they do. The loop
    // above uses EXPECT and not ASSERT for the same reason: an early return would destroy a thread
    // not yet joined, which terminates the program.
    stopper.join();
}

} // namespace
