/*
 * status_test.cc - the status machine as sequences of events against the
 * recording backend and the stand-in driver, and the monitor threads driven
 * by the named events.
 */
#include "tray/tests/tray_fixture.h"

#include "common/configdbs.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace traytest
{
namespace
{

// One row of the table below. events and states are walked with the same index, so they must have
// the same length.
struct Sequence {
    const char *name;
    const char *network; /* Network while the events are applied */
    int flags;           /* Flags, -1 for none */
    int sessions;        /* driver sessions */
    std::vector<int> events;
    std::vector<int> states;       /* state after each event */
    // Values are recorded by the driver's dispatch; an empty list means that no bypass request may
    // be sent at all.
    std::vector<uint32_t> bypass;  /* bypass values sent, in order */
    // Tips() folds equal neighbours, so states 2, 5 and 9, which all read "Connecting to Server",
    // give one entry here.
    std::vector<std::string> tips; /* the tooltips shown, in order */
    const char *icon;              /* the last icon */
};

// GoogleTest finds this function by its name and prints the row's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const Sequence &c, std::ostream *os)
{
    *os << c.name;
}

#define CAFE_CONNECTING "Network: Cafe\nStatus: Connecting to Server"
#define CAFE_ONLINE "Network: Cafe\nStatus: Online\nConnected users: 0"
#define CONNECTING "Status: Connecting to Server"

// Each row starts from state 1. In BypassFollowsOnlineWithFlag8 the states 2, 5 and 9 each send 1,
// state 0 sends 0 and the return to 9 sends 1 again. RepeatedEventChangesNothing sends a single 1,
// because its second and third events leave state 2 as it is.
const Sequence sequences[] = {
    {"ServiceNetworkDriverHelloGoesOnline",
     "Cafe",
     -1,
     0,
     {0, 3, 5, 7},
     {2, 5, 9, 0},
     {},
     {CAFE_CONNECTING, CAFE_ONLINE},
     "134"},
    {"HelloFailWhileOnlineLeavesOnline",
     "Cafe",
     -1,
     0,
     {0, 3, 5, 7, 8},
     {2, 5, 9, 0, 9},
     {},
     {CAFE_CONNECTING, CAFE_ONLINE, CAFE_CONNECTING},
     "connecting"},
    {"ServiceGoneAfterNetworkKeepsNetworkState",
     "Cafe",
     -1,
     0,
     {0, 3, 5, 1},
     {2, 5, 9, 3},
     {},
     {CAFE_CONNECTING, "Network: Cafe\nStatus: Offline"},
     "135"},
    {"ServiceGoneWithoutNetworkIsOffline",
     "",
     -1,
     0,
     {0, 5, 1},
     {2, 4, 3},
     {},
     {CONNECTING, "Status: Offline"},
     "135"},
    {"RepeatedEventChangesNothing",
     "",
     8,
     0,
     {0, 0, 4},
     {2, 2, 2},
     {1},
     {CONNECTING},
     "connecting"},
    {"BypassFollowsOnlineWithFlag8",
     "Cafe",
     8,
     0,
     {0, 3, 5, 7, 8},
     {2, 5, 9, 0, 9},
     {1, 1, 1, 0, 1},
     {CAFE_CONNECTING, CAFE_ONLINE, CAFE_CONNECTING},
     "connecting"},
    {"NoBypassWithoutFlag8",
     "Cafe",
     4,
     0,
     {0, 3, 5, 7, 8},
     {2, 5, 9, 0, 9},
     {},
     {CAFE_CONNECTING, CAFE_ONLINE, CAFE_CONNECTING},
     "connecting"},
    {"OnlineTipCountsSessions",
     "",
     -1,
     3,
     {0, 3, 5, 7, 5},
     {2, 5, 9, 0, 0},
     {},
     {CONNECTING, "Status: Online\nConnected users: 3"},
     "134"},
    {"OnlineWithoutNetworkShowsUsers",
     "",
     -1,
     3,
     {0, 3, 5, 7, 2},
     {2, 5, 9, 0, 13},
     {},
     {CONNECTING, "Status: Online\nConnected users: 3", CONNECTING},
     "connecting"},
};

class StatusSequence : public TrayTest, public ::testing::WithParamInterface<Sequence>
{
};

TEST_P(StatusSequence, StatesKivStateBypassAndTips)
{
    const Sequence &s = GetParam();
    // Flags is stored before the tray starts and Network only after it, so that start-up finds no
    // network name and the row's first event meets state 1.
    if (s.flags >= 0)
        SetDword("Flags", (uint32_t)s.flags);
    Open();
    SetString("Network", s.network);
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        // The index becomes the last byte of the MAC, which keeps the sessions distinct although
        // all users are called "u".
        for (int k = 0; k < s.sessions; k++)
            driver.sessions.push_back(MakeSession((uint8_t)k, "u"));
        // Drops what start-up sent, so that the comparison at the end covers the row's events
        // alone.
        driver.bypass.clear();
    }
    ui_record_take(); /* only what the events show */
    for (size_t k = 0; k < s.events.size(); k++) {
        SCOPED_TRACE("event " + std::to_string(k));
        int before = dialog->state.load();
        // With the value removed before each event, finding it afterwards proves that this very
        // event wrote it.
        DeleteValue("KivState");
        Apply({s.events[k]});
        EXPECT_EQ(dialog->state.load(), s.states[k]);
        uint32_t written = 0;
        bool present = GetDword("KivState", &written);
        // KivState is written on a change of state only: event 0 in state 1 stores 2, and a second
        // event 0 in state 2 must store nothing.
        if (s.states[k] != before) {
            EXPECT_TRUE(present);
            EXPECT_EQ(written, (uint32_t)s.states[k]);
        } else {
            EXPECT_FALSE(present) << "KivState written without a change";
        }
    }
    std::lock_guard<std::mutex> hold(driver.lock);
    EXPECT_EQ(driver.bypass, s.bypass);
    EXPECT_EQ(Tips(), s.tips);
    std::vector<ui_record> shows = ui_record_of(UI_REC_TRAY_SHOW);
    ASSERT_FALSE(shows.empty());
    EXPECT_EQ(shows.back().icon, s.icon);
}

// The row names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, StatusSequence, ::testing::ValuesIn(sequences),
                         [](const ::testing::TestParamInfo<Sequence> &info) {
                             return std::string(info.param.name);
                         });

