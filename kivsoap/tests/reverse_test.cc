/*
 * The gateway's reverse connection: kiv_soap_connect_proxy opens a TLS
 * connection to a proxy (here the test, with the common CA's certificate)
 * and serves the proxy's requests over it, one after the other, until the
 * proxy closes it or goes quiet.
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace
{

// The flags come back twice: flags 3 gives the text "info 3" and the result 4, so an answer that
// belongs to another request shows in either element.
int info_callback(int flags, char **info)
{
    std::string text = "info " + std::to_string(flags);
    *info = (char *)kiv_soap_alloc_mem((int)text.size() + 1);
    // The extra byte copies the terminator. The text is a local that dies on return, so the answer
    // needs this copy.
    memcpy(*info, text.c_str(), text.size() + 1);
    return flags + 1;
}

int hello_callback(const char *, int version, int)
{
    return version * 2;
}

class Reverse : public LibTest
{
  protected:
    void SetUp() override
    {
        LibTest::SetUp();
        ASSERT_EQ(start(KIV_ROLE_REVERSE_CLIENT), 0) << text_;
        kiv_set_get_info_func(info_callback);
        kiv_set_kiv_hello_func(hello_callback);
        listen_fd_ = listen_on(0, &proxy_port_);
    }
    // After a failed start or an early close the descriptor is -1, and close merely fails on it.
    void TearDown() override
    {
        close(listen_fd_);
        LibTest::TearDown();
    }

    /* kiv_soap_connect_proxy on a thread; its result and text */
    std::future<int> connect(int recv_timeout)
    {
        // The call serves until the connection ends, so it needs a thread of its own while the
        // test plays the proxy. With a deferred launch it would not begin before get(), after
        // accept_gateway had waited in vain.
        return std::async(std::launch::async, [this, recv_timeout] {
            return kiv_soap_connect_proxy("127.0.0.1", proxy_port_, recv_timeout, &message_);
        });
    }

    /* accepts the gateway as a proxy does (client certificate required) */
    bool accept_gateway(PeerConn &conn, const char *cert)
    {
        // A gateway that does not connect within 10 seconds fails the test here instead of
        // blocking accept for good.
        struct pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return false;
        SSL_CTX *tls = server_tls(cert, test_pki().ca1.c_str());
        bool ok = conn.accept_from(accept(listen_fd_, nullptr, nullptr), tls);
        SSL_CTX_free(tls);
        return ok;
    }

    int listen_fd_ = -1;
    int proxy_port_ = 0;
};

TEST_F(Reverse, OneConnectionServesSeveralRequests)
{
    auto done = connect(10);
    PeerConn proxy;
    ASSERT_TRUE(accept_gateway(proxy, test_pki().cfg_server.c_str()));
    // Eight requests share the connection. Round 3 expects "info 3", then 4, then 6 from the
    // greeting.
    for (int i = 1; i <= 4; i++) {
        ASSERT_TRUE(proxy.send_all(soap_post(2, "<qmx:KivGetInfo><qmx:flags>" + std::to_string(i) +
                                                    "</qmx:flags></qmx:KivGetInfo>")));
        std::string answer = proxy.read_message();
        EXPECT_EQ(element_text(answer, "qmx:info"), "info " + std::to_string(i)) << answer;
        EXPECT_EQ(element_text(answer, "qmx:KivGetInfoResult"), std::to_string(i + 1));
        ASSERT_TRUE(proxy.send_all(soap_post(2, "<qmx:KivHello><qmx:currentConfigVersion>" +
                                                    std::to_string(i) +
                                                    "</qmx:currentConfigVersion></qmx:KivHello>")));
        EXPECT_EQ(element_text(proxy.read_message(), "qmx:KivHelloResult"), std::to_string(2 * i));
    }
    // The close ends the serving; otherwise get() would wait for the 10-second receive time-out.
    proxy.close_now();
    EXPECT_EQ(done.get(), 1);
}

TEST_F(Reverse, QuietProxyEndsTheServing)
{
    auto done = connect(1);
    PeerConn proxy;
    ASSERT_TRUE(accept_gateway(proxy, test_pki().cfg_server.c_str()));
    EXPECT_EQ(done.get(), 1); /* nothing sent within the receive time-out */
    EXPECT_TRUE(proxy.closed_by_peer());
}

TEST_F(Reverse, ProxyCertificateOfAnotherCaIsRefused)
{
    auto done = connect(5);
    PeerConn proxy;
    // The result is left unchecked because the verdict is taken from the gateway's side, as 0 and
    // a message text.
    accept_gateway(proxy, test_pki().rogue_server.c_str());
    EXPECT_EQ(done.get(), 0);
    EXPECT_NE(text_[0], '\0');
}

TEST_F(Reverse, NoProxyListening)
{
    close(listen_fd_);
    // Keeps TearDown from closing a number that may by then belong to another descriptor. The port
    // was listening a moment ago, so connecting to it is now refused.
    listen_fd_ = -1;
    EXPECT_EQ(kiv_soap_connect_proxy("127.0.0.1", proxy_port_, 1, &message_), 0);
    EXPECT_NE(strstr(text_, "connect"), nullptr) << text_;
    EXPECT_EQ(kiv_soap_connect_proxy(nullptr, proxy_port_, 1, &message_), 0);
}

} // namespace
