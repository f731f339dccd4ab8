/*
 * profile_test.cc - INI files: what a read finds, what a write changes and
 * leaves alone, and names that would break the file's structure.
 */
#include "platform/profile/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace
{

// Exercises INI reading and writing against real files, each test in a temporary directory of its
// own, so that no state passes from one test to the next. A test puts raw text in place, calls the
// library on the same path, and then compares either the value read back or the complete file
// text, which also catches unwanted changes to comments, blank lines and other entries.
class Profile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so this has to be a writable array.
        char dir[] = "/tmp/pf_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/store.INI";
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the library reads it.
    void write_file(const std::string &text) { std::ofstream(path_) << text; }
    std::string file() const
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // size must not exceed 64, the length of buf.
    std::string get(const char *section, const char *key, const char *def = "dflt", int size = 64)
    {
        char buf[64];
        int n = pf_get_string(section, key, def, buf, size, path_.c_str());
        EXPECT_EQ((size_t)n, strlen(buf));
        return buf;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(Profile, ReadsFindTheFirstMatchIgnoringCaseAndBlanks)
{
    write_file("top=0\n"
               "; a=comment\n"
               "[Net]\n"
               "  Port = 80 \n"
               "name=\"quoted value\"\n"
               "port=81\n"
               "\r\n"
               "[other]\n"
               "x=1\n"
               "[ NET ]\n"
               "late=2\n");
    // The second "port" and the second "[ NET ]" are there to be passed over: Port gives 80 and
    // not 81, and "late" gives the default.
    struct Case {
        const char *section, *key, *want;
    } cases[] = {
        {"net", "PORT", "80"},    {"Net", "name", "quoted value"},
        {"", "top", "0"},         {"Net", "x", "dflt"},
        {"Net", "late", "dflt"},  {"Other", "x", "1"},
        {"missing", "x", "dflt"}, {"", "a", "dflt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(get(c.section, c.key), c.want);
    }
    // A capacity of 6 leaves room for five characters and the terminator.
    EXPECT_EQ(get("Net", "name", "", 6), "quote");
    EXPECT_EQ(get("Net", "nothing", nullptr), "");
    std::filesystem::remove(path_);
    EXPECT_EQ(get("Net", "Port"), "dflt");
}

TEST_F(Profile, WritesChangeOnlyTheirEntry)
{
    write_file("; settings\n[A]\nx=1\n\n[B]\ny=2\n");
    // The wanted texts fix the layout too: a replaced key takes the spelling of the write, and an
    // added one goes before the blank line that ends its section.
    struct Case {
        const char *what, *section, *key, *value, *want;
    } cases[] = {
        {"replace", "a", "X", "9", "; settings\n[A]\nX=9\n\n[B]\ny=2\n"},
        {"add to a section", "A", "z", "3", "; settings\n[A]\nx=1\nz=3\n\n[B]\ny=2\n"},
        {"add to the last section", "B", "z", "3", "; settings\n[A]\nx=1\n\n[B]\ny=2\nz=3\n"},
        {"new section", "C", "w", "4", "; settings\n[A]\nx=1\n\n[B]\ny=2\n\n[C]\nw=4\n"},
        {"remove a key", "A", "x", nullptr, "; settings\n[A]\n\n[B]\ny=2\n"},
        {"remove a section", "A", nullptr, nullptr, "; settings\n[B]\ny=2\n"},
        {"remove a missing key", "C", "x", nullptr, "; settings\n[A]\nx=1\n\n[B]\ny=2\n"},
        {"top-level entry", "", "v", "1", "; settings\nv=1\n[A]\nx=1\n\n[B]\ny=2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restored for each case, so that no case sees the edit of the one before.
        write_file("; settings\n[A]\nx=1\n\n[B]\ny=2\n");
        EXPECT_EQ(pf_write_string(c.section, c.key, c.value, path_.c_str()), 0);
        EXPECT_EQ(file(), c.want);
    }
}

TEST_F(Profile, WriteCreatesAPrivateFileAndKeepsAnExistingMode)
{
    ASSERT_EQ(pf_write_string("Logs", "File1", "ON", path_.c_str()), 0);
    EXPECT_EQ(file(), "[Logs]\nFile1=ON\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A mode other than 0600 shows that the second write keeps the old mode and does not apply the
    // one for new files.
    chmod(path_.c_str(), 0644);
    ASSERT_EQ(pf_write_string("Logs", "File2", "OFF", path_.c_str()), 0);
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(get("logs", "file2"), "OFF");
}

TEST_F(Profile, NamesThatBreakTheFileAreRefused)
{
    write_file("[A]\nx=1\n");
    // Written out, these would change how the file parses: a line break starts a new line, ']'
    // ends a section name early, '=' splits a key, and a leading '[' looks like a section.
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {"A", "x", "1\n[Evil]"}, {"A]", "x", "1"}, {"A\nB", "x", "1"},
        {"A", "k=v", "1"},       {"A", "[B", "1"}, {"A", "", "1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pf_write_string(c.section, c.key, c.value, path_.c_str()), -1);
        EXPECT_EQ(file(), "[A]\nx=1\n");
    }
}

} // namespace
