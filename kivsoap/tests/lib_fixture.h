/*
 * Fixture of the library's tests: a library initialised for the roles a
 * test needs with the test PKI, a thread running the main server step, and
 * a clean slate afterwards (serving threads finished, callbacks cleared,
 * library released).  The library is process-wide, so tests that use it
 * run one after the other in one process.
 *
 * For the whole test process the "system" CA store (SSL_CERT_FILE,
 * SSL_CERT_DIR) is pointed at the second CA: a context that trusted the
 * system store would accept that CA's certificates.
 */
#ifndef KIVSOAP_TESTS_LIB_FIXTURE_H
#define KIVSOAP_TESTS_LIB_FIXTURE_H

#include "kivsoap/lib.h"
#include "kivsoap/tests/pki.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

/* A configuration with the test PKI (gateway certificates, CA 1), the given
 * roles and main server ports; strings point into the TestPki.  Sets the
 * protocol host to the placeholder first, unless the library is
 * initialised. */
kiv_soap_config test_config(unsigned roles, int port, int backup_port);

/* Clears every request callback. */
void clear_callbacks(void);

/* Waits (up to a bound) until no serving thread runs; false when some
 * still do. */
bool wait_serving_done(void);

/* Runs kiv_soap_srv_main again and again on a thread of its own. */
class ServerLoop
{
  public:
    explicit ServerLoop(int port);
    ~ServerLoop();
    /* how often the step returned 0 (it should never, while serving) */
    int zero_returns(void) const { return zeros_.load(); }

  private:
    int port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> zeros_{0};
    std::thread thread_;
};

/* A library with the client and main server roles, and its server loop. */
class LibTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    /* Initialises for roles (the main server on port_); 0 or init's result. */
    int start(unsigned roles);
    std::string endpoint(void) const;

    int port_ = 0;
    int bound_ = 0;
    ServerLoop *loop_ = nullptr;
    char text_[KIV_FAULT_TEXT_SIZE];
    char *message_ = text_;
};

#endif
