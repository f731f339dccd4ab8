/*
 * Initialisation and its results: ports and their fallback, TLS set-up
 * failures and their fault texts, a second initialisation, what every
 * entry point does before initialisation, the memory functions, SIGPIPE.
 */
#include "kivsoap/tests/lib_fixture.h"

#include <sys/resource.h>
#include "kivsoap/tests/tls_peer.h"

#include <signal.h>
#include <sys/resource.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace
{

// Drives the library through its C entry points and checks what each call returns, writes and
// leaves behind. A test builds a kiv_soap_config with test_config, or lets start() do the set-up,
// and passes bound_ and message_ to kiv_soap_init. It then reads the fault text in text_ and the
// state through kiv_soap_initialized and kiv_lib.set_up. That state belongs to the whole process,
// so a new configuration takes effect only after kiv_soap_deinit or after a failed init. The
// WebProxy tests write the proxy address and port as a pair and read them back through
// kivsoap_web_proxy.
class Init : public LibTest
{
};

TEST_F(Init, SecondInitChangesNothingNotEvenTheBoundPort)
{
    ASSERT_EQ(start(KIV_ROLE_SERVER), 0);
    int first = bound_;
    kiv_soap_config other = test_config(KIV_ROLE_SERVER, free_port(), free_port());
    // No port can be -7, so finding it unchanged shows that the second call returned 0 without
    // writing a port.
    int again = -7;
    EXPECT_EQ(kiv_soap_init(&other, &again, &message_), 0);
    EXPECT_EQ(again, -7);
    EXPECT_EQ(bound_, first);
    EXPECT_EQ(kiv_soap_initialized(), 1);
}

TEST_F(Init, SoftDescriptorLimitIsRaisedToTheHardOne)
{
    struct rlimit saved, low;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With a hard limit of 512 or less, lowering the soft limit to 512 would leave no gap for the
    // initialisation to close.
    if (saved.rlim_max <= 512)
        GTEST_SKIP() << "a hard limit of " << saved.rlim_max;
    low = saved;
    // Only the soft limit goes down: an unprivileged process could not raise its hard limit again
    // afterwards.
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(start(KIV_ROLE_CLIENT), 0) << text_;
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    // Limits hold for the whole process, so later tests would otherwise run with the changed one.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(Init, BusyMainPortFallsBackToTheBackupPort)
{
    int busy_port = 0;
    // The listener stays open until the end of the test; that is what makes the bind of the main
    // port fail.
    int busy = listen_on(free_port(), &busy_port);
    ASSERT_GE(busy, 0);
    int backup = free_port();
    kiv_soap_config c = test_config(KIV_ROLE_CLIENT | KIV_ROLE_SERVER, busy_port, backup);
    ASSERT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
    EXPECT_EQ(bound_, backup);
    // kiv_soap_init was called directly here, so the loop that serves requests has to be made by
    // hand, on the port that was really bound.
    loop_ = new ServerLoop(bound_);
    /* and the main server answers there */
    int result = -1;
    EXPECT_EQ(kiv_hello(endpoint().c_str(), "g", 1, 2, &result, &message_), 0) << text_;
    EXPECT_EQ(result, 0);
    close(busy);
}

TEST_F(Init, BothPortsBusyFailsWithTheBindTextAndStaysUninitialised)
{
    int p1 = 0, p2 = 0;
    /* below the ephemeral range: once closed, no connection of another
     * process takes them before the second init binds them */
    int a = listen_on(free_port(), &p1), b = listen_on(free_port(), &p2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    kiv_soap_config c = test_config(KIV_ROLE_CLIENT | KIV_ROLE_SERVER, p1, p2);
    // The bind error comes back only when the backup port has failed too; one busy port alone
    // still gives 0, as the test before this one shows.
    EXPECT_EQ(kiv_soap_init(&c, &bound_, &message_), KIV_INIT_BIND);
    EXPECT_NE(strstr(text_, "bind"), nullptr) << text_;
    EXPECT_EQ(kiv_soap_initialized(), 0);
    close(a);
    close(b);
    /* everything was released: the same set-up works once the ports are free */
    EXPECT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
}

/* A port that can be bound again: nothing holds it. */
bool port_free(int port)
{
    int bound = 0;
    int s = listen_on(port, &bound);
    if (s < 0)
        return false;
    // Closed at once, so that the check itself does not keep the port busy.
    close(s);
    return true;
}

/* Every failure releases what the failing call had set up, whichever role
 * fails: the cases run up to the main server, the TLS redirect server set
 * up and failing at its port, and the TLS redirect server failing at its
 * key with the main server not asked for.  A file that cannot be read is
 * named. */
TEST_F(Init, TlsSetUpResultsAndTheirTexts)
{
    const TestPki &pki = test_pki();
    struct Case {
        const char *name;
        // The literal values 0x47 and 0x45 differ only in bit 0x02.
        unsigned roles;
        // A null pointer goes into the configuration as it is and means that the item is not
        // given.
        const char *client_cert, *server_cert, *server_pass, *ca, *ca_dir, *dh;
        bool busy_tls_redirect_port;
        int expect;
        const char *text; /* part of the fault text */
    } cases[] = {
        {"missing client key file", KIV_ROLE_CLIENT, "/nonexistent.pem", nullptr, nullptr,
         pki.ca1.c_str(), nullptr, nullptr, false, KIV_INIT_TLS_CLIENT, "file /nonexistent.pem"},
        {"missing CA file", KIV_ROLE_CLIENT, pki.gw_client.c_str(), nullptr, nullptr,
         "/nonexistent-ca.pem", nullptr, nullptr, false, KIV_INIT_TLS_CLIENT,
         "CA PEM file /nonexistent-ca.pem"},
        {"missing server key file", KIV_ROLE_SERVER, nullptr, "/nonexistent.pem", nullptr,
         pki.ca1.c_str(), nullptr, nullptr, false, KIV_INIT_TLS_SERVER, "file /nonexistent.pem"},
        {"wrong key password", KIV_ROLE_SERVER, nullptr, pki.gw_server_enc.c_str(), "wrong",
         pki.ca1.c_str(), nullptr, nullptr, false, KIV_INIT_TLS_SERVER, pki.gw_server_enc.c_str()},
        {"missing DH file", KIV_ROLE_SERVER, nullptr, pki.gw_server.c_str(), nullptr,
         pki.ca1.c_str(), nullptr, "/nonexistent-dh.pem", false, KIV_INIT_TLS_SERVER,
         "/nonexistent-dh.pem"},
        {"right key password", KIV_ROLE_SERVER, nullptr, pki.gw_server_enc.c_str(), KEY_PASSWORD,
         pki.ca1.c_str(), nullptr, nullptr, false, 0, ""},
        {"CA directory, DH file", KIV_ROLE_CLIENT | KIV_ROLE_SERVER, pki.gw_client.c_str(),
         pki.gw_server.c_str(), nullptr, nullptr, pki.ca1_dir.c_str(), pki.dh.c_str(), false, 0,
         ""},
        {"the gateway's roles 0x47", 0x47, pki.gw_client.c_str(), pki.gw_server.c_str(), nullptr,
         pki.ca1.c_str(), nullptr, nullptr, false, 0, ""},
        {"bad server key in 0x47", 0x47, pki.gw_client.c_str(), "/nonexistent.pem", nullptr,
         pki.ca1.c_str(), nullptr, nullptr, false, KIV_INIT_TLS_SERVER, ""},
        {"busy TLS redirect port in 0x47", 0x47, pki.gw_client.c_str(), pki.gw_server.c_str(),
         nullptr, pki.ca1.c_str(), nullptr, nullptr, true, KIV_INIT_BIND, "bind"},
        {"bad server key in 0x45", 0x45, pki.gw_client.c_str(), "/nonexistent.pem", nullptr,
         pki.ca1.c_str(), nullptr, nullptr, false, KIV_INIT_TLS_SERVER, ""},
    };
    for (const Case &c : cases) {
        kiv_soap_config cfg = test_config(c.roles, free_port(), free_port());
        cfg.client_cert = c.client_cert;
        cfg.server_cert = c.server_cert;
        cfg.server_cert_pass = c.server_pass;
        cfg.ca_cert = c.ca;
        cfg.ca_cert_path = c.ca_dir;
        cfg.dh_file = c.dh;
        // The redirect ports are filled in for every case, whatever its roles, so that the port
        // checks below can run on the same fields each time.
        cfg.redirect_port = free_port();
        cfg.redirect_port_ssl = free_port();
        cfg.redirect_filter_port = free_port();
        int busy = -1, busy_port = 0;
        if (c.busy_tls_redirect_port) {
            busy = listen_on(free_port(), &busy_port);
            ASSERT_GE(busy, 0);
            // Replaces the free port with the one the test is listening on, so the set-up gets as
            // far as this port and fails there.
            cfg.redirect_port_ssl = busy_port;
        }
        // Cleared so that the text of an earlier case cannot pass for the text of this one.
        text_[0] = '\0';
        EXPECT_EQ(kiv_soap_init(&cfg, &bound_, &message_), c.expect) << c.name;
        if (c.expect) {
            EXPECT_NE(text_[0], '\0') << c.name;
            EXPECT_NE(strstr(text_, c.text), nullptr) << c.name << ": " << text_;
            EXPECT_EQ(kiv_soap_initialized(), 0) << c.name;
            /* nothing that the call set up is left, not even a port */
            EXPECT_EQ(kiv_lib.set_up, 0u) << c.name;
            // redirect_port_ssl is left out because in the busy case the test itself still holds
            // that port.
            for (int port : {cfg.web_svc_port, cfg.redirect_port, cfg.redirect_filter_port})
                EXPECT_TRUE(port_free(port)) << c.name << ": port " << port;
        }
        if (busy >= 0)
            close(busy);
        // A case that succeeds leaves the library initialised. Without this call the next
        // kiv_soap_init would return 0 and change nothing, and the next case would test nothing.
        kiv_soap_deinit(&cfg);
    }
}

TEST_F(Init, FailingInitWritesNoTextWithoutABuffer)
{
    kiv_soap_config c = test_config(KIV_ROLE_CLIENT, 0, 0);
    c.client_cert = "/nonexistent.pem";
    char *none = nullptr;
    // There are two ways to have no buffer: no pointer to the message pointer, and a message
    // pointer that is null. Both still give the error code, and the second must stay null, so no
    // buffer is allocated for the caller.
    EXPECT_EQ(kiv_soap_init(&c, &bound_, nullptr), KIV_INIT_TLS_CLIENT);
    EXPECT_EQ(kiv_soap_init(&c, &bound_, &none), KIV_INIT_TLS_CLIENT);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Init, EveryEntryPointBeforeInitDoesNothing)
{
    EXPECT_EQ(kiv_soap_initialized(), 0);
    EXPECT_EQ(kiv_soap_srv_main(), 0);
    strcpy(text_, "untouched");
    EXPECT_EQ(kiv_soap_connect_proxy("127.0.0.1", free_port(), 1, &message_), 0);
    // Each checked output starts with a value of its own, so a write by a refused call would show.
    int result = 42;
    // The cast only fits the literal to the parameter type; nothing may write through this
    // pointer.
    char *ip = (char *)"keep";
    int port = 7, timeout = 600;
    EXPECT_EQ(
        kiv_start_ver11(nullptr, "g", 1, "m", 80, 0, "", &ip, &port, &timeout, &result, &message_),
        -1);
    EXPECT_EQ(kiv_proxy_start(nullptr, "g", "10.0.0.1", 1, &result, &message_), -1);
    EXPECT_EQ(result, 42);
    EXPECT_STREQ(ip, "keep");
    EXPECT_EQ(port, 7);
    EXPECT_STREQ(text_, "untouched");
}

TEST_F(Init, ClientCallsOfARoleNotSetUpAreRefused)
{
    ASSERT_EQ(start(KIV_ROLE_CLIENT), 0);
    int result = 5;
    EXPECT_EQ(kiv_proxy_start("http://127.0.0.1:1/", "g", "10.0.0.1", 1, &result, &message_), -1);
    EXPECT_EQ(result, 5);
}

TEST_F(Init, AllocMemSizes)
{
    // The pool works without an initialisation. A size of 0 is a valid request and gives a
    // pointer, while a negative size gives null.
    void *zero = kiv_soap_alloc_mem(0);
    EXPECT_NE(zero, nullptr);
    EXPECT_EQ(kiv_soap_alloc_mem(-1), nullptr);
    char *block = (char *)kiv_soap_alloc_mem(13);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ((uintptr_t)block % 8, 0u);
    memset(block, 'x', 16); /* rounded up to a multiple of 8 */
    // Releases the pool as a whole, so zero and block must not be used after this.
    kiv_soap_free_mem();
    kiv_soap_free_mem(); /* an empty pool is fine */
}

TEST_F(Init, SigpipeIsIgnoredOnceInitialised)
{
    // An earlier test in the same process may have left the signal ignored; starting from the
    // default shows that the initialisation changes it.
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(start(KIV_ROLE_CLIENT), 0);
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    /* a write to a peer that has gone does not end the process */
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    // Under the default action the signal would end the test program here; ignored, it leaves the
    // write to fail with -1.
    EXPECT_EQ(write(fds[0], "x", 1), -1);
    close(fds[0]);
}

TEST_F(Init, DeinitReleasesThePortsForTheNextInit)
{
    ASSERT_EQ(start(KIV_ROLE_SERVER), 0);
    int port = bound_;
    // The order matters: the loop ends first, then the wait makes sure that no request is still
    // being served, and only then is the library taken down.
    delete loop_;
    loop_ = nullptr;
    ASSERT_TRUE(wait_serving_done());
    kiv_soap_deinit(nullptr);
    EXPECT_EQ(kiv_soap_initialized(), 0);
    // Main and backup are the same port, so the init can succeed only if that very port was
    // released; a different backup would hide a port still held.
    kiv_soap_config c = test_config(KIV_ROLE_SERVER, port, port);
    EXPECT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
    EXPECT_EQ(bound_, port);
}

TEST_F(Init, WithoutAProtocolHostNoRoleStarts)
{
    int port = free_port();
    kiv_soap_config c = test_config(KIV_ROLE_CLIENT | KIV_ROLE_SERVER, port, port);
    // Has to follow test_config, which sets the placeholder host again.
    kivsoap_forget_protocol_host();
    EXPECT_EQ(kiv_soap_init(&c, &bound_, &message_), KIV_INIT_NO_PROTOCOL_HOST);
    EXPECT_STREQ(text_, "The protocol namespace's host is not set: call "
                        "kiv_soap_set_protocol_host first");
    EXPECT_EQ(kiv_soap_initialized(), 0);
    EXPECT_EQ(kiv_lib.set_up, 0u);
    int busy_port = 0;
    int s = listen_on(port, &busy_port); /* the main port was never bound */
    EXPECT_GE(s, 0);
    // Closed before the second init, which binds this same port.
    if (s >= 0)
        close(s);
    ASSERT_EQ(kiv_soap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST), 0);
    EXPECT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
}

TEST_F(Init, RedirectionSiteWithAControlCharacterStartsNothing)
{
    kiv_soap_config c = test_config(KIV_ROLE_REDIRECT, 0, 0);
    c.redirect_port = free_port();
    c.redirect_port_ssl = free_port();
    // CR LF ends a header line in HTTP, so an answer carrying this text would gain a Set-Cookie
    // header. The init refuses it before anything is set up.
    c.redirection_site = "http://site.test/\r\nSet-Cookie: s=1";
    EXPECT_EQ(kiv_soap_init(&c, &bound_, &message_), KIV_INIT_BAD_TEXT);
    EXPECT_STREQ(text_, "The redirection site holds a control character");
    EXPECT_EQ(kiv_soap_initialized(), 0);
    EXPECT_EQ(kiv_lib.set_up, 0u);
}

TEST_F(Init, ProtocolHostIsSetBeforeInitOnlyAndBadHostsChangeNothing)
{
    ASSERT_EQ(kiv_soap_set_protocol_host("cfg.example.org"), 0);
    EXPECT_STREQ(kivsoap_protocol_ns(), "http://cfg.example.org/ZEB1");
    std::string too_long(254, 'a');
    for (const char *bad : {(const char *)nullptr, "", "a b", ".cfg", "cfg/x", too_long.c_str()}) {
        EXPECT_EQ(kiv_soap_set_protocol_host(bad), -1) << (bad ? bad : "(null)");
        // A refused host leaves the last good one in force; it does not clear it.
        EXPECT_STREQ(kivsoap_protocol_ns(), "http://cfg.example.org/ZEB1");
    }
    // An IPv6 address is taken in its URL form with brackets, and goes into the namespace
    // unchanged.
    ASSERT_EQ(kiv_soap_set_protocol_host("[fd00::1]"), 0);
    EXPECT_STREQ(kivsoap_protocol_ns(), "http://[fd00::1]/ZEB1");
    kiv_soap_config c = test_config(KIV_ROLE_CLIENT, 0, 0); /* back to the placeholder */
    ASSERT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
    /* the contexts read the table without a lock: no change while they may */
    EXPECT_EQ(kiv_soap_set_protocol_host("cfg.example.org"), -1);
    EXPECT_STREQ(kivsoap_protocol_ns(), KIVSOAP_DEFAULT_NS);
    kiv_soap_deinit(nullptr);
    // Allowed again after the deinit, and it leaves the placeholder in place.
    EXPECT_EQ(kiv_soap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST), 0);
}

class WebProxy : public LibTest
{
  protected:
    void TearDown() override
    {
        // The proxy is global to the process; a null address makes it invalid, so no later test
        // sees the one set here.
        kiv_set_proxy(nullptr, 0);
        LibTest::TearDown();
    }
    static std::string address(void)
    {
        char a[256];
        uint16_t p;
        kivsoap_web_proxy(a, sizeof(a), &p);
        return a;
    }
    // address() and port() each do a read of their own, so together they give a matching pair only
    // while nobody changes the proxy.
    static int port(void)
    {
        char a[256];
        uint16_t p;
        kivsoap_web_proxy(a, sizeof(a), &p);
        return p;
    }
};

// An address keeps at most 255 characters, so 300 are cut to 255. A port keeps its low 16 bits:
// 0x10000 + 3128 is stored as 3128, 0x10000 as 0 and -1 as 65535. Validity is judged on the stored
// values, so 0x10000 gives an invalid proxy and -1 a valid one.
TEST_F(WebProxy, SetProxyCutsAddressKeepsLowPortBitsAndValidityFollows)
{
    std::string long_name(300, 'p');
    struct Case {
        const char *address;
        int port;
        std::string stored;
        int stored_port, valid;
    } cases[] = {
        {"proxy.test", 8080, "proxy.test", 8080, 1},
        {"", 8080, "", 8080, 0},
        {nullptr, 8080, "", 8080, 0},
        {"10.0.0.9", 0, "10.0.0.9", 0, 0},
        {"10.0.0.9", 0x10000, "10.0.0.9", 0, 0},
        {"10.0.0.9", 0x10000 + 3128, "10.0.0.9", 3128, 1},
        {"10.0.0.9", -1, "10.0.0.9", 0xFFFF, 1},
        {long_name.c_str(), 1, std::string(255, 'p'), 1, 1},
    };
    for (const Case &c : cases) {
        const char *buffer = kiv_set_proxy(c.address, c.port);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::string(buffer), c.stored) << c.stored;
        EXPECT_EQ(address(), c.stored);
        EXPECT_EQ(port(), c.stored_port) << c.stored;
        EXPECT_EQ(kiv_is_web_proxy_valid(), c.valid) << c.stored << ":" << c.port;
    }
}

