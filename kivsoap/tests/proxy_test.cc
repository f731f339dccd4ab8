/*
 * The proxy host's set-up of gateway connections, in one process: the
 * library holds the proxied server and the proxy client, and, as the
 * gateway, the reverse client that connects to it; a scripted TLS server
 * of the test plays the configuration server and records PxKivStart.
 *
 * The workers keep the endpoint of the first kiv_soap_proxied_srv_main
 * for the life of the process, so one configuration server serves every
 * case here.
 */
#include "kivsoap/conn_table.h"
#include "kivsoap/engine.h"
#include "kivsoap/proxy.h"
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace
{

std::mutex guid_lock;
std::string gateway_guid;

int guid_callback(int flags, char **info)
{
    std::lock_guard<std::mutex> hold(guid_lock);
    if (!(flags & 1))
        return 0;
    *info = (char *)kiv_soap_alloc_mem((int)gateway_guid.size() + 1);
    memcpy(*info, gateway_guid.c_str(), gateway_guid.size() + 1);
    return 0;
}

void set_guid(const std::string &g)
{
    std::lock_guard<std::mutex> hold(guid_lock);
    gateway_guid = g;
}

const std::string kStartAnswer =
    "<qmx:PxKivStartResponse><qmx:KivStartResult>0</qmx:KivStartResult></qmx:PxKivStartResponse>";

std::mutex messages_lock;
std::vector<std::string> messages;

void record_message(const char *text)
{
    std::lock_guard<std::mutex> hold(messages_lock);
    messages.push_back(text);
}

bool message_seen(const std::string &text)
{
    std::lock_guard<std::mutex> hold(messages_lock);
    for (const std::string &m : messages)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

/* A proxy host in this process, its proxied server's accept on a thread of
 * the test, and the library's reverse client as the gateway, presenting
 * client_cert. */
class ProxyHostRun
{
  public:
    ProxyHostRun(const std::string &endpoint, const char *client_cert)
    {
        kiv_soap_config c =
            test_config(KIV_ROLE_PROXY_CLIENT | KIV_ROLE_PROXIED_SERVER | KIV_ROLE_REVERSE_CLIENT,
                        free_port(), free_port());
        c.client_cert = client_cert;
        c.log_message = record_message;
        char text[KIV_FAULT_TEXT_SIZE] = "";
        char *message = text;
        ok = kiv_soap_init(&c, &bound, &message) == 0;
        EXPECT_TRUE(ok) << text;
        if (!ok)
            return;
        acceptor = std::thread([this, endpoint] {
            while (!stop) {
                char t[KIV_FAULT_TEXT_SIZE] = "";
                char *m = t;
                if (!kiv_soap_proxied_srv_main(endpoint.c_str(), &m))
                    return;
            }
        });
    }
    ~ProxyHostRun()
    {
        if (!ok)
            return;
        stop = true;
        shutdown(kiv_lib.proxied_server.master, SHUT_RDWR);
        acceptor.join();
        /* letting the table go ends the reverse connection; the gateway's
         * side is done before its context is released */
        conn_table_destroy();
        if (gateway.valid()) {
            EXPECT_EQ(gateway.get(), 1);
        }
        kiv_soap_deinit(nullptr);
    }
    /* the gateway's reverse connection, on a thread of its own */
    void connect_gateway()
    {
        gateway = std::async(std::launch::async, [this] {
            char t[KIV_FAULT_TEXT_SIZE] = "";
            char *m = t;
            return kiv_soap_connect_proxy("127.0.0.1", bound, 10, &m);
        });
    }
    bool ok = false;
    int bound = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::future<int> gateway;
};

/* The configuration server of every case: the workers keep the endpoint of
 * the process's first kiv_soap_proxied_srv_main.  Kept to the end. */
ScriptServer &shared_config(void)
{
    static ScriptServer *config =
        new ScriptServer(server_tls(test_pki().cfg_server.c_str(), test_pki().ca1.c_str()),
                         [](const std::string &) { return soap_ok(2, kStartAnswer); });
    return *config;
}

bool wait_until(const std::function<bool()> &cond)
{
    for (int i = 0; i < 3000 && !cond(); i++)
        usleep(10000);
    return cond();
}

TEST(ProxyHost, GatewayIsAnnouncedAndRegisteredOnlyWithAGuid)
{
    clear_callbacks();
    kiv_set_get_info_func(guid_callback);
    const TestPki &pki = test_pki();
    ScriptServer &config = shared_config();
    const size_t base = config.requests().size();
    {
        /* a gateway without a GUID: neither announced nor kept */
        ProxyHostRun host(config.endpoint(), pki.gw_client.c_str());
        ASSERT_TRUE(host.ok);
        set_guid("");
        char gtext[KIV_FAULT_TEXT_SIZE] = "";
        char *gmessage = gtext;
        EXPECT_EQ(kiv_soap_connect_proxy("127.0.0.1", host.bound, 10, &gmessage), 1);
        EXPECT_EQ(kiv_soap_get_connections(), 0);
        EXPECT_EQ(config.requests().size(), base);

        /* with the one its certificate names: announced with its address
         * and the port as it stands in the socket address, unconverted */
        set_guid(pki.gw_guid);
        host.connect_gateway();
        ASSERT_TRUE(wait_until([] { return kiv_soap_get_connections() == 1; }));
        struct sockaddr_in local;
        socklen_t len = sizeof(local);
        ASSERT_EQ(getsockname(kiv_lib.reverse.socket, (struct sockaddr *)&local, &len), 0);
        std::vector<std::string> starts = config.requests();
        ASSERT_EQ(starts.size(), base + 1);
        const std::string &start = starts[base];
        EXPECT_EQ(first_body_element(start), "qmx:PxKivStart");
        EXPECT_EQ(element_text(start, "qmx:guid"), pki.gw_guid);
        EXPECT_EQ(element_text(start, "qmx:clientIp"), "127.0.0.1");
        /* (one ephemeral port in 256 reads alike both ways and cannot
         * tell the two apart; the check still holds for it) */
        EXPECT_EQ(std::stoi(element_text(start, "qmx:webPort")), (int)local.sin_port)
            << "host order: " << ntohs(local.sin_port);

        /* the gateway answers its pings until it is gone */
        char text[KIV_FAULT_TEXT_SIZE] = "";
        char *message = text;
        int value = -1;
        EXPECT_EQ(kiv_alive(nullptr, 0, &value, &message), 0);
        EXPECT_NE(std::string(text).find("Alive succeeded: 127.0.0.1"), std::string::npos) << text;
    }
    clear_callbacks();
}

/* A gateway speaks only as the GUID its certificate names: another GUID,
 * or a certificate that names none (the configuration server's, say), is
 * refused, unless the host takes certificates without one. */
TEST(ProxyHost, GatewayIsAnnouncedOnlyAsTheGuidItsCertificateNames)
{
    clear_callbacks();
    kiv_set_get_info_func(guid_callback);
    const TestPki &pki = test_pki();
    ScriptServer &config = shared_config();
    const size_t base = config.requests().size();
    struct {
        const char *name;
        std::string cert;
        bool allow_without_uid;
        bool announced;
        std::string why;
    } cases[] = {
        {"another gateway's GUID", pki.gw_client, false, false,
         "Gateway GW-VICTIM refused: the GUID is not the one of its certificate"},
        {"the GUID of another gateway's certificate", pki.gw_client_other, false, false,
         "Gateway GW-VICTIM refused: the GUID is not the one of its certificate"},
        {"a certificate without a GUID", pki.client_no_uid, false, false,
         "Gateway GW-VICTIM refused: its certificate names no GUID"},
        {"the configuration server's certificate", pki.cfg_client, false, false,
         "Gateway GW-VICTIM refused: its certificate names no GUID"},
        {"without a GUID, allowed", pki.client_no_uid, true, true, ""},
    };
    size_t announced = 0;
    for (auto &c : cases) {
        {
            std::lock_guard<std::mutex> hold(messages_lock);
            messages.clear();
        }
        kiv_proxy_allow_gateways_without_uid(c.allow_without_uid);
        proxy_reset_texts();
        ProxyHostRun host(config.endpoint(), c.cert.c_str());
        ASSERT_TRUE(host.ok) << c.name;
        set_guid("GW-VICTIM");
        if (c.announced) {
            host.connect_gateway();
            EXPECT_TRUE(wait_until([] { return kiv_soap_get_connections() == 1; })) << c.name;
            announced++;
        } else {
            char gtext[KIV_FAULT_TEXT_SIZE] = "";
            char *gmessage = gtext;
            EXPECT_EQ(kiv_soap_connect_proxy("127.0.0.1", host.bound, 10, &gmessage), 1);
            EXPECT_EQ(kiv_soap_get_connections(), 0) << c.name;
            EXPECT_TRUE(message_seen("IP: 127.0.0.1\n" + c.why)) << c.name;
        }
        EXPECT_EQ(config.requests().size(), base + announced) << c.name;
    }
    kiv_proxy_allow_gateways_without_uid(0);
    clear_callbacks();
}

/* A refused gateway that comes back at once, again and again, gets one
 * line a second in the host's log, the next saying how many were left
 * out: it cannot fill the log. */
TEST(ProxyHost, RefusedGatewayThatComesBackIsWrittenOnceASecond)
{
    clear_callbacks();
    kiv_set_get_info_func(guid_callback);
    ScriptServer &config = shared_config();
    {
        std::lock_guard<std::mutex> hold(messages_lock);
        messages.clear();
    }
    proxy_reset_texts();
    ProxyHostRun host(config.endpoint(), test_pki().gw_client.c_str());
    ASSERT_TRUE(host.ok);
    set_guid("GW-VICTIM");
    auto refusals = [] {
        std::lock_guard<std::mutex> hold(messages_lock);
        std::vector<std::string> out;
        for (const std::string &m : messages)
            if (m.find("Gateway GW-VICTIM refused") != std::string::npos)
                out.push_back(m);
        return out;
    };
    /* each refusal is written (or held back) before the connection ends;
     * the second line comes once a second has passed */
    int attempts = 0;
    while (refusals().size() < 2 && attempts < 2000) {
        char gtext[KIV_FAULT_TEXT_SIZE] = "";
        char *gmessage = gtext;
        ASSERT_EQ(kiv_soap_connect_proxy("127.0.0.1", host.bound, 10, &gmessage), 1);
        attempts++;
    }
    std::vector<std::string> lines = refusals();
    ASSERT_EQ(lines.size(), 2u) << attempts << " attempts";
    EXPECT_EQ(lines[0].find("left out"), std::string::npos) << lines[0];
    const std::string count = " (" + std::to_string(attempts - 2) + " more left out)";
    EXPECT_EQ(lines[1].substr(lines[1].size() - std::min(lines[1].size(), count.size())), count)
        << lines[1];
    EXPECT_GT(attempts, 2) << "a second takes more than two handshakes";
    clear_callbacks();
}

long threads_now(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long n = -1;
    while (f && fgets(line, sizeof(line), f))
        if (!strncmp(line, "Threads:", 8))
            n = atol(line + 8);
    if (f)
        fclose(f);
    return n;
}

/* n TCP connections to port that never send a byte. */
std::vector<int> silent_connections(int port, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0)
            fds.push_back(fd);
        else
            close(fd);
    }
    return fds;
}

