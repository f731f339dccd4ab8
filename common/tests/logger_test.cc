/*
 * logger_test.cc - the log facility: option parsing, message line ends and
 * time stamps, lost messages, numbered and circular rollover, resuming in
 * the newest backup, channels sharing a file, the standard output, the
 * global entry points, and several processes writing one file.
 *
 * Channel options come from a text store in the test's own directory (one
 * test reads them from a registry store).  The cross-process tests run this
 * binary again: with KIV_LOG_CHILD set, a static initialiser plays a writer
 * and exits before the tests would start.
 */
#include "common/configdbs.h"
#include "common/logger.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

/* ------------------------------------------------- cross-process child -- */

const size_t kPad = 50;

/* One message of a writer: "<tag>:<six-digit seq>:" and kPad x's. */
std::string child_message(char tag, int seq)
{
    char head[16];
    snprintf(head, sizeof head, "%c:%06d:", tag, seq);
    return head + std::string(kPad, 'x');
}

/* KIV_LOG_CHILD = "<store base>|<tag>|<count>|<go file>": waits for the go
 * file, then writes count messages on channel 2 and exits. */
int run_child_if_asked()
{
    const char *spec = getenv("KIV_LOG_CHILD");
    if (!spec)
        return 0;
    char base[512], go[512], tag = 0;
    int count = 0;
    if (sscanf(spec, "%511[^|]|%c|%d|%511[^|]", base, &tag, &count, go) != 4)
        _exit(90);
    while (access(go, F_OK) != 0)
        usleep(1000);
    {
        Logger log(base, true, "Logs", 2, true);
        for (int i = 0; i < count; i++)
            log.Write(2, child_message(tag, i).c_str());
    }
    _exit(0);
}

const int child_role = run_child_if_asked();

/* ------------------------------------------------------------ fixture -- */

class LogFacility : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        (void)child_role;
        char dir[] = "/tmp/logger_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        base_ = dir_ + "/opts";
    }
    void TearDown() override
    {
        SetGlobalLog(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* Writes the channel options (channel number to option text). */
    void options(const std::map<int, std::string> &opts)
    {
        std::ofstream out(base_ + ".conf", std::ios::trunc);
        out << "[Logs]\n";
        for (const auto &o : opts)
            out << "File" << o.first + 1 << "=" << o.second << "\n";
    }
    Logger *make(const std::map<int, std::string> &opts)
    {
        options(opts);
        return new Logger(base_.c_str(), true, "Logs", 2, true);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static std::string read(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string &p) { return std::filesystem::exists(p); }
    /* Log files of the directory (lock files and options left out), sorted. */
    std::vector<std::string> log_files() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir_)) {
            std::string n = e.path().filename();
            if (n.size() < 5 || (n.substr(n.size() - 5) != ".lock" && n != "opts.conf"))
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    /* Descriptors of this process open on the file p. */
    static int open_descriptors(const std::string &p)
    {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(e.path(), ec);
            n += !ec && target == p;
        }
        return n;
    }

    std::string dir_;
    std::string base_;
};

/* A hundred-byte message, line feed included. */
std::string message(int i)
{
    char head[16];
    snprintf(head, sizeof head, "m%03d ", i);
    return head + std::string(94, '.') + "\n";
}

class RecordingLogger : public Logger
{
  public:
    explicit RecordingLogger(const std::string &base) : Logger(base.c_str(), true, "Logs", 2, false)
    {
        /* Configured here, where the override is already in place. */
        ConfigureAll();
    }
    void OnExtraOption(int channel, const char *token) override
    {
        if (channel == 0)
            extras.push_back(token);
    }
    std::vector<std::string> extras;
};

/* ------------------------------------------------------------ options -- */

