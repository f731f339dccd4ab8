/*
 * kivreg_test.cc - the kivreg program, run as a real process on a store of
 * its own: what each command writes and prints, and its exit codes and
 * messages on errors.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// What one run of the program left behind. The code is its exit status, or -1 when it did not exit
// normally, such as when a signal ended it; 120 and 121 come from the forked child itself, when it
// could not redirect its output or start the program.
struct Result {
    int code;
    std::string out;
    std::string err;
};

class Kivreg : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // This has to be a writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/kivreg_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Set before any fork, so that each child inherits it, and so does the registry library
        // when a test calls it in this process. The store gets a subdirectory of its own, which
        // keeps the captured out and err files outside it.
        setenv("KIV_REGISTRY_DIR", (dir_ + "/root").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KIV_REGISTRY_DIR");
        std::error_code ec;
        // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    // A file that cannot be opened reads as an empty string.
    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Takes the arguments by value because execv wants pointers to writable characters, which stay
    // valid as long as this copy does. Both output files are truncated on every call, so a Result
    // holds only its own run's text.
    Result run(std::vector<std::string> args)
    {
        std::string out = dir_ + "/out", err = dir_ + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(120);
            std::vector<char *> argv;
            argv.push_back((char *)KIVREG_PATH);
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(KIVREG_PATH, argv.data());
            _exit(121);
        }
        int status = 0;
        // Waiting comes before reading the files, since the child may still be writing until it
        // ends.
        waitpid(pid, &status, 0);
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    std::string dir_;
};

const char kKey[] = "SOFTWARE\\Tellurix\\1.4";

TEST_F(Kivreg, SetValuesAreWhatTheStoreReads)
{
    ASSERT_EQ(run({"set", kKey, "SoapServer", "sz", "https://cfg/ZEB1"}).code, 0);
    // The slashes become backslashes in key_path, so this value lands in the same key as the
    // others.
    ASSERT_EQ(run({"set", "SOFTWARE/Tellurix/1.4", "Adapters", "multi_sz", "eth1-10.0.0.1-0",
                   "eth0-62.1.2.3-1"})
                  .code,
              0);
    ASSERT_EQ(run({"set", kKey, "Flags", "dword", "-1"}).code, 0);
    ASSERT_EQ(run({"set", kKey, "Empty", "multi_sz"}).code, 0);

    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    // The lengths are explicit because a string built from a plain literal would stop at the first
    // NUL. The Adapters value is two items of 15 characters, each with its terminator, plus the
    // closing NUL: 16 + 16 + 1 = 33.
    struct Case {
        const char *name;
        uint32_t type;
        std::string data;
    } cases[] = {
        {"SoapServer", KR_SZ, std::string("https://cfg/ZEB1\0", 17)},
        {"Adapters", KR_MULTI_SZ, std::string("eth1-10.0.0.1-0\0eth0-62.1.2.3-1\0\0", 33)},
        {"Flags", KR_DWORD, std::string("\xff\xff\xff\xff", 4)},
        {"Empty", KR_MULTI_SZ, std::string("\0\0", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        // The size goes in as the buffer's capacity and comes back as the bytes read, so it is set
        // anew for each value.
        uint32_t size = sizeof buf, type = 0;
        ASSERT_EQ(kr_query_value(key, c.name, &type, buf, &size), KR_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::string(buf, size), c.data);
    }
    kr_close_key(key);
}

TEST_F(Kivreg, GetAndListPrintValuesByType)
{
    run({"set", kKey, "SoapServer", "sz", "https://cfg/ZEB1"});
    run({"set", kKey, "Adapters", "multi_sz", "a-1", "b-0"});
    // Hexadecimal on input, decimal on output: 0x50 is 5 * 16 = 80.
    run({"set", kKey, "RedirectPort", "dword", "0x50"});
    run({"set", "SOFTWARE\\Tellurix\\1.4\\Logs", "File3", "sz", "ON,NAME=/tmp/x.log"});

    // The lower-case name must find the value that was written as SoapServer.
    EXPECT_EQ(run({"get", kKey, "soapserver"}).out, "https://cfg/ZEB1\n");
    EXPECT_EQ(run({"get", kKey, "Adapters"}).out, "a-1\nb-0\n");
    EXPECT_EQ(run({"get", kKey, "RedirectPort"}).out, "80\n");
    Result list = run({"list", kKey});
    EXPECT_EQ(list.code, 0);
    // The values are expected sorted by name, not in the order they were set, and list items are
    // joined by ';' where get puts each on its own line.
    EXPECT_EQ(list.out, "Logs\\\n"
                        "Adapters\tmulti_sz\ta-1;b-0\n"
                        "RedirectPort\tdword\t80\n"
                        "SoapServer\tsz\thttps://cfg/ZEB1\n");
    EXPECT_EQ(run({"list"}).out, "SOFTWARE\\\n");
}

TEST_F(Kivreg, ErrorsHaveClearMessagesAndExitCodes)
{
    run({"set", kKey, "x", "sz", "1"});
    run({"create", "SOFTWARE\\Tellurix\\1.4\\Logs"});
    // The numbers sit just past the limits: 4294967296 is UINT32_MAX + 1 and -2147483649 is
    // INT32_MIN - 1, while "12abc" fails because parsing stops at the 'a'.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *err; /* part of the message */
    } cases[] = {
        {{"get", kKey, "missing"}, 1, "value \"missing\": not found"},
        {{"get", "SOFTWARE\\Nothing", "x"}, 1, "SOFTWARE\\Nothing: not found"},
        {{"delete", kKey, "missing"}, 1, "not found"},
        {{"set", "SOFTWARE\\..\\etc", "x", "sz", "1"}, 3, "invalid name"},
        {{"set", kKey, "../x", "sz", "1"}, 3, "invalid name"},
        {{"delete", "SOFTWARE\\Tellurix"}, 3, "key has subkeys"},
        {{"set", kKey, "Flags", "dword", "4294967296"}, 2, "not a 32-bit number"},
        {{"set", kKey, "Flags", "dword", "12abc"}, 2, "not a 32-bit number"},
        {{"set", kKey, "Flags", "dword", "-2147483649"}, 2, "not a 32-bit number"},
        {{"set", kKey, "L", "multi_sz", "a", ""}, 2, "cannot be empty"},
        {{"set", kKey, "x", "binary", "1"}, 2, "usage"},
        {{"set", kKey, "x", "sz"}, 2, "usage"},
        {{}, 2, "usage"},
        {{"frobnicate", kKey}, 2, "usage"},
    };
    for (const Case &c : cases) {
        std::string cmd;
        for (const std::string &a : c.args)
            cmd += a + " ";
        SCOPED_TRACE(cmd);
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    /* Nothing of the refused commands was written. */
    EXPECT_EQ(run({"list", kKey}).out, "Logs\\\nx\tsz\t1\n");
}

