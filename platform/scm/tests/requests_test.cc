/*
 * requests_test.cc - the request socket: an operator who is not root has a
 * service started and stopped by the server; a user outside the operator
 * group is refused, by the socket's mode and by the server's own check of
 * the peer; malformed requests are refused without stopping the server.
 */
#include "platform/scm/tests/scm_fixture.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

const char kSvc[] = "KivReqSvc";
const gid_t kOperators = 54329; /* a group of the test's own, by number */
const uid_t kNobody = 65534;

class RequestSocket : public ServiceStore
{
  protected:
    void SetUp() override
    {
        ServiceStore::SetUp();
        install_test_service(kSvc, SCM_START_DEMAND);
        /* the run-time directory must be reachable by the other users */
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        scm_request_server_stop(server);
        ServiceStore::TearDown();
    }
    void Serve()
    {
        ASSERT_EQ(scm_request_server_start(kOperators, &server), SCM_OK);
        ASSERT_EQ(chmod((dir_ + "/run").c_str(), 0755), 0);
    }
    /* Runs op (SCM_REQUEST_START or STOP) in a child process with the user
     * nobody and the supplementary groups given; the call's result. */
    int AsOperator(uint32_t op, const char *name, std::vector<gid_t> groups)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 ||
                setuid(kNobody) != 0)
                _exit(250);
            scm_handle *m = nullptr, *s = nullptr;
            int rc = scm_open_manager(SCM_MANAGER_ALL, &m);
            if (rc == SCM_OK)
                rc = scm_open_service(
                    m, name, op == SCM_REQUEST_START ? SCM_SERVICE_START : SCM_SERVICE_STOP, &s);
            if (rc == SCM_OK)
                rc = op == SCM_REQUEST_START ? scm_start_service(s)
                                             : scm_control_service(s, SCM_CONTROL_STOP, nullptr);
            _exit(rc == SCM_OK                    ? 0
                  : rc == SCM_ERR_ACCESS_DENIED   ? 5
                  : rc == SCM_ERR_NO_SUCH_SERVICE ? 60
                                                  : 99);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    scm_request_server *server = nullptr;
};

TEST_F(RequestSocket, OperatorStartsAndStopsTheService)
{
    Serve();
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 0);
    EXPECT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    EXPECT_EQ(AsOperator(SCM_REQUEST_STOP, kSvc, {kOperators}), 0);
    EXPECT_TRUE(wait_state(kSvc, SCM_STATE_STOPPED));
}

TEST_F(RequestSocket, OperatorGetsTheServersErrors)
{
    Serve();
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, "NoSuchSvc", {kOperators}), 60);
    EXPECT_EQ(AsOperator(SCM_REQUEST_STOP, kSvc, {kOperators}), 99) << "stop of a stopped service";
}

TEST_F(RequestSocket, OutsiderIsRefusedBySocketModeAndByPeerCheck)
{
    Serve();
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {}), 5);
    /* with the socket opened to everyone, the server's check still holds */
    ASSERT_EQ(chmod((dir_ + "/run/scm/requests").c_str(), 0666), 0);
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {}), 5);
    EXPECT_EQ(status(kSvc).currentState, (uint32_t)SCM_STATE_STOPPED);
}

TEST_F(RequestSocket, WithoutServerTheOperatorIsRefused)
{
    ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/run/scm").c_str(), 0755), 0);
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 5);
}

TEST_F(RequestSocket, MalformedRequestIsRefusedAndServingGoesOn)
{
    Serve();
    std::string path = dir_ + "/run/scm/requests";
    const std::vector<std::string> garbage = {
        std::string(212, 'x'),                                    /* wrong magic */
        std::string("ORSK\x07", 5),                               /* short */
        std::string("ORSK\x09\0\0\0", 8) + std::string(204, 'n'), /* bad op, no terminator */
    };
    for (const std::string &g : garbage) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(send(fd, g.data(), g.size(), 0), (ssize_t)g.size());
        shutdown(fd, SHUT_WR);
        uint8_t answer[36] = {};
        ssize_t n = recv(fd, answer, sizeof answer, MSG_WAITALL);
        close(fd);
        ASSERT_EQ(n, 36);
        uint32_t result;
        memcpy(&result, answer + 4, 4);
        EXPECT_EQ(result, (uint32_t)SCM_ERR_INVALID_PARAM);
    }
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 0);
    EXPECT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    EXPECT_EQ(AsOperator(SCM_REQUEST_STOP, kSvc, {kOperators}), 0);
    EXPECT_TRUE(wait_state(kSvc, SCM_STATE_STOPPED));
}

} // namespace
