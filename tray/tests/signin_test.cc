/*
 * signin_test.cc - sign-in notes: new users, returning ones, several at
 * once, and names that fill their field.
 */
#include "tray/tests/tray_fixture.h"

namespace traytest
{
namespace
{

class SignIn : public TrayTest
{
  protected:
    // The list is replaced under driver.lock because dispatch reads it under the same lock when
    // the tray asks for the sessions.
    void SetSessions(std::vector<ovdrv_session_entry> sessions)
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.sessions = sessions;
    }
    /* Brings the tray online, then forgets what that showed. */
    void GoOnline()
    {
        Open();
        // From state 1 these events lead through 2, 5 and 9 to 0, the online state, in which new
        // sessions are announced.
        Apply({0, 3, 5, 7});
        ASSERT_EQ(dialog->state.load(), 0);
        ui_record_take();
    }
    std::vector<std::string> Popups()
    {
        std::vector<std::string> out;
        for (const ui_record &r : ui_record_of(UI_REC_NOTIFIER))
            out.push_back(r.text);
        return out;
    }
};

TEST_F(SignIn, FirstCheckAnnouncesEverySessionPresent)
{
    SetSessions({MakeSession(1, "ann")});
    GoOnline();
    /* going online announced ann already: only the check that brought it
     * counts, and the records of that were taken */
    Apply({5});
    EXPECT_TRUE(Popups().empty()) << "a known session was announced again";
    SetSessions({MakeSession(1, "ann"), MakeSession(2, "bob")});
    Apply({5});
    EXPECT_EQ(Popups(), std::vector<std::string>{"\n\nUser bob signed in"});
    std::vector<ui_record> sounds = ui_record_of(UI_REC_SOUND);
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].text, "/res/Tovi.wav");
    std::vector<ui_record> shows = ui_record_of(UI_REC_NOTIFIER);
    EXPECT_EQ(shows[0].times[0], 500u);
    EXPECT_EQ(shows[0].times[1], 3000u);
    EXPECT_EQ(shows[0].times[2], 500u);
    EXPECT_EQ(shows[0].value, 3);
}

TEST_F(SignIn, ReturningClientIsAnnouncedAgain)
{
    SetSessions({MakeSession(1, "ann")});
    GoOnline();
    // The check with an empty list drops ann from the saved users, so the same MAC counts as new
    // at the next check.
    SetSessions({});
    Apply({5});
    SetSessions({MakeSession(1, "ann")});
    Apply({5});
    EXPECT_EQ(Popups(), std::vector<std::string>{"\n\nUser ann signed in"});
}

TEST_F(SignIn, ThreeNewUsersPlayThreeSoundsAndShowTheLast)
{
    GoOnline();
    SetSessions({MakeSession(1, "ann"), MakeSession(2, "bob"), MakeSession(3, "cy")});
    Apply({5});
    EXPECT_EQ(ui_record_of(UI_REC_SOUND).size(), 3u);
    std::vector<std::string> popups = Popups();
    ASSERT_FALSE(popups.empty());
    EXPECT_EQ(popups.back(), "\n\nUser cy signed in");
    EXPECT_EQ(Tips().back(), "Status: Online\nConnected users: 3");
}

TEST_F(SignIn, MacsAlikeInTheFirstByteAreToldApart)
{
    // The two addresses differ in the last byte alone, 0x55 against 0x56. A comparison that
    // stopped after the first byte would take bob for ann and show no popup.
    const uint8_t a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t b[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    SetSessions({MakeSessionMac(a, "ann")});
    GoOnline();
    SetSessions({MakeSessionMac(a, "ann"), MakeSessionMac(b, "bob")});
    Apply({5});
    EXPECT_EQ(Popups(), std::vector<std::string>{"\n\nUser bob signed in"});
}

TEST_F(SignIn, NameOf32CharactersIsReadWithinItsField)
{
    GoOnline();
    // MakeSession copies all 32 characters and adds no terminator, so the reader has to stop at
    // the end of the field by itself.
    std::string name(32, 'x');
    ovdrv_session_entry e = MakeSession(1, name.c_str());
    // A read past the name would add "AAAA" to the popup text.
    e.flags = 0x41414141; /* printable bytes right after the name */
    SetSessions({e});
    Apply({5});
    EXPECT_EQ(Popups(), std::vector<std::string>{"\n\nUser " + name + " signed in"});
    // The saved copy keeps a terminator and so holds 31 characters, while the popup shows all 32.
    EXPECT_EQ(std::string(trayStatus.savedUsers[0].name), std::string(31, 'x'));
}

TEST_F(SignIn, NothingIsAnnouncedWhileNotOnline)
{
    SetSessions({MakeSession(1, "ann")});
    Open();
    // Event 5 checks the driver while ann is signed in, but event 7 is missing, so the tray never
    // gets to state 0.
    Apply({0, 5, 3});
    EXPECT_NE(dialog->state.load(), 0);
    EXPECT_TRUE(Popups().empty());
    EXPECT_EQ(Tips().back().find("Connected users"), std::string::npos);
}

TEST_F(SignIn, DriverSilenceKeepsTheSavedList)
{
    SetSessions({MakeSession(1, "ann")});
    GoOnline();
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        // Only the session request fails now. The interface table is still answered, so the tray
        // stays online and its tip counts 0 users.
        driver.answerSessions = false;
    }
    Apply({5});
    EXPECT_EQ(Tips().back(), "Status: Online\nConnected users: 0");
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerSessions = true;
    }
    Apply({5});
    // Had the failed request been handled as an empty list, ann would be announced here, as in
    // ReturningClientIsAnnouncedAgain.
    EXPECT_TRUE(Popups().empty()) << "the saved list was lost while the driver was silent";
}

} // namespace
} // namespace traytest