/* Silent connections to the proxied port hold no worker: a gateway that
 * comes after more of them than there are workers is registered while
 * they are all still open; their handshakes have 10 s, on the staging
 * loop's clock, which the test moves. */
TEST(ProxyHost, SilentConnectionsHoldUpNoGatewaysRegistration)
{
    clear_callbacks();
    kiv_set_get_info_func(guid_callback);
    const TestPki &pki = test_pki();
    ScriptServer &config = shared_config();
    struct StageClock {
        EngTestClock clock;
        StageClock() { kivsoap_stage_test_clock(&clock); }
        ~StageClock() { kivsoap_stage_test_clock(nullptr); }
    } clock; /* outlives the host's stop */
    {
        ProxyHostRun host(config.endpoint(), pki.gw_client.c_str());
        ASSERT_TRUE(host.ok);
        std::vector<int> silent = silent_connections(host.bound, 30);
        ASSERT_EQ(silent.size(), 30u);
        ASSERT_TRUE(wait_until([] { return kivsoap_stage_held(KIV_STAGE_PROXIED) == 30; }));
        set_guid(pki.gw_guid);
        host.connect_gateway();
        EXPECT_TRUE(wait_until([] { return kiv_soap_get_connections() == 1; }));
        ASSERT_EQ(kivsoap_stage_move_clock(9999), 0);
        for (int fd : silent) {
            char c;
            EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1) << "still open";
        }
        ASSERT_EQ(kivsoap_stage_move_clock(1), 0);
        EXPECT_TRUE(wait_until([&] {
            size_t closed = 0;
            for (int fd : silent)
                closed += closed_by_peer(fd);
            return closed == silent.size();
        })) << "closed at their handshakes' end";
        EXPECT_EQ(kiv_soap_get_connections(), 1) << "the gateway's stays";
        for (int fd : silent)
            close(fd);
    }
    clear_callbacks();
}

