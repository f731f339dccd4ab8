/*
 * operator_values_test.cc - the operators' settings through the request
 * socket: a member of the operator group, as the user nobody, has the
 * tray's own values written and reads them back; every other key and value
 * (a service's program, the log channels, the server, the installation
 * directory, the passwords), a wrong type or malformed data is refused and
 * leaves the store as it was; a user outside the group is refused all.
 */
#include "platform/scm/tests/scm_fixture.h"

#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

const char kKey[] = "SOFTWARE\\Tellurix\\1.4";
const char kGroup[] = "daemon"; /* standing for the operators' group */
const uid_t kNobody = 65534;

class OperatorValues : public ServiceStore
{
  protected:
    void SetUp() override
    {
        ServiceStore::SetUp();
        struct group *gr = getgrnam(kGroup);
        if (geteuid() != 0 || gr == nullptr)
            GTEST_SKIP() << "needs root and group " << kGroup;
        group_ = gr->gr_gid;
        setenv("KIV_OPERATOR_GROUP", kGroup, 1);
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        /* as the installer leaves them */
        set(kKey, "InstallDir", KR_SZ, "/opt/t", 7);
        set(kKey, "SoapServer", KR_SZ, "https://a/", 11);
        set(kKey, "ServerCertPass", KR_SZ, "pw", 3);
        set(kKey, "KivState", KR_DWORD, "\1\0\0\0", 4);
        set("SOFTWARE\\Tellurix\\1.4\\Logs", "File3", KR_SZ, "ON", 3);
        install("X", "/usr/sbin/x", SCM_START_DEMAND);
        ASSERT_EQ(scm_request_server_start(group_, &server_), SCM_OK);
        ASSERT_EQ(chmod((dir_ + "/run").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        scm_request_server_stop(server_);
        unsetenv("KIV_OPERATOR_GROUP");
        ServiceStore::TearDown();
    }

    static void set(const char *path, const char *name, uint32_t type, const void *data,
                    uint32_t size)
    {
        kr_key *key = nullptr;
        ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, path, &key), KR_OK);
        ASSERT_EQ(kr_set_value(key, name, type, data, size), KR_OK);
        kr_close_key(key);
    }
    /* The value's bytes as stored, "<missing>" or "<error n>". */
    static std::string stored(const char *path, const char *name)
    {
        kr_key *key = nullptr;
        int rc = kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key);
        if (rc == KR_ERR_NOT_FOUND)
            return "<missing>";
        if (rc != KR_OK)
            return "<error " + std::to_string(rc) + ">";
        char buf[2048];
        uint32_t size = sizeof buf;
        rc = kr_query_value(key, name, nullptr, buf, &size);
        kr_close_key(key);
        if (rc == KR_ERR_NOT_FOUND)
            return "<missing>";
        return rc == KR_OK ? std::string(buf, size) : "<error " + std::to_string(rc) + ">";
    }

    /* Runs fn as the user nobody with the supplementary groups given; its
     * result (an SCM_ or KR_ code below 250), 250 and up for the set-up. */
    static int as_nobody(std::vector<gid_t> groups, const std::function<int()> &fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 ||
                setuid(kNobody) != 0)
                _exit(250);
            int rc = fn();
            _exit(rc >= 0 && rc < 250 ? rc : rc == SCM_ERR_IO ? 252 : 251);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    static int request(const char *key, const char *name, uint32_t type, const std::string &data)
    {
        return scm_request_set_value(key, name, type, data.data(), (uint32_t)data.size());
    }

    gid_t group_ = 0;
    scm_request_server *server_ = nullptr;
};

const std::string kState3("\3\0\0\0", 4);
const std::string kZero("\0\0\0\0", 4);
const std::string kAdapters("eth0-10.0.0.1-1\0eth1-0.0.0.0-0\0\0", 32);

/* What the tray writes lands, in the store, and the member reads it back
 * itself (the tree is readable by the group). */