TEST(StatusIcons, ConnectingHasAnIconOfItsOwn)
{
    // The expected icon is derived from the status text of each state, so a state whose text and
    // icon disagree fails, whichever of the two was changed.
    for (int state = 0; state < TRAY_STATES; state++) {
        char text[32];
        StatusText(state, text);
        int expected = strcmp(text, "Online") == 0    ? TRAY_ICON_ONLINE
                       : strcmp(text, "Offline") == 0 ? TRAY_ICON_OFFLINE
                                                      : TRAY_ICON_CONNECTING;
        EXPECT_EQ(StatusIcon(state), expected) << "state " << state << " " << text;
    }
    LoadTrayPictures();
    EXPECT_NE(trayIcons[TRAY_ICON_CONNECTING]->images[0].pixels,
              trayIcons[TRAY_ICON_OFFLINE]->images[0].pixels);
    // Different pointers could still hold equal pictures, so the pixels are compared too: 16 * 16
    // * 4 = 1024 bytes of the first image.
    EXPECT_NE(memcmp(trayIcons[TRAY_ICON_CONNECTING]->images[0].pixels,
                     trayIcons[TRAY_ICON_OFFLINE]->images[0].pixels, 16 * 16 * 4),
              0)
        << "connecting looks like offline";
}

TEST_F(TrayTest, StartupWithServiceAndNetworkEntersState5)
{
    // Both the service process and the network name are in place before Open, so start-up alone
    // has to bring the tray to state 5, with no event applied by the test.
    serviceProcesses = 1;
    SetString("Network", "Cafe");
    Open();
    EXPECT_EQ(dialog->state.load(), 5);
    uint32_t written = 0;
    ASSERT_TRUE(GetDword("KivState", &written));
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(Tips().back(), "Network: Cafe\nStatus: Connecting to Server");
}

TEST_F(TrayTest, UnchangedStateRefreshesTipWhenUserCountChanges)
{
    Open();
    Apply({0, 3, 5, 7});
    ASSERT_EQ(dialog->state.load(), 0);
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.sessions.push_back(MakeSession(1, "ann"));
    }
    // Event 5 in state 0 leads to state 0 again. Removing KivState first shows that the tip is
    // refreshed without the state being written.
    DeleteValue("KivState");
    Apply({5});
    EXPECT_EQ(Tips().back(), "Status: Online\nConnected users: 1");
    uint32_t unused;
    EXPECT_FALSE(GetDword("KivState", &unused));
}

