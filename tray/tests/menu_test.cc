/*
 * menu_test.cc - the menu in each of its layouts, and its commands.
 */
#include "tray/tests/tray_fixture.h"

#include "common/service.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace traytest
{
namespace
{

// One row of the menu table: the state, network, service process count and busy flag in force at
// the click, and the items they must give. In the rows below, state 0 goes with the connected
// line, 1 with Offline and 9 with Connecting to Server.
struct Layout {
    const char *name;
    int state;
    const char *network;
    int service;
    bool busy;
    /* the items from the top: text ("-" a separator), then "!" grayed,
     * "#" disabled, "*" default */
    std::vector<std::string> items;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in a
// failure instead of the raw bytes of the struct, so it must stay in the same namespace as Layout.
void PrintTo(const Layout &c, std::ostream *os)
{
    *os << c.name;
}

// The network decides between Join network and Manage networks, the service count between Start
// and Stop, and busy only grays that second command. State 0 with an empty network is the special
// row: it has neither a status line nor the separator after it, so its list begins with Join
// network.
const Layout layouts[] = {
    {"OnlineWithNetworkAndService",
     0,
     "Cafe",
     1,
     false,
     {"Connected to network: Cafe #*", "-", "Manage networks", "Stop", "Network connections", "-",
      "Help", "-", "Exit"}},
    {"OfflineWithoutNetworkOrService",
     1,
     "",
     0,
     false,
     {"Offline #*", "-", "Join network", "Start", "Network connections", "-", "Help", "-", "Exit"}},
    {"OnlineWithoutNetworkHasNoStatusLine",
     0,
     "",
     1,
     false,
     {"Join network", "Stop", "Network connections", "-", "Help", "-", "Exit"}},
    {"ConnectingWithNetwork",
     9,
     "Cafe",
     1,
     false,
     {"Connecting to Server #*", "-", "Manage networks", "Stop", "Network connections", "-", "Help",
      "-", "Exit"}},
    {"StopGrayedWhileStopping",
     9,
     "",
     1,
     true,
     {"Connecting to Server #*", "-", "Join network", "Stop !", "Network connections", "-", "Help",
      "-", "Exit"}},
    {"StartGrayedWhileStarting",
     1,
     "",
     0,
     true,
     {"Offline #*", "-", "Join network", "Start !", "Network connections", "-", "Help", "-",
      "Exit"}},
};

// Flattens a recorded menu into the notation of Layout::items, so that a whole menu is compared as
// one vector and a failure prints both lists.
std::vector<std::string> Describe(const ui_menu &menu)
{
    std::vector<std::string> out;
    for (int k = 0; k < menu.count; k++) {
        const ui_menu_item &item = menu.items[k];
        // Separators are handled first and skip the rest, so their text and other flags don't
        // enter the comparison.
        if (item.flags & UI_ITEM_SEPARATOR) {
            out.push_back("-");
            continue;
        }
        std::string marks;
        if (item.flags & UI_ITEM_GRAYED)
            marks += "!";
        if (item.flags & UI_ITEM_DISABLED)
            marks += "#";
        if (item.flags & UI_ITEM_DEFAULT)
            marks += "*";
        // The marks are collected in the fixed order "!", "#", "*", and the expected texts must
        // use it too: a disabled default item "Offline" becomes "Offline #*", a grayed "Stop"
        // becomes "Stop !", and a plain item keeps its bare text.
        out.push_back(marks.empty() ? item.text : std::string(item.text) + " " + marks);
    }
    return out;
}

class MenuLayout : public TrayTest, public ::testing::WithParamInterface<Layout>
{
};

TEST_P(MenuLayout, ItemsAtClickTime)
{
    const Layout &l = GetParam();
    Open();
    // The inputs change after Open() and before the click, so the expected items come out only if
    // the menu follows the values of that moment.
    SetString("Network", l.network);
    serviceProcesses = l.service;
    dialog->state = l.state;
    if (l.busy)
        ServiceControlBusy++;
    dialog->OnTrayNotify(UI_MOUSE_RIGHT_DOWN);
    // Lowered again before the assertions: ASSERT_EQ returns from the test on failure, and a count
    // left raised would gray Start and Stop in later tests of the same process.
    if (l.busy)
        ServiceControlBusy--;
    std::vector<ui_record> menus = ui_record_of(UI_REC_MENU);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(Describe(menus[0].menu), l.items);
}

INSTANTIATE_TEST_SUITE_P(Table, MenuLayout, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(TrayTest, MenuOpensOnEitherButtonOnly)
{
    // Three notifications but two menus: the left and right button open one each, and
    // UI_MOUSE_OTHER adds none.
    Open();
    dialog->OnTrayNotify(UI_MOUSE_LEFT_DOWN);
    dialog->OnTrayNotify(UI_MOUSE_OTHER);
    dialog->OnTrayNotify(UI_MOUSE_RIGHT_DOWN);
    EXPECT_EQ(ui_record_of(UI_REC_MENU).size(), 2u);
}

TEST_F(TrayTest, ChosenItemRunsItsCommand)
{
    SetString("KivRegistrationUrl", "http://join.example.test/");
    SetString("NetworkManageUrl", "http://manage.example.test/");
    std::ofstream(installDir + "/Tellurix.chm") << "help";
    Open();
    // The answer is queued before the notification because the menu is answered within the
    // OnTrayNotify call that opens it. Each pair of lines below repeats that order.
    ui_record_answer_menu(ID_JOIN_NETWORK);
    dialog->OnTrayNotify(UI_MOUSE_LEFT_DOWN);
    // With a network set the menu offers Manage networks in place of Join network, so the next
    // answer names an item that is really on it.
    SetString("Network", "Cafe");
    ui_record_answer_menu(ID_MANAGE_NETWORKS);
    dialog->OnTrayNotify(UI_MOUSE_LEFT_DOWN);
    ui_record_answer_menu(ID_HELP_FILE);
    dialog->OnTrayNotify(UI_MOUSE_LEFT_DOWN);
    std::vector<ui_record> opens = ui_record_of(UI_REC_SHELL_OPEN);
    // The records pile up over all three clicks and keep their order, so one count and three
    // indexes check every command.
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].text, "http://join.example.test/");
    EXPECT_EQ(opens[1].text, "http://manage.example.test/");
    EXPECT_EQ(opens[2].text, installDir + "/Tellurix.chm");
}

/* Without the help file Help opens the README the package ships, HTML
 * first; with neither it says where it looked. */
struct HelpCase {
    const char *name;
    bool chm;
    std::vector<std::string> docs; /* files in the doc directory */
    const char *opened;            /* under the doc directory, "" none */
};

void PrintTo(const HelpCase &c, std::ostream *os)
{
    *os << c.name;
}

// The first row leaves the opened name empty although a file is opened: the test looks at chm
// first and then expects Tellurix.chm from the install directory, not a README.
const HelpCase help_cases[] = {
    {"HelpFileFirst", true, {"README.html"}, ""},
    {"HtmlReadmeBeforeText", false, {"README.md", "README.html"}, "README.html"},
    {"TextReadme", false, {"README.md"}, "README.md"},
    {"NothingInstalledIsSaid", false, {}, ""},
};

class HelpCommand : public TrayTest, public ::testing::WithParamInterface<HelpCase>
{
};

TEST_P(HelpCommand, OpensHelpFileOrReadme)
{
    const HelpCase &c = GetParam();
    std::string docs = installDir + "/doc";
    ASSERT_EQ(mkdir(docs.c_str(), 0755), 0);
    for (const std::string &name : c.docs)
        std::ofstream(docs + "/" + name) << "readme";
    if (c.chm)
        std::ofstream(installDir + "/Tellurix.chm") << "help";
    TrayDocDir = docs.c_str();
    Open();
    dialog->OnHelpFile();
    // Put back before the assertions, since a failing ASSERT_EQ returns early and would leave
    // later tests with this test's directory.
    TrayDocDir = TRAY_DOC_DIR;
    std::vector<ui_record> opens = ui_record_of(UI_REC_SHELL_OPEN);
    std::vector<ui_record> boxes = ui_record_of(UI_REC_MESSAGE);
    if (c.chm) {
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].text, installDir + "/Tellurix.chm");
    } else if (c.opened[0] != 0) {
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].text, docs + "/" + c.opened);
    } else {
        EXPECT_TRUE(opens.empty());
        ASSERT_EQ(boxes.size(), 1u);
        // The message must name the directory that was searched. This branch returns, because the
        // check after it demands that no message box was shown.
        EXPECT_NE(boxes[0].text.find(docs), std::string::npos) << boxes[0].text;
        return;
    }
    EXPECT_TRUE(boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HelpCommand, ::testing::ValuesIn(help_cases),
                         [](const ::testing::TestParamInfo<HelpCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(TrayTest, EmptyUrlOpensNothing)
{
    // This test sets neither KivRegistrationUrl nor NetworkManageUrl, so both commands have to end
    // without a shell open.
    Open();
    dialog->OnJoinNetwork();
    dialog->OnManageNetworks();
    EXPECT_TRUE(ui_record_of(UI_REC_SHELL_OPEN).empty());
}

TEST_F(TrayTest, StartRequestsServiceAndSwitchesFilteringOn)
{
    Open();
    dialog->OnStartService();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].start, 1);
    EXPECT_EQ(requests[0].fixStartType, 0);
    EXPECT_EQ(requestNames[0], "Tellurixsvc");
    std::lock_guard<std::mutex> hold(driver.lock);
    // The list isn't cleared after Open() here, so opening and starting together must leave
    // exactly one entry, 0, which means filtering on.
    EXPECT_EQ(driver.bypass, std::vector<uint32_t>{0});
}