TEST_F(LogFacility, OptionsSwitchChannelsOnAndOff)
{
    const std::string x = path("x.log");
    struct Case {
        const char *what;
        std::string option; /* empty: no option at all */
        bool enabled;
        std::vector<std::string> extras;
        std::string written; /* file that receives the message, or empty */
    } cases[] = {
        {"missing", "", false, {"OFF"}, ""},
        {"lower case", "on,name=" + x, true, {}, x},
        {"blank before ON", " ON,NAME=" + x, false, {" ON"}, ""},
        {"empty and unknown tokens", "ON,,NAME=" + x + ",Foo", true, {"Foo"}, x},
        {"last name counts", "ON,NAME=" + path("a.log") + ",NAME=" + x, true, {}, x},
        {"no name", "ON", true, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<int, std::string> opts;
        if (!c.option.empty())
            opts[0] = c.option;
        options(opts);
        {
            RecordingLogger log(base_);
            EXPECT_EQ(log.IsEnabled(0), c.enabled);
            EXPECT_EQ(log.extras, c.extras);
            log.Write(0, "hello");
        }
        EXPECT_EQ(log_files(), c.written.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"x.log"});
        if (!c.written.empty()) {
            EXPECT_EQ(read(c.written), "hello\n");
        }
        std::filesystem::remove(x);
    }
}

TEST_F(LogFacility, EveryMessageEndsInOneLineFeed)
{
    struct Case {
        const char *text;
        const char *written;
    } cases[] = {{"abc", "abc\n"},
                 {"abc\n", "abc\n"},
                 {"", "\n"},
                 /* a peer's text never makes a line of its own */
                 {"a\nb", "a\\nb\n"},
                 {"user\r\nSet-Cookie: x\n\n", "user\\r\\nSet-Cookie: x\\n\n"},
                 {"bell\a esc\x1b[2J del\x7f tab\t", "bell\\x07 esc\\x1b[2J del\\x7f tab\t\n"},
                 {"csi \xc2\x9b caf\xc3\xa9", "csi \\u009b caf\xc3\xa9\n"}};
    std::unique_ptr<Logger> log(make({{0, "ON,NAME=" + path("t.log")}}));
    std::string want;
    for (const Case &c : cases) {
        log->Write(0, c.text);
        want += c.written;
    }
    EXPECT_EQ(read(path("t.log")), want);
}

TEST_F(LogFacility, TimeStampIsMonthDayYearAndTime)
{
    std::unique_ptr<Logger> log(make({{0, "ON,TIMESTAMP,NAME=" + path("t.log")}}));
    time_t before = time(nullptr);
    log->Write(0, "");
    log->Write(0, "text");
    time_t after = time(nullptr);
    std::string got = read(path("t.log"));
    ASSERT_EQ(got.size(), 2 * 20 + 1 + 5u) << got;
    for (const std::string &line : {got.substr(0, 21), got.substr(21)}) {
        int mon, day, year, h, m, s;
        char blank = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%c", &mon, &day, &year, &h, &m, &s,
                         &blank),
                  7)
            << line;
        EXPECT_EQ(blank, ' ');
        EXPECT_EQ(line[2], '/');
        EXPECT_EQ(line[5], '/');
        bool matched = false;
        for (time_t t : {before, after}) {
            struct tm tm;
            localtime_r(&t, &tm);
            matched = matched || (mon == tm.tm_mon + 1 && day == tm.tm_mday &&
                                  year == tm.tm_year + 1900 && h == tm.tm_hour);
        }
        EXPECT_TRUE(matched) << line;
    }
    EXPECT_EQ(got.substr(20, 1), "\n");
    EXPECT_EQ(got.substr(41), "text\n");
}

TEST_F(LogFacility, LostMessagesAreCountedAndReported)
{
    /* A file where the log's directory should be: the log cannot open. */
    std::ofstream(path("blocker")) << "x";
    std::unique_ptr<Logger> log(make({{0, "ON,NAME=" + path("blocker/s.log")}}));
    log->Write(0, "one");
    log->Write(0, "two");
    std::filesystem::remove(path("blocker"));
    log->Write(0, "three");
    log->Write(0, "four");
    EXPECT_EQ(read(path("blocker/s.log")), "*** Lost messages = 2\nthree\nfour\n");
}

TEST_F(LogFacility, MissingDirectoriesAreCreated)
{
    std::unique_ptr<Logger> log(make({{0, "ON,NAME=" + path("a/b/c.log")}}));
    log->Write(0, "x");
    EXPECT_EQ(read(path("a/b/c.log")), "x\n");
}

