/*
 * log_test.cc - the log ring, the debug ring and the error-log fallback.
 */
#include "driver/log.h"
#include "driver/timer.h"
#include "driver/tests/driver_fixture.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// Checks the two rings the driver writes its messages to, and the error log that takes debug texts
// while no debug ring is open. The log ring holds whole records, which read_records() takes apart
// and checks one by one; the debug ring is a plain stream of text that a read may cut anywhere.
// Reading empties both, so the order of writes and reads within a test decides what each read
// returns. Record sizes follow one rule used throughout: 15 bytes plus the length of the text.
struct raw_record {
    ovdrv_log_record head;
    std::string text;
};

// Reads the log once with the given output size and fails the test if a record is cut or its size
// does not match its text. It returns a value, so it can use only EXPECT checks, and the break
// below has to stop the walk on a bad size.
std::vector<raw_record> read_records(uint32_t output_length, uint32_t *returned = nullptr)
{
    // The extra byte stays zero, so that a text at the very end of the output is still terminated
    // when it is read as a C string.
    std::vector<uint8_t> out(output_length + 1);
    uint32_t n = 0;
    EXPECT_EQ(ovlog_ioctl(out.data(), output_length, &n), 0);
    EXPECT_LE(n, output_length);
    if (returned)
        *returned = n;
    std::vector<raw_record> records;
    for (uint32_t at = 0; at < n;) {
        raw_record r;
        EXPECT_GE(n - at, sizeof r.head) << "record head cut";
        memcpy(&r.head, out.data() + at, sizeof r.head);
        EXPECT_LE(r.head.size, n - at) << "record cut at the end of a read";
        // Without this a size too small would keep the loop in place, and one too large would read
        // past the bytes returned.
        if (r.head.size > n - at || r.head.size < OVDRV_LOG_RECORD_SIZE(0))
            break;
        r.text.assign(reinterpret_cast<char *>(out.data()) + at + sizeof r.head);
        EXPECT_EQ(r.head.size, OVDRV_LOG_RECORD_SIZE(r.text.size()));
        records.push_back(r);
        at += r.head.size;
    }
    return records;
}

// Starts each test with an empty log ring, which is what lets the tests expect exact record
// counts.
class LogRing : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        log_texts(); /* drop the start-up record */
    }
};

TEST_F(LogRing, FirstRecordAfterStartIsTheDriverGreeting)
{
    // SetUp has already read the greeting away, so the driver is stopped and started again to get
    // a new one. The virtual clock has not moved since, hence the fixture's start time in the
    // record.
    ovdrv_fini();
    ASSERT_EQ(ovdrv_init(), 0);
    auto records = read_records(OVDRV_RING_SIZE);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Tellurix driver initialized successfully");
    EXPECT_EQ(records[0].head.kind, OVDRV_LOG_TEXT);
    EXPECT_EQ(records[0].head.time, FIXTURE_START_UNIX);
}

TEST_F(LogRing, RecordSizeFollowsTheTextAndLongTextsAreCut)
{
    std::string long_text(2000, 'x');
    ASSERT_EQ(ovdrv_log("%s", long_text.c_str()), 0);
    ASSERT_EQ(ovdrv_log("%s", ""), 0);
    auto records = read_records(OVDRV_RING_SIZE);
    ASSERT_EQ(records.size(), 2u);
    // Texts are cut to 1023 characters, which makes a record of 1023 + 15 = 1038 bytes. An empty
    // text still makes a record, of 15 bytes.
    EXPECT_EQ(records[0].text.size(), 1023u);
    EXPECT_EQ(records[0].head.size, 1038u);
    EXPECT_EQ(records[1].text, "");
    EXPECT_EQ(records[1].head.size, 15u);
}

TEST_F(LogRing, SecondReadWithNothingWrittenReturnsNothing)
{
    ovdrv_log("one");
    EXPECT_EQ(read_records(OVDRV_RING_SIZE).size(), 1u);
    uint32_t n = 99;
    EXPECT_TRUE(read_records(OVDRV_RING_SIZE, &n).empty());
    EXPECT_EQ(n, 0u);
}

