/*
 * The main server's staging loop past its cap: the configuration server's
 * address (the one the library's client calls reach) is the last to make
 * way.  Sources are loopback addresses of their own (127.0.0.0/8).
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace
{

using Staging = LibTest;

/* A TCP connection from source (a loopback address) that sends nothing. */
int silent_from(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 3000 && !cond(); i++)
        usleep(10000);
    return cond();
}

int hello_result(const char *, int, int)
{
    return 4;
}

class StagingCap : public Staging
{
  protected:
    /* Starts the library with its staging loop's cap at 256 (a quarter of
     * 1024 descriptors). */
    void start_capped()
    {
        ASSERT_EQ(start(KIV_ROLE_CLIENT | KIV_ROLE_SERVER), 0) << text_;
        struct rlimit low;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        low = saved_;
        low.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        /* the first connection starts the loop, which takes the cap */
        kiv_set_kiv_hello_func(hello_result);
        int result = -1;
        ASSERT_EQ(kiv_hello(endpoint().c_str(), "g", 1, 2, &result, &message_), 0) << text_;
        EXPECT_EQ(result, 4);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        LibTest::TearDown();
    }
    struct rlimit saved_;
    std::vector<int> fds_;
};

TEST_F(StagingCap, TheConfigurationServersAddressMakesWayLast)
{
    start_capped(); /* its client call reached 127.0.0.1 */
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 0; }));
    int own = silent_from("127.0.0.1", bound_);
    ASSERT_GE(own, 0);
    fds_.push_back(own);
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 1; }));
    /* 300 from 30 other sources, 10 each: past the cap of 256 */
    for (int i = 0; i < 300; i++) {
        char source[16];
        snprintf(source, sizeof(source), "127.0.1.%d", 1 + i % 30);
        int fd = silent_from(source, bound_);
        ASSERT_GE(fd, 0) << i;
        fds_.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] {
        size_t closed = 0;
        for (int fd : fds_)
            closed += closed_by_peer(fd);
        return closed >= 45;
    }));
    EXPECT_FALSE(closed_by_peer(own)) << "the oldest, but the configuration server's";
    EXPECT_LE(kivsoap_stage_held(KIV_STAGE_MAIN), 256);
}

} // namespace