/* The proxy server's connections (the configuration server's) are staged
 * too: 200 that send nothing add no thread. */
TEST(ProxyHost, ProxyServersIdleConnectionsHoldNoThread)
{
    clear_callbacks();
    kiv_soap_config c =
        test_config(KIV_ROLE_PROXY_SERVER | KIV_ROLE_PROXY_CLIENT, free_port(), free_port());
    int bound = 0;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    ASSERT_EQ(kiv_soap_init(&c, &bound, &message), 0) << text;
    std::thread server([] {
        while (kiv_soap_proxy_srv_main()) {
        }
    });
    long before = threads_now();
    std::vector<int> silent = silent_connections(bound, 200);
    ASSERT_EQ(silent.size(), 200u);
    EXPECT_TRUE(wait_until([] { return kivsoap_serving_threads() >= 200; }));
    EXPECT_LE(threads_now(), before + 1 + kivsoap_stage_loops(KIV_STAGE_PROXY))
        << "the staging loops, at most";
    EXPECT_LE(kivsoap_stage_loops(KIV_STAGE_PROXY), KIV_STAGE_LOOPS_MAX);
    for (int fd : silent)
        close(fd);
    shutdown(kiv_lib.proxy_server.master, SHUT_RDWR);
    server.join();
    kiv_soap_deinit(nullptr);
}