TEST_F(LogRing, RecordAcrossTheRingEndIsReturnedWhole)
{
    /* Move the positions close to the ring's end, then write across it. */
    std::string filler(1000, 'f');
    uint32_t written = 0;
    // Each filler record takes 1000 + 15 = 1015 bytes. The loop ends with more than 400 and at
    // most 1415 bytes of the ring's size not yet written. The three records below take 3 x (517 +
    // 15) = 1596 bytes, so one of them has to cross the end.
    while (written + 1015 < OVDRV_RING_SIZE - 400) {
        ASSERT_EQ(ovdrv_log("%s", filler.c_str()), 0);
        written += 1015;
    }
    // The fillers must be read before the next writes: unread, they would leave too little room
    // for 1596 bytes and records would be dropped instead of wrapped.
    EXPECT_FALSE(read_records(OVDRV_RING_SIZE).empty());
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ovdrv_log("wrapped record %d %s", i, std::string(500, 'a' + i).c_str()), 0);
    auto records = read_records(OVDRV_RING_SIZE);
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(records[i].text,
                  "wrapped record " + std::to_string(i) + " " + std::string(500, 'a' + i));
}

TEST_F(LogRing, FullRingDropsNewRecordsAndKeepsTheUnreadOnes)
{
    int written = 0;
    // The call that ends the loop is itself the first dropped record, which is why the count is
    // already 1 below and written covers only the stored ones.
    while (ovdrv_log("record %06d %s", written, std::string(500, 'r').c_str()) == 0)
        written++;
    EXPECT_GT(written, 400);
    EXPECT_EQ(ovdrv_log_dropped(), 1u);
    EXPECT_NE(ovdrv_log("also dropped %s", std::string(500, 'd').c_str()), 0);
    EXPECT_EQ(ovdrv_log_dropped(), 2u);

    auto records = read_records(OVDRV_RING_SIZE);
    ASSERT_EQ((int)records.size(), written);
    // The numbers must run from 0 without a gap: a full ring refuses the newest record and never
    // overwrites the oldest. Comparing the 14 characters of the prefix is enough to show it.
    for (int i = 0; i < written; i++) {
        char head[16];
        snprintf(head, sizeof head, "record %06d ", i);
        ASSERT_EQ(records[i].text.compare(0, strlen(head), head), 0) << i;
    }
    /* room again once read */
    EXPECT_EQ(ovdrv_log("after"), 0);
    auto after = read_records(OVDRV_RING_SIZE);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, "after");
}

TEST_F(LogRing, SmallOutputBufferGetsWholeRecordsAndTheRestStaysUnread)
{
    for (int i = 0; i < 5; i++)
        ovdrv_log("message %d", i); /* 9 characters: 24-byte records */
    uint32_t n = 0;
    // Two records take 48 bytes and a third would need 72, more than the 60 offered. The read
    // stops at 48 and leaves the third record whole for the next one.
    auto first = read_records(60, &n); /* room for two whole records and a part */
    EXPECT_EQ(n, 48u);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].text, "message 1");
    auto rest = read_records(OVDRV_RING_SIZE);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].text, "message 2");
    uint32_t none = 7;
    read_records(10, &none); /* nothing fits, nothing is lost */
    EXPECT_EQ(none, 0u);
}

TEST_F(LogRing, WithoutTheRingRecordsAreRefused)
{
    // Without a ring the two sides differ: a write reports failure, while a read succeeds with 0
    // bytes. n starts at 5 to show that the read does set it.
    ovdrv_log_fini();
    EXPECT_EQ(ovdrv_log("lost"), -1);
    uint32_t n = 5;
    uint8_t out[64];
    EXPECT_EQ(ovlog_ioctl(out, sizeof out, &n), 0);
    EXPECT_EQ(n, 0u);
    // Puts the ring back so that the fixture tears down a driver in its usual state.
    ASSERT_EQ(ovdrv_log_init(), 0);
}

/* ---------------------------------------------------------- debug ring -- */

class DebugRing : public DriverTest
{
};

