/*
 * driverctl_test.cc - the driver-control wrappers against a real driver
 * host process (olvane_ctlhost), and the small utilities.
 */
#include "common/driverctl.h"

#include "platform/ctldev/ctldev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KIV_CTLHOST
#error "KIV_CTLHOST names the test driver host"
#endif

namespace
{

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Drives the driver-control wrappers against a host in a process of its own, then checks the small
// utilities without one. The DriverCtlHost fixture points the device path into a fresh TempDir,
// starts the host and waits until it reports ready, so no request is sent too early. Tests start
// sessions through the wrappers and observe the effect by reading tables, single entries and the
// log back. The open device is state of the whole process, so ctldev_close must follow a new path
// before the next request. TempDir removes its directory at the end of its scope.
class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array. A failure leaves the path empty, which the destructor and SetUp both check.
        char tmpl[] = "/tmp/driverctl.XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (!path.empty() && system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", path.c_str());
    }
    std::string path;
};

// Builds parameters that are unique for each n: it fills the last four MAC bytes in memory order
// and is added to the address. On a little-endian machine session 5 has MAC 02-00-05-00-00-00 and
// address 0x0A000005. The rates are fixed, so a test can look for 1000 and 500 in the tables.
// Fields not set here go to the driver as zero.
ovdrv_session_params session(uint32_t n)
{
    ovdrv_session_params p;
    memset(&p, 0, sizeof p);
    p.mac[0] = 0x02;
    memcpy(p.mac + 2, &n, 4);
    p.ip = 0x0A000000u + n;
    p.down_rate = 1000;
    p.up_rate = 500;
    p.duration = 3600;
    snprintf(p.user_name, sizeof p.user_name, "user%u", n);
    return p;
}

// Returns the wrapper's own result, 0 on success. The request has no output, hence the null buffer
// with a length of 0.
int start_session(uint32_t n)
{
    ovdrv_session_params p = session(n);
    uint32_t out = 0;
    return DriverIoctl(OVDRV_CTL_START_SESSION, &p, sizeof p, nullptr, &out);
}

/* Bytes of a table as the wrapper reads it, or -1. */
long table_bytes(uint32_t id)
{
    void *buffer = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(id, &buffer, &length) != 0)
        return -1;
    // A successful read hands the buffer to the caller, who must free it. A table without entries
    // also succeeds and gives 0, which keeps it apart from the -1 of a failed read.
    free(buffer);
    return length;
}

class DriverCtlHost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        // Both variables must be set before start_host: the host inherits the environment through
        // fork and exec, and its command line carries only interface names.
        setenv(CTLDEV_PATH_ENV, (dir.path + "/control").c_str(), 1);
        setenv("OLVANE_EVENT_LOG", (dir.path + "/events.log").c_str(), 1);
        // Drops a device that an earlier test in this process may have left open, so the next
        // request opens the new path.
        ctldev_close();
        start_host();
    }
    void TearDown() override
    {
        ctldev_close();
        // TearDown also runs when SetUp failed, and host is then possibly still -1. Calling kill
        // with -1 would signal every process this user may signal.
        if (host > 0)
            stop_host(SIGTERM);
        unsetenv(CTLDEV_PATH_ENV);
    }

    // Forks the host with its standard output on a pipe and blocks until it prints its ready line.
    // A failed ASSERT leaves only this function, not the test that called it.
    void start_host()
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        host = fork();
        if (host == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlive a crashed test */
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(KIV_CTLHOST, KIV_CTLHOST, "--iface", "eth0", "--iface", "eth1", (char *)nullptr);
            // Reached only when exec fails. _exit ends the child without running the test
            // program's exit handlers, and the parent then reads the end of the pipe instead of a
            // ready line.
            _exit(127);
        }
        // The parent must give up its write end, or the read below would wait forever if the host
        // died before writing.
        close(out[1]);
        char line[16] = {0};
        // One byte is held back so that the zeroed buffer stays a terminated string.
        ssize_t n = read(out[0], line, sizeof line - 1);
        close(out[0]);
        ASSERT_GT(n, 0) << "the host did not start";
        ASSERT_EQ(std::string(line), "ready\n");
    }

    // Waits until the host has ended, so a new one can be started on the same path right after. A
    // SIGTERM must lead to a normal exit with status 0, so the host has to handle the signal;
    // after SIGKILL no such exit is possible and the status is ignored.
    void stop_host(int sig)
    {
        kill(host, sig);
        int status = 0;
        waitpid(host, &status, 0);
        if (sig == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unclean host stop";
        }
        // Marks the pid as reaped, so TearDown does not signal a number the system may have
        // reused.
        host = -1;
    }

    TempDir dir;
    pid_t host = -1;
};

