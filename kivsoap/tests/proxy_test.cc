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
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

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

TEST(ProxyHost, GatewayIsAnnouncedAndRegisteredOnlyWithAGuid)
{
    clear_callbacks();
    kiv_set_get_info_func(guid_callback);
    const TestPki &pki = test_pki();
    ScriptServer config(server_tls(pki.cfg_server.c_str(), pki.ca1.c_str()),
                        [](const std::string &) { return soap_ok(2, kStartAnswer); });

    kiv_soap_config c =
        test_config(KIV_ROLE_PROXY_CLIENT | KIV_ROLE_PROXIED_SERVER | KIV_ROLE_REVERSE_CLIENT,
                    free_port(), free_port());
    int bound = 0;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    ASSERT_EQ(kiv_soap_init(&c, &bound, &message), 0) << text;
    std::string endpoint = config.endpoint();
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            char t[KIV_FAULT_TEXT_SIZE] = "";
            char *m = t;
            if (!kiv_soap_proxied_srv_main(endpoint.c_str(), &m))
                return;
        }
    });

    /* a gateway without a GUID: neither announced nor kept */
    set_guid("");
    char gtext[KIV_FAULT_TEXT_SIZE] = "";
    char *gmessage = gtext;
    EXPECT_EQ(kiv_soap_connect_proxy("127.0.0.1", bound, 10, &gmessage), 1);
    EXPECT_EQ(kiv_soap_get_connections(), 0);
    EXPECT_TRUE(config.requests().empty());

    /* with one: announced with its address and the unconverted port */
    set_guid("gw-proxy-7");
    auto gateway = std::async(std::launch::async, [&] {
        char t[KIV_FAULT_TEXT_SIZE] = "";
        char *m = t;
        return kiv_soap_connect_proxy("127.0.0.1", bound, 10, &m);
    });
    for (int i = 0; i < 1000 && kiv_soap_get_connections() == 0; i++)
        usleep(10000);
    ASSERT_EQ(kiv_soap_get_connections(), 1);
    std::vector<std::string> starts = config.requests();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(first_body_element(starts[0]), "qmx:PxKivStart");
    EXPECT_EQ(element_text(starts[0], "qmx:guid"), "gw-proxy-7");
    EXPECT_EQ(element_text(starts[0], "qmx:clientIp"), "127.0.0.1");
    int port_field = std::stoi(element_text(starts[0], "qmx:webPort"));
    EXPECT_GT(port_field, 0);
    EXPECT_LT(port_field, 65536);

    /* the gateway answers its pings until it is gone */
    int value = -1;
    EXPECT_EQ(kiv_alive(nullptr, 0, &value, &message), 0);
    EXPECT_NE(std::string(text).find("Alive succeeded: 127.0.0.1"), std::string::npos) << text;

    stop = true;
    shutdown(kiv_lib.proxied_server.master, SHUT_RDWR);
    acceptor.join();
    /* letting the table go ends the reverse connection; the gateway's side
     * is done before its context is released */
    conn_table_destroy();
    EXPECT_EQ(gateway.get(), 1);
    kiv_soap_deinit(nullptr);
    clear_callbacks();
}

} // namespace
