/*
 * Tests of the captive-portal redirect web servers: curl (and raw
 * connections where curl cannot send the bytes) against both servers on
 * loopback, with the host's MAC lookup answering from a table the test
 * fills.
 */
#include "kivsoap/engine.h"
#include "kivsoap/redirect.h"
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace
{
std::mutex mac_lock;
std::map<uint32_t, std::string> mac_table; /* network-order address -> MAC */

int table_lookup(uint32_t addr, char *mac)
{
    std::lock_guard<std::mutex> hold(mac_lock);
    auto it = mac_table.find(addr);
    if (it == mac_table.end())
        return -1;
    snprintf(mac, 32, "%s", it->second.c_str());
    return 0;
}

void set_loopback_mac(const char *mac)
{
    std::lock_guard<std::mutex> hold(mac_lock);
    mac_table.clear();
    if (mac)
        mac_table[htonl(INADDR_LOOPBACK)] = mac;
}

std::atomic<int> protocol_calls{0};

int count_new_session(const char *, const char *, const char *, const char *, int, int, int, int,
                      int, int, int, int)
{
    protocol_calls++;
    return 0;
}

/* curl's standard output for args (curl itself prepended); stderr dropped. */
std::string run_curl(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    std::string curl = "curl";
    argv.push_back(&curl[0]);
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out))
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    close(out[0]);
    if (rc == 0)
        waitpid(pid, nullptr, 0);
    return text;
}

std::string header_value(const std::string &head, const std::string &name)
{
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, name.size() + 2, name + ": ") == 0)
            return line.substr(name.size() + 2);
    }
    return "(absent)";
}

bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 3000 && !cond(); i++)
        usleep(10000);
    return cond();
}

class RedirectTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clear_callbacks();
        set_loopback_mac("00-11-22-33-44-55");
        kiv_soap_config c = test_config(KIV_ROLE_REDIRECT, free_port(), free_port());
        c.redirect_port = plain_ = free_port();
        c.redirect_port_ssl = tls_ = free_port();
        c.redirect_filter_port = free_port();
        c.lookup_mac = table_lookup;
        int bound = 0;
        ASSERT_EQ(kiv_soap_init(&c, &bound, &message_), 0) << text_;
        kiv_soap_srv_main(); /* starts the redirect loops; no main server */
    }
    void TearDown() override
    {
        EXPECT_EQ(redirect_stop(), 0);
        EXPECT_TRUE(wait_serving_done());
        kiv_soap_deinit(nullptr);
        clear_callbacks();
        set_loopback_mac(nullptr);
    }
    std::string base(bool tls) const
    {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(tls ? tls_ : plain_);
    }
    std::vector<std::string> curl_args(bool tls) const
    {
        std::vector<std::string> a = {"-s", "--max-time", "15"};
        if (tls) {
            a.push_back("--cacert");
            a.push_back(test_pki().ca1);
        }
        return a;
    }
    /* The answer's head to a GET of target with Host header host (null:
     * none). */
    std::string get(bool tls, const char *host, const std::string &target) const
    {
        std::vector<std::string> a = curl_args(tls);
        a.insert(a.end(),
                 {"-o", "/dev/null", "-D", "-", "--request-target", target, "-H",
                  host ? std::string("Host: ") + host : std::string("Host:"), base(tls) + "/"});
        return run_curl(a);
    }
    /* The answer's head to raw request bytes on the plain server. */
    std::string raw(const std::string &request) const
    {
        PeerConn conn;
        if (!conn.connect_to(plain_, nullptr, nullptr))
            return "(no connection)";
        conn.send_all(request);
        return conn.read_message();
    }

    int plain_ = 0, tls_ = 0;
    char text_[KIV_FAULT_TEXT_SIZE] = "";
    char *message_ = text_;
};

const char kSite[] = "http://site.test/";