/* One source that holds many connections with a begun request (an
 * anonymous certificate of the CA) gets its share of the proxy server's
 * serving threads; the configuration server's calls, from another
 * address, are all answered meanwhile. */
TEST(ProxyHost, OneSourceHoldingConnectionsLeavesTheProxyServersThreadsToOthers)
{
    clear_callbacks();
    const TestPki &pki = test_pki();
    kiv_soap_config c =
        test_config(KIV_ROLE_PROXY_SERVER | KIV_ROLE_PROXY_CLIENT, free_port(), free_port());
    int bound = 0;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    ASSERT_EQ(kiv_soap_init(&c, &bound, &message), 0) << text;
    std::thread server([] {
        while (kiv_soap_proxy_srv_main()) {
        }
    });
    /* 40 from 127.0.5.1, each with a POST whose body never ends */
    std::vector<PeerConn> flood(40);
    for (int i = 0; i < 40; i++) {
        ASSERT_TRUE(
            flood[i].connect_to(bound, pki.client_no_uid.c_str(), pki.ca1.c_str(), "127.0.5.1"))
            << i;
        std::string post = soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>");
        ASSERT_TRUE(flood[i].send_all(post.substr(0, post.size() - 20))) << i;
    }
    ASSERT_TRUE(wait_until([] { return kivsoap_stage_held(KIV_STAGE_PROXY) == 40; }));
    /* the configuration server's calls, one after another */
    for (int i = 0; i < 6; i++) {
        PeerConn call;
        ASSERT_TRUE(call.connect_to(bound, pki.cfg_client.c_str(), pki.ca1.c_str())) << i;
        ASSERT_TRUE(call.send_all(soap_post(2, "<qmx:NoSuchOperation/>"))) << i;
        std::string answer = call.read_message();
        EXPECT_EQ(answer.compare(0, 9, "HTTP/1.1 "), 0) << i << ": " << answer;
    }
    for (PeerConn &p : flood)
        p.close_now();
    EXPECT_TRUE(wait_until([] { return kivsoap_stage_held(KIV_STAGE_PROXY) == 0; }));
    shutdown(kiv_lib.proxy_server.master, SHUT_RDWR);
    server.join();
    kiv_soap_deinit(nullptr);
}

/* Workers that fall behind (held here): the queue behind them fills, and
 * the next connection is closed with the queue's message. */
