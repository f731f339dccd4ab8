/*
 * configdbs_test.cc - the configuration stores: defaults only for what is
 * missing, failures and their messages, terminators, the integer forms, the
 * text store's reader and rewriter (and its original surviving any failed
 * rewrite), and the INI store.
 *
 * Each test has its own directory and registry root; the store's messages
 * are captured by a Logger whose Write keeps them in memory.
 */
#include "common/configdbs.h"
#include "common/logger.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const char kKey[] = "SOFTWARE\\Tellurix\\1.4";

/* A log that keeps every message with its channel. */
class CaptureLog : public Logger
{
  public:
    // The path handed to the base class lies inside the test's own directory, and no test creates
    // a file there.
    explicit CaptureLog(const std::string &dir)
        : Logger((dir + "/no-options").c_str(), false, nullptr, 2, false)
    {
    }
    // Both channels the tests look at count as enabled whatever the options say. A number outside
    // 0 to LOG_CHANNELS - 1 is reported as disabled.
    bool IsEnabled(int channel) override { return channel >= 0 && channel < LOG_CHANNELS; }
    void Write(int channel, const char *text) override
    {
        // The channel number is kept in front of the text, so an expected string also pins the
        // channel: "0:" for the registry store's failures, "1:" for the text store's.
        messages.push_back(std::to_string(channel) + ":" + text);
    }
    std::vector<std::string> messages;
};

// Shared ground for the store tests. The helpers below reach the registry and the files directly,
// so what a store writes is checked without using that store's own reader, and what it reads was
// not put there by its own writer.
class Stores : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp fills in the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/configdbs_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Set before the log is made, because making the log already creates a store; from here on
        // registry data lands under dir_.
        setenv("KIV_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
        log_ = new CaptureLog(dir_);
        SetGlobalLog(log_);
        // Cleared so that the first store a test makes takes the global place.
        GlobalConfigDbs = nullptr; /* the log's own store took it */
    }
    void TearDown() override
    {
        // The global pointer is dropped before the log is deleted, so nothing can log through a
        // dangling pointer in between.
        SetGlobalLog(nullptr);
        delete log_;
        unsetenv("KIV_REGISTRY_DIR");
        // With an error_code, remove_all reports a failed removal instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Stores the bytes as given; size counts the terminator only if the caller includes it, as in
    // 3 for "12". The ASSERTs leave this helper only, and the calling test goes on.
    void put(const char *path, const char *name, uint32_t type, const void *data, uint32_t size)
    {
        kr_key *key = nullptr;
        ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, path, &key), KR_OK);
        ASSERT_EQ(kr_set_value(key, name, type, data, size), KR_OK);
        kr_close_key(key);
    }
    // Gives the stored bytes unchanged, terminators included: size goes in as the capacity and
    // comes back as the length. EXPECT is used because ASSERT needs a function returning void.
    std::string raw(const char *path, const char *name, uint32_t *type)
    {
        kr_key *key = nullptr;
        EXPECT_EQ(kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key), KR_OK);
        char buf[1024];
        uint32_t size = sizeof buf;
        EXPECT_EQ(kr_query_value(key, name, type, buf, &size), KR_OK);
        kr_close_key(key);
        return std::string(buf, size);
    }
    // One line for each captured message, so an empty string means that nothing was logged.
    std::string messages() const
    {
        std::string all;
        for (const std::string &m : log_->messages)
            all += m + "\n";
        return all;
    }
    // A file that cannot be opened gives an empty string, the same as an empty file; tests that
    // care about the difference check for existence separately.
    std::string file(const std::string &path) const
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write_file(const std::string &path, const std::string &text)
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the caller goes on.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    /* Runs fn in a child process as the user nobody (when we are root), and
     * gives its exit code; 100 and up for failures of the set-up. */
    static int run_unprivileged(const std::function<int()> &fn)
    {
        // The child gets a copy of the log and the global pointers. Messages it captures are lost
        // to the parent, so fn must judge them itself and report through its exit code.
        pid_t pid = fork();
        if (pid == 0) {
            // The group goes first: once the user is no longer root, setgid would be refused.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(101);
            // _exit skips the exit handlers and the stdio buffers inherited from the parent, which
            // would otherwise run or be written twice.
            _exit(fn());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return 102;
        // A child killed by a signal gives 103, so a crash is not mistaken for one of fn's own
        // codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
    }

    std::string dir_;
    CaptureLog *log_ = nullptr;
};

