/*
 * ctldev_test.cc - the control device between real processes: framing and
 * answers, bounds, malformed frames, access, several clients at once, and
 * a server that dies or restarts under its client.
 *
 * Servers run in forked processes with a dispatch routine of test codes;
 * clients are this process, its threads and forked children.
 */
#include "platform/ctldev/ctldev.h"
#include "platform/ctldev/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Codes are built as 0x220000, the function shifted left by two, and the transfer method in the
// low two bits. TEST_CODE(2, 2) is 0x220000 | 8 | 2 = 0x22000A. The method bits decide how the
// buffers travel, so changing them in a code changes which tests it fits.
#define TEST_CODE(function, method) (0x220000u | ((function) << 2) | (method))
const uint32_t kEcho = TEST_CODE(1u, 0u);      /* buffered: returns the input */
const uint32_t kBump = TEST_CODE(2u, 2u);      /* direct: output bytes + 1 */
const uint32_t kNothing = TEST_CODE(3u, 2u);   /* success, nothing returned */
const uint32_t kFail = TEST_CODE(4u, 0u);      /* fails */
const uint32_t kPid = TEST_CODE(5u, 2u);       /* the server's pid */
const uint32_t kFill = TEST_CODE(6u, 2u);      /* the whole output, a pattern */
const uint32_t kOverclaim = TEST_CODE(7u, 2u); /* claims more than the output */
const uint32_t kReadIn = TEST_CODE(8u, 1u);    /* direct input: sums the output bytes */

// Indexed by the request kind. A forked server counts in its own copy of this memory, so the
// counts and the order below are visible to a test only when the server runs in the test process
// itself.
std::atomic<int> kinds_seen[4];
std::mutex kind_mutex; /* connections are served on threads of their own */
std::vector<uint32_t> kind_order;

// Open and close notices are recorded and succeed; control requests are answered by code. A code
// with no case, kFail among them, drops out of the switch to the failing status at the end.
uint32_t test_dispatch(void *, ctldev_io *r)
{
    if (r->kind != CTLDEV_CONTROL) {
        kinds_seen[r->kind]++;
        std::lock_guard<std::mutex> g(kind_mutex);
        kind_order.push_back(r->kind);
        return CTLDEV_STATUS_SUCCESS;
    }
    uint8_t *out = static_cast<uint8_t *>(r->output_buffer);
    switch (r->code) {
    // No copy is made: for a buffered code the input already stands in output_buffer, so setting
    // the returned length is enough to echo it.
    case kEcho:
        r->information = r->input_length;
        return CTLDEV_STATUS_SUCCESS;
    // Shows whether the client's output contents arrived: a byte of 0xAA comes back as 0xAB when
    // they were sent and as 0x01 when the server started from zeros.
    case kBump:
        for (uint32_t i = 0; i < r->output_length; i++)
            out[i]++;
        r->information = r->output_length;
        return CTLDEV_STATUS_SUCCESS;
    case kNothing:
        return CTLDEV_STATUS_SUCCESS;
    case kPid: {
        uint32_t pid = (uint32_t)getpid();
        memcpy(out, &pid, 4);
        r->information = 4;
        return CTLDEV_STATUS_SUCCESS;
    }
    // The pattern repeats only after 256 bytes, because 7 is odd. A piece of a large answer that
    // is lost or shifted by any other distance therefore shows up in the comparison.
    case kFill:
        for (uint32_t i = 0; i < r->output_length; i++)
            out[i] = (uint8_t)(i * 7 + 3);
        r->information = r->output_length;
        return CTLDEV_STATUS_SUCCESS;
    // With an output of 16 bytes this claims 116, which the caller must see cut back to 16.
    case kOverclaim:
        r->information = r->output_length + 100;
        return CTLDEV_STATUS_SUCCESS;
    // The sum is complete before the result overwrites the first four bytes that went into it.
    case kReadIn: {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < r->output_length; i++)
            sum += out[i];
        memcpy(out, &sum, 4);
        r->information = 4;
        return CTLDEV_STATUS_SUCCESS;
    }
    }
    return CTLDEV_STATUS_UNSUCCESSFUL;
}

