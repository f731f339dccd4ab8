/*
 * requests_test.cc - the request socket: an operator who is not root has a
 * service started and stopped by the server; a user outside the operator
 * group is refused, by the socket's mode and by the server's own check of
 * the peer; malformed requests are refused without stopping the server;
 * an operator controls only the tray's service; a slow client holds no
 * other request and its own for at most the request's deadline.
 */
#include "platform/scm/tests/scm_fixture.h"

#include "platform/scm/scm_internal.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

const char kSvc[] = "Tellurixsvc"; /* the service the tray controls */
const char kOther[] = "KivReqOther";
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
    /* Runs op (SCM_REQUEST_START, STOP or QUERY) in a child process with the user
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
            uint32_t control = scm_control_of_request(op);
            uint32_t access = op == SCM_REQUEST_START  ? SCM_SERVICE_START
                              : op == SCM_REQUEST_STOP ? SCM_SERVICE_STOP
                              : control != 0           ? SCM_SERVICE_USER_CONTROL
                                                       : SCM_SERVICE_QUERY_STATUS;
            if (rc == SCM_OK)
                rc = scm_open_service(m, name, access, &s);
            scm_service_status st;
            if (rc == SCM_OK)
                rc = op == SCM_REQUEST_START  ? scm_start_service(s)
                     : op == SCM_REQUEST_STOP ? scm_control_service(s, SCM_CONTROL_STOP, nullptr)
                     : control != 0           ? scm_control_service(s, control, nullptr)
                                              : scm_query_status(s, &st);
            _exit(rc == SCM_OK                    ? 0
                  : rc == SCM_ERR_ACCESS_DENIED   ? 5
                  : rc == SCM_ERR_NO_SUCH_SERVICE ? 60
                  : rc == SCM_ERR_NO_MANAGER      ? 17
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
    EXPECT_EQ(AsOperator(SCM_REQUEST_STOP, kSvc, {kOperators}), 99) << "stop of a stopped service";
    ASSERT_EQ(kr_delete_key(KR_ROOT_MACHINE, "SYSTEM\\Services\\Tellurixsvc", true), KR_OK);
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 60) << "start of no service";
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

/* Without a server the operator is told that the service manager does
 * not run, not that access is denied: none ever ran or it ended (no
 * socket), or it was killed (its socket left, nobody listening); an
 * outsider whom the directory's or the left socket's mode keeps out is
 * still denied. */
TEST_F(RequestSocket, WithoutServerTheOperatorIsToldTheManagerIsNotRunning)
{
    ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/run/scm").c_str(), 0755), 0);
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 17) << "no socket";
    EXPECT_EQ(AsOperator(SCM_REQUEST_QUERY, kSvc, {kOperators}), 17) << "no socket";
    /* a run-time directory open to the group only: an outsider cannot
     * tell, and is denied */
    ASSERT_EQ(chown((dir_ + "/run/scm").c_str(), 0, kOperators), 0);
    ASSERT_EQ(chmod((dir_ + "/run/scm").c_str(), 0750), 0);
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 17) << "no socket, group's dir";
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {}), 5) << "outsider, group's dir";
    /* a server killed: its socket stays */
    std::string path = dir_ + "/run/scm/requests";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    close(fd);
    ASSERT_EQ(chown(path.c_str(), 0, kOperators), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 17) << "nobody listens";
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {}), 5) << "outside the group";
    EXPECT_STREQ(scm_strerror(SCM_ERR_NO_MANAGER),
                 "The service manager is not running: its request server (kivscmd) does not "
                 "answer.");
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

TEST_F(RequestSocket, OperatorControlsOnlyTheTraysService)
{
    install_test_service(kOther, SCM_START_DEMAND);
    Serve();
    EXPECT_EQ(AsOperator(SCM_REQUEST_START, kOther, {kOperators}), 5);
    EXPECT_EQ(AsOperator(SCM_REQUEST_QUERY, kOther, {kOperators}), 5);
    EXPECT_EQ(AsOperator(SCM_REQUEST_QUERY, "RemoteAccess", {kOperators}), 5);
    EXPECT_EQ(AsOperator(SCM_REQUEST_QUERY, "tellurixSVC", {kOperators}), 0) << "names fold case";
    EXPECT_EQ(status(kOther).currentState, (uint32_t)SCM_STATE_STOPPED);
    /* root, through the same socket, as today */
    EXPECT_EQ(scm_remote_request(SCM_REQUEST_START, kOther, nullptr), SCM_OK);
    EXPECT_TRUE(wait_state(kOther, SCM_STATE_RUNNING));
    EXPECT_EQ(scm_remote_request(SCM_REQUEST_STOP, kOther, nullptr), SCM_OK);
    EXPECT_TRUE(wait_state(kOther, SCM_STATE_STOPPED));
}

/* The tray's service's own controls: an operator sends them through the
 * server (the service is root's process), to that service only. */
