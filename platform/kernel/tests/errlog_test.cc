/*
 * errlog_test.cc - error-log entries: their allocation, the line each one
 * becomes, and strings that the entry does not hold whole.
 *
 * Every test runs under the virtual clock, so the time stamp is fixed, and
 * writes to a file of its own in a fresh directory.
 */
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

/* 2024-03-05 06:07:08 UTC in 100 ns units since 1601. */
const uint64_t kT0 = 1709618828ull * 10000000ull + 116444736000000000ull;
// The stamp is kT0 written out, so the two must change together. Its 19 characters also fix the
// column ConcurrentWritersKeepTheirLinesWhole reads.
const char kStamp[] = "2024-03-05 06:07:08";
const size_t kHeader = sizeof(kn_errlog_entry);

// Path, clock and failure injection are state of the whole process, so each test sets them up
// afresh and hands them back. A test must pass every entry it allocates to kn_errlog_write, which
// frees it, or the block count in TearDown fails.
class ErrorLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/kn_errlog_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/events.log";
        kn_errlog_set_path(path_.c_str());
        kn_vclock_enable(kT0);
        blocks_ = kn_alloc_live_blocks();
    }
    void TearDown() override
    {
        /* Every entry written was freed. */
        EXPECT_EQ(kn_alloc_live_blocks(), blocks_);
        // Runs after a failed assertion too, so an injection still pending cannot reach the next
        // test.
        kn_alloc_fail_after(-1);
        kn_vclock_disable();
        kn_errlog_set_path(nullptr);
        // The file goes first because rmdir removes only an empty directory; a test that makes
        // further files there unlinks them itself.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Gives the whole file, or an empty string when there is none, so a test can also check that
    // nothing was written.
    std::string log() const
    {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_, path_;
    size_t blocks_ = 0;
};

/* An entry of `size` bytes with the given strings (zero-terminated) from
 * offset on. */
kn_errlog_entry *make_entry(size_t size, uint32_t code, const std::vector<std::u16string> &strings,
                            size_t offset = kHeader)
{
    kn_errlog_entry *e = kn_errlog_alloc(size);
    if (!e)
        return nullptr;
    e->error_code = code;
    e->string_count = (uint16_t)strings.size();
    e->string_offset = (uint16_t)offset;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(e);
    // offset must not exceed size, or size - pos below would wrap round. Once a string has been
    // cut, pos equals size and later strings copy 0 bytes.
    size_t pos = offset;
    for (const std::u16string &s : strings) {
        size_t n = (s.size() + 1) * 2;
        if (pos + n > size)
            n = size - pos; /* cut at the entry's end: no terminator */
        // Copied as bytes because the position may be odd, where a 16-bit store would be
        // misaligned.
        memcpy(bytes + pos, s.c_str(), n);
        pos += n;
    }
    return e;
}

TEST_F(ErrorLog, LineHoldsStampCodeAndStrings)
{
    kn_errlog_write(make_entry(64, 0xC0000001u, {u"eth0", u"link down"}));
    EXPECT_EQ(log(), std::string(kStamp) + " 0xC0000001 eth0 link down.\n");
}

TEST_F(ErrorLog, EntryWithoutStringsEndsAfterTheCode)
{
    kn_errlog_write(make_entry(kHeader, 5, {}));
    EXPECT_EQ(log(), std::string(kStamp) + " 0x00000005.\n");
}

TEST_F(ErrorLog, StampFollowsTheVirtualClock)
{
    // 90061 seconds in all: 06:07:08 plus 1:01:01 gives 07:08:09 on the following day.
    kn_vclock_advance((86400ull + 3661) * 10000000ull); /* a day, 1 h 1 min 1 s */
    kn_errlog_write(make_entry(32, 7, {u"x"}));
    EXPECT_EQ(log(), "2024-03-06 07:08:09 0x00000007 x.\n");
}

TEST_F(ErrorLog, LinesAreAppended)
{
    {
        std::ofstream out(path_);
        out << "earlier line\n";
    }
    kn_errlog_write(make_entry(32, 1, {u"a"}));
    kn_errlog_write(make_entry(32, 2, {u"b"}));
    EXPECT_EQ(log(), "earlier line\n" + std::string(kStamp) + " 0x00000001 a.\n" + kStamp +
                         " 0x00000002 b.\n");
}

/* Strings the entry does not hold whole: each is cut at the entry's end, and
 * nothing past it is read (AddressSanitizer sees a read past the block). */
TEST_F(ErrorLog, StringsAreReadNoFurtherThanTheEntrysEnd)
{
    // With a 16-byte header, "second string cut" has 10 bytes for strings: "ab" and its terminator
    // take 6, leaving 4 of the 10 that "cdef" needs, so only "cd" is stored.
    struct {
        const char *what;
        size_t size;
        std::vector<std::u16string> strings;
        size_t offset;
        uint16_t count; /* 0: the number of strings */
        const char *text;
    } cases[] = {
        {"unterminated at the end", kHeader + 8, {u"abcdef"}, kHeader, 0, " abcd"},
        {"second string cut", kHeader + 10, {u"ab", u"cdef"}, kHeader, 0, " ab cd"},
        {"count beyond the strings", kHeader + 6, {u"ab"}, kHeader, 9, " ab"},
        {"odd byte left at the end", kHeader + 7, {u"ab"}, kHeader, 3, " ab"},
        {"offset at the end", kHeader + 8, {}, kHeader + 8, 2, ""},
        {"offset past the end", kHeader + 8, {}, 200, 2, ""},
        {"offset inside the header", kHeader + 8, {}, 4, 2, ""},
        {"odd offset", kHeader + 11, {u"odd"}, kHeader + 1, 0, " odd"},
    };
    for (const auto &c : cases) {
        // An offset beyond the entry is not given to make_entry, which needs one inside it; the
        // field gets the real value two lines below.
        kn_errlog_entry *e = make_entry(c.size, 9, c.strings, c.offset <= c.size ? c.offset : 0);
        ASSERT_NE(e, nullptr) << c.what;
        e->string_offset = (uint16_t)c.offset;
        if (c.count)
            e->string_count = c.count;
        // Writes append, so the previous case's line has to go before the whole file is compared
        // with one line.
        unlink(path_.c_str());
        kn_errlog_write(e);
        EXPECT_EQ(log(), std::string(kStamp) + " 0x00000009" + c.text + ".\n") << c.what;
    }
}

TEST_F(ErrorLog, StringsBecomeUtf8OnOneLine)
{
    struct {
        std::u16string in;
        const char *out;
    } cases[] = {
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u20ac5", "\xe2\x82\xac"
                     "5"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, (char16_t)0xD800) + u"x", "\xef\xbf\xbdx"}, /* lone high */
        {std::u16string(1, (char16_t)0xDC00), "\xef\xbf\xbd"},         /* lone low */
        {u"two\nlines\r\t", "two lines  "},
    };
    for (const auto &c : cases) {
        unlink(path_.c_str());
        kn_errlog_write(make_entry(64, 3, {c.in}));
        EXPECT_EQ(log(), std::string(kStamp) + " 0x00000003 " + c.out + ".\n");
    }
}

