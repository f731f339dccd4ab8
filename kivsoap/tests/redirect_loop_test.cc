/*
 * The redirect servers' loops turned by hand: a server of the test's own
 * (a listening socket on loopback, a small cap) with two loops that the
 * test turns one at a time on its own thread, so that it chooses which loop
 * takes which connection; the loops' clock stands still.  What this shows
 * is what the loops do between them, which a server's own threads leave to
 * chance: a loop that holds nothing that may make way asks another, and
 * that one gives up one of its own.
 */
#include "kivsoap/redirect_loop.h"
#include "kivsoap/tests/tls_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

class RedirectLoops : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (int i = 0; i < 20 && listen_fd_ < 0; i++)
            listen_fd_ = listen_on(free_port(), &port_);
        ASSERT_GE(listen_fd_, 0);
        ASSERT_EQ(0, fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK));
        eng_.cap = 16;
        eng_.sources = sources_.get();
        srv_.listen_fd = listen_fd_;
        srv_.recv_ms = srv_.send_ms = 3000;
        srv_.eng = &eng_;
        srv_.clock = eng_test_clock(&clock_);
        for (RedirLoop *&l : loops_) {
            l = redir_loop_new(&srv_, false);
            ASSERT_NE(nullptr, l);
        }
    }
    void TearDown() override
    {
        for (RedirLoop *l : loops_)
            if (l)
                redir_loop_free(l);
        for (int fd : fds_)
            close(fd);
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }

    /* A connection from source (host order), sending text, taken in by
     * loop `which` (the only one turned until the server holds it). */
    int take(int which, uint32_t source, const std::string &text = "")
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in from = {}, to = {};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons((uint16_t)port_);
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        EXPECT_EQ(0, bind(fd, (struct sockaddr *)&from, sizeof(from)));
        EXPECT_EQ(0, connect(fd, (struct sockaddr *)&to, sizeof(to)));
        fds_.push_back(fd);
        if (!text.empty()) {
            EXPECT_EQ((ssize_t)text.size(), send(fd, text.data(), text.size(), 0));
        }
        int before = eng_.held.load();
        /* waits for the accept only (bounded far above a loaded machine's
         * delay); a turn without it is empty */
        for (int i = 0; i < 300 && eng_.held.load() == before; i++)
            redir_loop_turn(loops_[which], 100);
        EXPECT_EQ(before + 1, eng_.held.load()) << "not accepted by loop " << which;
        return fd;
    }

    std::unique_ptr<SourceCounts> sources_{new SourceCounts};
    EngServer eng_;
    EngTestClock clock_;
    RedirServer srv_;
    RedirLoop *loops_[2] = {nullptr, nullptr};
    int listen_fd_ = -1, port_ = 0;
    std::vector<int> fds_;
};

const uint32_t kFlooder = 0x7f000101; /* 127.0.1.1 */
const uint32_t kClient = 0x7f000001;  /* 127.0.0.1 */

/* Past the cap a loop that holds none of the heaviest address's
 * connections (only a lighter client's) asks another loop to give one up:
 * the client is answered at once, and at the other loop's next turn the
 * flooder's oldest silent connection makes way, so that the server is back
 * at its cap; the client's own silent ones stay. */
TEST_F(RedirectLoops, ALoopWithNothingOfTheHeaviestsAsksAnotherToMakeWay)
{
    std::vector<int> flood, quiet;
    for (int i = 0; i < 12; i++)
        flood.push_back(take(1, kFlooder));
    for (int i = 0; i < 4; i++)
        quiet.push_back(take(0, kClient));
    ASSERT_EQ(16, eng_.held.load());

    int asking = take(0, kClient, "GET /past HTTP/1.1\r\nHost: intranet\r\n\r\n");
    char answer[64] = "";
    ASSERT_GT(recv(asking, answer, sizeof(answer) - 1, 0), 0);
    EXPECT_EQ(0, strncmp(answer, "HTTP/1.0 302 Found\n", 19)) << answer;
    EXPECT_EQ(17, eng_.held.load()) << "held for a moment past the cap";
    EXPECT_EQ(1, eng_.wanted.load());
    redir_loop_turn(loops_[0], 0); /* the asking loop has nothing to give */
    EXPECT_EQ(17, eng_.held.load());

    redir_loop_turn(loops_[1], 0);
    EXPECT_EQ(16, eng_.held.load()) << "the other loop gave one up";
    EXPECT_EQ(0, eng_.wanted.load());
    for (size_t i = 0; i < flood.size(); i++)
        EXPECT_EQ(i == 0, closed_by_peer(flood[i])) << "flooder's " << i;
    for (int fd : quiet)
        EXPECT_FALSE(closed_by_peer(fd));
}

} // namespace
