/*
 * ui_test.cc - the window framework's core: menu building, WAV headers
 * (outside input), and the icon state handed to the backend.
 */
#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"
#include "platform/ui/ui_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

TEST(UiMenu, InsertModifyFlagsAndDefault)
{
    ui_menu menu;
    memset(&menu, 0, sizeof menu);
    ASSERT_EQ(ui_menu_insert(&menu, 0, 1, "one", 0), 0);
    ASSERT_EQ(ui_menu_insert(&menu, 1, 3, "three", 0), 0);
    // Inserting at 1 moves "three" to position 2, so the ids now read 1, 2, 3.
    ASSERT_EQ(ui_menu_insert(&menu, 1, 2, "two", 0), 0);
    // With three items, position 3 would append; 4 is the first one refused.
    ASSERT_EQ(ui_menu_insert(&menu, 4, 9, "x", 0), -1) << "position past the end";
    EXPECT_EQ(ui_menu_find(&menu, 2), 1);
    // Modify goes by position and replaces the id as well, so id 3 is gone afterwards and the flag
    // calls below find the item as 4.
    EXPECT_EQ(ui_menu_modify(&menu, 2, 4, "four"), 0);
    EXPECT_STREQ(menu.items[2].text, "four");
    EXPECT_EQ(ui_menu_find(&menu, 3), -1);
    EXPECT_EQ(ui_menu_set_flags(&menu, 4, UI_ITEM_GRAYED, true), 0);
    EXPECT_EQ(ui_menu_set_flags(&menu, 77, UI_ITEM_GRAYED, true), -1);
    EXPECT_EQ(ui_menu_set_default(&menu, 0), 0);
    // Moving the default must clear that bit on item 0 and no other bit: item 2 still has to be
    // grayed at the end.
    EXPECT_EQ(ui_menu_set_default(&menu, 1), 0);
    EXPECT_EQ(menu.items[0].flags & UI_ITEM_DEFAULT, 0u) << "two default items";
    EXPECT_EQ(menu.items[2].flags, (uint32_t)UI_ITEM_GRAYED);
}

TEST(UiMenu, FullMenuAndLongTextAreRefusedOrCut)
{
    ui_menu menu;
    memset(&menu, 0, sizeof menu);
    std::string longText(300, 'a');
    for (int k = 0; k < UI_MENU_MAX_ITEMS; k++)
        ASSERT_EQ(ui_menu_insert(&menu, menu.count, (uint32_t)k, longText.c_str(), 0), 0);
    EXPECT_EQ(ui_menu_insert(&menu, 0, 99, "x", 0), -1);
    EXPECT_EQ(strlen(menu.items[0].text), (size_t)UI_MENU_TEXT - 1);
}