/* Whether text is well-formed UTF-8 (no cut character). */
bool WellFormed(const std::string &text)
{
    // k moves by whole characters, so it rests on a lead byte at the start of each round.
    for (size_t k = 0; k < text.size();) {
        unsigned char c = (unsigned char)text[k];
        // The high bits of the lead byte give the length: 0xC3 gives 2, 0xE3 gives 3. A
        // continuation byte such as 0xA9 in this place gives 0.
        size_t n = c < 0x80             ? 1
                   : (c & 0xE0) == 0xC0 ? 2
                   : (c & 0xF0) == 0xE0 ? 3
                   : (c & 0xF8) == 0xF0 ? 4
                                        : 0;
        // Rejects a byte that cannot start a character, and a last character whose remaining bytes
        // were cut off.
        if (n == 0 || k + n > text.size())
            return false;
        // The bytes after the lead byte must have the form 10xxxxxx.
        for (size_t j = 1; j < n; j++)
            if (((unsigned char)text[k + j] & 0xC0) != 0x80)
                return false;
        k += n;
    }
    return true;
}

// A network name too long for the tip, with the parts of the tip that must survive the cut.
struct LongName {
    const char *name;
    std::string network;
    std::vector<int> events;
    const char *status; /* the tip's end */
    const char *start;  /* what the tip keeps of the name */
};

TEST_F(TrayTest, IconTipIsCutAtACharacterBoundary)
{
    Open();
    // The text is 62 + 2 = 64 bytes long and does not fit. Both bytes of the last character must
    // go; a plain cut by bytes would leave 0xC3 alone at the end.
    dialog->trayIcon->SetTip((std::string(62, 'x') + "\xc3\xa9").c_str());
    EXPECT_EQ(Tips().back(), std::string(62, 'x'));
}

TEST_F(TrayTest, LongNetworkNameGivesWayToStatusAndUsers)
{
    // "Café " takes 6 bytes, so the name has 120 bytes; the kana name below has 20 * 3 = 60. The
    // different character widths move the point of the cut to different places within a character.
    std::string cafes;
    for (int k = 0; k < 20; k++)
        cafes += "Caf\xc3\xa9 "; /* e-acute: two bytes */
    std::string kana;
    for (int k = 0; k < 20; k++)
        kana += "\xe3\x83\x8d"; /* katakana ne: three bytes */
    const LongName cases[] = {
        {"AsciiConnecting", std::string(100, 'n'), {0}, "\nStatus: Connecting to Server", "nnnn"},
        {"TwoByteOnline",
         cafes,
         {0, 3, 5, 7},
         "\nStatus: Online\nConnected users: 3",
         "Caf\xc3\xa9"},
        {"ThreeByteOnline",
         kana,
         {0, 3, 5, 7},
         "\nStatus: Online\nConnected users: 3",
         "\xe3\x83\x8d"},
    };
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        for (int k = 0; k < 3; k++)
            driver.sessions.push_back(MakeSession((uint8_t)k, "u"));
    }
    for (const LongName &c : cases) {
        SCOPED_TRACE(c.name);
        // The store is not cleared between rows, so from the second row on start-up still finds
        // the previous name. Only the last tip, shown after the new name was stored, is checked.
        Open();
        SetString("Network", c.network.c_str());
        Apply(c.events);
        std::string tip = Tips().back();
        // UI_TIP_SIZE includes the terminator, so the text itself may have one byte less.
        EXPECT_LE(tip.size(), (size_t)UI_TIP_SIZE - 1);
        EXPECT_TRUE(WellFormed(tip)) << tip;
        EXPECT_EQ(tip.rfind(std::string("Network: ") + c.start, 0), 0u) << tip;
        // The cut falls in the name: the ellipsis has to stand directly before the status, and the
        // status and user count must be complete.
        std::string end = std::string("\xe2\x80\xa6") + c.status; /* the ellipsis, the status */
        ASSERT_GE(tip.size(), end.size());
        EXPECT_EQ(tip.substr(tip.size() - end.size()), end) << tip;
        // TearDown deletes only the tray that dialog points to, so each row removes its own.
        // Clearing the pointer prevents a second delete, and the recorder is installed anew as in
        // SetUp.
        delete dialog;
        dialog = nullptr;
        ui_record_install();
    }
}

