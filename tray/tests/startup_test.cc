/*
 * startup_test.cc - a tray that cannot start says why (standard error, the
 * log, a message box) and ends instead of running on unseen; the help
 * command's fallback when the help file is missing.
 */
#include "tray/tests/tray_fixture.h"

namespace traytest
{
namespace
{

struct StartFailure {
    const char *name;
    const char *dhcpNetStart; /* null: the value is missing */
    const char *installDir;   /* null: the value is missing, "" the test's */
    bool trayArea;            /* the desktop has a notification area */
    const char *mode;
    const char *reason;
};

void PrintTo(const StartFailure &c, std::ostream *os)
{
    *os << c.name;
}

const StartFailure start_failures[] = {
    {"MissingDhcpNetStart", nullptr, "", true, "", "the setting DhcpNetStart is not set"},
    {"DhcpNetStartWithHostBits", "192.168.100.1/24", "", true, "",
     "the setting DhcpNetStart \"192.168.100.1/24\" is not a network address (host bits are set)"},
    {"DhcpNetStartWithoutPrefix", "192.168.100.0", "", true, "",
     "the setting DhcpNetStart \"192.168.100.0\" is not a network address with a prefix length"},
    {"MissingInstallDir", "192.168.100.0/24", nullptr, true, "",
     "the setting InstallDir is not set"},
    {"AdapterChoiceWithoutInstallDir", "192.168.100.0/24", nullptr, true, "n",
     "the setting InstallDir is not set"},
    {"NoNotificationArea", "192.168.100.0/24", "", false, "",
     "the desktop has no notification area (none appeared within 0 s)"},
};

class StartFailures : public TrayTest, public ::testing::WithParamInterface<StartFailure>
{
};

TEST_P(StartFailures, SayWhyAndEnd)
{
    const StartFailure &c = GetParam();
    LogToFile();
    if (c.dhcpNetStart == nullptr)
        DeleteValue("DhcpNetStart");
    else
        SetString("DhcpNetStart", c.dhcpNetStart);
    if (c.installDir == nullptr)
        DeleteValue("InstallDir");
    ui_record_set_tray_available(c.trayArea);
    TrayAreaWaitMs = 0;

    ::testing::internal::CaptureStderr();
    int rc = TrayMain(c.mode);
    std::string err = ::testing::internal::GetCapturedStderr();
    TrayAreaWaitMs = TRAY_AREA_WAIT_MS;

    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err.find(std::string("tellurix: the tray cannot start: ") + c.reason), 0u) << err;
    std::vector<ui_record> boxes = ui_record_of(UI_REC_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.find(std::string("The tray cannot start: ") + c.reason), 0u)
        << boxes[0].text;
    EXPECT_NE(ReadLog().find(c.reason), std::string::npos) << "not logged";
    EXPECT_FALSE(ui_tray_present()) << "a tray left running";
    EXPECT_TRUE(ui_record_of(UI_REC_LIST_DIALOG).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, StartFailures, ::testing::ValuesIn(start_failures),
                         [](const ::testing::TestParamInfo<StartFailure> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace traytest
