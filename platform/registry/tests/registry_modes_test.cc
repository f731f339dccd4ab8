/*
 * registry_modes_test.cc - the operator group reads the store but for its
 * secrets, and changes nothing: modes given by root, readers as the user
 * nobody with and without the group, existing trees brought to the modes,
 * and a reader's tolerance of what it may not touch.
 */
#include "platform/registry/tests/registry_fixture.h"

#include <cstring>
#include <fstream>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace
{

const char kKey[] = "SOFTWARE\\Tellurix\\1.4";
const char kGroup[] = "daemon"; /* a group every system has, standing for the operators' */

class OperatorModes : public RegistryStore
{
  protected:
    void SetUp() override
    {
        RegistryStore::SetUp();
        struct group *gr = getgrnam(kGroup);
        if (geteuid() != 0 || gr == nullptr)
            GTEST_SKIP() << "needs root and group " << kGroup;
        group_ = gr->gr_gid;
        setenv("KIV_OPERATOR_GROUP", kGroup, 1);
        chmod(dir_.c_str(), 0711); /* the test's own directory above the root */
    }
    void TearDown() override
    {
        unsetenv("KIV_OPERATOR_GROUP");
        RegistryStore::TearDown();
    }

    /* Runs fn as the user nobody with the supplementary groups given. */
    static int as_nobody(std::vector<gid_t> groups, const std::function<int()> &fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(101);
            _exit(fn());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return 102;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
    }

    /* A reading as the process is now: the result, or 90 + the open's. */
    static int read_as_is(const char *path, const char *name)
    {
        kr_key *key = nullptr;
        int rc = kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key);
        if (rc != KR_OK)
            return rc;
        char buf[256];
        uint32_t size = sizeof buf;
        rc = kr_query_value(key, name, nullptr, buf, &size);
        kr_close_key(key);
        return rc;
    }

    /* The settings as an installer leaves them, written by root. */
    void install()
    {
        put_sz(kKey, "InstallDir", "/var/lib/tellurix");
        put_sz(kKey, "ServerCertPass", "s3cret");
        put_sz(kKey, "clientcertPASS", "t0p");
        put(kKey, "KivState", KR_DWORD, "\1\0\0\0", 4);
        put_sz("SOFTWARE\\Tellurix\\1.4\\Logs", "File3", "ON,NAME=/var/log/x.log");
        put_sz("SYSTEM\\Services\\kivsvc", "Program", "/usr/sbin/kivsvc");
    }

    mode_t mode_of(const std::string &path, gid_t *gid = nullptr)
    {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (gid)
            *gid = st.st_gid;
        return st.st_mode & 07777;
    }

    gid_t group_ = 0;
};

/* What a member of the group reads, and what nobody outside it reads; a
 * password file readable by the group, or a key directory closed to it,
 * fails here. */