// The first read opens the ring with mask 0x40, and the read asking for 0x80 changes nothing.
// Freeing the ring puts the mask back to 1, and only then does the same 0x80 request take effect,
// as it is again the read that opens the ring.
TEST_F(DebugRing, OnlyTheFirstReadSetsTheMaskUntilTheRingIsFreed)
{
    ovdrv_debug_request read_a = {OVDRV_DEBUG_READ, 0x40, {0, 0}};
    ovdrv_debug_request read_b = {OVDRV_DEBUG_READ, 0x80, {0, 0}};
    ovdrv_debug_request release = {OVDRV_DEBUG_FREE, 0, {0, 0}};
    uint8_t out[256];
    uint32_t n = 0;
    ASSERT_EQ(ovdebug_ioctl(&read_a, out, sizeof out, &n), 0);
    EXPECT_EQ(ovdrv_debug_mask, 0x40u);
    ASSERT_EQ(ovdebug_ioctl(&read_b, out, sizeof out, &n), 0);
    EXPECT_EQ(ovdrv_debug_mask, 0x40u);
    ASSERT_EQ(ovdebug_ioctl(&release, out, sizeof out, &n), 0);
    EXPECT_EQ(ovdrv_debug_mask, 1u);
    ASSERT_EQ(ovdebug_ioctl(&read_b, out, sizeof out, &n), 0);
    EXPECT_EQ(ovdrv_debug_mask, 0x80u);
    /* freeing twice frees nothing more and still resets the mask */
    ASSERT_EQ(ovdebug_ioctl(&release, out, sizeof out, &n), 0);
    ASSERT_EQ(ovdebug_ioctl(&release, out, sizeof out, &n), 0);
    EXPECT_EQ(ovdrv_debug_mask, 1u);
}

// The output holds 8 of the 12 bytes of "first: done" and its line feed, so the read ends inside
// the text, unlike a read of the log ring. The remaining "one" and line feed lead the next read:
// nothing is lost or repeated.
TEST_F(DebugRing, TextsComeBackInOrderAndAReadIsBoundedByTheOutput)
{
    debug_on(0x1);
    ovdebug_print("%s: done\n", "first");
    ovdebug_print("%s: done\n", "second");
    ovdrv_debug_request r = {OVDRV_DEBUG_READ, 0, {0, 0}};
    char out[8];
    uint32_t n = 0;
    ASSERT_EQ(ovdebug_ioctl(&r, out, sizeof out, &n), 0);
    EXPECT_EQ(std::string(out, n), "first: d");
    EXPECT_EQ(debug_text(), "one\nsecond: done\n");
}

TEST_F(DebugRing, UnknownOpFails)
{
    // The ring has to be open first, because the failing call reports the unknown opcode through
    // it.
    debug_on(0x1);
    ovdrv_debug_request r = {7, 0, {0, 0}};
    uint8_t out[16];
    uint32_t n = 0;
    EXPECT_EQ(ovdebug_ioctl(&r, out, sizeof out, &n), -1);
    EXPECT_EQ(debug_text(), "ovdebug_ioctl: Unknown opcode - 7\n");
}

TEST_F(DebugRing, TextsOfOneCauseComeOnceASecondAndANewCoreStartsAfresh)
{
    // Static so that its state outlives the TearDown and SetUp further down; the last part of the
    // test needs a cause that remembers the driver before.
    static ovdrv_text_limit cause;
    debug_on(OVDRV_DBG_ERROR);
    // The first of the five texts is written and four are left out. The call one tick before the
    // limit is the fifth left out, and the one at the limit is written with that count.
    for (int i = 0; i < 5; i++)
        OVDRV_DEBUG_LIMITED(OVDRV_DBG_ERROR, &cause, "%s: busy\n", "x");
    EXPECT_EQ(debug_text(), "x: busy\n");
    tick(OVDRV_TEXT_LIMIT_TICKS - 1);
    EXPECT_EQ(ovdebug_print_limited(&cause, "%s: busy\n", "x"), 0);
    tick();
    EXPECT_EQ(ovdebug_print_limited(&cause, "%s: busy\n", "x"), 1);
    EXPECT_EQ(debug_text(), "x: busy (5 more left out)\n");
    ovdebug_print_limited(&cause, "%s: busy\n", "x"); /* left out */

    /* the next core's clock starts again from 0: its first text is written,
     * without the count of the core before */
    TearDown();
    SetUp();
    // The restarted driver has no debug ring yet. One text was left out just before the restart,
    // so a count carried over would show in the output as "(1 more left out)".
    debug_on(OVDRV_DBG_ERROR);
    EXPECT_EQ(ovdebug_print_limited(&cause, "%s: busy\n", "x"), 1);
    EXPECT_EQ(debug_text(), "x: busy\n");
}

