/*
 * logreq_test.cc - the log request over a log file and its backup (pages
 * forward and from the end, bounds, results), the information request,
 * and the library's host callbacks against the driver's tables filled by a
 * client's real web connection.
 */
#include "service/tests/request_fixture.h"

#include "common/logger.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Tests a log request that pages through or deletes a log file and its backup, then the callbacks
// that the library makes into its host. The log tests write known lines into the fixture's
// directory, point the registry text Logs/File3 at them and call OnLog through Log(), where opcode
// 1 reads and 2 deletes. Backup and log are treated as one run of lines counted from 0, and
// position -1 asks for a page from the end. The later tests run on the plain fixture, filling the
// driver's tables with a simulated web connection before looking entries up.
class LogRequest : public ServiceRequests
{
  protected:
    void SetUp() override
    {
        // The base set-up comes first because the paths below are built from its dir.
        ServiceRequests::SetUp();
        /* a log of its own, which nothing else writes meanwhile */
        logName = dir + "/olog.txt";
        backupName = dir + "/olog_1.txt";
        SetRegistryText("Logs", "File3", ("ON,TIMESTAMP,NAME=" + logName).c_str());
    }

    // Replaces whatever the file held. Each string must bring its own newline, since none is added
    // here.
    static void Write(const std::string &path, const std::vector<std::string> &lines)
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto &l : lines)
            out << l;
    }
    // A non-zero width is the full length of a line including its newline: width 199 gives
    // "line0", 193 dots and "\n". Width 0 leaves the lines unpadded.
    static std::vector<std::string> Lines(const char *prefix, int count, size_t width = 0)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < count; i++) {
            std::string l = prefix + std::to_string(i);
            // Adding on the left keeps the unsigned subtraction below from wrapping when the line
            // is already wide enough.
            if (width > l.size() + 1)
                l += std::string(width - l.size() - 1, '.');
            lines.push_back(l + "\n");
        }
        return lines;
    }
    // Joins the half-open range [from, to). A bound past the end is cut to the lines there are, so
    // callers can pass position + count unchecked.
    static std::string Join(const std::vector<std::string> &lines, size_t from = 0,
                            size_t to = std::string::npos)
    {
        std::string all;
        for (size_t i = from; i < lines.size() && i < to; i++)
            all += lines[i];
        return all;
    }

    /* The answer, copied: the next request releases the records. */
    struct Page {
        int result;
        int position;
        bool records;
        std::string copy;
        // Tells a null answer from an empty one, which tests of an empty page depend on.
        std::string text() const { return records ? copy : "(null)"; }
    };
    Page Log(int opcode, int position, int numRecords)
    {
        // The starting values are ones no test expects, so an output that OnLog leaves untouched
        // shows up as a mismatch. In the same way records starts non-null, and a null afterwards
        // must have been stored by the call.
        Page p = {-1, -99, false, ""};
        char *records = (char *)"unset";
        p.result = OnLog(kGuid, opcode, position, numRecords, &p.position, &records);
        p.records = records != nullptr;
        if (records)
            p.copy = records;
        return p;
    }

    std::string logName, backupName;
};

TEST_F(LogRequest, BackupIsNamedFromTheLogFile)
{
    // The "_1" goes before the last dot of the file name, or at its end when there is no dot. The
    // cases also put NAME in lower case and ahead of ON.
    struct {
        const char *option, *log, *backup;
    } const cases[] = {
        {"ON,TIMESTAMP,NAME=%s/svc.log", "/svc.log", "/svc_1.log"},
        {"ON,name=%s/svclog", "/svclog", "/svclog_1"},
        {"NAME=%s/a.b.c,ON", "/a.b.c", "/a.b_1.c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        char option[256];
        snprintf(option, sizeof option, c.option, dir.c_str());
        SetRegistryText("Logs", "File3", option);
        Write(dir + c.backup, {"backup\n"});
        Write(dir + c.log, {"log\n"});
        Page p = Log(1, 0, 10);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.text(), "backup\nlog\n");
        unlink((dir + c.backup).c_str());
        unlink((dir + c.log).c_str());
    }
}