TEST_F(RedirectTest, AnswersGetWithEncodedLocationOnBothServers)
{
    const std::string long_target = "/" + std::string(300, 'a');
    struct {
        bool tls;
        const char *mac;
        const char *host;
        std::string target;
        std::string location;
    } cases[] = {
        {false, "00-11-22-33-44-55", "intranet", "/index.html",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=http%3A%2F%2Fintranet%2Findex.html"},
        {true, "00-11-22-33-44-55", "intranet", "/index.html",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=https%3A%2F%2Fintranet%2Findex."
         "html"},
        /* without a Host header the target alone is the URL */
        {false, "00-11-22-33-44-55", nullptr, "/index.html",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=%2Findex.html"},
        {true, "00-11-22-33-44-55", nullptr, "/index.html",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=%2Findex.html"},
        /* a client the host does not know: empty MAC */
        {false, nullptr, "intranet", "/",
         "?GUID=gw-guid&MAC=&IP=127.0.0.1&URL=http%3A%2F%2Fintranet%2F"},
        /* a target that tries to add its own MAC and IP stays inside URL */
        {false, "00-11-22-33-44-55", "intranet", "/x&MAC=66-66-66-66-66-66&IP=6.6.6.6?q=1",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=http%3A%2F%2Fintranet%2Fx%26MAC%"
         "3D66-"
         "66-66-66-66-66%26IP%3D6.6.6.6%3Fq%3D1"},
        /* characters of a Host header cannot leave the query value */
        {false, "00-11-22-33-44-55", "a b\"<x>&IP=1", "/",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=http%3A%2F%2Fa%20b%22%3Cx%3E%26IP%"
         "3D1%"
         "2F"},
        /* a target in absolute form is the URL as it stands, whatever the Host */
        {false, "00-11-22-33-44-55", "abs.example", "http://abs.example/p?q=1",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=http%3A%2F%2Fabs.example%2Fp%3Fq%"
         "3D1"},
        {true, "00-11-22-33-44-55", "other.example", "HTTPS://abs.example/",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=HTTPS%3A%2F%2Fabs.example%2F"},
        {false, "00-11-22-33-44-55", nullptr, "http://abs.example/",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=http%3A%2F%2Fabs.example%2F"},
        /* a path that only looks like one stays a path */
        {false, "00-11-22-33-44-55", "intranet", "/http://x",
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=http%3A%2F%2Fintranet%2Fhttp%3A%2F%"
         "2Fx"},
        /* an over-long target: the URL is cut at 255 characters, then encoded */
        {false, "00-11-22-33-44-55", "intranet", long_target,
         "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=http%3A%2F%2Fintranet%2F" +
             std::string(255 - 16, 'a')},
    };
    for (const auto &c : cases) {
        set_loopback_mac(c.mac);
        std::string head = get(c.tls, c.host, c.target);
        SCOPED_TRACE(std::string(c.tls ? "tls " : "plain ") + c.target);
        EXPECT_EQ(head.compare(0, 19, "HTTP/1.0 302 Found\n"), 0) << head;
        EXPECT_EQ(header_value(head, "Location"), kSite + c.location);
    }
}

TEST_F(RedirectTest, SiteChangeCutsToBufferAndKeepsQuerySite)
{
    std::string longSite = "http://new.test/" + std::string(1184, 's');
    std::string kept = longSite.substr(0, KIV_REDIRECTION_SITE_MAX);
    EXPECT_STREQ(kiv_set_redir_site(longSite.c_str()), kept.c_str());
    EXPECT_EQ(header_value(get(false, nullptr, "/"), "Location"),
              kept + "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=%2F");
    /* the longest site with the longest URL, every character encoded */
    std::string encoded;
    for (int i = 0; i < 254; i++)
        encoded += "%21";
    EXPECT_EQ(header_value(get(false, nullptr, ("/" + std::string(254, '!')).c_str()), "Location"),
              kept + "?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=%2F" + encoded);
    kiv_set_redir_site("http://q.test/p?a=1");
    EXPECT_EQ(header_value(get(true, nullptr, "/"), "Location"),
              "http://q.test/p?a=1?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=%2F");
}

/* A site with a control character would end the Location line (a host
 * program got a Set-Cookie line out of it): refused, the old site kept. */
TEST_F(RedirectTest, SiteWithAControlCharacterIsRefusedAndTheOldOneKept)
{
    ASSERT_NE(kiv_set_redir_site("http://kept.test/"), nullptr);
    for (const char *bad : {"http://a.test/\r\nSet-Cookie: s=1", "http://a.test/\nSet-Cookie: s=1",
                            "http://a.test/\r", "http://a.test/\t", "http://a.test/\x7f",
                            "http://a.test/\x1b[2K", "http://a.test/\xc2\x85"}) {
        EXPECT_EQ(kiv_set_redir_site(bad), nullptr) << bad;
        std::string head = get(false, nullptr, "/");
        EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
        EXPECT_EQ(header_value(head, "Location"),
                  "http://kept.test/?GUID=gw-guid&MAC=00-11-22-33-44-55&IP=127.0.0.1&URL=%2F");
    }
    /* text above them stays a site */
    EXPECT_STREQ(kiv_set_redir_site("http://caf\xc3\xa9.test/"), "http://caf\xc3\xa9.test/");
}

/* The redirect servers on a clock that stands still unless the test moves
 * it: no deadline passes however long the machine takes. */
class RedirectStillClock : public RedirectTest
{
  protected:
    void SetUp() override
    {
        redirect_test_clock(&clock_);
        RedirectTest::SetUp();
    }
    void TearDown() override
    {
        RedirectTest::TearDown();
        redirect_test_clock(nullptr);
    }
    EngTestClock clock_;
};

/* A flood of whole hellos from one address that never go on: at most 16 of
 * them get TLS state at once, the others wait in the kernel; a client of
 * another address is answered meanwhile. */
TEST_F(RedirectStillClock, HellosOfOneAddressGetTlsStateOnlyForTheirShare)
{
    const std::string hello = canned_client_hello();
    std::vector<int> flood;
    for (int i = 0; i < 100; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000601); /* 127.0.6.1 */
        ASSERT_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)tls_);
        ASSERT_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0) << i;
        ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), (ssize_t)hello.size());
        flood.push_back(fd);
    }
    ASSERT_TRUE(eventually([] { return redirect_connections(true) == 100; }));
    EXPECT_TRUE(eventually([] { return redirect_handshakes_of(0x7f000601) == 16; }))
        << redirect_handshakes_of(0x7f000601);
    std::string head = get(true, nullptr, "/");
    EXPECT_EQ(head.compare(0, 19, "HTTP/1.0 302 Found\n"), 0) << head;
    EXPECT_EQ(redirect_handshakes_of(0x7f000601), 16) << "the others still wait";
    for (int fd : flood)
        close(fd);
    /* a waiting hello whose client has gone leaves when it is tried again:
     * at once in the loop whose handshake ended, within ENG_HELD_MS in the
     * others */
    EXPECT_TRUE(eventually([] {
        redirect_move_clock(ENG_HELD_MS);
        return redirect_connections(true) == 0;
    }));
    EXPECT_EQ(redirect_handshakes_of(0x7f000601), 0);
}