/* ------------------------------------------------------------ registry -- */

TEST_F(Stores, MissingKeyOrValueGivesTheDefault)
{
    ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
    // The buffer and the integer start with values that differ from the defaults, so a read that
    // returns true without storing anything is noticed.
    char buf[32] = "junk";
    int v = 99;
    EXPECT_TRUE(reg.ReadOption("", "SoapServer", "dflt", buf, sizeof buf));
    EXPECT_STREQ(buf, "dflt");
    EXPECT_TRUE(reg.ReadOption("", "Flags", -1, &v));
    EXPECT_EQ(v, -1);
    // A missing key is logged once for each read, yet both reads succeed with the default.
    EXPECT_EQ(messages(), "0:RegOpenKeyEx failed(), Error = 2\n"
                          "0:RegOpenKeyEx failed(), Error = 2\n");

    log_->messages.clear();
    // This write creates the Logs key, so the reads that follow miss only a value. That case gives
    // the default without any message, as the empty log at the end shows.
    ASSERT_TRUE(reg.WriteOption("Logs", "File1", "OFF"));
    EXPECT_TRUE(reg.ReadOption("Logs", "File2", nullptr, buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(reg.ReadOption("Logs", "Missing", 7, &v));
    EXPECT_EQ(v, 7);
    /* A long default is cut and terminated, never left open. */
    EXPECT_TRUE(reg.ReadOption("Logs", "File2", "0123456789", buf, 4));
    // A size of 4 leaves room for three characters and the terminator.
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(messages(), "");
}

/* A key that exists but cannot be opened is not a missing key: a read must
 * fail rather than hand out the default in place of the real setting. */
TEST_F(Stores, KeyTheSystemRefusesIsAFailureNotTheDefault)
{
    put(kKey, "RedirectionSite", KR_SZ, "https://portal/", 16);
    const std::string software = dir_ + "/registry/k.software";
    // Without root the child stays the same user, so the refusal has to come from the mode of the
    // key's directory. With root the child becomes nobody, whom mkdtemp's 0700 directory already
    // keeps out.
    if (geteuid() != 0)
        chmod(software.c_str(), 0);
    int code = run_unprivileged([] {
        ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
        char buf[32] = "";
        int v = 5;
        if (reg.ReadOption("", "RedirectionSite", "dflt", buf, sizeof buf))
            return 1;
        // The integer must still be 5: a failed read touches neither the default nor the old
        // value.
        if (reg.ReadOption("", "Flags", -1, &v) || v != 5)
            return 2;
        // The cast holds because SetUp made a CaptureLog the global log and the fork copied it.
        CaptureLog *log = (CaptureLog *)GlobalLog;
        std::string want =
            "0:RegOpenKeyEx failed(), Error = " + std::to_string(KR_ERR_ACCESS_DENIED);
        return log->messages.size() == 2 && log->messages[0] == want ? 0 : 3;
    });
    // The mode is put back so that TearDown can empty the directory.
    if (geteuid() != 0)
        chmod(software.c_str(), 0700);
    EXPECT_EQ(code, 0);
}

// A value that exists but has the wrong type, or does not fit, is a failure and not a reason to
// use the default. The sizes sit on the boundary: "1234567" and its terminator fill 8 bytes
// exactly, while "0123456789" needs 11 and is refused.
TEST_F(Stores, WrongTypesAndLengthsFailWithTheirMessage)
{
    uint32_t four = 4;
    put(kKey, "Flags", KR_DWORD, &four, 4);
    put(kKey, "Site", KR_SZ, "0123456789", 11);
    put(kKey, "Short", KR_SZ, "12", 3);
    put(kKey, "Exact", KR_SZ, "1234567", 8);
    /* stored without its terminator: the registry adds it and counts it,
     * so 8 bytes are too few */
    put(kKey, "Open", KR_SZ, "12345678", 8);
    ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
    struct Case {
        const char *name;
        bool integer;
        // Used by the text form only; the integer rows leave it at 0.
        int size;
        bool ok;
        const char *result; /* text read, or the message */
    } cases[] = {
        {"Flags", false, 32, false, "0:RegQueryValueEx(/Flags): Unexpected data type = 4\n"},
        {"Short", true, 0, false, "0:RegQueryValueEx(/Short): Unexpected data type = 1\n"},
        {"Site", true, 0, false, "0:RegQueryValueEx(/Site): Unexpected data type = 1\n"},
        {"Site", false, 8, false, "0:RegQueryValueEx(/Site): Value too long, maximal length = 8\n"},
        {"Exact", false, 8, true, "1234567"},
        {"Open", false, 8, false, "0:RegQueryValueEx(/Open): Value too long, maximal length = 8\n"},
        {"Open", false, 9, true, "12345678"},
        {"../x", false, 8, false, "0:RegQueryValueEx failed(/../x), Error = 123\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
        log_->messages.clear();
        char buf[32];
        // Filled with a non-zero byte, so a result lacking its terminator would not compare equal.
        memset(buf, 'Z', sizeof buf);
        int v = 77;
        bool ok = c.integer ? reg.ReadOption("", c.name, -1, &v)
                            : reg.ReadOption("", c.name, "dflt", buf, c.size);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_STREQ(buf, c.result);
        } else {
            EXPECT_EQ(messages(), c.result);
            EXPECT_EQ(v, 77); /* a failed integer read leaves the value alone */
        }
    }
}

// Writes go through the store and are checked as raw bytes and types, then some are read back. The
// integer -3 becomes the four bytes fd ff ff ff, lowest first, and null text becomes a lone
// terminator.
TEST_F(Stores, RegistryWritesStoreTheirTypes)
{
    ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
    ASSERT_TRUE(reg.WriteOption("", "Network", "Campus"));
    ASSERT_TRUE(reg.WriteOption("", "Empty", (const char *)nullptr));
    ASSERT_TRUE(reg.WriteOption("", "KivState", -3));
    ASSERT_TRUE(reg.WriteOption("Logs", "File3", "ON,NAME=/tmp/x.log"));
    // The length 4 covers "a" and "b" with their terminators but not the one that ends the list;
    // the store adds it, which makes the 5 bytes expected below.
    ASSERT_TRUE(reg.WriteMultiOption("", "Adapters", "a\0b\0", 4));
    ASSERT_TRUE(reg.WriteMultiOption("", "WhiteMacs", nullptr, 0));

    struct Case {
        const char *path, *name;
        uint32_t type;
        // These strings are built with an explicit length, since a plain literal would stop at its
        // first NUL.
        std::string bytes;
    } cases[] = {
        {kKey, "Network", KR_SZ, std::string("Campus\0", 7)},
        {kKey, "Empty", KR_SZ, std::string("\0", 1)},
        {kKey, "KivState", KR_DWORD, std::string("\xfd\xff\xff\xff", 4)},
        {"SOFTWARE\\Tellurix\\1.4\\Logs", "File3", KR_SZ, std::string("ON,NAME=/tmp/x.log\0", 19)},
        {kKey, "Adapters", KR_MULTI_SZ, std::string("a\0b\0\0", 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t type = 0;
        EXPECT_EQ(raw(c.path, c.name, &type), c.bytes);
        EXPECT_EQ(type, c.type);
    }
    char buf[32];
    int v = 0;
    EXPECT_TRUE(reg.ReadOption("", "Adapters", "", buf, sizeof buf));
    EXPECT_EQ(std::string(buf, 5), std::string("a\0b\0\0", 5));
    // An empty list counts as present: the result is empty and not the default "x".
    EXPECT_TRUE(reg.ReadOption("", "WhiteMacs", "x", buf, sizeof buf));
    EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
    EXPECT_TRUE(reg.ReadOption("", "KivState", 0, &v));
    EXPECT_EQ(v, -3);
    // A negative length is refused before it can be taken for a huge size.
    EXPECT_FALSE(reg.WriteMultiOption("", "Bad", "x", -1));
}

/* Key paths are cut at 511 characters; a section that would be cut must not
 * read or write another key. */
TEST_F(Stores, SectionBeyondTheKeyPathIsRefused)
{
    ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
    // kKey takes 22 bytes with its terminator, so the section is 578 characters long. Key,
    // backslash and section make 21 + 1 + 578 = 600 characters, well past the limit.
    std::string section(600 - sizeof kKey, 's');
    EXPECT_FALSE(reg.WriteOption(section.c_str(), "x", "1"));
    char buf[8];
    EXPECT_FALSE(reg.ReadOption(section.c_str(), "x", "d", buf, sizeof buf));
    EXPECT_NE(messages().find("RegOpenKeyEx failed(sss"), std::string::npos);
    // No directory for the key tree may appear, which shows that the refused write did not create
    // a shortened key either.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/registry/k.software"));
}

// Each call fails for a different reason: too long for the buffer, wrong type, bad value name, and
// a text file whose directory is missing. None of the messages may carry the value.
TEST_F(Stores, SecretValuesNeverReachTheLog)
{
    const char secret[] = "hunter2-very-secret-password";
    put(kKey, "ServerCertPass", KR_SZ, secret, sizeof secret);
    put(kKey, "ClientCertPass", KR_DWORD, "\1\0\0\0", 4);
    ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
    char buf[8];
    EXPECT_FALSE(reg.ReadOption("", "ServerCertPass", "", buf, sizeof buf));
    EXPECT_FALSE(reg.ReadOption("", "ClientCertPass", "", buf, sizeof buf));
    EXPECT_FALSE(reg.WriteOption("", "../ServerCertPass", secret));
    ConfigDbsTxt txt((dir_ + "/missing-dir/x.conf").c_str(), nullptr);
    EXPECT_FALSE(txt.WriteOption("", "ServerCertPass", secret));
    // The exact count proves that the failures were logged; with an empty log the search for the
    // secret would pass without showing anything.
    EXPECT_EQ(log_->messages.size(), 5u) << messages();
    EXPECT_EQ(messages().find("hunter2"), std::string::npos) << messages();
}

TEST_F(Stores, FirstStoreBecomesGlobalUntilDestroyed)
{
    ASSERT_EQ(GlobalConfigDbs, nullptr);
    ConfigDbsReg *first = new ConfigDbsReg(KR_ROOT_MACHINE, kKey);
    EXPECT_EQ(GlobalConfigDbs, first);
    {
        // The place is already taken, so this store leaves the global pointer alone both when it
        // is made and when it goes out of scope.
        ConfigDbsTxt second("x.conf", nullptr);
        EXPECT_EQ(GlobalConfigDbs, first);
    }
    EXPECT_EQ(GlobalConfigDbs, first);
    delete first;
    EXPECT_EQ(GlobalConfigDbs, nullptr);
}

/* ------------------------------------------------- the operator's tray -- */

/* Root's store read and written by a member of the operator group (the
 * user nobody with the group "daemon" standing for it), the tray's writes
 * carried by the service manager's server. */
class OperatorStore : public Stores
{
  protected:
    void SetUp() override
    {
        // The base comes first, because the directory and the registry root it sets are used by
        // everything below.
        Stores::SetUp();
        struct group *gr = getgrnam("daemon");
        if (geteuid() != 0 || gr == nullptr)
            GTEST_SKIP() << "needs root and group daemon";
        group_ = gr->gr_gid;
        // Both variables are set before the server starts and before a test forks, so the server
        // and the child see the same values.
        setenv("KIV_OPERATOR_GROUP", "daemon", 1);
        setenv("KIV_SCM_DIR", (dir_ + "/run/scm").c_str(), 1);
        // mkdtemp makes the directory 0700; the child running as nobody has to be able to pass
        // through it.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        put(kKey, "InstallDir", KR_SZ, "/opt/t", 7);
        put(kKey, "ServerCertPass", KR_SZ, "pw", 3);
        put(kKey, "SoapServer", KR_SZ, "https://a/", 11);
        put("SOFTWARE\\Tellurix\\1.4\\Logs", "File3", KR_SZ, "ON", 3);
        ASSERT_EQ(scm_request_server_start(group_, &server_), SCM_OK);
        // This has to follow the server's start, since the fixture does not create the run
        // directory itself.
        ASSERT_EQ(chmod((dir_ + "/run").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // The server stops before the base removes the directory it works in. TearDown also runs
        // after a skipped or failed SetUp, when server_ is still null.
        scm_request_server_stop(server_);
        unsetenv("KIV_OPERATOR_GROUP");
        unsetenv("KIV_SCM_DIR");
        Stores::TearDown();
    }
    /* Runs fn as nobody with the groups given; its exit code, 100 and up
     * for failures of the set-up. */
    static int as_nobody(std::vector<gid_t> groups, const std::function<int()> &fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // Groups, then gid, then uid: the first two need root, which the last one gives up.
            // setgroups replaces the inherited list, so an empty vector really means no extra
            // groups.
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(101);
            _exit(fn());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return 102;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
    }
    gid_t group_ = 0;
    scm_request_server *server_ = nullptr;
};

// The child's exit code tells which step went wrong. The parent then reads the raw values as root,
// so a write that claimed success but did not land, or a refusal that stored something anyway, is
// still found.
TEST_F(OperatorStore, TraysWritesLandAndEverythingElseIsRefused)
{
    int code = as_nobody({group_}, [] {
        ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
        char buf[64] = "";
        int v = -1;
        if (!reg.ReadOption("", "InstallDir", "", buf, sizeof buf) || strcmp(buf, "/opt/t") != 0)
            return 1;
        if (reg.ReadOption("", "ServerCertPass", "dflt", buf, sizeof buf))
            return 2; /* a secret is refused, never its default */
        // The 16 bytes are the 15 characters of the entry and its terminator; the list's own end
        // brings the stored value to the 17 bytes checked below.
        if (!reg.WriteOption("", "KivState", 3) || !reg.WriteOption("", "WarnOnStop", 0) ||
            !reg.WriteMultiOption("", "Adapters", "eth0-10.0.0.1-1\0", 16))
            return 3;
        if (!reg.ReadOption("", "KivState", 0, &v) || v != 3)
            return 4;
        // The last of these names a value that was accepted above as an integer; as text it is
        // refused, so the type counts as well as the name.
        if (reg.WriteOption("", "SoapServer", "https://evil/") ||
            reg.WriteOption("Logs", "File3", "ON,NAME=/etc/x") ||
            reg.WriteOption("", "InstallDir", "/tmp") || reg.WriteOption("", "KivState", "3"))
            return 5;
        return 0;
    });
    EXPECT_EQ(code, 0);
    uint32_t type = 0;
    EXPECT_EQ(raw(kKey, "WarnOnStop", &type), std::string("\0\0\0\0", 4));
    EXPECT_EQ(raw(kKey, "Adapters", &type), std::string("eth0-10.0.0.1-1\0\0", 17));
    EXPECT_EQ(type, (uint32_t)KR_MULTI_SZ);
    EXPECT_EQ(raw(kKey, "SoapServer", &type), std::string("https://a/\0", 11));
    EXPECT_EQ(raw("SOFTWARE\\Tellurix\\1.4\\Logs", "File3", &type), std::string("ON\0", 3));
}

// The same user as in the test above but without the group, so the group alone makes the
// difference.
TEST_F(OperatorStore, OutsiderReadsAndWritesNothing)
{
    int code = as_nobody({}, [] {
        ConfigDbsReg reg(KR_ROOT_MACHINE, kKey);
        char buf[64] = "";
        if (reg.ReadOption("", "InstallDir", "", buf, sizeof buf))
            return 1;
        if (reg.WriteOption("", "KivState", 3) || reg.WriteOption("", "WarnOnStop", 0))
            return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    uint32_t size = 4;
    int v = 0;
    // The key exists from SetUp, so NOT_FOUND speaks of the value: the refused write left nothing
    // behind.
    EXPECT_EQ(kr_query_value(key, "KivState", nullptr, &v, &size), KR_ERR_NOT_FOUND);
    kr_close_key(key);
}

/* ---------------------------------------------------- integer via text -- */

TEST_F(Stores, IntegerFormReadsLeadingDigits)
{
    const std::string txt = dir_ + "/opts.conf";
    write_file(txt, "a=12abc\nb=abc\nc=  -7\nd=+5\ne=99999999999\nf=\n");
    write_file(dir_ + "/opts.INI", "[S]\na=12abc\nb=abc\nc=-7\nd=+5\ne=99999999999\nf=\n");
    ConfigDbsTxt text(txt.c_str(), nullptr);
    ConfigDbsIni ini((dir_ + "/opts.INI").c_str());
    struct Case {
        const char *name;
        // Text without leading digits ("abc" or nothing) gives 0, because the option is present;
        // only the missing g gives the default 42. A number too large for an int stops at INT_MAX.
        int want;
    } cases[] = {{"a", 12}, {"b", 0}, {"c", -7}, {"d", 5}, {"e", INT_MAX}, {"f", 0}, {"g", 42}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // -1 is none of the wanted results, so a read that stores nothing is caught.
        int v = -1;
        EXPECT_TRUE(text.ReadOption("", c.name, 42, &v));
        EXPECT_EQ(v, c.want);
        v = -1;
        EXPECT_TRUE(ini.ReadOption("S", c.name, 42, &v));
        EXPECT_EQ(v, c.want);
    }
}

TEST_F(Stores, IniStoreReadsAndWritesItsFile)
{
    const std::string path = dir_ + "/tellurix.INI";
    ConfigDbsIni ini(path.c_str());
    char buf[16];
    EXPECT_TRUE(ini.ReadOption("Logs", "File1", "OFF", buf, sizeof buf));
    EXPECT_STREQ(buf, "OFF");
    EXPECT_TRUE(ini.WriteOption("Logs", "File1", "ON"));
    EXPECT_TRUE(ini.WriteOption("Logs", "Count", 3));
    EXPECT_EQ(file(path), "[Logs]\nFile1=ON\nCount=3\n");
    // In the INI store null text removes the line; the text store keeps the name with an empty
    // value instead.
    EXPECT_TRUE(ini.WriteOption("Logs", "File1", (const char *)nullptr));
    EXPECT_EQ(file(path), "[Logs]\nCount=3\n");
    EXPECT_FALSE(ini.WriteOption("Logs", "bad\nname", "1"));
}

/* ---------------------------------------------------------- text store -- */

TEST_F(Stores, TextStoreReadsTheFirstSectionByExactNames)
{
    const std::string path = dir_ + "/opts.conf";
    // The file holds the reader's edge cases: a CR before the line end, a comment that looks like
    // an option, a blank before "=", a second "=" inside a value, a line of 3000 characters, and a
    // section whose header comes twice.
    write_file(path, "top=0\r\n"
                     "# x=comment\n"
                     "[Logs/Net]\n"
                     "Port = 80\n"
                     "port=81\n"
                     "url=http://a/?b=c\n"
                     "long=" +
                         std::string(3000, 'L') +
                         "\n"
                         "[Other]\n"
                         "x=1\n"
                         "[logs/net]\n"
                         "late=2\n");
    struct Case {
        // Names ignore case but blanks count: "port" passes over "Port = 80" and finds 81, while
        // "Port " finds " 80" with its blank. A value starts after the first "=", and "late" is
        // not found because only the first of the two like-named sections is read.
        const char *base, *section, *name, *want;
    } cases[] = {
        {nullptr, "", "top", "0"},
        {nullptr, "", "x", "dflt"},
        {"Logs", "Net", "port", "81"},
        {"Logs/", "NET", "Port ", " 80"},
        {nullptr, "logs/net", "url", "http://a/?b=c"},
        {"Logs", "Net", "late", "dflt"},
        {nullptr, "Other", "x", "1"},
        {nullptr, "Missing", "x", "dflt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.name);
        ConfigDbsTxt txt(path.c_str(), c.base);
        char buf[64];
        EXPECT_TRUE(txt.ReadOption(c.section, c.name, "dflt", buf, sizeof buf));
        EXPECT_STREQ(buf, c.want);
    }
    /* A line longer than any buffer is still one line. */
    ConfigDbsTxt txt(path.c_str(), nullptr);
    std::vector<char> buf(4000);
    EXPECT_TRUE(txt.ReadOption("Logs/Net", "long", "", buf.data(), (int)buf.size()));
    EXPECT_EQ(std::string(buf.data()), std::string(3000, 'L'));
    // The text store cuts a value that is too long, here to seven characters and the terminator,
    // where the registry store refuses it.
    EXPECT_TRUE(txt.ReadOption("Logs/Net", "long", "", buf.data(), 8));
    EXPECT_STREQ(buf.data(), "LLLLLLL");

    ConfigDbsTxt none((dir_ + "/none.conf").c_str(), nullptr);
    char small[8];
    EXPECT_TRUE(none.ReadOption("", "x", "d", small, sizeof small));
    EXPECT_STREQ(small, "d");
    // A missing file still gives the default, but it is reported on channel 1; the message's
    // spelling is part of what is compared.
    EXPECT_NE(messages().find("1:ConfigDbsTxt::ReadOption: Could'nt open input file = "),
              std::string::npos);
}

// Every row checks the whole file after one write. A known option is replaced in place, under the
// name as the caller spells it; a new one goes after the section's lines but before an empty line
// or the next header. An unknown section is added at the end after an empty line.
TEST_F(Stores, TextStoreRewritesOnlyItsOption)
{
    const std::string five = "[A]\nx=1\n\n[B]\nx=2\n";
    const std::string four = "[A]\nx=1\n[B]\ny=2\n";
    struct Case {
        const char *what;
        std::string before;
        const char *base, *section, *name, *value;
        std::string after;
    } cases[] = {
        {"last section", five, nullptr, "B", "x", "5", "[A]\nx=1\n\n[B]\nx=5\n"},
        {"before the empty line", five, nullptr, "A", "y", "3", "[A]\nx=1\ny=3\n\n[B]\nx=2\n"},
        {"replace", five, nullptr, "a", "X", "9", "[A]\nX=9\n\n[B]\nx=2\n"},
        {"new section", five, nullptr, "C", "z", "4", five + "\n[C]\nz=4\n"},
        {"before the next header", four, nullptr, "A", "y", "7", "[A]\nx=1\ny=7\n[B]\ny=2\n"},
        {"line led by a blank", "[A]\n x=1\n", nullptr, "A", "x", "2", "[A]\nx=2\n x=1\n"},
        {"base section", "[Logs/Net]\np=1\n", "Logs", "Net", "p", "2", "[Logs/Net]\np=2\n"},
        {"every match", "[A]\nx=1\nx=2\n", nullptr, "A", "x", "3", "[A]\nx=3\nx=3\n"},
        {"comments stay", "#c\n[A]\n;x=1\n", nullptr, "A", "x", "2", "#c\n[A]\n;x=1\nx=2\n"},
        {"empty section", "a=1\n[A]\n", nullptr, "", "b", "2", "a=1\nb=2\n[A]\n"},
        {"line ends", "[A]\r\nx=1\r\n", nullptr, "A", "x", "2", "[A]\nx=2\n"},
        {"null value", "[A]\nx=1\n", nullptr, "A", "x", nullptr, "[A]\nx=\n"},
        {"no file", "", nullptr, "Logs", "File1", "ON", "\n[Logs]\nFile1=ON\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/opts.conf";
        // Removed first so that a row with empty text starts with no file at all, not with the one
        // left by the row before.
        std::filesystem::remove(path);
        if (!c.before.empty())
            write_file(path, c.before);
        ConfigDbsTxt txt(path.c_str(), c.base);
        EXPECT_TRUE(txt.WriteOption(c.section, c.name, c.value));
        EXPECT_EQ(file(path), c.after);
        // The new text is built in a file of this name and then renamed; it must not stay behind.
        EXPECT_FALSE(std::filesystem::exists(path + "_"));
    }
}

TEST_F(Stores, TextStoreRefusesWhatWouldBreakItsLines)
{
    const std::string path = dir_ + "/opts.conf";
    write_file(path, "[A]\nx=1\n");
    ConfigDbsTxt txt(path.c_str(), nullptr);
    // Written out, these would be read back as something else: a shorter name, a new section
    // header, a nameless line, a comment or a header.
    const char *names[] = {"a=b", "x\n[Evil]", "", "#x", "[B]"};
    for (const char *name : names)
        EXPECT_FALSE(txt.WriteOption("A", name, "1")) << name;
    EXPECT_FALSE(txt.WriteOption("A", "x", "1\n[Evil]"));
    EXPECT_FALSE(txt.WriteOption(std::string(300, 's').c_str(), "x", "1"));
    // One look at the end covers all seven refusals, since none of them may have changed a byte.
    EXPECT_EQ(file(path), "[A]\nx=1\n");
}

TEST_F(Stores, TextStoreKeepsTheFileMode)
{
    const std::string path = dir_ + "/opts.conf";
    write_file(path, "[A]\nx=1\n");
    // The rewrite puts a new file in place of the old one, so the mode has to be carried over;
    // left to itself, it would come from the umask.
    chmod(path.c_str(), 0640);
    ConfigDbsTxt txt(path.c_str(), nullptr);
    ASSERT_TRUE(txt.WriteOption("A", "x", "2"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

/* The rename that replaces the file is refused (a sticky directory and a
 * file of another owner): the original stays whole and the temporary goes. */
TEST_F(Stores, TextStoreOriginalSurvivesAFailedRename)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file another owner";
    const std::string shared = dir_ + "/shared";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    // mkdir's mode is reduced by the umask, so the sticky, world-writable mode is set again
    // explicitly.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string path = shared + "/opts.conf";
    write_file(path, "[A]\nx=1\n");
    // Anyone may read and write the file, so opening it and making the temporary both work. Only
    // the rename fails, because in a sticky directory nobody may not replace root's file.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int code = run_unprivileged([&path] {
        ConfigDbsTxt txt(path.c_str(), nullptr);
        if (txt.WriteOption("A", "x", "2"))
            return 1;
        CaptureLog *log = (CaptureLog *)GlobalLog;
        std::string want = "1:ConfigDbsTxt::WriteOption: Failure modifying file = " + path +
                           ", Error = " + std::to_string(EPERM);
        return log->messages.size() == 1 && log->messages[0] == want ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file(path), "[A]\nx=1\n");
    EXPECT_FALSE(std::filesystem::exists(path + "_"));
}

/* A file that exists but cannot be read must not be replaced by a file
 * holding only the new option. */
TEST_F(Stores, TextStoreLeavesAnUnreadableFileAlone)
{
    // The child may create files here, so the temporary could be made and renamed; reading the old
    // text is the one step that is refused.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const std::string path = dir_ + "/opts.conf";
    write_file(path, "[A]\nx=1\nsecret=s\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    int code = run_unprivileged([&path] {
        ConfigDbsTxt txt(path.c_str(), nullptr);
        return txt.WriteOption("A", "x", "2") ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    // Needed when the test does not run as root, since file() could not read the text otherwise.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(file(path), "[A]\nx=1\nsecret=s\n");
    EXPECT_FALSE(std::filesystem::exists(path + "_"));
}

TEST_F(Stores, TextStoreTemporaryThatCannotBeMadeFailsCleanly)
{
    const std::string path = dir_ + "/opts.conf";
    write_file(path, "[A]\nx=1\n");
    // A directory under the temporary's name makes creating it fail even for root, whom file modes
    // would not stop.
    std::filesystem::create_directory(path + "_");
    ConfigDbsTxt txt(path.c_str(), nullptr);
    EXPECT_FALSE(txt.WriteOption("A", "x", "2"));
    EXPECT_EQ(file(path), "[A]\nx=1\n");
    EXPECT_NE(messages().find("1:ConfigDbsTxt::WriteOption: Could'nt create file = " + path + "_"),
              std::string::npos);
}

/* A reader in another process never finds the file missing while it is
 * being rewritten, so it never falls back to a default. */
TEST_F(Stores, TextStoreReaderNeverSeesTheFileMissing)
{
    const std::string path = dir_ + "/opts.conf";
    const std::string stop = dir_ + "/stop";
    write_file(path, "[Logs]\nkeep=yes\ncount=0\n");
    pid_t pid = fork();
    if (pid == 0) {
        ConfigDbsTxt txt(path.c_str(), nullptr);
        for (;;) {
            // Looked up before the read and acted on after it, so the child reads at least once
            // more after the stop file appears, even if all the writes were over before it first
            // ran.
            bool last = access(stop.c_str(), F_OK) == 0;
            char buf[8];
            txt.ReadOption("Logs", "keep", "no", buf, sizeof buf);
            // "no" is the default, so anything but "yes" means that the file was missing or
            // incomplete at that moment.
            if (strcmp(buf, "yes") != 0)
                _exit(1);
            if (last)
                _exit(0);
        }
    }
    ConfigDbsTxt txt(path.c_str(), nullptr);
    for (int i = 1; i <= 300; i++)
        ASSERT_TRUE(txt.WriteOption("Logs", "count", i));
    // Written only after the last rewrite, so the child keeps reading through all 300 of them.
    write_file(stop, "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got the default";
    EXPECT_EQ(file(path), "[Logs]\nkeep=yes\ncount=300\n");
}

} // namespace