/* The biggest entry, full of characters that take three bytes each. */
TEST_F(ErrorLog, LargestEntryIsWrittenWhole)
{
    // (240 - 16) / 2 - 1 = 111 characters, with the last two bytes left for the terminator. They
    // become 333 bytes of UTF-8, so the line is longer than the entry itself.
    std::u16string many((240 - kHeader) / 2 - 1, u'\u20ac');
    kn_errlog_write(make_entry(240, 4, {many}));
    std::string text = log();
    std::string expect = std::string(kStamp) + " 0x00000004 ";
    for (size_t i = 0; i < many.size(); i++)
        expect += "\xe2\x82\xac";
    EXPECT_EQ(text, expect + ".\n");
}

TEST_F(ErrorLog, AllocationRefusesSizesOutsideTheEntryLimits)
{
    for (size_t size : {size_t(0), kHeader - 1, size_t(241), size_t(100000)})
        EXPECT_EQ(kn_errlog_alloc(size), nullptr) << size;
    for (size_t size : {kHeader, size_t(240)}) {
        kn_errlog_entry *e = kn_errlog_alloc(size);
        ASSERT_NE(e, nullptr) << size;
        EXPECT_EQ(e->entry_size, size);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(e);
        const size_t size_at = offsetof(kn_errlog_entry, entry_size);
        for (size_t i = 0; i < size; i++) {
            // entry_size is the one field the allocation fills in, so its bytes are left out of
            // the check for zeros.
            if (i < size_at || i >= size_at + sizeof e->entry_size) {
                ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << size;
            }
        }
        kn_errlog_write(e);
    }
}