TEST(UiText, CutsFallOnCharacterBoundaries)
{
    struct Case {
        const char *text;
        size_t max;
        size_t fit;
    };
    // Where max falls inside a character, the fit goes back to that character's start: two euro
    // signs take 6 bytes, so 5 leaves room for one, 3 bytes. A four-byte character in 3 bytes
    // gives 0.
    const Case cases[] = {
        {"abc", 5, 3},
        {"abc", 3, 3},
        {"abc", 2, 2},
        {"a\xc3\xa9", 2, 1}, /* a, half of e-acute */
        {"a\xc3\xa9", 3, 3},
        {"\xe2\x82\xac\xe2\x82\xac", 5, 3}, /* two euro signs */
        {"\xf0\x9f\x98\x80x", 3, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ui_utf8_fit(c.text, c.max), c.fit) << c.text << " in " << c.max;

    ui_menu menu;
    memset(&menu, 0, sizeof menu);
    // 126 letters and a three-byte euro sign make 129 bytes. The item has room for 127, which
    // would keep one byte of the sign, so the cut falls back to 126.
    std::string euros = std::string(UI_MENU_TEXT - 2, 'a') + "\xe2\x82\xac";
    ASSERT_EQ(ui_menu_insert(&menu, 0, 1, euros.c_str(), 0), 0);
    EXPECT_EQ(std::string(menu.items[0].text), std::string(UI_MENU_TEXT - 2, 'a'));
}

// Builds a 44-byte header followed by dataBytes zero bytes. declaredData is the length written in
// the data chunk, separate from dataBytes so that a case can claim more than the file holds.
std::vector<uint8_t> Wave(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                          uint32_t dataBytes, uint32_t declaredData)
{
    std::vector<uint8_t> v;
    // Appends the low n bytes of x, lowest first, as WAV stores its numbers.
    auto put = [&](uint32_t x, int n) {
        for (int k = 0; k < n; k++)
            v.push_back((uint8_t)(x >> (8 * k)));
    };
    v.insert(v.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts what follows this field: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the data chunk's header make 36, plus the data.
    put(36 + dataBytes, 4);
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(format, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * bits / 8, 4);
    put(channels * bits / 8, 2);
    put(bits, 2);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put(declaredData, 4);
    v.resize(v.size() + dataBytes, 0);
    return v;
}

struct WaveCase {
    const char *name;
    std::vector<uint8_t> data;
    int result;
    uint32_t duration;
};

TEST(UiWave, HeadersAreCheckedBeforeUse)
{
    std::vector<uint8_t> truncated = Wave(1, 1, 8000, 16, 16000, 16000);
    // 30 bytes end in the middle of the byte rate field, inside the fmt chunk.
    truncated.resize(30);
    // Durations follow from bytes per second: mono16 has 8000 * 2 = 16000, so 16000 bytes last
    // 1000 ms; stereo8 has the same rate, so 8000 bytes last 500 ms. The odd case keeps 2 of its 3
    // bytes, one frame of an eighth of a millisecond, which rounds down to 0.
    const WaveCase cases[] = {
        {"mono16", Wave(1, 1, 8000, 16, 16000, 16000), 0, 1000},
        {"stereo8", Wave(1, 2, 8000, 8, 8000, 8000), 0, 500},
        {"data longer than the file", Wave(1, 1, 8000, 16, 100, 0x7FFFFFF0), -1, 0},
        {"not PCM", Wave(3, 1, 8000, 16, 100, 100), -1, 0},
        {"24 bits", Wave(1, 1, 8000, 24, 99, 99), -1, 0},
        {"no channels", Wave(1, 0, 8000, 16, 100, 100), -1, 0},
        {"truncated header", truncated, -1, 0},
        {"odd data keeps whole frames", Wave(1, 1, 8000, 16, 3, 3), 0, 0},
    };
    for (const WaveCase &c : cases) {
        SCOPED_TRACE(c.name);
        ui_wave_format f;
        char error[128] = "";
        int rc = ui_parse_wave(c.data.data(), (uint32_t)c.data.size(), &f, error);
        EXPECT_EQ(rc, c.result);
        if (rc == 0) {
            EXPECT_EQ(ui_wave_duration_ms(&f), c.duration);
            // Playback reads this range, so it must lie within the file and hold whole frames.
            EXPECT_LE(f.dataOffset + f.dataLength, c.data.size());
            EXPECT_EQ(f.dataLength % (f.channels * f.bits / 8u), 0u);
        } else {
            // error starts out empty, so a first byte other than 0 proves that a reason was
            // written.
            EXPECT_NE(error[0], 0);
        }
    }
}

const uint32_t pixel = 0xFF00FF00u;
// Static, because the layer copies texts but not pixels, which must outlive its use of the icon.
const ui_icon iconA = {"A", 1, {{1, 1, &pixel}}};
const ui_icon iconB = {"B", 1, {{1, 1, &pixel}}};

TEST(UiTray, ChangesReachTheBackendInOrderAndTipIsCut)
{
    ui_record_install();
    ASSERT_EQ(ui_tray_add(&iconA, "start", nullptr, nullptr), 0);
    EXPECT_EQ(ui_tray_add(&iconA, "again", nullptr, nullptr), -1) << "a second icon";
    ui_tray_modify(&iconB, nullptr);
    ui_tray_modify(nullptr, std::string(100, 't').c_str());
    // 62 letters and a two-byte character make 64 bytes, one more than the 63 a tip can hold;
    // cutting at 63 would split the character, so 62 remain.
    ui_tray_modify(nullptr, (std::string(62, 'u') + "\xc3\xa9").c_str());
    ui_tray_remove();
    ui_tray_modify(&iconA, "after removal");
    std::vector<ui_record> r = ui_record_take();
    // Seven calls lie between install and take, but the refused second add and the modify after
    // removal must leave no record. An ASSERT, since the lines below index up to r[4].
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].icon, "A");
    EXPECT_EQ(r[0].text, "start");
    EXPECT_EQ(r[1].icon, "B");
    // The null icon in that modify keeps B, and the backend is handed the full state again rather
    // than just the change.
    EXPECT_EQ(r[2].icon, "B");
    EXPECT_EQ(r[2].text, std::string(63, 't'));
    EXPECT_EQ(r[3].text, std::string(62, 'u')) << "cut inside a character";
    EXPECT_EQ(r[4].kind, UI_REC_TRAY_HIDE);
}