TEST(ProxyHost, FullQueueClosesTheNextConnectionAndSaysSo)
{
    clear_callbacks();
    const TestPki &pki = test_pki();
    ScriptServer &config = shared_config();
    proxy_set_queue_slots(2);
    proxy_set_workers_held(1);
    kiv_soap_config c =
        test_config(KIV_ROLE_PROXY_CLIENT | KIV_ROLE_PROXIED_SERVER, free_port(), free_port());
    c.log_message = record_message;
    int bound = 0;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    ASSERT_EQ(kiv_soap_init(&c, &bound, &message), 0) << text;
    std::mutex said_lock;
    std::vector<std::string> said;
    std::atomic<bool> stop{false};
    std::string endpoint = config.endpoint();
    std::thread acceptor([&] {
        while (!stop) {
            char t[KIV_FAULT_TEXT_SIZE] = "";
            char *m = t;
            if (!kiv_soap_proxied_srv_main(endpoint.c_str(), &m))
                return;
            std::lock_guard<std::mutex> hold(said_lock);
            if (t[0])
                said.push_back(t);
        }
    });
    std::vector<PeerConn> queued(2);
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(queued[i].connect_to(bound, pki.gw_client.c_str(), pki.ca1.c_str())) << i;
        /* its handshake ends at the server after the client's; the stage
         * holds it until it is in the queue */
        ASSERT_TRUE(wait_until([i] {
            return kivsoap_stage_held(KIV_STAGE_PROXIED) == 0 && proxy_queue_length() == i + 1;
        })) << i;
    }
    PeerConn late;
    late.connect_to(bound, pki.gw_client.c_str(), pki.ca1.c_str());
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> hold(said_lock);
        for (const std::string &t : said)
            if (t == "Failed to handle a new connection: the queue is full")
                return true;
        return false;
    }));
    EXPECT_EQ(late.read_message(), "") << "closed without a word";
    stop = true;
    shutdown(kiv_lib.proxied_server.master, SHUT_RDWR);
    acceptor.join();
    for (PeerConn &p : queued)
        p.close_now();
    proxy_set_queue_slots(0);
    proxy_set_workers_held(0);
    EXPECT_TRUE(wait_until([] { return proxy_queue_length() == 0; }));
    EXPECT_TRUE(wait_until([] { return proxy_asks_waiting() == 0; }));
    kiv_soap_deinit(nullptr);
}

/* Peers that finish their handshake and never answer KivGetInfo wait for
 * their answer without a worker: with 40 of them waiting (their deadline
 * made long here), a real gateway is announced while they all still wait;
 * at their deadline they are closed. */
TEST(ProxyHost, MuteGatewaysHoldNoWorkerAndMeetTheirDeadline)
{
    clear_callbacks();
    kiv_set_get_info_func(guid_callback);
    const TestPki &pki = test_pki();
    ScriptServer &config = shared_config();
    const size_t base = config.requests().size();
    ASSERT_TRUE(wait_until([] { return proxy_asks_waiting() == 0; }));
    proxy_set_ask_ms(120000);
    {
        ProxyHostRun host(config.endpoint(), pki.gw_client.c_str());
        ASSERT_TRUE(host.ok);
        std::vector<PeerConn> mute(40);
        for (int i = 0; i < 40; i++) {
            ASSERT_TRUE(mute[i].connect_to(host.bound, pki.gw_client.c_str(), pki.ca1.c_str()))
                << i;
            /* asked: it has the request, and never answers */
            ASSERT_NE(mute[i].read_through("</SOAP-ENV:Envelope>\r\n").find("KivGetInfo"),
                      std::string::npos)
                << i;
        }
        set_guid(pki.gw_guid);
        host.connect_gateway();
        EXPECT_TRUE(wait_until([] { return kiv_soap_get_connections() == 1; }));
        EXPECT_EQ(config.requests().size(), base + 1);
        /* announced while every mute one still waits, none closed */
        for (int i = 0; i < 40; i++) {
            struct pollfd p = {mute[i].fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << i << " still open, nothing from the proxy host";
        }
        EXPECT_EQ(proxy_asks_waiting(), 40) << "the mute ones wait without a worker";
        /* their deadline closes them */
        proxy_set_ask_ms(300);
        PeerConn short_lived;
        ASSERT_TRUE(short_lived.connect_to(host.bound, pki.gw_client.c_str(), pki.ca1.c_str()));
        EXPECT_NE(short_lived.read_through("</SOAP-ENV:Envelope>\r\n").find("KivGetInfo"),
                  std::string::npos);
        EXPECT_TRUE(short_lived.closed_by_peer()) << "closed at its deadline";
        proxy_set_ask_ms(0);
        for (PeerConn &p : mute)
            p.close_now(); /* the watcher sees their close */
        EXPECT_TRUE(wait_until([] { return proxy_asks_waiting() == 0; })) << proxy_asks_waiting();
        EXPECT_EQ(kiv_soap_get_connections(), 1);
    }
    clear_callbacks();
}

} // namespace