TEST_F(LogFacility, EraseRemovesTheFileWhenConfigured)
{
    std::ofstream(path("e.log")) << "from the last run\n";
    std::unique_ptr<Logger> log(make({{0, "ON,ERASE,NAME=" + path("e.log")}}));
    EXPECT_FALSE(exists(path("e.log")));
    log->Write(0, "new");
    EXPECT_EQ(read(path("e.log")), "new\n");
}

TEST_F(LogFacility, FileStaysOpenOnlyAfterTenOpeningsAndNeverWithClose)
{
    std::unique_ptr<Logger> log(
        make({{0, "ON,NAME=" + path("open.log")}, {1, "ON,CLOSE,NAME=" + path("close.log")}}));
    for (int i = 0; i < 9; i++) {
        log->Write(0, "x");
        log->Write(1, "x");
    }
    EXPECT_EQ(open_descriptors(path("open.log")), 0);
    for (int i = 0; i < 11; i++) {
        log->Write(0, "x");
        log->Write(1, "x");
    }
    EXPECT_EQ(open_descriptors(path("open.log")), 1);
    EXPECT_EQ(open_descriptors(path("close.log")), 0);
    log.reset();
    EXPECT_EQ(open_descriptors(path("open.log")), 0);
}

/* A file deleted under a channel that keeps it open (the log request's
 * delete) is let go: the next message starts a new file of the name, under
 * every option a channel may have. */
TEST_F(LogFacility, DeletedFileIsWrittenAnewAfterTheTenthOpening)
{
    for (const char *option :
         {"ON,NAME=", "ON,TIMESTAMP,NAME=", "ON,CIRCULAR,MAXSIZE=2,NAME=", "ON,MAXSIZE=2,NAME="}) {
        SCOPED_TRACE(option);
        std::unique_ptr<Logger> log(make({{2, option + path("svc.log")}}));
        /* one rollover (with MAXSIZE) and ten openings more */
        for (int i = 0; i < 33; i++)
            log->Write(2, message(i).c_str());
        ASSERT_EQ(open_descriptors(path("svc.log")) + open_descriptors(path("svc_1.log")), 1);
        for (const std::string &f : log_files())
            std::filesystem::remove(path(f));
        log->Write(2, "after the delete");
        EXPECT_EQ(log_files(), std::vector<std::string>{"svc.log"});
        EXPECT_NE(read(path("svc.log")).find("after the delete\n"), std::string::npos);
        log->Write(2, "and on");
        EXPECT_NE(read(path("svc.log")).find("and on\n"), std::string::npos);
        log.reset();
        for (const std::string &f : log_files())
            std::filesystem::remove(path(f));
    }
}

/* ----------------------------------------------------------- rollover -- */

TEST_F(LogFacility, BackupNames)
{
    struct Case {
        const char *name;
        int n;
        const char *want;
    } cases[] = {
        {"/var/log/svc.log", 2, "/var/log/svc_2.log"},
        {"trace", 1, "trace_1"},
        {"/var/log.d/trace", 1, "/var/log.d/trace_1"},
        {"x.tar.gz", 3, "x.tar_3.gz"},
        {"svc.log", 0, "svc.log"},
    };
    char out[LOG_NAME_SIZE];
    for (const Case &c : cases) {
        EXPECT_TRUE(Logger::BackupFileName(c.name, c.n, out)) << c.name;
        EXPECT_STREQ(out, c.want);
    }
    std::string full(LOG_NAME_SIZE - 2, 'n');
    EXPECT_FALSE(Logger::BackupFileName(full.c_str(), 1, out));
    EXPECT_EQ(out, full);

    for (const char *f : {"s_1.log", "s_2.log", "s_4.log"})
        std::ofstream(path(f)) << "x";
    std::filesystem::create_directory(path("d_1"));
    EXPECT_EQ(Logger::CountBackups(path("s.log").c_str()), 2);
    EXPECT_EQ(Logger::CountBackups(path("d").c_str()), 0);
}