TEST_F(ErrorLog, AllocationFailureGivesNull)
{
    // The countdown goes from 0 to -1 on the first allocation, which fails; the second finds
    // injection off and succeeds.
    kn_alloc_fail_after(0);
    EXPECT_EQ(kn_errlog_alloc(64), nullptr);
    kn_errlog_entry *e = kn_errlog_alloc(64);
    ASSERT_NE(e, nullptr);
    kn_errlog_write(e);
}

TEST_F(ErrorLog, WriteOfNullIsIgnored)
{
    kn_errlog_write(nullptr);
    EXPECT_EQ(log(), "");
}

TEST_F(ErrorLog, FileThatCannotBeOpenedSendsTheLineToStderr)
{
    // The directory "missing" is never created, so opening the file fails even for a user who may
    // write anywhere.
    std::string bad = dir_ + "/missing/events.log";
    kn_errlog_set_path(bad.c_str());
    ::testing::internal::CaptureStderr();
    kn_errlog_write(make_entry(32, 6, {u"lost"}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(kStamp) + " 0x00000006 lost.\n");
}

TEST_F(ErrorLog, PathFromTheEnvironmentWhenNoneIsSet)
{
    std::string env_path = dir_ + "/from-env.log";
    const char *was = getenv("OLVANE_EVENT_LOG");
    // Copied before setenv, which may invalidate the pointer from getenv; afterwards was only
    // tells whether the variable had been set.
    std::string before = was ? was : "";
    setenv("OLVANE_EVENT_LOG", env_path.c_str(), 1);
    // Drops the path set by SetUp, which would otherwise take precedence over the variable.
    kn_errlog_set_path(nullptr);
    kn_errlog_write(make_entry(32, 8, {u"env"}));
    if (was)
        setenv("OLVANE_EVENT_LOG", before.c_str(), 1);
    else
        unsetenv("OLVANE_EVENT_LOG");
    std::ifstream in(env_path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, std::string(kStamp) + " 0x00000008 env.");
    unlink(env_path.c_str());
}

/* Lines of writers on several threads never mix. */
TEST_F(ErrorLog, ConcurrentWritersKeepTheirLinesWhole)
{
    const int kThreads = 4, kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            // Each thread writes a letter of its own, so a piece of another thread's line would
            // show. Two such strings take 164 bytes and fit the entry.
            std::u16string text(40, (char16_t)(u'a' + t));
            for (int i = 0; i < kLines; i++)
                kn_errlog_write(make_entry(240, (uint32_t)t, {text, text}));
        });
    for (auto &th : threads)
        th.join();
    std::istringstream in(log());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        count++;
        ASSERT_GT(line.size(), 31u);
        // The stamp fills columns 0 to 18 and " 0x" 19 to 21, so the eight hex digits end at
        // column 29. One digit is enough while kThreads is at most 10.
        int t = line[29] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        std::string text(40, (char)('a' + t));
        EXPECT_EQ(line, std::string(kStamp) + " 0x0000000" + std::to_string(t) + " " + text + " " +
                            text + ".");
    }
    // Catches lost lines, which the loop above would not notice: it passes even on an empty file.
    EXPECT_EQ(count, kThreads * kLines);
}

} // namespace
