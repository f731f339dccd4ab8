/*
 * The proxied operations of a proxy host: a request for a gateway is
 * forwarded over that gateway's reverse connection and answered with the
 * gateway's answer.  Both sides run in this process: the gateway side is
 * kiv_soap_connect_proxy on a thread, the proxy side a TLS context of the
 * test that accepts the reverse connection and registers it in the
 * connection table, and the proxied request is served from memory.
 */
#include "kivsoap/conn_table.h"
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

namespace
{

std::atomic<int> gateway_calls;

int users_callback(const char *guid, char **mac, char **ip, char **total, char **name, char **up,
                   char **down)
{
    gateway_calls++;
    std::string m = std::string("mac of ") + (guid ? guid : "?");
    *mac = (char *)kiv_soap_alloc_mem((int)m.size() + 1);
    memcpy(*mac, m.c_str(), m.size() + 1);
    *ip = (char *)"10.1.2.3";
    (void)total, (void)name, (void)up, (void)down;
    return 6;
}

int num_users_callback(const char *, int *num)
{
    gateway_calls++;
    *num = 12;
    return 0;
}

class Proxied : public LibTest
{
  protected:
    void SetUp() override
    {
        LibTest::SetUp();
        gateway_calls = 0;
        ASSERT_EQ(start(KIV_ROLE_REVERSE_CLIENT), 0) << text_;
        kiv_set_get_users_func(users_callback);
        kiv_set_get_num_users_func(num_users_callback);

        const TestPki &pki = test_pki();
        soap_init2(&listen_, SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE);
        kivsoap_prepare_context(&listen_);
        ASSERT_EQ(soap_ssl_server_context(&listen_,
                                          SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION |
                                              SOAP_SSL_NO_DEFAULT_CA_PATH,
                                          pki.cfg_server.c_str(), nullptr, pki.ca1.c_str(), nullptr,
                                          nullptr, nullptr, nullptr),
                  0);
        listen_.recv_timeout = listen_.send_timeout = 10;
        ASSERT_TRUE(soap_valid_socket(soap_bind(&listen_, "127.0.0.1", 0, 10)));
        struct sockaddr_in a;
        socklen_t len = sizeof(a);
        getsockname(listen_.master, (struct sockaddr *)&a, &len);
        gateway_ = std::async(std::launch::async, [this, port = ntohs(a.sin_port)] {
            return kiv_soap_connect_proxy("127.0.0.1", port, 10, &message_);
        });
        /* the proxy's side of the reverse connection */
        ASSERT_TRUE(soap_valid_socket(soap_accept(&listen_)));
        struct soap *copy = soap_copy(&listen_);
        listen_.socket = SOAP_INVALID_SOCKET;
        ASSERT_EQ(soap_ssl_accept(copy), 0);
        copy->fopen = nullptr;
        memcpy(&peer_, &copy->peer.in, sizeof(peer_));
        conn_ = copy;
        struct kiv_connection *c = conn_new(copy);
        unsigned char key[KIV_CONN_KEY_LEN];
        conn_key(key, peer_.sin_addr.s_addr, peer_.sin_port);
        ASSERT_EQ(conn_table_insert(key, c), 0);
        conn_release(c); /* the table's reference keeps it */
    }

    void TearDown() override
    {
        unsigned char key[KIV_CONN_KEY_LEN];
        conn_key(key, peer_.sin_addr.s_addr, peer_.sin_port);
        conn_table_remove(key); /* ends the reverse connection */
        if (gateway_.valid())
            gateway_.get();
        soap_done(&listen_);
        LibTest::TearDown();
    }

    /* A proxied request for the registered gateway (or the given one). */
    std::string request(const std::string &op, const std::string &inner, const char *addr = nullptr,
                        int port = -1)
    {
        return envelope(2,
                        "<qmx:" + op + "><qmx:innerStruct>" + inner +
                            "</qmx:innerStruct><qmx:clientAddr>" + (addr ? addr : "127.0.0.1") +
                            "</qmx:clientAddr><qmx:clientPort>" +
                            std::to_string(port >= 0 ? port : peer_.sin_port) +
                            "</qmx:clientPort></qmx:" + op + ">",
                        "qmx", true);
    }