TEST_F(LogFacility, NumberedBackupsAreFilledInTurn)
{
    std::unique_ptr<Logger> log(make({{0, "ON,MAXSIZE=1,NAME=" + path("svc.log")}}));
    std::string all;
    for (int i = 0; i < 35; i++) {
        log->Write(0, message(i).c_str());
        all += message(i);
    }
    /* Eleven messages take a file past 1024 bytes. */
    EXPECT_EQ(log_files(),
              (std::vector<std::string>{"svc.log", "svc_1.log", "svc_2.log", "svc_3.log"}));
    std::string joined;
    for (const char *f : {"svc.log", "svc_1.log", "svc_2.log", "svc_3.log"})
        joined += read(path(f));
    EXPECT_EQ(joined, all);
    EXPECT_EQ(read(path("svc_3.log")).size(), 200u);
}

TEST_F(LogFacility, CircularRolloverKeepsOneBackup)
{
    std::unique_ptr<Logger> log(make({{0, "ON,CIRCULAR,MAXSIZE=1,NAME=" + path("svc.log")}}));
    std::string all;
    for (int i = 0; i < 35; i++) {
        log->Write(0, message(i).c_str());
        EXPECT_LE(log_files().size(), 2u);
    }
    for (int i = 22; i < 33; i++)
        all += message(i);
    EXPECT_EQ(read(path("svc_1.log")), all);
    EXPECT_EQ(read(path("svc.log")), message(33) + message(34));
}

TEST_F(LogFacility, RestartGoesOnInTheNewestBackup)
{
    for (const char *f : {"svc.log", "svc_1.log", "svc_2.log", "svc_3.log"})
        std::ofstream(path(f)) << "old\n";
    std::unique_ptr<Logger> log(make({{0, "ON,MAXSIZE=1,NAME=" + path("svc.log")}}));
    log->Write(0, "new");
    EXPECT_EQ(read(path("svc_3.log")), "old\nnew\n");
    EXPECT_EQ(read(path("svc.log")), "old\n");
    log.reset();

    /* Backup 3 already full: the next message still goes there, then rolls. */
    std::ofstream(path("svc_3.log")) << std::string(1100, 'o');
    log.reset(make({{0, "ON,MAXSIZE=1,NAME=" + path("svc.log")}}));
    log->Write(0, "a");
    log->Write(0, "b");
    EXPECT_EQ(read(path("svc_3.log")), std::string(1100, 'o') + "a\n");
    EXPECT_EQ(read(path("svc_4.log")), "b\n");
}

TEST_F(LogFacility, ChannelsOfOneFileShareItAndFollowItsRollover)
{
    const std::string opt = "ON,MAXSIZE=2,NAME=" + path("a.log");
    std::unique_ptr<Logger> log(make({{0, opt}, {1, opt}, {2, "ON,NAME=" + path("A.LOG")}}));
    std::string all;
    /* Ten openings keep channel 0's file open; channel 1 then shares it. */
    for (int i = 0; i < 10; i++) {
        log->Write(0, message(i).c_str());
        all += message(i);
    }
    EXPECT_EQ(open_descriptors(path("a.log")), 1);
    for (int i = 10; i < 30; i++) {
        log->Write(i % 2, message(i).c_str());
        all += message(i);
        EXPECT_LE(open_descriptors(path("a.log")), 1);
    }
    EXPECT_EQ(read(path("a.log")) + read(path("a_1.log")), all);
    /* A name of other case is another file here. */
    log->Write(2, "other");
    EXPECT_EQ(read(path("A.LOG")), "other\n");
}

/* A log that others may add to (mode 0660, as the installation makes the
 * service's log for the operators' tray) stays so when a process whose
 * umask would take the group's write away makes its next file: after a
 * rollover of either kind, after a delete, and, before any file was
 * written, from its lock file. */