TEST(DriverCtl, WithoutTheDriverEveryCallPrintsItsFailure)
{
    TempDir dir;
    setenv(CTLDEV_PATH_ENV, (dir.path + "/absent").c_str(), 1);
    ctldev_close();
    const std::string open_failed = "Failed to open Olvane device\n";
    const std::string table_failed =
        "Failed to retrieve kernel table information from the driver\n";
    // The second round shows that a failed open is tried and reported again on the next call.
    for (int i = 0; i < 2; i++) {
        uint32_t word = 0, n = 4;
        CaptureStdout();
        EXPECT_EQ(DriverIoctl(OVDRV_CTL_GET_TIME, &word, 4, &word, &n), -1);
        EXPECT_EQ(GetCapturedStdout(), open_failed);
    }
    CaptureStdout();
    // All bits set is the failure value of the time. Each layer prints a line of its own, the open
    // failure first and then the caller's.
    EXPECT_EQ(GetKernelTime(), 0xFFFFFFFFu);
    EXPECT_EQ(GetCapturedStdout(), open_failed + "Failed to retrieve the kernel time\n");

    // Starts as a non-null pointer, so the null check below proves that the wrapper clears it on
    // failure.
    void *buffer = &buffer;
    uint32_t length = 7;
    CaptureStdout();
    EXPECT_EQ(GetKernelTable(OVDRV_TAB_SESSIONS, &buffer, &length), -1);
    EXPECT_EQ(GetCapturedStdout(), open_failed + table_failed);
    EXPECT_EQ(buffer, nullptr);

    ovdrv_bandwidth_entry e;
    // A recognizable fill shows that a failed read leaves the caller's entry as it was.
    memset(&e, 0x5A, sizeof e);
    ovdrv_bandwidth_entry before = e;
    length = sizeof e;
    CaptureStdout();
    EXPECT_EQ(GetKernelTableEntry(OVDRV_TAB_BANDWIDTH, &e, &length), -1);
    EXPECT_EQ(GetCapturedStdout(), open_failed + table_failed);
    EXPECT_EQ(memcmp(&e, &before, sizeof e), 0);
    unsetenv(CTLDEV_PATH_ENV);
}

TEST_F(DriverCtlHost, TimeAndInterfacesComeFromTheDriver)
{
    uint32_t first = GetKernelTime();
    ASSERT_NE(first, 0xFFFFFFFFu);
    // Two readings may fall on the same value, so equality is allowed.
    EXPECT_GE(GetKernelTime(), first);

    void *buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(GetKernelTable(OVDRV_TAB_IFTAB, &buffer, &length), 0);
    // One entry for each of the two --iface arguments given to the host.
    ASSERT_EQ(length, 2 * sizeof(ovdrv_iftab_entry));
    std::vector<std::string> names;
    for (uint32_t at = 0; at < length; at += sizeof(ovdrv_iftab_entry)) {
        ovdrv_iftab_entry e;
        // The buffer is raw bytes, so entries are copied out rather than accessed through a cast
        // pointer.
        memcpy(&e, static_cast<uint8_t *>(buffer) + at, sizeof e);
        names.emplace_back(e.short_name);
    }
    free(buffer);
    // Sorted first, so the test does not depend on the order of the table.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1"}));
}

