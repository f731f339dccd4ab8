/*
 * text_test.cc - control characters in texts from elsewhere: which are
 * found, how the log escapes them, how names lose list separators.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(PeerText, ControlCharactersAreFoundWhereverTheyStand)
{
    struct {
        const char *text;
        bool control;
    } const cases[] = {
        {"http://portal.test/login?a=1", false},
        {"caf\xc3\xa9 \xe2\x82\xac", false}, /* UTF-8 letters are no controls */
        {"http://x/\r\nSet-Cookie: pwn=1", true},
        {"net\x1b[31m", true},
        {"bell\a", true},
        {"tab\there", true},
        {"del\x7f", true},
        {"c1 \xc2\x85", true},
        {"lone \xc2", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TextHasControl(c.text), c.control) << c.text;
    EXPECT_FALSE(TextHasControl(nullptr));
}

TEST(PeerText, EscapesKeepOneLine)
{
    /* a case a line */
    // clang-format off
    struct {
        const char *text, *escaped;
    } const cases[] = {
        {"plain", "plain"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"\x1b[2J\a", "\\x1b[2J\\x07"},
        {"tab\tstays", "tab\tstays"},
        {"c1\xc2\x9b!", "c1\\u009b!"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // clang-format on
    for (const auto &c : cases) {
        std::string text = c.text;
        size_t n = EscapedLength(text.data(), text.size());
        std::string out(n, '?');
        EXPECT_EQ(EscapeControls(&out[0], text.data(), text.size()), n);
        EXPECT_EQ(out, c.escaped);
    }
    /* a two-byte control cut at the length counted is no control */
    EXPECT_EQ(EscapedLength("a\xc2\x85", 2), 2u);
}

TEST(PeerText, NamesLoseListSeparatorsAndControls)
{
    char name[] = "Jos\xc3\xa9;admin\n\x1b\xc2\x85x";
    EXPECT_EQ(ReplaceListBreakers(name), 5);
    EXPECT_STREQ(name, "Jos\xc3\xa9_admin____x");
    char plain[] = "alice";
    EXPECT_EQ(ReplaceListBreakers(plain), 0);
    EXPECT_STREQ(plain, "alice");
}

} // namespace