    struct soap listen_;
    struct soap *conn_ = nullptr;
    struct sockaddr_in peer_;
    std::future<int> gateway_;
};

TEST_F(Proxied, RequestIsForwardedToTheGatewayAndItsAnswerReturned)
{
    MemContext proxy;
    ASSERT_EQ(proxy.serve(request("PxKivGetUsers", "<qmx:guid>gw-7</qmx:guid>")), 0);
    std::string out = proxy.wire().out;
    EXPECT_EQ(first_body_element(out), "qmx:PxKivGetUsersResponse");
    EXPECT_NE(out.find("<qmx:macAddr>mac of gw-7</qmx:macAddr>"), std::string::npos) << out;
    EXPECT_NE(out.find("<qmx:ipAddr>10.1.2.3</qmx:ipAddr>"), std::string::npos);
    EXPECT_NE(out.find("<qmx:KivGetUsersResult>6</qmx:KivGetUsersResult>"), std::string::npos);
    /* the same connection carries the next one */
    ASSERT_EQ(proxy.serve(request("PxKivGetNumUsers", "<qmx:guid>gw-7</qmx:guid>")), 0);
    EXPECT_NE(proxy.wire().out.find("<qmx:numUsers>12</qmx:numUsers>"), std::string::npos);
    EXPECT_EQ(gateway_calls.load(), 2);
}

TEST_F(Proxied, RequestForNoRegisteredGatewayGetsNoAnswer)
{
    struct {
        const char *addr;
        int port;
    } cases[] = {{"gateway.example", -1}, {"127.0.0.1", peer_.sin_port ^ 1}, {"10.0.0.5", -1}};
    for (auto &c : cases) {
        MemContext proxy;
        EXPECT_EQ(proxy.serve(request("PxKivGetUsers", "<qmx:guid>g</qmx:guid>", c.addr, c.port)),
                  SOAP_EOF)
            << c.addr;
        EXPECT_NE(first_body_element(proxy.wire().out), "qmx:PxKivGetUsersResponse");
    }
    EXPECT_EQ(gateway_calls.load(), 0);
}

TEST_F(Proxied, FailedForwardingIsAnsweredWithAFault)
{
    shutdown(conn_->socket, SHUT_RDWR); /* the gateway's connection breaks */
    EXPECT_EQ(gateway_.get(), 1);
    MemContext proxy;
    EXPECT_EQ(proxy.serve(request("PxKivGetNumUsers", "<qmx:guid>g</qmx:guid>")), SOAP_FAULT);
    std::string out = proxy.wire().out;
    EXPECT_NE(out.find("Forwarding to the gateway failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("KivGetNumUsersResult"), std::string::npos);
}

/* A record of the table that answers nothing: no context, so every ping
 * of it fails at once. */
struct kiv_connection *register_dead(uint32_t addr_host, uint16_t port)
{
    struct kiv_connection *c = conn_new(nullptr);
    unsigned char key[KIV_CONN_KEY_LEN];
    conn_key(key, htonl(addr_host), port);
    EXPECT_EQ(conn_table_insert(key, c), 0);
    conn_release(c);
    return c;
}

std::string alive_report(int *rc = nullptr, int *value = nullptr)
{
    /* exactly the size the interface promises, on the heap: a report that
     * ran past it would be caught */
    std::vector<char> *buf = new std::vector<char>(KIV_FAULT_TEXT_SIZE);
    char *text = buf->data();
    int v = -7;
    int r = kiv_alive(nullptr, 0, &v, &text);
    std::string out(buf->data());
    delete buf;
    if (rc)
        *rc = r;
    if (value)
        *value = v;
    return out;
}

TEST_F(Proxied, AliveReportsAndDropsTheDeadGatewayOnly)
{
    register_dead(0x0A000005, 1234);
    EXPECT_EQ(kiv_soap_get_connections(), 2);
    int rc, value;
    std::string report = alive_report(&rc, &value);
    EXPECT_NE(report.find("Num connections: 2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Alive succeeded: 127.0.0.1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Alive failed 1: 10.0.0.5\n"), std::string::npos) << report;
    EXPECT_EQ(kiv_soap_get_connections(), 1);
    report = alive_report(&rc, &value);
    EXPECT_EQ(
        report.rfind("Free soap: 10.0.0.5\nNum connections: 1\nAlive succeeded: 127.0.0.1\n", 0),
        0u)
        << report;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(value, 0);
}

TEST_F(Proxied, RecordHeldByAForwardedRequestOutlivesItsRelease)
{
    unsigned char key[KIV_CONN_KEY_LEN];
    conn_key(key, peer_.sin_addr.s_addr, peer_.sin_port);
    struct kiv_connection *held = conn_table_acquire(key); /* as a proxied handler does */
    ASSERT_NE(held, nullptr);
    shutdown(conn_->socket, SHUT_RDWR); /* the gateway's connection breaks */
    EXPECT_EQ(gateway_.get(), 1);
    EXPECT_NE(alive_report().find("Alive failed 1: 127.0.0.1"), std::string::npos);
    EXPECT_EQ(kiv_soap_get_connections(), 0);
    EXPECT_NE(alive_report().find("Free soap: 127.0.0.1"), std::string::npos);
    {
        /* the holder still has a whole record */
        std::lock_guard<std::mutex> hold(held->mutex);
        ASSERT_NE(held->ctx, nullptr);
        EXPECT_FALSE(soap_valid_socket(held->ctx->socket));
        EXPECT_EQ(held->refs.load(), 1);
    }
    int before = conn_records_alive();
    conn_release(held);
    EXPECT_EQ(conn_records_alive(), before - 1);
}

/* Registers a gateway at addr_host:port whose connection is one end of a
 * socket pair; the far end, where the test plays the gateway, in *far
 * (-1 on failure). */
void register_pair(uint32_t addr_host, uint16_t port, unsigned char key[KIV_CONN_KEY_LEN], int *far)
{
    int sv[2];
    *far = -1;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    struct soap *ctx = soap_new1(SOAP_IO_KEEPALIVE);
    kivsoap_prepare_context(ctx);
    ctx->socket = sv[0];
    ctx->fopen = nullptr;
    ctx->recv_timeout = ctx->send_timeout = 10;
    struct kiv_connection *c = conn_new(ctx);
    conn_key(key, htonl(addr_host), port);
    ASSERT_EQ(conn_table_insert(key, c), 0);
    conn_release(c);
    *far = sv[1];
}

TEST_F(Proxied, DropOfADeadGatewayKeepsANewerRecordUnderItsKey)
{
    /* a gateway whose ping is read but never answered */
    unsigned char key[KIV_CONN_KEY_LEN];
    int sv[2] = {-1, -1};
    register_pair(0x0A000009, 77, key, &sv[1]);
    ASSERT_GE(sv[1], 0);

    std::string report;
    std::thread alive([&] { report = alive_report(); });
    char buf[4096];
    ASSERT_GT(read(sv[1], buf, sizeof(buf)), 0); /* the ping is on its way */
    /* meanwhile the gateway comes back under the same address and port */
    struct kiv_connection *newer = conn_new(nullptr);
    ASSERT_EQ(conn_table_insert(key, newer), 0);
    conn_release(newer);
    close(sv[1]); /* and the old connection dies */
    alive.join();
    EXPECT_NE(report.find("Alive failed 1: 10.0.0.9"), std::string::npos) << report;
    struct kiv_connection *now = conn_table_acquire(key);
    EXPECT_EQ(now, newer);
    conn_release(now);
}

/* A gateway that answers the ping but closes its connection after the
 * answer is of no more use to the proxy: "Alive failed 2", and the record
 * is dropped as for a failed exchange. */
TEST_F(Proxied, AliveAnsweredOnAClosingConnectionFailsWithTwo)
{
    unsigned char key[KIV_CONN_KEY_LEN];
    int sv[2] = {-1, -1};
    register_pair(0x0A00000B, 99, key, &sv[1]);
    ASSERT_GE(sv[1], 0);
    EXPECT_EQ(kiv_soap_get_connections(), 2);

    std::thread gateway([&] {
        char buf[8192];
        std::string in;
        /* the whole ping: its head and the envelope's end */
        while (in.find("Envelope>") == std::string::npos) {
            ssize_t n = read(sv[1], buf, sizeof(buf));
            if (n <= 0)
                return;
            in.append(buf, (size_t)n);
        }
        std::string body =
            envelope(2, "<qmx:KivAliveResponse><qmx:KivAliveResult>0</qmx:KivAliveResult>"
                        "</qmx:KivAliveResponse>");
        std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                             "Content-Type: application/soap+xml; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(write(sv[1], answer.data(), answer.size()), (ssize_t)answer.size());
        close(sv[1]);
    });
    int rc = -1, value = -7;
    std::string report = alive_report(&rc, &value);
    gateway.join();
    EXPECT_NE(report.find("Alive succeeded: 127.0.0.1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Alive failed 2: 10.0.0.11\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Alive failed 1"), std::string::npos) << report;
    EXPECT_EQ(kiv_soap_get_connections(), 1);
    EXPECT_NE(alive_report().find("Free soap: 10.0.0.11"), std::string::npos);
}

TEST_F(Proxied, ReplacedRecordIsFreedOnce)
{
    int before = conn_records_alive();
    unsigned char key[KIV_CONN_KEY_LEN];
    conn_key(key, htonl(0x0A000007), 80);
    for (int i = 0; i < 3; i++) {
        struct kiv_connection *c = conn_new(soap_new());
        ASSERT_EQ(conn_table_insert(key, c), 0);
        conn_release(c);
    }
    EXPECT_EQ(conn_records_alive(), before + 1);
    EXPECT_EQ(conn_table_remove(key), 0);
    EXPECT_EQ(conn_records_alive(), before);
}

TEST_F(Proxied, AliveReportStaysWithinItsBuffer)
{
    for (uint32_t i = 0; i < 400; i++)
        register_dead(0x0A010000 + i, (uint16_t)i);
    for (int round = 0; round < 2; round++) {
        std::string report = alive_report();
        EXPECT_LT(report.size(), (size_t)KIV_FAULT_TEXT_SIZE);
        EXPECT_NE(report.find("more lines left out)\n"), std::string::npos) << report;
        EXPECT_EQ(report.back(), '\n');
    }
    EXPECT_EQ(kiv_soap_get_connections(), 1);
}

} // namespace