TEST_F(DriverCtlHost, AWholeTableOfTheLargestKindFitsOneRead)
{
    // Each session adds one entry to all three tables checked below, so every length is 1000 times
    // its entry size.
    for (uint32_t n = 0; n < 1000; n++)
        ASSERT_EQ(start_session(n), 0) << n;
    EXPECT_EQ(table_bytes(OVDRV_TAB_SESSIONS), 1000 * (long)sizeof(ovdrv_session_entry));
    EXPECT_EQ(table_bytes(OVDRV_TAB_ACCOUNTING), 1000 * (long)sizeof(ovdrv_accounting_entry));
    EXPECT_EQ(table_bytes(OVDRV_TAB_BANDWIDTH), 1000 * (long)sizeof(ovdrv_bandwidth_entry));

    /* a caller that ends every session it reads ends them all */
    void *buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(GetKernelTable(OVDRV_TAB_SESSIONS, &buffer, &length), 0);
    for (uint32_t at = 0; at < length; at += sizeof(ovdrv_session_entry)) {
        ovdrv_session_entry e;
        memcpy(&e, static_cast<uint8_t *>(buffer) + at, sizeof e);
        // The entry as read serves directly as the input of the stop request. The walk goes over a
        // private copy of the table, so ending sessions does not shift the entries still to come.
        ASSERT_EQ(DriverIoctl(OVDRV_CTL_STOP_SESSION, &e, sizeof e, nullptr, nullptr), 0);
    }
    free(buffer);
    EXPECT_EQ(table_bytes(OVDRV_TAB_SESSIONS), 0);
    EXPECT_EQ(table_bytes(OVDRV_TAB_ACCOUNTING), 0);
}

// The entry is key and result at once: the MAC and address go in, and the rest comes back in the
// same memory.
TEST_F(DriverCtlHost, SingleEntriesAreReadByKey)
{
    ASSERT_EQ(start_session(5), 0);
    ovdrv_session_params p = session(5);
    ovdrv_bandwidth_entry e;
    // Zeroed so that the rates found later can only have come from the driver.
    memset(&e, 0, sizeof e);
    memcpy(e.mac, p.mac, 6);
    e.ip = p.ip;
    uint32_t length = sizeof e;
    ASSERT_EQ(GetKernelTableEntry(OVDRV_TAB_BANDWIDTH, &e, &length), 0);
    EXPECT_EQ(length, sizeof e);
    EXPECT_EQ(e.down_rate, 1000u);
    EXPECT_EQ(e.up_rate, 500u);

    ovdrv_accounting_entry unknown;
    // This fill is the key of no session. The driver refuses the request, which shows as EIO in
    // the printed text (-5 on Linux), and the entry must stay unchanged.
    memset(&unknown, 0x11, sizeof unknown);
    ovdrv_accounting_entry before = unknown;
    length = sizeof unknown;
    CaptureStdout();
    EXPECT_EQ(GetKernelTableEntry(OVDRV_TAB_ACCOUNTING, &unknown, &length), -1);
    EXPECT_EQ(GetCapturedStdout(), "IOCTL to Olvane failed -" + std::to_string(EIO) +
                                       "\nFailed to retrieve kernel table information from the "
                                       "driver\n");
    EXPECT_EQ(memcmp(&unknown, &before, sizeof unknown), 0);
    EXPECT_TRUE(ctldev_is_open()) << "a failed request keeps the device open";
    EXPECT_NE(GetKernelTime(), 0xFFFFFFFFu);
}