TEST_F(LogRequest, ResultsOfEveryFailure)
{
    Write(logName, Lines("l", 3));
    // Opcodes other than 1 and 2 give 4, even with a readable log.
    EXPECT_EQ(Log(3, 0, 10).result, 4);
    EXPECT_EQ(Log(0, 0, 10).result, 4);
    EXPECT_EQ(Log(1, 5, 10).result, 7) << "past the end";
    EXPECT_EQ(Log(1, 4, 10).result, 7);
    // With three lines, position 3 is a valid empty page with non-null records, while 4 is already
    // out of range.
    Page end = Log(1, 3, 10);
    EXPECT_EQ(end.result, 0) << "just at the end";
    EXPECT_EQ(end.text(), "");

    unlink(logName.c_str());
    // With neither file present, only position 0 succeeds, and it returns null records rather than
    // an empty string.
    Page none = Log(1, 1, 10);
    EXPECT_EQ(none.result, 5);
    EXPECT_FALSE(none.records);
    none = Log(1, -1, 10);
    EXPECT_EQ(none.result, 5);
    EXPECT_FALSE(none.records);
    none = Log(1, 0, 10);
    EXPECT_EQ(none.result, 0);
    EXPECT_FALSE(none.records);

    // None of these names a file: stdout is no file to read, and XNAME must not match as NAME.
    // Reading and deleting both answer 3.
    for (const char *option : {"", "ON,TIMESTAMP", "ON,NAME=", "ON,NAME=stdout", "ON,XNAME=/x"}) {
        SCOPED_TRACE(option);
        SetRegistryText("Logs", "File3", option);
        EXPECT_EQ(Log(1, 0, 10).result, 3);
        EXPECT_EQ(Log(2, 0, 10).result, 3);
    }
}

TEST_F(LogRequest, ForwardPagesRunFromTheBackupIntoTheLogFile)
{
    auto backup = Lines("b", 3), log = Lines("l", 2);
    Write(backupName, backup);
    Write(logName, log);
    auto all = backup;
    all.insert(all.end(), log.begin(), log.end());
    // Positions 0 to 2 lie in the backup and 3 to 4 in the log, so {2, 2} returns b2 and l0 across
    // the join. A count of 0 gives an empty string, not null.
    struct {
        int position, count;
    } const cases[] = {{0, 10}, {0, 2}, {2, 2}, {3, 1}, {4, 10}, {1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + "+" + std::to_string(c.count));
        Page p = Log(1, c.position, c.count);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.position, c.position);
        EXPECT_EQ(p.text(), Join(all, c.position, c.position + c.count));
    }
}

TEST_F(LogRequest, PagesFromTheEndCrossTheBackup)
{
    auto backup = Lines("b", 3), log = Lines("l", 2);
    Write(backupName, backup);
    Write(logName, log);
    auto all = backup;
    all.insert(all.end(), log.begin(), log.end());
    // The start is the five lines less the count, never below 0: a count of 4 starts at 1, and 10
    // starts at 0.
    struct {
        int count, start;
    } const cases[] = {{2, 3}, {4, 1}, {5, 0}, {10, 0}, {1, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        Page p = Log(1, -1, c.count);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.position, c.start);
        EXPECT_EQ(p.text(), Join(all, c.start));
    }

    /* a log file alone, and a backup alone */
    unlink(backupName.c_str());
    Write(logName, Lines("l", 4));
    Page p = Log(1, -1, 10);
    EXPECT_EQ(p.position, 0);
    EXPECT_EQ(p.text(), Join(Lines("l", 4)));
    unlink(logName.c_str());
    Write(backupName, Lines("b", 3));
    p = Log(1, -1, 2);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.position, 1);
    EXPECT_EQ(p.text(), Join(Lines("b", 3), 1));
}

TEST_F(LogRequest, LongLineCountsAsLinesOf199Characters)
{
    // The 451 bytes split into 199, 199 and 53, the last piece being 52 x and the newline. They
    // take positions 0 to 2, which puts "next" at 3.
    std::string longLine = std::string(450, 'x') + "\n";
    Write(logName, {longLine, "next\n"});
    Page p = Log(1, 1, 1);
    EXPECT_EQ(p.text(), std::string(199, 'x'));
    p = Log(1, 2, 1);
    EXPECT_EQ(p.text(), std::string(52, 'x') + "\n");
    p = Log(1, -1, 2);
    EXPECT_EQ(p.position, 2);
    EXPECT_EQ(p.text(), std::string(52, 'x') + "\nnext\n");
}

TEST_F(LogRequest, ForwardPageStopsAtTheSpaceLeftAndSaysWhereTheNextStarts)
{
    /* 150 lines of 199 characters: a 20000-byte answer holds 100 of them */
    auto lines = Lines("line", 150, 199);
    Write(logName, lines);
    Page first = Log(1, 0, 150);
    ASSERT_EQ(first.result, 0);
    EXPECT_LT(first.copy.size(), (size_t)KIV_LIST_SIZE);
    // 100 lines take 19900 bytes and one more would make 20099. When a page is cut short, the
    // returned position is where to continue, not where the page began.
    EXPECT_EQ(first.position, 100);
    EXPECT_EQ(first.text(), Join(lines, 0, 100));
    Page second = Log(1, first.position, 150);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(second.position, 100) << "a page that fits keeps its position";
    EXPECT_EQ(first.text() + second.text(), Join(lines));
}