/* Runs fn in a child process; true when it returned true. */
template <typename Fn> bool in_child(Fn fn)
{
    // The child leaves through _exit, so it never runs the parent's exit handlers or goes on with
    // the remaining tests. A child ended by a signal counts as false, like one whose fn returned
    // false.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives each test a directory and socket path of its own, points the client at it through the
// environment, and keeps the pids of the forked servers so that none is left running after the
// test.
class CtlDev : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ctldev.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/control";
        setenv(CTLDEV_PATH_ENV, path.c_str(), 1);
        // The client's connection is process-wide state; one left by an earlier test would lead to
        // that test's server instead of the new path.
        ctldev_close();
    }
    void TearDown() override
    {
        // Killed servers leave their socket file behind, and rmdir removes only an empty
        // directory, so the servers go first, then the socket, then the directory. A test that
        // makes other files there has to unlink them itself.
        ctldev_close();
        for (pid_t pid : servers)
            kill(pid, SIGKILL);
        for (pid_t pid : servers)
            waitpid(pid, nullptr, 0);
        unlink(path.c_str());
        rmdir(dir.c_str());
        unsetenv(CTLDEV_PATH_ENV);
    }

    /* A server process at path; returns its pid once it serves. */
    pid_t start_server()
    {
        // The pipe carries one byte from the child once the server start has succeeded or failed.
        // Without that wait a test could connect before the socket exists.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlive a crashed test */
            // SIGTERM is blocked before the server starts, so threads created later inherit the
            // mask. A SIGTERM that comes early stays pending until sigwait takes it, instead of
            // ending the process before ctldev_server_stop has run.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            ctldev_server *s = nullptr;
            char ok = ctldev_server_start(path.c_str(), test_dispatch, nullptr, &s) == 0;
            if (write(ready[1], &ok, 1) != 1 || !ok)
                _exit(1);
            int sig;
            sigwait(&set, &sig);
            ctldev_server_stop(s);
            _exit(0);
        }
        // The parent must drop its own write end: if the child dies before writing, read then
        // returns 0 and the expectation fails, rather than blocking for ever.
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 1) << "server did not start";
        servers.push_back(pid);
        return pid;
    }

    /* Ends a server: SIGTERM lets it stop and remove its socket, SIGKILL
     * leaves the socket behind as a crash would. */
    void end_server(pid_t pid, int sig)
    {
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        // The pid has been reaped and may be given to another process, so it must leave the list
        // before TearDown sends its signals.
        for (auto it = servers.begin(); it != servers.end(); ++it)
            if (*it == pid) {
                servers.erase(it);
                break;
            }
        // Exit status 0 is reached only after ctldev_server_stop has returned, so this also checks
        // that the stop completes.
        if (sig == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }

    // Tells which server answered: the value is compared with the pid that start_server returned.
    // n is the capacity on entry and the returned length afterwards.
    uint32_t server_pid()
    {
        uint32_t pid = 0, n = 4;
        EXPECT_EQ(ctldev_request(kPid, nullptr, 0, &pid, &n, 0), 0) << strerror(errno);
        return pid;
    }

    std::string dir, path;
    std::vector<pid_t> servers;
};

// One round trip with contents and length that depend on tag and round, so an answer meant for
// another caller does not match. Tag 2, round 1 sends 1 + 3 % 64 = 4 bytes starting with 2 * 31 +
// 1 = 63. Lengths stay within 1 to 64.
bool echo_ok(uint32_t tag, uint32_t round)
{
    uint8_t in[64], out[64];
    for (uint32_t i = 0; i < sizeof in; i++)
        in[i] = (uint8_t)(tag * 31 + round + i);
    memset(out, 0, sizeof out);
    uint32_t n = sizeof out;
    uint32_t len = 1 + (tag + round) % sizeof in;
    return ctldev_request(kEcho, in, len, out, &n, 0) == 0 && n == len && memcmp(in, out, len) == 0;
}