TEST_F(LogFacility, NewFilesKeepTheModeOfTheFileTheyReplace)
{
    auto mode = [this](const char *name) {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    };
    auto make_file = [this](const char *name) {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0660), 0);
        close(fd);
    };
    mode_t saved = umask(0027);
    struct Case {
        const char *option;
        const char *made; /* the file the rollover makes */
    } cases[] = {
        {"ON,CIRCULAR,MAXSIZE=1,NAME=", "svc.log"},
        {"ON,MAXSIZE=1,NAME=", "svc_1.log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        make_file("svc.log");
        make_file("svc.log.lock");
        std::unique_ptr<Logger> log(make({{2, c.option + path("svc.log")}}));
        for (int i = 0; i < 12; i++) /* past 1024 bytes: one rollover */
            log->Write(2, message(i).c_str());
        log->Write(2, "after the rollover");
        EXPECT_EQ(mode(c.made), 0660);
        EXPECT_EQ(mode("svc_1.log"), 0660);
        for (const std::string &f : log_files())
            std::filesystem::remove(path(f));
        log->Write(2, "after the delete");
        EXPECT_EQ(mode("svc.log"), 0660);
        log.reset();
        for (const std::string &f : log_files())
            std::filesystem::remove(path(f));
    }
    /* no log yet: its lock file says */
    std::unique_ptr<Logger> log(make({{2, "ON,CIRCULAR,MAXSIZE=1,NAME=" + path("svc.log")}}));
    log->Write(2, "first");
    EXPECT_EQ(mode("svc.log"), 0660);
    /* without a file to follow, the umask's mode as ever */
    log.reset(make({{2, "ON,NAME=" + path("plain.log")}}));
    log->Write(2, "plain");
    EXPECT_EQ(mode("plain.log"), 0640);
    log.reset();
    umask(saved);
}

TEST_F(LogFacility, StandardOutputIsNeverClosedNorRolled)
{
    const std::string captured = path("stdout.txt");
    fflush(stdout);
    int saved = dup(1);
    int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    close(fd);
    std::string all;
    {
        std::unique_ptr<Logger> log(make({{0, "ON,CLOSE,MAXSIZE=1,NAME=StdOut"}}));
        for (int i = 0; i < 15; i++) {
            log->Write(0, message(i).c_str());
            all += message(i);
        }
    }
    bool still_open = write(1, "after\n", 6) == 6;
    dup2(saved, 1);
    close(saved);
    EXPECT_TRUE(still_open);
    EXPECT_EQ(read(captured), all + "after\n");
    EXPECT_FALSE(exists("StdOut_1"));
    EXPECT_FALSE(exists("StdOut.lock"));
}

/* --------------------------------------------------- global functions -- */

TEST_F(LogFacility, GlobalEntryPointsWorkOnGlobalLogOnly)
{
    LogPrintf(0, "nothing %d", 1);
    LogWrite(0, "nothing");
    EXPECT_FALSE(LogIsEnabled(0));

    SetGlobalLog(make({{0, "ON,NAME=" + path("g.log")}}));
    EXPECT_TRUE(LogIsEnabled(0));
    EXPECT_FALSE(LogIsEnabled(1));
    EXPECT_FALSE(LogIsEnabled(-1));
    EXPECT_FALSE(LogIsEnabled(LOG_CHANNELS));
    LogPrintf(0, "n=%d s=%s", 42, "x");
    LogWrite(0, "100% %s literal");
    LogPrintf(0, "%s", std::string(9000, 'L').c_str());
    LogPrintf(1, "off");
    CloseGlobalLog();
    EXPECT_EQ(GlobalLog, nullptr);
    LogPrintf(0, "after close");
    EXPECT_EQ(read(path("g.log")),
              "n=42 s=x\n100% %s literal\n" + std::string(LOG_MESSAGE_SIZE - 1, 'L') + "\n");
}

TEST_F(LogFacility, ChannelsAreConfiguredFromTheRegistry)
{
    setenv("KIV_REGISTRY_DIR", path("registry").c_str(), 1);
    const char key[] = "SOFTWARE\\Tellurix\\1.4";
    {
        /* No Logs key yet: every channel off. */
        Logger log(key, true, "Logs", 1, true);
        for (int i = 0; i < LOG_CHANNELS; i++)
            EXPECT_FALSE(log.IsEnabled(i));
    }
    kr_key *k = nullptr;
    ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, "SOFTWARE\\Tellurix\\1.4\\Logs", &k), KR_OK);
    std::string opt = "ON,NAME=" + path("svc.log");
    ASSERT_EQ(kr_set_value(k, "File3", KR_SZ, opt.c_str(), (uint32_t)opt.size() + 1), KR_OK);
    kr_close_key(k);
    {
        Logger log(key, true, "Logs", 1, true);
        EXPECT_TRUE(log.IsEnabled(2));
        EXPECT_FALSE(log.IsEnabled(0));
        log.Write(2, "service message");
    }
    unsetenv("KIV_REGISTRY_DIR");
    EXPECT_EQ(read(path("svc.log")), "service message\n");
}