TEST_F(DriverCtlHost, ConfigurationRecordTravelsInTheOutputBuffer)
{
    std::vector<uint8_t> buffer(sizeof(ovdrv_config_record), 0);
    ovdrv_config_record *record = new ovdrv_config_record();
    // The flags name the sections of the record that are filled in.
    record->sections = OVDRV_CFG_INTERFACES | OVDRV_CFG_IF_ADDRESSES;
    record->interface_count = 1;
    strcpy(record->interfaces[0].name, "eth1");
    record->interfaces[0].external = 0;
    record->interfaces[0].gateway = 0x0101A8C0u;
    record->interfaces[0].gateway_mask = 0x00FFFFFFu;
    memcpy(buffer.data(), record, sizeof *record);
    delete record;
    std::vector<uint8_t> sent = buffer;
    ovdrv_ctl_request request = {OVDRV_CONFIG_APPLY, 0};
    // Carries the record's size in; the call sets it to 0 because no bytes come back.
    uint32_t n = (uint32_t)buffer.size();
    ASSERT_EQ(DriverIoctl(OVDRV_CTL_CONFIG, &request, sizeof request, buffer.data(), &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buffer, sent) << "nothing comes back into the record";

    void *table = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(GetKernelTable(OVDRV_TAB_IFTAB, &table, &length), 0);
    bool seen = false;
    for (uint32_t at = 0; at < length; at += sizeof(ovdrv_iftab_entry)) {
        ovdrv_iftab_entry e;
        memcpy(&e, static_cast<uint8_t *>(table) + at, sizeof e);
        if (std::string(e.short_name) == "eth1") {
            seen = true;
            EXPECT_EQ(e.gateway, 0x0101A8C0u);
            EXPECT_EQ(e.gateway_mask, 0x00FFFFFFu);
        }
    }
    free(table);
    // Without this, the test would pass if eth1 were not in the table at all.
    EXPECT_TRUE(seen);
}

TEST_F(DriverCtlHost, LogRingIsReadWhole)
{
    for (uint32_t n = 0; n < 100; n++)
        ASSERT_EQ(start_session(n), 0);
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    ovdrv_ctl_request request = {0, 0};
    uint32_t n = (uint32_t)out.size();
    ASSERT_EQ(DriverIoctl(OVDRV_CTL_LOG, &request, sizeof request, out.data(), &n), 0);
    std::vector<std::string> texts;
    // Records vary in length: a fixed head, then the text, with head.size covering both. The loop
    // ends when no whole head is left.
    for (uint32_t at = 0; at + sizeof(ovdrv_log_record) <= n;) {
        ovdrv_log_record head;
        memcpy(&head, out.data() + at, sizeof head);
        // A size below the head's would make the walk stall or lose its place, and one beyond n
        // would lead past the data read.
        ASSERT_GE(head.size, OVDRV_LOG_RECORD_SIZE(0));
        ASSERT_LE(at + head.size, n);
        texts.emplace_back(reinterpret_cast<char *>(out.data()) + at + sizeof head);
        at += head.size;
    }
    // One record from the driver's start and one for each of the 100 sessions.
    ASSERT_EQ(texts.size(), 101u);
    EXPECT_EQ(texts[0], "Tellurix driver initialized successfully");
    EXPECT_EQ(texts[1], "Created a new session for MAC: 02-00-00-00-00-00");
}

TEST_F(DriverCtlHost, TwoProcessesUseTheDeviceAtOnce)
{
    ASSERT_NE(GetKernelTime(), 0xFFFFFFFFu); /* the children inherit an open device */
    std::vector<pid_t> children;
    // The children use sessions 0 to 299 and 1000 to 1299. The ranges do not overlap, so 600
    // sessions must exist at the end.
    for (uint32_t c = 0; c < 2; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (uint32_t n = 0; n < 300; n++)
                if (start_session(c * 1000 + n) != 0 || GetKernelTime() == 0xFFFFFFFFu)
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
    EXPECT_EQ(table_bytes(OVDRV_TAB_SESSIONS), 600 * (long)sizeof(ovdrv_session_entry));
}

TEST_F(DriverCtlHost, ThreadsOpenTheDeviceOnceAndShareIt)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // SetUp closed the device, so the threads compete to open it first. The capture covers the
    // whole process and therefore begins before the first thread and ends after the last join.
    CaptureStdout();
    for (uint32_t t = 0; t < 8; t++)
        threads.emplace_back([t, &failures] {
            // Thread t uses sessions t * 100 to t * 100 + 49, for instance 700 to 749 for the
            // last, which makes 8 * 50 = 400 distinct ones.
            for (uint32_t n = 0; n < 50; n++)
                if (start_session(t * 100 + n) != 0 || GetKernelTime() == 0xFFFFFFFFu)
                    failures++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(table_bytes(OVDRV_TAB_SESSIONS), 400 * (long)sizeof(ovdrv_session_entry));
}

TEST_F(DriverCtlHost, HostRestartUnderAClientIsFollowed)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
        // Leaves this process with an open device to the host that is about to end. The number can
        // be used again in the second round because the new host starts with empty tables.
        ASSERT_EQ(start_session(1), 0);
        ASSERT_EQ(table_bytes(OVDRV_TAB_SESSIONS), (long)sizeof(ovdrv_session_entry));
        stop_host(sig);
        start_host();
        CaptureStdout();
        // The first request after the restart must already succeed, without a ctldev_close in the
        // test and without any output.
        EXPECT_NE(GetKernelTime(), 0xFFFFFFFFu);
        EXPECT_EQ(table_bytes(OVDRV_TAB_SESSIONS), 0) << "a new driver, new tables";
        EXPECT_EQ(GetCapturedStdout(), "") << "the restart is not seen by the caller";
    }
}

TEST_F(DriverCtlHost, HostGoneFailsThenTheNextCallReopens)
{
    ASSERT_NE(GetKernelTime(), 0xFFFFFFFFu);
    stop_host(SIGTERM);
    CaptureStdout();
    // The device was open until the host ended, yet the message is that of a failed open: the
    // wrapper has tried to open it again.
    EXPECT_EQ(GetKernelTime(), 0xFFFFFFFFu);
    EXPECT_EQ(GetCapturedStdout(),
              "Failed to open Olvane device\nFailed to retrieve the kernel time\n")
        << "the first call after the host went away";
    CaptureStdout();
    EXPECT_EQ(GetKernelTime(), 0xFFFFFFFFu);
    EXPECT_EQ(GetCapturedStdout(),
              "Failed to open Olvane device\nFailed to retrieve the kernel time\n");
    start_host();
    // The earlier failures leave nothing behind that would keep a later call from opening the
    // device.
    EXPECT_NE(GetKernelTime(), 0xFFFFFFFFu);
}

/* ----------------------------------------------------------- utilities -- */

TEST(Utilities, ParseIpAddressIsStrict)
{
    struct row {
        const char *text;
        uint32_t address;
    } const rows[] = {
        {"192.168.1.1", 3232235777u},
        {"10.0.0.1.99", 167772161u},
        {"10.0.0.1.", 167772161u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"1.2.3", 0},
        {"1..2.3", 0},
        {"256.1.1.1", 0},
        {"1.2.3.4x", 0},
        {"0001.2.3.4", 0},
        {"", 0},
        {" 1.2.3.4", 0},
        {"+1.2.3.4", 0},
        {"1.2.3.4 ", 0},
        {"1.2.3.-4", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(ParseIpAddress(r.text), r.address) << '"' << r.text << '"';
    EXPECT_EQ(ParseIpAddress(nullptr), 0u);
}

TEST(Utilities, FormatMacWritesLowerCaseDashedBytes)
{
    const uint8_t mac[6] = {0x00, 0x0F, 0xA0, 0xFF, 0x10, 0x01};
    char out[20];
    memset(out, 'z', sizeof out);
    FormatMac(mac, out);
    EXPECT_STREQ(out, "00-0f-a0-ff-10-01");
    // The text takes 17 characters and its terminator, so index 18 is the first byte that must
    // stay untouched.
    EXPECT_EQ(out[18], 'z');
}

TEST(Utilities, BoundedCopiesStayWithinTheirSize)
{
    char dst[8];
    memset(dst, 'q', sizeof dst);
    // The size counts the terminator: with 4, three characters are copied and dst[4] is not
    // written.
    CopyBounded(dst, "abcdef", 4);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(dst[4], 'q');
    // A shorter source is padded with zeros up to the size, as strncpy does.
    CopyBounded(dst, "ab", 6);
    EXPECT_EQ(std::string(dst, 6), std::string("ab\0\0\0\0", 6));

    // The limit of 8 is the size of the whole destination, not of the added part, so the result
    // has at most 7 characters. With abcd there is room for three more and the 0 of xyz0 is cut;
    // abcdefg is full and stays as it is.
    struct row {
        const char *start, *add, *result;
    } const rows[] = {
        {"abcd", "xyz", "abcdxyz"},
        {"abcd", "xyz0", "abcdxyz"},
        {"", "0123456789", "0123456"},
        {"abcdefg", "x", "abcdefg"},
    };
    for (const row &r : rows) {
        char buf[16];
        memset(buf, 'q', sizeof buf);
        strcpy(buf, r.start);
        AppendBounded(buf, r.add, 8);
        EXPECT_STREQ(buf, r.result);
        EXPECT_EQ(buf[8], 'q') << "written beyond the size";
    }
}

TEST(Utilities, DirectoriesAndFiles)
{
    TempDir dir;
    const std::string base = dir.path;
    EXPECT_TRUE(DirectoryExists(""));
    EXPECT_TRUE(DirectoryExists("/"));
    EXPECT_TRUE(DirectoryExists(base.c_str()));
    EXPECT_TRUE(DirectoryExists((base + "/").c_str()));
    EXPECT_FALSE(DirectoryExists((base + "/none").c_str()));

    // None of the three levels exists yet, so the parents must be created on the way.
    const std::string deep = base + "/a/b/c";
    EXPECT_TRUE(MakeDirectories(deep.c_str()));
    EXPECT_TRUE(DirectoryExists((base + "/a").c_str()));
    EXPECT_TRUE(DirectoryExists((base + "/a/b").c_str()));
    EXPECT_TRUE(DirectoryExists(deep.c_str()));
    EXPECT_TRUE(MakeDirectories(deep.c_str())) << "an existing path";
    EXPECT_FALSE(MakeDirectories(""));

    const std::string file = base + "/a/data.txt";
    int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    EXPECT_EQ(FileLength(fd), 5);
    close(fd);
    EXPECT_EQ(FileLength(-1), -1);
    EXPECT_FALSE(DirectoryExists(file.c_str()));
    EXPECT_FALSE(MakeDirectories(file.c_str())) << "a file is no directory";
    EXPECT_FALSE(MakeDirectories((file + "/x").c_str()));

    EXPECT_TRUE(FileExists((base + "/a/*.txt").c_str()));
    EXPECT_TRUE(FileExists(file.c_str()));
    EXPECT_FALSE(FileExists((base + "/a/*.log").c_str()));
    EXPECT_FALSE(FileExists((base + "/a/b").c_str())) << "a directory is no file";
    // The only one-letter name in that directory is the subdirectory b, so a pattern that matches
    // just a directory finds no file.
    EXPECT_FALSE(FileExists((base + "/a/?").c_str()));
}

TEST(Utilities, LocalTimeIsInTheLocalZoneAndNeedsARecord)
{
    /* a zone two hours east of UTC, so that universal time shows */
    const char *saved = getenv("TZ");
    // The setenv below may invalidate the pointer from getenv, so the text is copied first.
    // Afterwards saved only tells whether the variable was set.
    std::string before = saved != nullptr ? saved : "";
    // The sign in a POSIX zone is reversed: -2 means two hours ahead of UTC, so 03:04:05 UTC
    // becomes hour 5 here.
    setenv("TZ", "KIV-2", 1);
    tzset();
    time_t t = 86400 * 365 + 3 * 3600 + 4 * 60 + 5; /* 1971-01-01 03:04:05 UTC */
    struct tm fields;
    memset(&fields, 0, sizeof fields);
    EXPECT_TRUE(LocalTimeOf(&t, &fields));
    EXPECT_EQ(fields.tm_year, 71);
    EXPECT_EQ(fields.tm_mon, 0);
    EXPECT_EQ(fields.tm_mday, 1);
    EXPECT_EQ(fields.tm_hour, 5);
    EXPECT_EQ(fields.tm_min, 4);
    EXPECT_EQ(fields.tm_sec, 5);
    EXPECT_EQ(fields.tm_wday, 5); /* a Friday */
    EXPECT_EQ(fields.tm_gmtoff, 2 * 3600);
    EXPECT_FALSE(LocalTimeOf(&t, nullptr));
    /* a time whose year does not fit the record: refused, record untouched */
    time_t far = std::numeric_limits<time_t>::max();
    // A marker value that shows whether the refused call wrote to the record.
    fields.tm_year = 1234;
    EXPECT_FALSE(LocalTimeOf(&far, &fields));
    EXPECT_EQ(fields.tm_year, 1234);
    if (saved != nullptr)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored zone, so later tests in this process do not run in
    // the changed one.
    tzset();
}

} // namespace