TEST_F(RedirectTest, PostedProtocolRequestNeverReachesCallback)
{
    kiv_set_new_session_ver14_func(count_new_session);
    protocol_calls = 0;
    std::string post =
        soap_post(2, "<qmx:KivNewSessionVer14><qmx:guid>gw-guid</qmx:guid>"
                     "<qmx:macAddr>00-11-22-33-44-55</qmx:macAddr>"
                     "<qmx:ipAddr>127.0.0.1</qmx:ipAddr><qmx:timeOut>60</qmx:timeOut>"
                     "</qmx:KivNewSessionVer14>");
    for (bool tls : {false, true}) {
        PeerConn conn;
        ASSERT_TRUE(
            conn.connect_to(tls ? tls_ : plain_, nullptr, tls ? test_pki().ca1.c_str() : nullptr));
        ASSERT_TRUE(conn.send_all(post));
        std::string answer = conn.read_message();
        EXPECT_EQ(answer.compare(0, 31, "HTTP/1.0 405 Method Not Allowed"), 0) << answer;
        EXPECT_EQ(answer.find("Response"), std::string::npos) << answer;
    }
    std::vector<std::string> a = curl_args(false);
    a.insert(a.end(),
             {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/soap+xml",
              "--data-binary", post.substr(post.find("\r\n\r\n") + 4),
              base(false) + "/zeb1/KIVService.asmx"});
    EXPECT_EQ(run_curl(a), "405");
    EXPECT_EQ(protocol_calls.load(), 0);
}