TEST_F(CtlDev, SocketIsForOwnerAndGroupOnly)
{
    start_server();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(CtlDev, AnswerCarriesExactlyTheReturnedBytes)
{
    start_server();
    // Every row offers 16 bytes of a 32-byte buffer filled with 0xAA. The upper half reveals
    // writes beyond the offered length, and a first byte still 0xAA reveals a buffer that was left
    // alone.
    struct row {
        const char *what;
        uint32_t code;
        uint32_t in_len;
        int send_output;
        int result;
        uint32_t returned;
        uint8_t first_byte; /* of the output after the call */
    } const rows[] = {
        {"echo returns the input only", kEcho, 5, 0, 0, 5, 'a'},
        {"nothing returned leaves the buffer", kNothing, 0, 0, 0, 0, 0xAA},
        {"a failure leaves the buffer", kFail, 3, 0, -1, 0, 0xAA},
        {"direct output contents reach the driver", kBump, 0, 1, 0, 16, 0xAB},
        {"unsent contents read as zeros", kBump, 0, 0, 0, 16, 0x01},
        {"a claim beyond the output is cut to it", kOverclaim, 0, 0, 0, 16, 0x00},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const char in[] = "abcdefgh";
        uint8_t out[32];
        memset(out, 0xAA, sizeof out);
        uint32_t n = 16;
        errno = 0;
        EXPECT_EQ(ctldev_request(r.code, in, r.in_len, out, &n, r.send_output), r.result);
        if (r.result != 0) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(n, r.returned);
        EXPECT_EQ(out[0], r.first_byte);
        for (uint32_t i = 16; i < sizeof out; i++)
            ASSERT_EQ(out[i], 0xAA) << "byte beyond the output length written";
        // The echo returns 5 of the 16 bytes offered, so byte 5 is the first that the client must
        // leave as it was.
        if (r.code == kEcho) {
            EXPECT_EQ(out[5], 0xAA) << "byte beyond the returned length written";
        }
    }
}

TEST_F(CtlDev, DirectInputCodeReadsTheWholeOutputBuffer)
{
    start_server();
    // With every byte 1 the sum equals the number of bytes that arrived, so 14708 proves that none
    // was lost. The answer is only the 4 bytes of the sum, although the whole record was sent.
    std::vector<uint8_t> record(14708, 1);
    uint32_t n = (uint32_t)record.size();
    ASSERT_EQ(ctldev_request(kReadIn, nullptr, 0, record.data(), &n, 1), 0);
    uint32_t sum;
    memcpy(&sum, record.data(), 4);
    EXPECT_EQ(sum, 14708u);
    EXPECT_EQ(n, 4u);
}

TEST_F(CtlDev, RingSizedAnswerFits)
{
    start_server();
    // Exactly the largest output allowed; the next test takes one byte more and expects a refusal.
    std::vector<uint8_t> out(CTLDEV_MAX_OUTPUT);
    uint32_t n = (uint32_t)out.size();
    ASSERT_EQ(ctldev_request(kFill, nullptr, 0, out.data(), &n, 0), 0) << strerror(errno);
    ASSERT_EQ(n, CTLDEV_MAX_OUTPUT);
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(out[i], (uint8_t)(i * 7 + 3)) << "at " << i;
}

TEST_F(CtlDev, LengthsAboveTheBoundsAreRefusedBeforeSending)
{
    start_server();
    std::vector<uint8_t> big(CTLDEV_MAX_OUTPUT + 1);
    uint32_t n = CTLDEV_MAX_OUTPUT + 1;
    EXPECT_EQ(ctldev_request(kEcho, big.data(), 8, big.data(), &n, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // The output length is brought back within its bound, so only the input length can cause the
    // second refusal.
    n = 8;
    EXPECT_EQ(ctldev_request(kEcho, big.data(), CTLDEV_MAX_INPUT + 1, big.data(), &n, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(echo_ok(1, 1)) << "the connection is still usable";
}

/* A raw connection that sends one frame head and reports whether the server
 * closed it without an answer. */
bool closed_after(const std::string &path, const uint8_t *frame, size_t length)
{
    // The frame goes over a plain socket because ctldev_request refuses lengths above the bounds
    // itself and would never send them.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    // The zeroed address supplies the terminator that the copy of the path leaves out. The
    // fixture's path has 26 characters, well within sun_path.
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    bool ok = ctldev_write_full(fd, frame, length) == 0;
    uint8_t answer[16];
    // recv returns 0 only at the end of the stream. An answer gives a positive count and an error
    // gives -1, and both count as failure here.
    ok = ok && recv(fd, answer, sizeof answer, 0) == 0;
    close(fd);
    return ok;
}

TEST_F(CtlDev, MalformedFrameClosesOnlyItsConnection)
{
    start_server();
    ASSERT_TRUE(echo_ok(2, 0));
    struct row {
        const char *what;
        uint32_t magic, code, in_len, out_len, flags;
    } const rows[] = {
        {"wrong magic", 0x12345678u, kEcho, 0, 0, 0},
        {"input above the bound", CTLDEV_MAGIC, kEcho, CTLDEV_MAX_INPUT + 1, 0, 0},
        {"input of 4 GB", CTLDEV_MAGIC, kEcho, 0xFFFFFFFFu, 0, 0},
        {"output above the bound", CTLDEV_MAGIC, kBump, 0, CTLDEV_MAX_OUTPUT + 1, 0},
        {"unknown flag", CTLDEV_MAGIC, kBump, 0, 4, 0x2},
        {"output contents with a buffered code", CTLDEV_MAGIC, kEcho, 0, 4, CTLDEV_FRAME_OUTPUT},
    };
    // Five 32-bit fields make up the head: magic, code, input length, output length, flags. No
    // input follows, so the server has to decide from the head alone.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        uint8_t head[CTLDEV_REQUEST_HEAD];
        ctldev_put32(head, r.magic);
        ctldev_put32(head + 4, r.code);
        ctldev_put32(head + 8, r.in_len);
        ctldev_put32(head + 12, r.out_len);
        ctldev_put32(head + 16, r.flags);
        EXPECT_TRUE(closed_after(path, head, sizeof head));
    }
    /* a frame cut short, then the peer gone */
    uint8_t half[CTLDEV_REQUEST_HEAD];
    ctldev_put32(half, CTLDEV_MAGIC);
    ctldev_put32(half + 4, kEcho);
    // The head promises 100 input bytes, but only two follow before the close, so the server meets
    // the end of the stream in the middle of the input.
    ctldev_put32(half + 8, 100);
    ctldev_put32(half + 12, 100);
    ctldev_put32(half + 16, 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(ctldev_write_full(fd, half, sizeof half), 0);
    ASSERT_EQ(ctldev_write_full(fd, "xy", 2), 0);
    close(fd);

    EXPECT_TRUE(echo_ok(2, 1)) << "the old connection still serves";
    // Dropping the client's connection forces the next echo to connect anew, which shows that the
    // server still accepts and not merely that an old connection lives on.
    ctldev_close();
    EXPECT_TRUE(echo_ok(2, 2)) << "the server still accepts";
}

TEST_F(CtlDev, NoServerFailsEveryTimeAndTheNextServerIsFound)
{
    // Two failures in a row, then success without another ctldev_open: a failed attempt must not
    // be remembered, and a request connects by itself.
    uint32_t n = 4, word = 0;
    EXPECT_EQ(ctldev_open(), -1);
    EXPECT_EQ(ctldev_request(kPid, nullptr, 0, &word, &n, 0), CTLDEV_UNREACHABLE);
    EXPECT_EQ(ctldev_request(kPid, nullptr, 0, &word, &n, 0), CTLDEV_UNREACHABLE);
    EXPECT_FALSE(ctldev_is_open());
    pid_t pid = start_server();
    EXPECT_EQ(server_pid(), (uint32_t)pid);
    EXPECT_TRUE(ctldev_is_open());
}

TEST_F(CtlDev, ServerRestartUnderAClientIsFollowed)
{
    // After SIGKILL the client finds a socket file with no listener, after SIGTERM no file at all.
    // Both must read as unreachable, and the second server must be able to take over the path in
    // both cases.
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "host killed, socket left behind" : "host stopped");
        pid_t first = start_server();
        ASSERT_EQ(server_pid(), (uint32_t)first);
        end_server(first, sig);
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st) == 0, sig == SIGKILL);

        uint32_t n = 4, word = 0;
        EXPECT_EQ(ctldev_request(kPid, nullptr, 0, &word, &n, 0), CTLDEV_UNREACHABLE)
            << "nobody serves";
        pid_t second = start_server();
        EXPECT_EQ(server_pid(), (uint32_t)second) << "one call reaches the new host";
        end_server(second, SIGTERM);
    }
}

TEST_F(CtlDev, OpenConnectionAcrossARestartIsReplacedWithinOneRequest)
{
    // Unlike the test before, no request is made while the server is down. The client learns of
    // the dead connection only inside the next request, which has to reconnect and still deliver
    // the answer.
    pid_t first = start_server();
    ASSERT_EQ(server_pid(), (uint32_t)first);
    end_server(first, SIGKILL);
    pid_t second = start_server();
    /* the connection to the dead host is still open here */
    EXPECT_TRUE(ctldev_is_open());
    EXPECT_EQ(server_pid(), (uint32_t)second);
}

TEST_F(CtlDev, TwoClientProcessesAtOnceGetTheirOwnAnswers)
{
    start_server();
    ASSERT_TRUE(echo_ok(9, 0)); /* the children inherit an open connection */
    std::vector<pid_t> children;
    // Frames of two processes on one inherited stream would mix, so each child needs a connection
    // of its own. 500 rounds with different tags make a swapped or torn answer show as a mismatch.
    for (uint32_t tag = 0; tag < 2; tag++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (uint32_t round = 0; round < 500; round++)
                if (!echo_ok(tag, round))
                    _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(echo_ok(9, 1)) << "the parent's connection was not shared";
}

TEST_F(CtlDev, ThreadsOfOneProcessAreSerialised)
{
    start_server();
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // The calls take no connection handle, so all four threads use the one connection of the
    // process. Tags 10 and 11 send 11 and 12 bytes in round 0, so a crossed answer already differs
    // in length.
    for (uint32_t tag = 0; tag < 4; tag++)
        threads.emplace_back([tag, &bad] {
            for (uint32_t round = 0; round < 300; round++)
                if (!echo_ok(tag + 10, round))
                    bad++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(CtlDev, OnlyRootOrTheSocketsGroupGetsIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    start_server();
    /* open the way to the socket for everyone: only the credential check
     * stands between another user and the device now */
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const gid_t group = st.st_gid;
    // Any group that is not the socket's will do; the second number is used when the socket's own
    // group happens to be 65534.
    const gid_t other = group == 65534 ? 65533 : 65534;
    struct row {
        const char *what;
        gid_t gid;
        bool supplementary; /* the socket's group as a supplementary group */
        bool allowed;
    } const rows[] = {
        {"another user of another group", other, false, false},
        {"another user of the socket's group", group, false, true},
        {"another user with the group as a supplementary one", other, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The change of identity cannot be undone after setuid, so each row runs in a child and
        // the test process stays root.
        bool ok = in_child([&] {
            gid_t groups[1] = {group};
            // The order matters: setgroups and setgid need root, so setuid comes last. An empty
            // list drops the supplementary groups inherited from root, which could otherwise let
            // the first row in.
            if (setgroups(r.supplementary ? 1 : 0, groups) != 0 || setgid(r.gid) != 0 ||
                setuid(65534) != 0)
                return false;
            uint32_t n = 4, word = 0;
            int result = ctldev_request(kPid, nullptr, 0, &word, &n, 0);
            return r.allowed ? result == 0 : result == CTLDEV_UNREACHABLE;
        });
        EXPECT_TRUE(ok);
    }
    EXPECT_TRUE(echo_ok(3, 0)) << "root is still served";
}

TEST_F(CtlDev, LiveServerOrForeignFileIsNotReplaced)
{
    start_server();
    // s must stay null after the refusal, and the echo shows that the running server was not
    // disturbed by the attempt.
    ctldev_server *s = nullptr;
    EXPECT_EQ(ctldev_server_start(path.c_str(), test_dispatch, nullptr, &s), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(echo_ok(4, 0));

    std::string file = dir + "/file";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    EXPECT_EQ(ctldev_server_start(file.c_str(), test_dispatch, nullptr, &s), -1);
    EXPECT_EQ(errno, EEXIST);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Type and size together show that the file was neither replaced by a socket nor truncated:
    // "keep" is still 4 bytes.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    unlink(file.c_str());
}

TEST_F(CtlDev, StopEndsOpenConnectionsAndRemovesTheSocket)
{
    // This server runs in the test process, so the recorded kinds can be read here. They are
    // globals and have to be cleared of what an earlier in-process server may have left.
    for (auto &k : kinds_seen)
        k = 0;
    kind_order.clear();
    ctldev_server *s = nullptr;
    ASSERT_EQ(ctldev_server_start(path.c_str(), test_dispatch, nullptr, &s), 0);
    ASSERT_TRUE(echo_ok(5, 0));
    ctldev_server_stop(s); /* with the client's connection still open */
    // Checked straight after the stop without waiting: cleanup and close of the open connection
    // must have been dispatched before ctldev_server_stop returns. Reading kind_order without the
    // mutex rests on the same rule.
    EXPECT_EQ(kinds_seen[CTLDEV_CREATE].load(), 1);
    EXPECT_EQ(kinds_seen[CTLDEV_CLEANUP].load(), 1);
    EXPECT_EQ(kinds_seen[CTLDEV_CLOSE].load(), 1);
    EXPECT_EQ(kind_order, (std::vector<uint32_t>{CTLDEV_CREATE, CTLDEV_CLEANUP, CTLDEV_CLOSE}));
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(echo_ok(5, 1));
}

TEST_F(CtlDev, PathComesFromTheSetting)
{
    EXPECT_EQ(std::string(ctldev_path()), path);
    // The second answer differs within one process, so ctldev_path must look at the environment on
    // each call and not keep the first result.
    unsetenv(CTLDEV_PATH_ENV);
    EXPECT_EQ(std::string(ctldev_path()), CTLDEV_DEFAULT_PATH);
}

} // namespace