TEST_F(OperatorValues, MemberWritesTheTraysValuesAndReadsThemBack)
{
    int rc = as_nobody({group_}, [] {
        int r = request(kKey, "KivState", KR_DWORD, kState3);
        if (r == SCM_OK)
            r = request(kKey, "warnonstop", KR_DWORD, kZero);
        if (r == SCM_OK)
            r = request(kKey, "Adapters", KR_MULTI_SZ, kAdapters);
        if (r == SCM_OK)
            r = request(kKey, "Adapters", KR_MULTI_SZ, std::string(1, '\0')); /* the empty list */
        if (r == SCM_OK)
            r = request(kKey, "Adapters", KR_MULTI_SZ, kAdapters);
        if (r != SCM_OK)
            return r;
        return stored(kKey, "KivState") == kState3 && stored(kKey, "Adapters") == kAdapters ? 0
                                                                                            : 249;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(stored(kKey, "KivState"), kState3);
    EXPECT_EQ(stored(kKey, "WarnOnStop"), kZero);
    EXPECT_EQ(stored(kKey, "Adapters"), kAdapters);
    /* stored under its own spelling, whatever the request's */
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    char name[64];
    bool spelt = false;
    for (uint32_t i = 0; kr_enum_value(key, i, name, sizeof name, nullptr, nullptr) == KR_OK; i++)
        spelt = spelt || strcmp(name, "WarnOnStop") == 0;
    kr_close_key(key);
    EXPECT_TRUE(spelt);
}

/* Nothing but those three values, and those only well formed: a refused
 * write changes nothing. */
TEST_F(OperatorValues, EveryOtherKeyOrValueIsRefusedAndChangesNothing)
{
    const std::string evil("/tmp/evil\0", 10);
    struct Case {
        const char *key, *name;
        uint32_t type;
        std::string data;
        int want;
        const char *check_key, *check_name;
    } cases[] = {
        {kKey, "SoapServer", KR_SZ, evil, SCM_ERR_ACCESS_DENIED, kKey, "SoapServer"},
        {kKey, "InstallDir", KR_SZ, evil, SCM_ERR_ACCESS_DENIED, kKey, "InstallDir"},
        {kKey, "ServerCertPass", KR_SZ, evil, SCM_ERR_ACCESS_DENIED, kKey, "ServerCertPass"},
        {kKey, "ServerCert", KR_SZ, evil, SCM_ERR_ACCESS_DENIED, kKey, "ServerCert"},
        {"SOFTWARE\\Tellurix\\1.4\\Logs", "File3", KR_SZ, evil, SCM_ERR_ACCESS_DENIED,
         "SOFTWARE\\Tellurix\\1.4\\Logs", "File3"},
        {"SOFTWARE\\Tellurix\\1.4\\Logs", "KivState", KR_DWORD, kState3, SCM_ERR_ACCESS_DENIED,
         "SOFTWARE\\Tellurix\\1.4\\Logs", "KivState"},
        {"SYSTEM\\Services\\X", "Program", KR_SZ, evil, SCM_ERR_ACCESS_DENIED,
         "SYSTEM\\Services\\X", "Program"},
        {"SYSTEM\\Services\\X", "KivState", KR_DWORD, kState3, SCM_ERR_ACCESS_DENIED,
         "SYSTEM\\Services\\X", "KivState"},
        {"SOFTWARE\\Tellurix\\1.4\\", "KivState", KR_DWORD, kState3, SCM_ERR_ACCESS_DENIED, kKey,
         "KivState"},
        {"\\SOFTWARE\\Tellurix\\1.4", "KivState", KR_DWORD, kState3, SCM_ERR_ACCESS_DENIED, kKey,
         "KivState"},
        {"", "KivState", KR_DWORD, kState3, SCM_ERR_ACCESS_DENIED, "", "KivState"},
        {kKey, "KivState", KR_SZ, std::string("3\0", 2), SCM_ERR_INVALID_PARAM, kKey, "KivState"},
        {kKey, "KivState", KR_DWORD, std::string("\3\0", 2), SCM_ERR_INVALID_PARAM, kKey,
         "KivState"},
        {kKey, "Adapters", KR_SZ, kAdapters, SCM_ERR_INVALID_PARAM, kKey, "Adapters"},
        {kKey, "Adapters", KR_MULTI_SZ, std::string("eth0-1", 6), SCM_ERR_INVALID_PARAM, kKey,
         "Adapters"},
        {kKey, "Adapters", KR_MULTI_SZ, std::string("eth0-1\0", 7), SCM_ERR_INVALID_PARAM, kKey,
         "Adapters"},
        {kKey, "Adapters", KR_MULTI_SZ, "", SCM_ERR_INVALID_PARAM, kKey, "Adapters"},
        {kKey, "Adapters", KR_MULTI_SZ, std::string(SCM_MAX_OPERATOR_DATA + 1, '\0'),
         SCM_ERR_INVALID_PARAM, kKey, "Adapters"},
    };
    for (const Case &c : cases) {
        std::string before = stored(c.check_key, c.check_name);
        EXPECT_EQ(as_nobody({group_}, [&c] { return request(c.key, c.name, c.type, c.data); }),
                  c.want)
            << "[" << c.key << "] " << c.name;
        EXPECT_EQ(stored(c.check_key, c.check_name), before) << "[" << c.key << "] " << c.name;
    }
}

/* A write request as bytes (header, then the value part): the server's
 * result, as root sends it. */
uint32_t send_raw(const std::string &path, const std::string &bytes)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0 ||
        send(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size()) {
        close(fd);
        return 0xffffffffu;
    }
    shutdown(fd, SHUT_WR);
    uint8_t answer[36] = {};
    ssize_t n = recv(fd, answer, sizeof answer, MSG_WAITALL);
    close(fd);
    uint32_t result = 0xfffffffeu;
    if (n == 36)
        memcpy(&result, answer + 4, 4);
    return result;
}

std::string header(const char *name)
{
    std::string h("ORSK\4\0\0\0", 8);
    std::string n(name);
    n.resize(204, '\0');
    return h + n;
}

std::string value_part(const std::string &key, uint32_t type, uint32_t size,
                       const std::string &data)
{
    std::string k = key;
    k.resize(256, '\0');
    std::string v = k + std::string((const char *)&type, 4) + std::string((const char *)&size, 4);
    std::string d = data;
    d.resize(SCM_MAX_OPERATOR_DATA, '\0');
    return v + d;
}

/* Malformed writes are refused with the store unchanged, and the server
 * goes on serving. */
TEST_F(OperatorValues, MalformedWriteIsRefusedAndServingGoesOn)
{
    const std::string path = dir_ + "/run/scm/requests";
    struct Case {
        std::string bytes;
        uint32_t want;
    } cases[] = {
        {header("KivState"), SCM_ERR_INVALID_PARAM}, /* no value part */
        {header("KivState") + value_part(kKey, KR_DWORD, 4, kState3).substr(0, 300),
         SCM_ERR_INVALID_PARAM}, /* short value part */
        {header("KivState") + value_part(std::string(256, 'k'), KR_DWORD, 4, kState3),
         SCM_ERR_ACCESS_DENIED}, /* key without its terminator */
        {header("Adapters") + value_part(kKey, KR_MULTI_SZ, 0xffffffffu, ""),
         SCM_ERR_INVALID_PARAM}, /* size beyond the data */
        {header("Adapters") + value_part(kKey, KR_MULTI_SZ, SCM_MAX_OPERATOR_DATA + 1, ""),
         SCM_ERR_INVALID_PARAM},
        {std::string("ORSK\4\0\0\0", 8) + std::string(204, 'n') +
             value_part(kKey, KR_DWORD, 4, kState3),
         SCM_ERR_INVALID_PARAM}, /* name without its terminator */
    };
    for (const Case &c : cases) {
        EXPECT_EQ(send_raw(path, c.bytes), c.want);
        EXPECT_EQ(stored(kKey, "KivState"), std::string("\1\0\0\0", 4));
        EXPECT_EQ(stored(kKey, "Adapters"), "<missing>");
    }
    EXPECT_EQ(send_raw(path, header("KivState") + value_part(kKey, KR_DWORD, 4, kState3)),
              (uint32_t)SCM_OK);
    EXPECT_EQ(stored(kKey, "KivState"), kState3);
}

/* Outside the group nothing goes through: not by the socket's mode, and
 * not by the server's own check when the socket is opened to all. */
TEST_F(OperatorValues, OutsiderIsRefusedEvenTheTraysValues)
{
    for (int open_socket = 0; open_socket < 2; open_socket++) {
        if (open_socket) {
            ASSERT_EQ(chmod((dir_ + "/run/scm/requests").c_str(), 0666), 0);
        }
        EXPECT_EQ(as_nobody({}, [] { return request(kKey, "KivState", KR_DWORD, kState3); }),
                  SCM_ERR_ACCESS_DENIED);
        EXPECT_EQ(as_nobody({}, [] { return request(kKey, "Adapters", KR_MULTI_SZ, kAdapters); }),
                  SCM_ERR_ACCESS_DENIED);
        EXPECT_EQ(stored(kKey, "KivState"), std::string("\1\0\0\0", 4));
        EXPECT_EQ(stored(kKey, "Adapters"), "<missing>");
    }
}

} // namespace
