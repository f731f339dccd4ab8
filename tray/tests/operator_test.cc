/*
 * operator_test.cc - the tray as the desktop user, a member of the operator
 * group (the user nobody with the group "daemon" standing for it), over a
 * registry store written by root: it starts, and its own writes reach the
 * store through the service manager's server; outside the group it does
 * not start, and says that it cannot read its settings.
 */
#include "tray/tests/tray_fixture.h"

#include "common/configdbs.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

#include <cstring>
#include <grp.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace traytest
{
namespace
{

class TrayAsOperator : public TrayTest
{
  protected:
    void SetUp() override
    {
        TrayTest::SetUp();
        struct group *gr = getgrnam("daemon");
        if (geteuid() != 0 || gr == nullptr)
            GTEST_SKIP() << "needs root and group daemon";
        group_ = gr->gr_gid;
        setenv("KIV_OPERATOR_GROUP", "daemon", 1);
        /* the run's directory, above the store and the run-time directory */
        std::string store = kr_root_dir();
        std::vector<char> path(store.begin(), store.end());
        path.push_back('\0');
        ASSERT_EQ(chmod(dirname(path.data()), 0755), 0);
        chmod(installDir.c_str(), 0755);
        SetString("ServerCertPass", "pw");
        ASSERT_EQ(kr_apply_modes(KR_ROOT_MACHINE, ""), KR_OK);
        ASSERT_EQ(scm_request_server_start(group_, &server_), SCM_OK);
    }
    void TearDown() override
    {
        scm_request_server_stop(server_);
        unsetenv("KIV_OPERATOR_GROUP");
        TrayTest::TearDown();
    }
    /* Starts the tray's settings as nobody with the groups given: 0 when it
     * is configured and its own writes went through, else the step that
     * failed. */
    static int start_as_nobody(std::vector<gid_t> groups)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(101);
            CTrayDlg *d = new CTrayDlg(false);
            int rc = 0;
            char buf[64];
            if (!d->configured)
                rc = strstr(d->startError, "cannot read its settings") != nullptr ? 1 : 6;
            else if (!GlobalConfigDbs->WriteOption("", "KivState", 5) ||
                     !GlobalConfigDbs->WriteOption("", "WarnOnStop", 1))
                rc = 2;
            else if (GlobalConfigDbs->ReadOption("", "ServerCertPass", "", buf, sizeof buf))
                rc = 3;
            else if (GlobalConfigDbs->WriteOption("", "InstallDir", "/tmp"))
                rc = 4;
            delete d;
            _exit(rc);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return 102;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
    }
    static int stored_dword(const char *name)
    {
        kr_key *key = nullptr;
        int v = -1;
        uint32_t size = 4;
        if (kr_open_key(KR_ROOT_MACHINE, TRAY_REGISTRY_KEY, KR_READ, &key) != KR_OK)
            return -2;
        if (kr_query_value(key, name, nullptr, &v, &size) != KR_OK)
            v = -1;
        kr_close_key(key);
        return v;
    }

    gid_t group_ = 0;
    scm_request_server *server_ = nullptr;
};

TEST_F(TrayAsOperator, MemberStartsAndItsWritesGoThroughTheServer)
{
    EXPECT_EQ(start_as_nobody({group_}), 0);
    EXPECT_EQ(stored_dword("KivState"), 5);
    EXPECT_EQ(stored_dword("WarnOnStop"), 1);
}

TEST_F(TrayAsOperator, OutsiderDoesNotStart)
{
    EXPECT_EQ(start_as_nobody({}), 1);
    EXPECT_EQ(stored_dword("KivState"), -1);
}

} // namespace
} // namespace traytest