TEST_F(LogRequest, PageFromTheEndHoldsAtMostTheLastHundredLines)
{
    auto lines = Lines("line", 150, 199);
    Write(logName, lines);
    Page p = Log(1, -1, 120);
    ASSERT_EQ(p.result, 0);
    // The 120 lines asked for are cut to 100, so the page starts at 150 - 100 = 50. Unlike a
    // shortened forward page, the position here is the start of the page returned, and the oldest
    // lines are the ones dropped.
    EXPECT_EQ(p.position, 50);
    EXPECT_EQ(p.text(), Join(lines, 50));
    EXPECT_LT(p.copy.size(), (size_t)KIV_LIST_SIZE);
}

/* The delete takes the file the service's own log channel is writing,
 * one that has written more than ten lines and so keeps it open: the
 * channel's next lines go into a new file of the same name, which the next
 * log request finds. */
TEST_F(LogRequest, DeleteRemovesTheLogAndItsBackup)
{
    for (const char *option :
         {"ON,TIMESTAMP,NAME=", "ON,CIRCULAR,MAXSIZE=1,NAME=", "ON,MAXSIZE=1,NAME="}) {
        SCOPED_TRACE(option);
        SetRegistryText("Logs", "File3", (option + logName).c_str());
        // The channel has to be configured again after the registry text changes, so that it
        // writes to the file this option names.
        GlobalLog->Configure(LOG_SERVICE);
        for (int i = 0; i < 12; i++)
            LogPrintf(LOG_SERVICE, "before the delete %d", i);
        Write(backupName, Lines("b", 2));
        EXPECT_EQ(Log(2, 0, 0).result, 0);
        EXPECT_NE(access(logName.c_str(), F_OK), 0);
        EXPECT_NE(access(backupName.c_str(), F_OK), 0);
        EXPECT_NE(access((dir + "/olog_2.txt").c_str(), F_OK), 0);

        LogPrintf(LOG_SERVICE, "after the delete");
        Page p = Log(1, -1, 10);
        EXPECT_EQ(p.result, 0);
        // Position 0 from a request for the last ten lines shows that no more than ten remain, so
        // neither the old log nor its backup is being counted.
        EXPECT_EQ(p.position, 0);
        EXPECT_NE(p.text().find("after the delete\n"), std::string::npos) << p.text();
        EXPECT_EQ(p.text().find("before the delete"), std::string::npos) << p.text();
        // The first call removes the file just written, and the second finds nothing left.
        EXPECT_EQ(Log(2, 0, 0).result, 0);
        EXPECT_EQ(Log(2, 0, 0).result, 0) << "nothing to delete is no failure";
    }
}

/* Numbered backups are written name, _1, _2, ...: the newest lines are in
 * the newest backup, and the log request reads it and the one before. */
