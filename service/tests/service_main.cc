/*
 * service_main.cc - main of the service tests: as root the whole test
 * process moves into a network namespace of its own before any thread
 * starts, with its loopback up, so that the gateways it runs, their ports,
 * routes, forwarding switch and DHCP servers never touch the machine's.
 * After the tests the configuration server a test started ends, before the
 * process's clean-up at exit.
 */
#include "service/tests/gateway_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = ::testing::GTEST_FLAG(list_tests);
    if (!listing && geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            perror("unshare");
            return 1;
        }
        if (system("ip link set lo up") != 0) {
            fprintf(stderr, "cannot bring the loopback up\n");
            return 1;
        }
    }
    int rc = RUN_ALL_TESTS();
    svctest::stop_config_server();
    svctest::remove_sync_dir();
    return rc;
}