// One row of the stop table: the WarnOnStop value before the command, the operator's reply, and
// what must follow. asked tells whether the warning appears, stopped whether a request goes out.
struct StopCase {
    const char *name;
    int warnOnStop; /* -1 missing */
    int answer;     /* the warning's answer */
    bool tick;
    bool asked;
    bool stopped;
    int warnAfter; /* -1 missing */
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

// A tick counts only together with OK: OK with the tick turns WarnOnStop from 1 to 0, while Cancel
// with the tick leaves it at 1 and sends nothing. A missing value acts like 0, no warning, but
// must still be missing afterwards.
const StopCase stop_cases[] = {
    {"MissingWarnStopsAtOnce", -1, UI_ID_OK, false, false, true, -1},
    {"WarnOkWithoutTickKeepsWarning", 1, UI_ID_OK, false, true, true, 1},
    {"WarnOkWithTickEndsWarning", 1, UI_ID_OK, true, true, true, 0},
    {"WarnCancelSendsAndWritesNothing", 1, UI_ID_CANCEL, true, true, false, 1},
    {"WarnOffStopsAtOnce", 0, UI_ID_OK, false, false, true, 0},
};

class StopCommand : public TrayTest, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(StopCommand, WarningAndRequest)
{
    const StopCase &c = GetParam();
    // -1 skips the write, which keeps a missing value distinct from a stored 0.
    if (c.warnOnStop >= 0)
        SetDword("WarnOnStop", (uint32_t)c.warnOnStop);
    Open();
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        // Drops whatever Open() may have sent to the driver, so the comparison below sees just
        // what the stop sends. The lock guards the list against the driver's side and is released
        // before the command runs.
        driver.bypass.clear();
    }
    // Queued in all rows, even those that expect no warning; the dialog count below is what tells
    // the two apart.
    ui_record_answer_check(c.answer, c.tick);
    dialog->OnStopService();
    EXPECT_EQ(ui_record_of(UI_REC_CHECK_DIALOG).size(), c.asked ? 1u : 0u);
    EXPECT_EQ(requests.size(), c.stopped ? 1u : 0u);
    if (c.stopped) {
        EXPECT_EQ(requests[0].start, 0);
    }
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        // 1 switches the filtering off. A cancelled stop must leave the list empty, not send a 0.
        EXPECT_EQ(driver.bypass, c.stopped ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    }
    uint32_t warn = 0;
    bool present = GetDword("WarnOnStop", &warn);
    // Presence is checked apart from the value, so a stop that created a missing WarnOnStop would
    // fail here.
    EXPECT_EQ(present, c.warnAfter >= 0);
    if (present) {
        EXPECT_EQ(warn, (uint32_t)c.warnAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopCommand, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<StopCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(TrayTest, RefusedStartIsShownToTheOperator)
{
    /* the real request thread against a service manager without the
     * service: its failure text reaches a message box */
    TrayHooks.runServiceControl = DefaultTrayHooks.runServiceControl;
    TrayHooks.startThread = DefaultTrayHooks.startThread;
    Open();
    dialog->OnStartService();
    // The request runs on its own thread, so the message box may come after OnStartService() has
    // returned and has to be waited for.
    EXPECT_TRUE(WaitFor([] { return !ui_record_of(UI_REC_MESSAGE).empty(); }));
    std::vector<ui_record> boxes = ui_record_of(UI_REC_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("could not be started"), std::string::npos) << boxes[0].text;
    // The busy count may drop before or after the box is recorded, hence a wait and not a plain
    // comparison. It also keeps the test from passing with Start still grayed.
    EXPECT_TRUE(WaitFor([] { return ServiceControlBusy.load() == 0; }));
}

/* A Stop changes the gate only once the service has gone: a refused stop,
 * or one the service outlives, leaves the driver filtering and tells the
 * operator why. */
struct StopOutcome {
    const char *name;
    int result;        /* the service manager's answer */
    const char *why;   /* its reason for a refusal */
    bool serviceEnds;  /* the service process ends after a taken stop */
    bool bypassed;     /* the filtering switched off */
    const char *shown; /* the start of the message shown and logged, or "" */
};

void PrintTo(const StopOutcome &c, std::ostream *os)
{
    *os << c.name;
}

// The last row is the subtle one: the stop is accepted (result 1) but the process stays, so
// acceptance alone must not switch the filtering off.
const StopOutcome stop_outcomes[] = {
    {"TakenStopEndsServiceThenBypass", 1, "", true, true, ""},
    {"RefusedStopKeepsFiltering", 0, "The service has not been started.", false, false,
     "The service could not be stopped: The service has not been started."},
    {"ServiceOutlivingStopKeepsFiltering", 1, "", false, false,
     "The service could not be stopped: it still runs"},
};

class StopOutcomes : public TrayTest, public ::testing::WithParamInterface<StopOutcome>
{
};

TEST_P(StopOutcomes, BypassOnlyOnceTheServiceHasGone)
{
    const StopOutcome &c = GetParam();
    LogToFile();
    serviceProcesses = 1;
    servicePid = 4242;
    Open();
    // Taken before the stop, to show at the end that a failed one leaves the displayed state
    // alone.
    int before = dialog->state.load();
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.bypass.clear();
    }
    controlResult = c.result;
    controlMessage = c.why;
    stopEndsService = c.serviceEnds;
    // Bounds the wait for the service to go, so the row in which it stays reaches its message
    // quickly.
    TrayServiceEndWaitMs = 300;
    busySeen = 0;
    dialog->OnStopService();
    ASSERT_EQ(requests.size(), 1u);
    if (c.result != 0) {
        // Checked only for an accepted stop, as a refused one has no wait for the process during
        // which the count must be up.
        EXPECT_GT(busySeen.load(), 0) << "Stop is offered again while the service still runs";
    }
    // Read without waiting, unlike in the refused start above: the checks from here on rely on the
    // whole request having finished inside OnStopService().
    EXPECT_EQ(ServiceControlBusy.load(), 0);
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        EXPECT_EQ(driver.bypass, c.bypassed ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    }
    std::vector<ui_record> boxes = ui_record_of(UI_REC_MESSAGE);
    if (c.shown[0] == 0) {
        EXPECT_TRUE(boxes.empty());
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        // Position 0 makes the expected text a prefix, so the message may go on after it; in the
        // log it may stand anywhere, behind whatever precedes it on the line.
        EXPECT_EQ(boxes[0].text.find(c.shown), 0u) << boxes[0].text;
        EXPECT_NE(ReadLog().find(c.shown), std::string::npos) << "not logged";
        /* the icon and status stay those of the running gateway */
        EXPECT_EQ(dialog->state.load(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopOutcomes, ::testing::ValuesIn(stop_outcomes),
                         [](const ::testing::TestParamInfo<StopOutcome> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace traytest