TEST_F(TrayTest, DebugLevel9LogsEveryEventAlsoUnchanged)
{
    // Log file and level are set before Open, since the line written at start-up is the first one
    // expected.
    std::string log = LogToFile();
    SetDword("DebugLevel", 9);
    Open(); /* start-up: event 1 in state 1 */
    Apply({0, 0});
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    std::vector<std::string> events;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "KIV GUI: Old", 12) == 0)
            events.push_back(line);
    fclose(f);
    // Two events are applied but three lines expected: one from start-up and one for each event,
    // including the second event 0, which leaves state 2 unchanged.
    EXPECT_EQ(events,
              (std::vector<std::string>{"KIV GUI: Old state - 1, Event - 1, New state - 1\n",
                                        "KIV GUI: Old state - 1, Event - 0, New state - 2\n",
                                        "KIV GUI: Old state - 2, Event - 0, New state - 2\n"}));
}

struct NetStart {
    const char *text;
    bool configured;
    bool logged; /* "... is an invalid network address" */
};

TEST_F(TrayTest, DhcpNetStartDecidesWhetherTheTrayStarts)
{
    // Only an address that cannot be parsed or has host bits set logs the message. A missing
    // prefix length, or one of 0 or 31, stops the tray without it.
    const NetStart cases[] = {
        {"192.168.100.0/24", true, false},
        {"192.168.100.1/24", false, true},
        {"192.168.100.0", false, false},
        {"not an address/24", false, true},
        {"10.0.0.0/0", false, false},
        {"10.0.0.0/31", false, false},
        {"", false, false},
    };
    std::string log = LogToFile();
    for (const NetStart &c : cases) {
        SCOPED_TRACE(c.text);
        // Each row starts without a log file, so a message left by the row before cannot be taken
        // for its own.
        unlink(log.c_str());
        SetString("DhcpNetStart", c.text);
        // Open() is not used here because it expects a configured tray, which most of these rows
        // must not give.
        CTrayDlg *d = new CTrayDlg(true);
        EXPECT_EQ(d->configured, c.configured);
        EXPECT_EQ(d->trayIcon != nullptr, c.configured);
        if (c.configured) {
            // The address in host byte order: 192 * 2^24 + 168 * 2^16 + 100 * 2^8 + 0 =
            // 3232261120.
            EXPECT_EQ(traySettings.dhcpNetAddress, 3232261120u);
            EXPECT_EQ(traySettings.dhcpPrefixLength, 24);
        }
        delete d;
        FILE *f = fopen(log.c_str(), "r");
        // Stays empty when the row logged nothing and no file exists. Only the first line is read,
        // so the message has to be the first thing logged.
        char text[256] = "";
        if (f != nullptr) {
            if (fgets(text, sizeof text, f) == nullptr)
                text[0] = 0;
            fclose(f);
        }
        EXPECT_EQ(strstr(text, "is an invalid network address") != nullptr, c.logged) << text;
    }
}

/* ---------------------------------------------------- monitor threads -- */

SyncHandle Event(const char *name)
{
    // The tray's events can be opened by name only while something holds them, so the tests call
    // this after Open(). The caller closes the handle.
    SyncHandle h = SyncOpenEvent(name);
    EXPECT_NE(h, nullptr) << name;
    return h;
}

TEST_F(TrayTest, ServiceUpEventAppliesUpHelloAndDriverCheck)
{
    Open();
    SyncHandle up = Event("KIVsvcup");
    ASSERT_EQ(SyncSetEvent(up), 0);
    /* 1 -e0-> 2 -e7-> 6 -e5-> 7 */
    EXPECT_TRUE(WaitFor([&] { return dialog->state.load() == 7; }));
    // A wait of 0 ms times out when the event is not set. It is polled, since the reset may come a
    // little after the change of state.
    EXPECT_TRUE(WaitFor([&] { return SyncWait(up, 0) == SYNC_WAIT_TIMEOUT; }))
        << "KIVsvcup not reset";
    SyncClose(up);
}