TEST_F(RequestSocket, OperatorSendsTheTraysServiceItsControls)
{
    install_test_service(kOther, SCM_START_DEMAND);
    Serve();
    const uint32_t op = scm_request_of_control(128);
    EXPECT_EQ(AsOperator(op, kSvc, {kOperators}), 99) << "a control to a stopped service";
    ASSERT_EQ(AsOperator(SCM_REQUEST_START, kSvc, {kOperators}), 0);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    int pid = running_pid();
    EXPECT_EQ(AsOperator(op, kSvc, {kOperators}), 0);
    EXPECT_EQ(AsOperator(op, kOther, {kOperators}), 5);
    EXPECT_EQ(AsOperator(op, kSvc, {}), 5) << "outside the group";
    bool noted = false;
    for (int i = 0; i < 500 && !noted; i++, usleep(10000))
        noted = has_marker("control 128 other");
    EXPECT_TRUE(noted);
    EXPECT_EQ(AsOperator(SCM_REQUEST_STOP, kSvc, {kOperators}), 0);
    reap(pid);
    std::vector<std::string> lines = marker_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "control 128 other"), 1)
        << "the refused ones reached it";
}

/* A client that sends its request a byte at a time, 4 a second, until the
 * server ends the connection or the request is all sent. */
class Trickler
{
  public:
    explicit Trickler(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        connected_ = connect(fd_, (sockaddr *)&a, sizeof a) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~Trickler()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool connected() const { return connected_; }
    int sent() const { return sent_; }
    bool done() const { return done_; }
    bool all_sent() const { return sent_ == kBytes; }

  private:
    static const int kBytes = 212; /* a whole request: 53 s at this pace */
    void run()
    {
        uint8_t request[kBytes] = {'O', 'R', 'S', 'K', SCM_REQUEST_QUERY};
        for (int i = 0; connected_ && i < kBytes && !stop_; i++) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 250) != 0)
                break; /* the server answered or closed */
            if (send(fd_, request + i, 1, MSG_NOSIGNAL) != 1)
                break;
            sent_++;
        }
        done_ = true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<int> sent_{0};
    std::atomic<bool> done_{false}, stop_{false};
    std::thread thread_;
};

TEST_F(RequestSocket, SlowClientHoldsNoOtherRequestAndItsOwnOnlyUntilItsDeadline)
{
    Serve();
    Trickler slow(dir_ + "/run/scm/requests");
    ASSERT_TRUE(slow.connected());
    for (int i = 0; i < 1000 && slow.sent() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(slow.sent(), 2);
    EXPECT_EQ(AsOperator(SCM_REQUEST_QUERY, kSvc, {kOperators}), 0);
    EXPECT_FALSE(slow.all_sent()) << "the operator waited for the slow client";
    for (int i = 0; i < 6000 && !slow.done(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(slow.all_sent()) << "the slow client kept its request past the deadline";
}

/* Members who hold every connection they may (eight of them four each, the
 * members' cap; a ninth refused) leave root served: its request over the
 * socket is answered. */
TEST_F(RequestSocket, MembersHoldingEveryConnectionLeaveRootServed)
{
    Serve();
    std::string path = dir_ + "/run/scm/requests";
    auto connect_socket = [&path] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    /* nine members, each its own user, holding four silent connections
     * until told to go (the server closes them at their deadline) */
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> members;
    for (int m = 0; m < 9; m++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            uid_t uid = 61001 + (uid_t)m;
            if (setgroups(1, &kOperators) != 0 || setgid(kNobody) != 0 || setuid(uid) != 0)
                _exit(250);
            std::vector<int> held;
            for (int i = 0; i < 4; i++)
                held.push_back(connect_socket());
            char c;
            ssize_t n = read(go[0], &c, 1); /* until the parent closes it */
            (void)n;
            _exit(0);
        }
        members.push_back(pid);
    }
    close(go[0]);
    bool full = false;
    for (int i = 0; i < 1000 && !full; i++) {
        full = scm_request_server_members_served(server) == 32;
        if (!full)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(full) << scm_request_server_members_served(server);
    /* root's query, on the wire */
    int fd = connect_socket();
    ASSERT_GE(fd, 0);
    uint8_t request[212] = {};
    uint32_t magic = 0x4b53524fu, op = SCM_REQUEST_QUERY;
    memcpy(request, &magic, 4);
    memcpy(request + 4, &op, 4);
    memcpy(request + 8, kSvc, sizeof kSvc);
    ASSERT_EQ(send(fd, request, sizeof request, 0), (ssize_t)sizeof request);
    uint8_t answer[292] = {};
    ssize_t n = recv(fd, answer, sizeof answer, MSG_WAITALL);
    close(fd);
    EXPECT_EQ(scm_request_server_members_served(server), 32) << "the members still held theirs";
    ASSERT_EQ(n, (ssize_t)sizeof answer) << "root was refused";
    uint32_t result;
    memcpy(&result, answer + 4, 4);
    EXPECT_EQ(result, (uint32_t)SCM_OK);
    close(go[1]);
    for (pid_t pid : members)
        waitpid(pid, nullptr, 0);
}

} // namespace