/* ----------------------------------------------- error-log fallback -- */

class DebugErrorLog : public DriverTest
{
  protected:
    // The file is set up after the driver has started and given up before it stops. path is a
    // pointer taken from errlog, so lines() must not be called once TearDown has reset it.
    void SetUp() override
    {
        DriverTest::SetUp();
        errlog.reset(new EventLogFile());
        ASSERT_TRUE(errlog->ok());
        path = errlog->path;
    }
    void TearDown() override
    {
        errlog.reset();
        DriverTest::TearDown();
    }
    std::vector<std::string> lines()
    {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            /* "<date> <time> 0x40000001 <text>." */
            std::istringstream s(line);
            std::string date, time, code;
            s >> date >> time >> code;
            EXPECT_EQ(code, "0x40000001");
            // The 3 stands for the single spaces after date, time and code. Cutting by length, not
            // with the stream operator, keeps leading spaces of the text, which "   16: " relies
            // on.
            std::string text = line.substr(date.size() + time.size() + code.size() + 3);
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '.');
            out.push_back(text.substr(0, text.size() - 1));
        }
        return out;
    }
    std::unique_ptr<EventLogFile> errlog;
    const char *path = nullptr;
};

TEST_F(DebugErrorLog, TextGoesOutInPiecesOfFiftyOneCharactersWithoutLineFeeds)
{
    std::string text;
    // The alphabet repeats every 26 characters and the pieces are 51 long, so they begin with
    // different letters (a, z, y) and a swapped or repeated piece would be noticed.
    for (int i = 0; i < 120; i++)
        text += (char)('a' + i % 26);
    EXPECT_EQ(ovdebug_print("%s\n", text.c_str()), 0);
    // The second print is not joined to the unfinished piece before it; it makes an entry of its
    // own, without its leading line feed.
    EXPECT_EQ(ovdebug_print("\n%5d: ", 16), 0);
    auto got = lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], text.substr(0, 51));
    EXPECT_EQ(got[1], text.substr(51, 51));
    EXPECT_EQ(got[2], text.substr(102)); /* 18 characters and the line feed */
    EXPECT_EQ(got[3], "   16: ");
}

TEST_F(DebugErrorLog, EntryThatCannotBeAllocatedLosesTheRest)
{
    // One allocation succeeds and the next fails. Of the pieces of 51, 51 and 18 characters only
    // the first is written, and the print returns -1 though part of its text went out.
    kn_alloc_fail_after(1); /* the second entry */
    EXPECT_EQ(ovdebug_print("%s", std::string(120, 'z').c_str()), -1);
    // Injection is switched off before anything else runs, so that the tear-down can allocate
    // again.
    kn_alloc_fail_after(-1);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(51, 'z'));
}

} // namespace

/* The driver's error-log entries of a test go to a file of the test
 * program's own, never to the machine's event log. */
TEST(TestProgram, ErrorLogEntriesGoToAFileOfItsOwn)
{
    const char *path = getenv("OLVANE_EVENT_LOG");
    ASSERT_TRUE(path && *path) << "entries without a set path go to the machine's event log";
    EXPECT_NE(std::string(path).rfind("/var/", 0), 0u) << path;
    // Clears any path set by an earlier test, so that the entry has to go where the environment
    // variable points.
    kn_errlog_set_path(nullptr);
    kn_errlog_entry *entry = kn_errlog_alloc(sizeof(kn_errlog_entry));
    ASSERT_NE(entry, nullptr);
    entry->error_code = 0x7E57;
    kn_errlog_write(entry);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The code is written with eight hexadecimal digits, so 0x7E57 appears as 0x00007E57, and the
    // full stop follows directly because the entry carries no text.
    EXPECT_NE(text.str().find(" 0x00007E57."), std::string::npos) << text.str();
}