TEST_F(LogRequest, NewestLinesUnderEveryOption)
{
    auto first = Lines("f", 3), second = Lines("s", 3), third = Lines("t", 2);
    Write(logName, first);
    Write(backupName, second);
    Write(dir + "/olog_2.txt", third);
    // Backups are numbered only with a non-zero MAXSIZE and no CIRCULAR, and then _1 and _2 are
    // read. Otherwise the pair is _1 followed by the log file, and _2 is ignored.
    struct {
        const char *option;
        std::string all; /* the two files read, older first */
    } const cases[] = {
        {"ON,MAXSIZE=64,NAME=", Join(second) + Join(third)},
        {"ON,maxsize=64,TIMESTAMP,NAME=", Join(second) + Join(third)},
        {"ON,MAXSIZE=64,CIRCULAR,NAME=", Join(second) + Join(first)},
        {"ON,NAME=", Join(second) + Join(first)},
        {"ON,MAXSIZE=0,NAME=", Join(second) + Join(first)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        SetRegistryText("Logs", "File3", (c.option + logName).c_str());
        Page last = Log(1, -1, 2);
        EXPECT_EQ(last.result, 0);
        // Numbered cases hold 3 + 2 lines and start at 3; the others hold 3 + 3 and start at 4.
        EXPECT_EQ(last.position, (int)std::count(c.all.begin(), c.all.end(), '\n') - 2);
        // Every line is three bytes, such as "t1\n", so the last two lines are the last six
        // characters.
        EXPECT_EQ(last.text(), c.all.substr(c.all.size() - 6));
        EXPECT_EQ(Log(1, 0, 10).text(), c.all);
    }
    /* numbered, no backup yet: the log file alone */
    unlink(backupName.c_str());
    unlink((dir + "/olog_2.txt").c_str());
    SetRegistryText("Logs", "File3", ("ON,MAXSIZE=64,NAME=" + logName).c_str());
    EXPECT_EQ(Log(1, 0, 10).text(), Join(first));

    /* and the service's own channel, rolled over many times */
    SetRegistryText("Logs", "File3", ("ON,MAXSIZE=1,NAME=" + logName).c_str());
    GlobalLog->Configure(LOG_SERVICE);
    for (int i = 0; i < 100; i++)
        LogPrintf(LOG_SERVICE, "line %03d %s", i, std::string(80, '.').c_str());
    // Makes sure several rollovers took place, without which the check below would not exercise
    // the search for the newest backup.
    ASSERT_EQ(access((dir + "/olog_5.txt").c_str(), F_OK), 0);
    Page p = Log(1, -1, 1);
    // The whole line can be compared because this option has no TIMESTAMP.
    EXPECT_EQ(p.text(), "line 099 " + std::string(80, '.') + "\n");
}

/* -------------------------------------------------- information, hosts -- */

using LibraryCallbacks = ServiceRequests;

TEST_F(LibraryCallbacks, InfoHoldsTheGuidOnlyWhenAsked)
{
    char *info = nullptr;
    EXPECT_EQ(OnGetInfo(1, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info, kGuid);
    // The pointer still holds the first answer, so this call has to replace it with an empty
    // string, not leave it alone or set it to null.
    EXPECT_EQ(OnGetInfo(0, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info, "");
}

TEST_F(LibraryCallbacks, MacAndOriginalDestinationOfARedirectedClient)
{
    char mac[32] = {0};
    // Both lookups return 1 for no entry and 0 for a match.
    EXPECT_EQ(LookupMacByIp(NetIp("10.0.0.5"), mac), 1) << "not seen yet";
    uint32_t origIp = 0, origPort = 0;
    EXPECT_EQ(LookupRedirectEntry(NetIp("10.0.0.5"), 0x409C, &origIp, &origPort), 1);

    // The web connection is what fills both tables; the lookups before it show that they start
    // without this client.
    ASSERT_TRUE(Host("web 203.0.113.7"));
    EXPECT_EQ(LookupMacByIp(NetIp("10.0.0.5"), mac), 0);
    EXPECT_STREQ(mac, "02-00-00-00-00-05");
    char other[32] = {0};
    EXPECT_EQ(LookupMacByIp(NetIp("10.0.0.9"), other), 1);

    /* ports as the packet holds them: 40000 is the bytes 9c 40 */
    EXPECT_EQ(LookupRedirectEntry(NetIp("10.0.0.5"), 0xFFFF409Cu, &origIp, &origPort), 0)
        << "only the low half of the port word counts";
    // The answer is the server the client was trying to reach before it was redirected.
    EXPECT_EQ(origIp, NetIp("203.0.113.7"));
    EXPECT_EQ(origPort, 0x5000u) << "port 80 as the packet holds it";
    // An entry matches on address and port together: 0x419C is port 40001 of the same client, and
    // the next line is the same port from another address.
    EXPECT_EQ(LookupRedirectEntry(NetIp("10.0.0.5"), 0x419C, &origIp, &origPort), 1);
    EXPECT_EQ(LookupRedirectEntry(NetIp("10.0.0.6"), 0x409C, &origIp, &origPort), 1);
}

TEST_F(LibraryCallbacks, LibraryMessagesAreLoggedAsPlainText)
{
    // The message must not be used as a format string: %s and %n would then act on arguments that
    // were never passed.
    LogFromLibrary("accept failed: %s %n %d");
    // A null message has to be tolerated; the test only requires that the call returns.
    LogFromLibrary(nullptr);
    EXPECT_NE(ServiceLog().find("accept failed: %s %n %d"), std::string::npos);
    /* a peer's text is one line of the log, whatever it holds */
    LogFromLibrary("relay: GET /x HTTP/1.1\r\n12/19/2026 00:00:00 forged\x1b[2J");
    std::string log = ServiceLog();
    // Carriage return, newline and escape come out as the visible text \r, \n and \x1b, and the
    // only real newline is the one ending the entry.
    EXPECT_NE(log.find("relay: GET /x HTTP/1.1\\r\\n12/19/2026 00:00:00 forged\\x1b[2J\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n12/19/2026 00:00:00 forged"), std::string::npos) << log;
}

} // namespace