TEST_F(Kivreg, HelpPrintsTheWholeUsageAndSucceeds)
{
    for (const char *flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        Result r = run({flag});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        for (const char *form :
             {"kivreg get ", "kivreg set ", "multi_sz", "dword", "kivreg delete ", "-r",
              "kivreg create ", "kivreg list ", "Exit codes"})
            EXPECT_NE(r.out.find(form), std::string::npos) << form << " in\n" << r.out;
    }
    /* wrong usage gives the same text on standard error */
    Result wrong = run({"--help", "x"});
    // The extra argument makes argc 3, so the help branch is passed over and the call ends in
    // usage().
    EXPECT_EQ(wrong.code, 2);
    EXPECT_EQ(wrong.out, "");
    // The text includes the store's root, so the two match only because both runs share one
    // environment.
    EXPECT_EQ(wrong.err, run({"--help"}).out);
}

TEST_F(Kivreg, DeleteRemovesValuesAndKeys)
{
    run({"set", kKey, "x", "sz", "1"});
    run({"set", kKey, "y", "sz", "2"});
    run({"set", "SOFTWARE\\Tellurix\\1.4\\Logs", "File1", "sz", "ON"});
    EXPECT_EQ(run({"delete", kKey, "x"}).code, 0);
    // Removing x must leave its sibling value and the subkey in place.
    EXPECT_EQ(run({"list", kKey}).out, "Logs\\\ny\tsz\t2\n");
    EXPECT_EQ(run({"delete", "SOFTWARE\\Tellurix", "-r"}).code, 0);
    // The key itself is gone by now, so the failure comes from opening it, with the same code 1 as
    // a missing value.
    EXPECT_EQ(run({"get", kKey, "y"}).code, 1);
    EXPECT_EQ(run({"list", "SOFTWARE"}).out, "");
}

} // namespace
