/*
 * Fixture of the library's tests (see lib_fixture.h).
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace
{
// Makes the second CA OpenSSL's default trust before the first test, then brings the library up
// and down around each one. A test calls start(), which configures the library from the shared
// PKI, initialises it and, for the server role, puts a ServerLoop on the bound port. TearDown
// stops the loop, waits for the serving threads, releases the library and clears the callbacks, in
// that order.
class UntrustedSystemStore : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        const TestPki &pki = test_pki();
        setenv("SSL_CERT_FILE", pki.ca2.c_str(), 1);
        // Only the cadir subdirectory is hashed, so a lookup by hash in this directory finds
        // nothing; setting it keeps the host's own CA directory out.
        setenv("SSL_CERT_DIR", pki.dir.c_str(), 1);
        kivsoap_set_call_timeout(3);
    }
};
const ::testing::Environment *const env =
    ::testing::AddGlobalTestEnvironment(new UntrustedSystemStore);
} // namespace

kiv_soap_config test_config(unsigned roles, int port, int backup_port)
{
    /* the stand-in configuration servers of the tests speak the placeholder;
     * refused (and not needed) while the library is initialised */
    kiv_soap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST);
    const TestPki &pki = test_pki();
    kiv_soap_config c;
    memset(&c, 0, sizeof(c));
    c.roles = roles;
    /* the client side calls the test's servers and, in many tests, the
     * library's own main server, which serves no gateway's certificate: it
     * presents the configuration server's */
    c.client_cert = pki.cfg_client.c_str();
    c.server_cert = pki.gw_server.c_str();
    c.ca_cert = pki.ca1.c_str();
    c.web_svc_port = port;
    c.web_svc_backup_port = backup_port;
    c.guid = "gw-guid";
    c.redirection_site = "http://site.test/";
    return c;
}

void clear_callbacks(void)
{
    kiv_set_config_ver1_func(nullptr);
    kiv_set_config_ver13_func(nullptr);
    kiv_set_config_ver14_func(nullptr);
    kiv_set_new_session_func(nullptr);
    kiv_set_new_session_ver14_func(nullptr);
    kiv_set_get_users_func(nullptr);
    kiv_set_get_users_ver14_func(nullptr);
    kiv_set_get_num_users_func(nullptr);
    kiv_set_action_func(nullptr);
    kiv_set_action13_func(nullptr);
    kiv_set_action_ver14_func(nullptr);
    kiv_set_log_func(nullptr);
    kiv_set_get_info_func(nullptr);
    kiv_set_alive_func(nullptr);
    kiv_set_start_func(nullptr);
    kiv_set_start_ver11_func(nullptr);
    kiv_set_stop_func(nullptr);
    kiv_set_kiv_hello_func(nullptr);
    kiv_set_hello_ver11_func(nullptr);
    kiv_set_hello_ver14_func(nullptr);
}

bool wait_serving_done(void)
{
    // At most 600 rounds of 50 ms, about 30 seconds.
    for (int i = 0; i < 600 && kivsoap_serving_threads() > 0; i++) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return kivsoap_serving_threads() == 0;
}

ServerLoop::ServerLoop(int port) : port_(port)
{
    thread_ = std::thread([this] {
        while (!stop_) {
            // stop_ is looked at only between steps, so a blocked step has to return before the
            // thread can end.
            if (kiv_soap_srv_main() == 0) {
                zeros_++;
                if (!kiv_ready())
                    return;
            }
        }
    });
}

ServerLoop::~ServerLoop()
{
    // Set before the connection is made: a loop woken first could still read false and block in
    // the next accept, and join() would hang.
    stop_ = true;
    /* a connection of our own wakes the blocked accept */
    PeerConn poke;
    poke.connect_to(port_, nullptr, nullptr);
    poke.close_now();
    thread_.join();
}

void LibTest::SetUp()
{
    clear_callbacks();
    port_ = free_port();
    text_[0] = '\0';
}

void LibTest::TearDown()
{
    // The loop's thread calls into the library, so it must have ended before kiv_soap_deinit.
    // Without the server role loop_ is null and the delete does nothing.
    delete loop_;
    loop_ = nullptr;
    EXPECT_TRUE(wait_serving_done());
    kiv_soap_deinit(nullptr);
    clear_callbacks();
}

int LibTest::start(unsigned roles)
{
    kiv_soap_config c = test_config(roles, port_, free_port());
    int rc = kiv_soap_init(&c, &bound_, &message_);
    if (rc == 0 && (roles & KIV_ROLE_SERVER))
        loop_ = new ServerLoop(bound_);
    return rc;
}

std::string LibTest::endpoint(void) const
{
    return "https://127.0.0.1:" + std::to_string(bound_) + "/zeb1/KIVService.asmx";
}