TEST_F(WebProxy, InitTakesTheConfiguredProxy)
{
    kiv_soap_config c = test_config(KIV_ROLE_REDIRECT, 0, 0);
    c.redirect_port = free_port();
    c.redirect_port_ssl = free_port();
    c.redirect_filter_port = free_port();
    c.web_proxy_address = "filter.test";
    // The configured port is cut like one given to kiv_set_proxy: 73617 becomes 8081.
    c.web_proxy_port = 0x10000 + 8081;
    ASSERT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
    EXPECT_EQ(address(), "filter.test");
    EXPECT_EQ(port(), 8081);
    EXPECT_EQ(kiv_is_web_proxy_valid(), 1);
}

TEST_F(WebProxy, ReaderAlwaysGetsOnePairWhileTheProxyChanges)
{
    // Each address is one letter repeated to the full stored length, so a copy mixing old and new
    // characters equals neither string.
    const std::string a(255, 'a'), b(255, 'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Odd rounds store a with port 1, even rounds b with port 2; any other combination is a
        // torn read.
        for (int i = 0; !stop; i++)
            kiv_set_proxy(i % 2 ? a.c_str() : b.c_str(), i % 2 ? 1 : 2);
    });
    int torn = 0;
    for (int i = 0; i < 20000; i++) {
        char text[256];
        uint16_t p;
        kivsoap_web_proxy(text, sizeof(text), &p);
        std::string s(text);
        // An empty address with port 0 also counts as whole, since the reader may run before the
        // writer's first call.
        if (!(s == a && p == 1) && !(s == b && p == 2) && !(s.empty() && p == 0))
            torn++;
    }
    // Must come before the join, because the writer loops until it sees this flag.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