TEST_F(OperatorModes, MemberReadsAllButSecretsOutsiderReadsNothing)
{
    install();
    struct Case {
        const char *path, *name;
        int member, outsider;
    } cases[] = {
        {kKey, "InstallDir", KR_OK, KR_ERR_ACCESS_DENIED},
        {kKey, "KivState", KR_OK, KR_ERR_ACCESS_DENIED},
        {"SOFTWARE\\Tellurix\\1.4\\Logs", "File3", KR_OK, KR_ERR_ACCESS_DENIED},
        {"SYSTEM\\Services\\kivsvc", "Program", KR_OK, KR_ERR_ACCESS_DENIED},
        {kKey, "ServerCertPass", KR_ERR_ACCESS_DENIED, KR_ERR_ACCESS_DENIED},
        {kKey, "CLIENTCERTPASS", KR_ERR_ACCESS_DENIED, KR_ERR_ACCESS_DENIED},
        {kKey, "NoSuchValue", KR_ERR_NOT_FOUND, KR_ERR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(as_nobody({group_}, [&c] { return read_as_is(c.path, c.name); }), c.member)
            << c.path << " " << c.name << " as a member";
        EXPECT_EQ(as_nobody({}, [&c] { return read_as_is(c.path, c.name); }), c.outsider)
            << c.path << " " << c.name << " as an outsider";
    }
}

/* The member may read, never write: no write handle, no new key, no value. */
TEST_F(OperatorModes, MemberCannotWriteTheTree)
{
    install();
    int rc = as_nobody({group_}, [] {
        kr_key *key = nullptr;
        if (kr_open_key(KR_ROOT_MACHINE, kKey, KR_WRITE, &key) != KR_ERR_ACCESS_DENIED)
            return 1;
        if (kr_create_key(KR_ROOT_MACHINE, "SOFTWARE\\Tellurix\\1.4\\New", &key) !=
            KR_ERR_ACCESS_DENIED)
            return 2;
        if (kr_create_key(KR_ROOT_MACHINE, "SYSTEM\\Services\\evil", &key) != KR_ERR_ACCESS_DENIED)
            return 3;
        if (kr_delete_key(KR_ROOT_MACHINE, "SYSTEM\\Services\\kivsvc", true) !=
            KR_ERR_ACCESS_DENIED)
            return 4;
        if (kr_apply_modes(KR_ROOT_MACHINE, "") != KR_ERR_ACCESS_DENIED)
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    std::string out;
    EXPECT_EQ(get("SYSTEM\\Services\\kivsvc", "Program", nullptr, &out), KR_OK);
}

TEST_F(OperatorModes, RootGivesGroupModesAndKeepsSecretsToItself)
{
    install();
    gid_t gid = 0;
    EXPECT_EQ(mode_of(root_, &gid), 0750u);
    EXPECT_EQ(gid, group_);
    const std::string key = key_dir("software\\tellurix\\1.4");
    EXPECT_EQ(mode_of(key, &gid), 0750u);
    EXPECT_EQ(gid, group_);
    EXPECT_EQ(mode_of(key + "/v.installdir", &gid), 0640u);
    EXPECT_EQ(gid, group_);
    EXPECT_EQ(mode_of(key + "/name"), 0640u);
    gid_t secret_gid = 0;
    EXPECT_EQ(mode_of(key + "/v.servercertpass", &secret_gid), 0600u);
    EXPECT_EQ(secret_gid, 0u);
    EXPECT_EQ(mode_of(key + "/v.clientcertpass"), 0600u);
}

TEST_F(OperatorModes, SecretRuleIsTheNamesEndInAnyCase)
{
    for (const char *yes : {"ServerCertPass", "clientcertpass", "PASS", "xPaSs"})
        EXPECT_TRUE(kr_is_secret(yes)) << yes;
    for (const char *no : {"", "Pas", "Passwordless", "PassMode", "InstallDir", "Bypass1"})
        EXPECT_FALSE(kr_is_secret(no)) << no;
}

/* A tree written while the group did not exist is root's alone; the next
 * write-open by root (or kr_apply_modes) opens it to the group, the
 * secrets excepted.  Without the fix-up the member reads nothing. */
TEST_F(OperatorModes, ExistingTreeFollowsWhenRootNextWrites)
{
    setenv("KIV_OPERATOR_GROUP", "kiv-no-such-group", 1);
    install();
    EXPECT_EQ(mode_of(key_dir("software\\tellurix\\1.4")), 0700u);
    EXPECT_EQ(mode_of(key_dir("software\\tellurix\\1.4") + "/v.installdir"), 0600u);
    EXPECT_EQ(as_nobody({group_}, [] { return read_as_is(kKey, "InstallDir"); }),
              KR_ERR_ACCESS_DENIED);

    setenv("KIV_OPERATOR_GROUP", kGroup, 1);
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_WRITE, &key), KR_OK);
    kr_close_key(key);
    EXPECT_EQ(as_nobody({group_}, [] { return read_as_is(kKey, "InstallDir"); }), KR_OK);
    EXPECT_EQ(as_nobody({group_}, [] { return read_as_is(kKey, "ServerCertPass"); }),
              KR_ERR_ACCESS_DENIED);
    /* a subkey that was not opened follows with kr_apply_modes */
    EXPECT_EQ(
        as_nobody({group_}, [] { return read_as_is("SOFTWARE\\Tellurix\\1.4\\Logs", "File3"); }),
        KR_ERR_ACCESS_DENIED);
    ASSERT_EQ(kr_apply_modes(KR_ROOT_MACHINE, ""), KR_OK);
    EXPECT_EQ(
        as_nobody({group_}, [] { return read_as_is("SOFTWARE\\Tellurix\\1.4\\Logs", "File3"); }),
        KR_OK);
    EXPECT_EQ(as_nobody({group_}, [] { return read_as_is(kKey, "clientcertPASS"); }),
              KR_ERR_ACCESS_DENIED);

    /* and back: the group gone, root's next write closes the tree again */
    setenv("KIV_OPERATOR_GROUP", "kiv-no-such-group", 1);
    ASSERT_EQ(kr_apply_modes(KR_ROOT_MACHINE, ""), KR_OK);
    EXPECT_EQ(as_nobody({group_}, [] { return read_as_is(kKey, "InstallDir"); }),
              KR_ERR_ACCESS_DENIED);
}

/* A secret file left readable by the group (an older release, a hand's
 * chmod) is closed again by root's next write-open. */
TEST_F(OperatorModes, OpenedSecretIsClosedAgain)
{
    install();
    const std::string file = key_dir("software\\tellurix\\1.4") + "/v.servercertpass";
    ASSERT_EQ(chown(file.c_str(), (uid_t)-1, group_), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_WRITE, &key), KR_OK);
    kr_close_key(key);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(as_nobody({group_}, [] { return read_as_is(kKey, "ServerCertPass"); }),
              KR_ERR_ACCESS_DENIED);
}

/* A dead writer's temporary is no reason for a reader to fail, nor for it
 * to touch the temporary: that is left to root's next write-open. */
TEST_F(OperatorModes, ReaderToleratesLeftoversItMayNotRemove)
{
    install();
    const std::string key = key_dir("software\\tellurix\\1.4");
    const std::string temp = key + "/t.999999.1";
    std::ofstream(temp) << "partial";
    chmod(temp.c_str(), 0600);
    const std::string group_temp = key + "/t.999999.2";
    std::ofstream(group_temp) << "partial";
    chown(group_temp.c_str(), (uid_t)-1, group_);
    chmod(group_temp.c_str(), 0640);
    struct stat st;
    for (int i = 0; i < 2; i++) /* the second read-open hits the sweep's memory */
        EXPECT_EQ(as_nobody({group_}, [] { return read_as_is(kKey, "InstallDir"); }), KR_OK);
    EXPECT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(stat(group_temp.c_str(), &st), 0);
    kr_key *k = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_WRITE, &k), KR_OK);
    kr_close_key(k);
    EXPECT_NE(stat(temp.c_str(), &st), 0);
    EXPECT_NE(stat(group_temp.c_str(), &st), 0);
}

} // namespace