TEST_F(TrayTest, HelloEventsMoveTheState)
{
    SetString("Network", "Cafe");
    serviceProcesses = 1;
    Open(); /* state 5 */
    // Event 5 takes state 5 to 9, where the tray waits for the hello; the named events below then
    // do the work of events 7 and 8.
    Apply({5});
    ASSERT_EQ(dialog->state.load(), 9);
    SyncHandle ok = Event("KIVHelloSuccess");
    SyncSetEvent(ok);
    EXPECT_TRUE(WaitFor([&] { return dialog->state.load() == 0; }));
    SyncHandle fail = Event("KIVHelloFail");
    SyncSetEvent(fail);
    EXPECT_TRUE(WaitFor([&] { return dialog->state.load() == 9; }));
    SyncHandle connect = Event("KIVConnectFail");
    SyncSetEvent(connect);
    EXPECT_TRUE(WaitFor([&] { return SyncWait(connect, 0) == SYNC_WAIT_TIMEOUT; }));
    // The state is read once, without WaitFor. The check relies on KIVConnectFail being reset only
    // after the state has changed.
    EXPECT_EQ(dialog->state.load(), 4);
    SyncClose(ok);
    SyncClose(fail);
    SyncClose(connect);
}

/* A configuration pushed while the last one is handled must not be lost:
 * the event is reset before Network is read.  The hook pushes a new name
 * the moment the tray shows the first one. */
SyncHandle pushEvent;
// Counts the tips that show the first name. It is atomic because the hook runs on the thread that
// shows the icon, and global because the hook captures nothing.
std::atomic<int> pushes;

TEST_F(TrayTest, ConfigPushedWhileHandlingIsNotLost)
{
    Open();
    pushEvent = Event("KIVConfig");
    pushes = 0;
    ui_record_set_hook(UI_REC_TRAY_SHOW, [](const ui_record *r) {
        // fetch_add returns the old count, so just the first matching tip pushes; a repeated tip
        // with the same name does not push again.
        if (r->text.find("Network: First") == 0 && pushes.fetch_add(1) == 0) {
            SetString("Network", "Second");
            SyncSetEvent(pushEvent);
        }
    });
    // The name is stored before the event is set, so the thread woken by the event finds it.
    SetString("Network", "First");
    SyncSetEvent(pushEvent);
    EXPECT_TRUE(WaitFor([&] {
        std::vector<std::string> tips = Tips();
        return !tips.empty() && tips.back().find("Network: Second") == 0;
    })) << "the second configuration was lost";
    // The hook uses pushEvent, so it is removed before the handle is closed.
    ui_record_set_hook(UI_REC_TRAY_SHOW, nullptr);
    SyncClose(pushEvent);
}

/* A child that stands for the service process; it ends on SIGTERM. */
pid_t StartStandIn()
{
    pid_t pid = fork();
    if (pid == 0) {
        // If the exec fails, _exit ends the child at once; otherwise a second copy of the test
        // program would go on running. The caller has to kill the child and reap it.
        execl("/bin/sleep", "sleep", "600", (char *)nullptr);
        _exit(127);
    }
    return pid;
}

TEST_F(TrayTest, ServiceDownWaitsOnlyForTheProcessSeenThen)
{
    Open();
    pid_t old = StartStandIn();
    ASSERT_GT(old, 0);
    serviceProcesses = 1; /* a new service is started at once and stays */
    servicePid = (uint32_t)old;
    // Ten minutes is far beyond the 20 seconds of WaitFor, so the test passes only if the end of
    // the process is noticed, not because the wait ran out.
    TrayServiceEndWaitMs = 600000;
    SyncHandle down = Event("KIVsvcdown");
    SyncSetEvent(down);
    kill(old, SIGTERM);
    // Until it is reaped, the ended child remains as a zombie and its process id still exists, so
    // a check by id could find it.
    waitpid(old, nullptr, 0);
    /* the old process ended: the handling ends though a service runs */
    EXPECT_TRUE(WaitFor([&] { return SyncWait(down, 0) == SYNC_WAIT_TIMEOUT; }))
        << "the tray still waits for a service process to end";
    SyncClose(down);
    TrayServiceEndWaitMs = TRAY_SERVICE_END_WAIT_MS;
}