TEST_F(RedirectTest, MalformedOrOversizedHeadIsRefused)
{
    struct {
        const char *name;
        std::string request;
    } cases[] = {
        {"no version", "GET /\r\n\r\n"},
        {"control character in Host", "GET / HTTP/1.1\r\nHost: a\x01"
                                      "b\r\n\r\n"},
        {"second Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n"},
        {"head over the bound",
         "GET /" + std::string(REDIRECT_HEAD_MAX, 'x') + " HTTP/1.1\r\n\r\n"},
        {"NUL in the head", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 22)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(raw(c.request).compare(0, 24, "HTTP/1.0 400 Bad Request"), 0) << c.name;
}

TEST_F(RedirectTest, BrokenConnectionsLeaveServersAnswering)
{
    /* handshakes broken off half-way, a connection that sends nothing, a
     * plain request on the TLS port */
    const char hello_start[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    for (int i = 0; i < 3; i++) {
        PeerConn half;
        ASSERT_TRUE(half.connect_to(tls_, nullptr, nullptr));
        half.send_all(std::string(hello_start, sizeof(hello_start) - 1));
        half.close_now();
        PeerConn silent;
        ASSERT_TRUE(silent.connect_to(tls_, nullptr, nullptr));
        silent.close_now();
        PeerConn wrong;
        ASSERT_TRUE(wrong.connect_to(tls_, nullptr, nullptr));
        wrong.send_all("GET / HTTP/1.0\r\n\r\n");
        wrong.close_now();
    }
    /* clients that connect and send nothing hold only their own threads */
    PeerConn idle_tls, idle_plain;
    ASSERT_TRUE(idle_tls.connect_to(tls_, nullptr, nullptr));
    ASSERT_TRUE(idle_plain.connect_to(plain_, nullptr, nullptr));
    for (bool tls : {true, false}) {
        std::string head = get(tls, "intranet", "/after");
        EXPECT_EQ(head.compare(0, 19, "HTTP/1.0 302 Found\n"), 0) << (tls ? "tls" : "plain");
    }
}

/* A client that goes on sending once its answer is on the way (the rest of
 * a request, a request of its own pipelined after it) must still read the
 * whole answer: the server reads what arrives until the client closes (for
 * a bounded time), so its close is no reset, which on a real network
 * discards an answer still in flight (on loopback the answer has always
 * arrived first, so the reset itself is what the test looks for). */
TEST_F(RedirectTest, ClientStillSendingAfterTheAnswerStillReadsIt)
{
    for (size_t extra : {(size_t)100, (size_t)20000}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)plain_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
        const std::string get = "GET /a HTTP/1.0\r\nHost: intranet\r\n\r\n";
        ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
        /* the server has answered and shut its side down */
        struct pollfd p = {fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        /* more from the client, after the answer; then time for the server
         * to close (and, were it not reading, reset the connection) */
        std::string more(extra, 'x');
        send(fd, more.data(), more.size(), MSG_NOSIGNAL);
        struct pollfd q = {fd, 0, 0};
        poll(&q, 1, 200);
        int err = 0;
        socklen_t len = sizeof(err);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
        EXPECT_EQ(err, 0) << extra << ": the server reset the connection: " << strerror(err);
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            answer.append(buf, (size_t)n);
        EXPECT_EQ(n, 0) << extra << ": " << strerror(errno);
        EXPECT_EQ(answer.compare(0, 19, "HTTP/1.0 302 Found\n"), 0) << extra << ": " << answer;
        EXPECT_NE(answer.find("URL=http%3A%2F%2Fintranet%2Fa\n\n"), std::string::npos) << answer;
        close(fd);
    }
}

TEST_F(RedirectTest, ParallelAnswersCarryOneWholeSite)
{
    const std::string sites[2] = {"http://a.test/" + std::string(113, 'A'),
                                  "http://b.test/" + std::string(113, 'B')};
    std::atomic<bool> stop{false};
    /* one of the two before any answer: the flipper may start late */
    kiv_set_redir_site(sites[1].c_str());
    std::thread flipper([&] {
        for (int i = 0; !stop; i++)
            kiv_set_redir_site(sites[i & 1].c_str());
    });
    std::string results[2];
    std::thread clients[2];
    for (int s = 0; s < 2; s++) {
        clients[s] = std::thread([&, s] {
            std::vector<std::string> a = curl_args(s == 1);
            a.insert(a.end(),
                     {"-Z", "--parallel-max", "50", "-H", "Host: h", "-w", "%header{location}\\n"});
            for (int i = 0; i < 100; i++)
                a.push_back(base(s == 1) + "/p" + std::to_string(i));
            results[s] = run_curl(a);
        });
    }
    for (auto &t : clients)
        t.join();
    stop = true;
    flipper.join();
    for (int s = 0; s < 2; s++) {
        std::istringstream in(results[s]);
        std::string line;
        int answers = 0;
        while (std::getline(in, line)) {
            answers++;
            std::string site = line.substr(0, line.find('?'));
            EXPECT_TRUE(site == sites[0] || site == sites[1]) << line;
        }
        EXPECT_EQ(answers, 100) << (s ? "tls" : "plain");
    }
}
} // namespace