/* ------------------------------------------------------ cross-process -- */

class SharedFile : public LogFacility
{
  protected:
    static const int kChildren = 3;
    static const int kMessages = 300;

    /* Runs the writers on one file with the given extra options. */
    void run_writers(const std::string &extra)
    {
        options({{2, "ON,NAME=" + path("svc.log") + extra}});
        const std::string go = path("go");
        std::vector<pid_t> pids;
        for (int c = 0; c < kChildren; c++) {
            char spec[1024];
            snprintf(spec, sizeof spec, "%s|%c|%d|%s", base_.c_str(), 'a' + c, kMessages,
                     go.c_str());
            pid_t pid = fork();
            if (pid == 0) {
                setenv("KIV_LOG_CHILD", spec, 1);
                execl("/proc/self/exe", "logger_child", (char *)nullptr);
                _exit(91);
            }
            pids.push_back(pid);
        }
        std::ofstream(go) << "go";
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::filesystem::remove(go);
    }

    /* Reads the files in order; every line must be one whole message and
     * each writer's messages must come in order.  Gives the messages seen
     * per writer. */
    std::map<char, std::vector<int>> check_lines(const std::vector<std::string> &files)
    {
        std::map<char, std::vector<int>> seen;
        for (const std::string &f : files) {
            std::istringstream in(read(path(f)));
            std::string line;
            while (std::getline(in, line)) {
                char tag = line.empty() ? 0 : line[0];
                int seq = line.size() > 8 ? atoi(line.substr(2, 6).c_str()) : -1;
                EXPECT_EQ(line, child_message(tag, seq)) << "torn line in " << f;
                if (!seen[tag].empty()) {
                    EXPECT_GT(seq, seen[tag].back()) << f;
                }
                seen[tag].push_back(seq);
            }
        }
        return seen;
    }

    /* Messages of a full file: the first count of them that takes it past
     * limit bytes.  Each rollover happens exactly there only when no other
     * writer adds to the file between a write and its size check. */
    static size_t per_file(size_t limit) { return limit / (kPad + 10) + 1; }
    size_t lines(const std::string &f) const
    {
        std::string text = read(path(f));
        return (size_t)std::count(text.begin(), text.end(), '\n');
    }
};

TEST_F(SharedFile, UnboundedFileGetsEveryLineWhole)
{
    run_writers("");
    auto seen = check_lines({"svc.log"});
    for (int c = 0; c < kChildren; c++)
        EXPECT_EQ(seen['a' + c].size(), (size_t)kMessages);
}

TEST_F(SharedFile, NumberedRolloverLosesNothing)
{
    run_writers(",MAXSIZE=4");
    std::vector<std::string> files = {"svc.log"};
    for (int i = 1; exists(path("svc_" + std::to_string(i) + ".log")); i++)
        files.push_back("svc_" + std::to_string(i) + ".log");
    EXPECT_EQ(files.size(), log_files().size());
    EXPECT_GE(files.size(), 10u);
    auto seen = check_lines(files);
    for (int c = 0; c < kChildren; c++)
        EXPECT_EQ(seen['a' + c].size(), (size_t)kMessages) << (char)('a' + c);
    const size_t total = kChildren * kMessages, per = per_file(4096);
    ASSERT_EQ(files.size(), total / per + 1);
    for (size_t i = 0; i + 1 < files.size(); i++)
        EXPECT_EQ(lines(files[i]), per) << files[i];
    EXPECT_EQ(lines(files.back()), total % per);
}

TEST_F(SharedFile, CircularRolloverKeepsTwoFilesOfWholeLines)
{
    run_writers(",CIRCULAR,MAXSIZE=4");
    EXPECT_EQ(log_files(), (std::vector<std::string>{"svc.log", "svc_1.log"}));
    check_lines({"svc_1.log", "svc.log"});
    /* The backup holds the last full file, the file what came after it. */
    const size_t total = kChildren * kMessages, per = per_file(4096);
    EXPECT_EQ(lines("svc_1.log"), per);
    EXPECT_EQ(lines("svc.log"), total % per);
}

} // namespace