TEST_F(TrayTest, ServiceDownWaitForAProcessThatStaysIsBounded)
{
    Open();
    pid_t stays = StartStandIn();
    ASSERT_GT(stays, 0);
    serviceProcesses = 1;
    servicePid = (uint32_t)stays;
    // The child sleeps for 600 seconds, so only this bound of 300 ms can end the handling in time.
    TrayServiceEndWaitMs = 300;
    SyncHandle down = Event("KIVsvcdown");
    SyncSetEvent(down);
    bool ended = WaitFor([&] { return SyncWait(down, 0) == SYNC_WAIT_TIMEOUT; });
    EXPECT_TRUE(ended) << "the wait for the service process has no bound";
    /* the status machine is free again */
    ASSERT_EQ(SyncWait(KivSvcMutex, 20000), SYNC_WAIT_OBJECT_0);
    // Given back at once, because the tray's own threads need the mutex to apply their events.
    SyncReleaseMutex(KivSvcMutex);
    kill(stays, SIGKILL);
    waitpid(stays, nullptr, 0);
    SyncClose(down);
    TrayServiceEndWaitMs = TRAY_SERVICE_END_WAIT_MS;
}

TEST_F(TrayTest, ServiceDownSetsStopEventWhenSomeoneHoldsIt)
{
    // The test holds the stop event before the tray starts and so stands for the party that waits
    // on it.
    SyncHandle stop = SyncCreateEvent("KIVsvcstop", true, false);
    ASSERT_NE(stop, nullptr);
    Open();
    SyncHandle down = Event("KIVsvcdown");
    SyncSetEvent(down);
    EXPECT_EQ(SyncWait(stop, 20000), SYNC_WAIT_OBJECT_0);
    SyncClose(down);
    SyncClose(stop);
}

TEST_F(TrayTest, ExitEndsAndJoinsMonitorsBeforeReleasing)
{
    Open();
    ASSERT_EQ(dialog->MonitorsRunning(), 3);
    SyncHandle up = Event("KIVsvcup");
    /* keep the service thread busy while Exit runs */
    for (int k = 0; k < 20; k++)
        SyncSetEvent(up);
    // After this call returns, the monitors must have ended and the configuration, the icon and
    // the event handles must be released; the checks below do not wait for any of it.
    dialog->OnCommand(ID_EXIT);
    EXPECT_EQ(dialog->MonitorsRunning(), 0);
    EXPECT_EQ(GlobalConfigDbs, nullptr);
    EXPECT_FALSE(ui_tray_present());
    /* no thread of the tray holds its events any more */
    SyncClose(up);
    // A named event lives as long as somebody holds it. The test never opened this one, so finding
    // it would mean that the tray still does.
    SyncHandle again = SyncOpenEvent("KIVHelloSuccess");
    EXPECT_EQ(again, nullptr);
    SyncClose(again);
}

TEST_F(TrayTest, PollAppliesServiceAndDriverEvents)
{
    // Set before Open so that it replaces the hour from SetUp when the monitors start.
    TrayPollMs = 10;
    serviceProcesses = 1;
    Open(); /* 1 -e0-> 2; each poll: e0, e5 -> 4 */
    EXPECT_TRUE(WaitFor([&] { return dialog->state.load() == 4; }));
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        // Without the interface table the driver counts as gone, and the next polls take the state
        // from 4 back to 2.
        driver.answerIftab = false;
    }
    EXPECT_TRUE(WaitFor([&] { return dialog->state.load() == 2; }));
}

TEST_F(TrayTest, SecondInstanceSetsConfigEventAndShowsWindow)
{
    /* the test stands for the running first instance */
    SyncHandle config = SyncCreateEvent("KIVConfig", true, false);
    ASSERT_NE(config, nullptr);
    // Counting two tray processes makes the new tray the second instance: it has no icon and no
    // monitors, and it sets KIVConfig for the first one.
    TrayHooks.countTrayProcesses = [] { return 2; };
    Open();
    EXPECT_TRUE(dialog->secondInstance);
    EXPECT_EQ(dialog->trayIcon, nullptr);
    EXPECT_EQ(dialog->MonitorsRunning(), 0);
    EXPECT_EQ(SyncWait(config, 0), SYNC_WAIT_OBJECT_0);
    dialog->ShowSecondInstance();
    std::vector<ui_record> windows = ui_record_of(UI_REC_PICTURE);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].text, "               Manage Tellurix from the system tray");
    EXPECT_TRUE(ui_record_of(UI_REC_TRAY_SHOW).empty());
    SyncClose(config);
}

} // namespace
} // namespace traytest