TEST(UiTray, NoNotificationAreaRefusesTheIcon)
{
    ui_record_install();
    ui_record_set_tray_available(false);
    EXPECT_EQ(ui_tray_add(&iconA, "x", nullptr, nullptr), -1);
    EXPECT_FALSE(ui_tray_present());
}

TEST(UiNotifier, ShowNeedsCreateAndKeepsSettings)
{
    // Installing also resets the core's notifier state, so a notifier created by an earlier test
    // cannot make the early show below succeed.
    ui_record_install();
    ui_notifier_show("too early", 1, 2, 3, 4);
    EXPECT_TRUE(ui_record_of(UI_REC_NOTIFIER).empty());
    ASSERT_EQ(ui_notifier_create(), 0);
    ui_notifier_set_fonts("Tahoma", 85, 0, UI_FONT_UNDERLINE);
    ui_notifier_set_text_area(10, 35, 150, 115);
    ui_notifier_show("hello", 500, 3000, 500, 3);
    std::vector<ui_record> shows = ui_record_of(UI_REC_NOTIFIER);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].text, "hello");
    ui_notifier_settings s;
    ui_notifier_get_settings(&s);
    EXPECT_STREQ(s.face, "Tahoma");
    EXPECT_EQ(s.area[2], 150);
    // Never set in this test, so it shows the default: -1 for no transparent colour.
    EXPECT_EQ(s.transparent[0], -1);
}

TEST(UiSound, PlaysOrWaitsForAGoodFileAndRefusesOthers)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/ui-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string good = std::string(dir) + "/good.wav", bad = std::string(dir) + "/bad.wav";
    // 800 bytes at 16000 per second, short enough to be waited out in full.
    std::vector<uint8_t> wave = Wave(1, 1, 8000, 16, 800, 800); /* 50 ms */
    FILE *f = fopen(good.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(wave.data(), 1, wave.size(), f);
    fclose(f);
    f = fopen(bad.c_str(), "wb");
    // Only the four-byte tag, so the file opens but its header is incomplete.
    fwrite("RIFF", 1, 4, f);
    fclose(f);
    /* with or without a sound device: played, or its duration waited */
    EXPECT_EQ(ui_linux_play_sound(good.c_str()), 0);
    EXPECT_EQ(ui_linux_play_sound(bad.c_str()), -1);
    EXPECT_EQ(ui_linux_play_sound((std::string(dir) + "/missing.wav").c_str()), -1);
    unlink(good.c_str());
    unlink(bad.c_str());
    rmdir(dir);
}

TEST(UiShell, OptionLikeTargetIsRefused)
{
    /* the real xdg-open path: nothing is started for such a target */
    EXPECT_EQ(ui_linux_shell_open("--help"), -1);
}

} // namespace
