/*
 * registry_process_test.cc - the registry store between real processes:
 * several writers of one key at once (as the service and the tray are),
 * a reader beside them, and writers killed in the middle of a write.
 */
#include "platform/registry/tests/registry_fixture.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace
{

const char kKey[] = "SOFTWARE\\Tellurix\\1.4\\Race";
const int kWriters = 4;
const uint32_t kRounds = 150;
const size_t kShared = 4000;

/* Pattern of writer k: kShared bytes of one letter, then the terminator. */
std::string pattern(int k, size_t len = kShared)
{
    return std::string(len, (char)('a' + k));
}

/* True when buf[0..size) is one writer's whole pattern and its terminator. */
bool whole_pattern(const char *buf, uint32_t size, size_t len)
{
    if (size != len + 1 || buf[len] != '\0' || buf[0] < 'a' || buf[0] > 'z')
        return false;
    for (size_t i = 1; i < len; i++)
        if (buf[i] != buf[0])
            return false;
    return true;
}

/* Child body: creates the key itself (the others do so at the same time),
 * then counts its own value up and rewrites the shared one. */
int writer(int k)
{
    kr_key *key = nullptr;
    if (kr_create_key(KR_ROOT_MACHINE, kKey, &key) != KR_OK)
        return 1;
    char own[8];
    snprintf(own, sizeof own, "P%d", k);
    std::string shared = pattern(k);
    for (uint32_t i = 1; i <= kRounds; i++) {
        if (kr_set_value(key, own, KR_DWORD, &i, 4) != KR_OK)
            return 2;
        if (kr_set_value(key, "Shared", KR_SZ, shared.c_str(), (uint32_t)kShared + 1) != KR_OK)
            return 3;
    }
    kr_close_key(key);
    return 0;
}

/* Child body: reads the shared value until the stop file appears; any read
 * that is neither "not there yet" nor a whole pattern fails. */
int reader(const std::string &stop)
{
    std::vector<char> buf(kShared + 16);
    for (;;) {
        bool last = access(stop.c_str(), F_OK) == 0;
        kr_key *key = nullptr;
        int rc = kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key);
        if (rc == KR_OK) {
            uint32_t size = (uint32_t)buf.size();
            rc = kr_query_value(key, "Shared", nullptr, buf.data(), &size);
            kr_close_key(key);
            if (rc == KR_OK && !whole_pattern(buf.data(), size, kShared))
                return 1;
        }
        if (rc != KR_OK && rc != KR_ERR_NOT_FOUND)
            return 2;
        if (last)
            return 0;
    }
}

int wait_for(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(RegistryStore, ConcurrentWritersOfOneKeyLoseNothing)
{
    const std::string stop = dir_ + "/stop";
    pid_t read_pid = fork();
    if (read_pid == 0)
        _exit(reader(stop));
    std::vector<pid_t> pids;
    for (int k = 0; k < kWriters; k++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(writer(k));
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        EXPECT_EQ(wait_for(pid), 0);
    FILE *f = fopen(stop.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(wait_for(read_pid), 0) << "the reader saw a torn value";

    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    for (int k = 0; k < kWriters; k++) {
        char own[8];
        snprintf(own, sizeof own, "P%d", k);
        uint32_t v = 0, size = 4, type = 0;
        ASSERT_EQ(kr_query_value(key, own, &type, &v, &size), KR_OK) << own;
        EXPECT_EQ(type, (uint32_t)KR_DWORD);
        EXPECT_EQ(v, kRounds) << own;
    }
    std::vector<char> buf(kShared + 16);
    uint32_t size = (uint32_t)buf.size();
    ASSERT_EQ(kr_query_value(key, "Shared", nullptr, buf.data(), &size), KR_OK);
    EXPECT_TRUE(whole_pattern(buf.data(), size, kShared));
    std::set<std::string> names;
    char name[64];
    for (uint32_t i = 0; kr_enum_value(key, i, name, sizeof name, nullptr, nullptr) == KR_OK; i++)
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"P0", "P1", "P2", "P3", "Shared"}));
    kr_close_key(key);
    /* Every writer finished: no temporary file stays behind. */
    EXPECT_EQ(stored_entries(key_dir("software\\tellurix\\1.4\\race")), names.size());
}

void die_now()
{
    raise(SIGKILL);
}

/* A writer stopped half-way: says so on pause_ready, goes on when a byte
 * comes on pause_go. */
int pause_ready = -1, pause_go = -1;
void pause_here()
{
    char c = 0;
    if (write(pause_ready, "p", 1) != 1 || read(pause_go, &c, 1) != 1)
        _exit(4);
}

TEST_F(RegistryStore, WriterKilledMidWriteLeavesTheOldValue)
{
    put_sz(kKey, "ServerCert", "old.pem");
    pid_t pid = fork();
    if (pid == 0) {
        kr_key *key = nullptr;
        if (kr_open_key(KR_ROOT_MACHINE, kKey, KR_WRITE, &key) != KR_OK)
            _exit(1);
        kr_set_write_hook(die_now);
        std::string text = "a-much-longer-new-name.pem";
        kr_set_value(key, "ServerCert", KR_SZ, text.c_str(), (uint32_t)text.size() + 1);
        _exit(2);
    }
    ASSERT_EQ(wait_for(pid), 100 + SIGKILL);

    /* The half-written file is there, and is no value. */
    const std::string dir = key_dir("software\\tellurix\\1.4\\race");
    EXPECT_EQ(stored_entries(dir), 2u);
    std::string got;
    ASSERT_EQ(get(kKey, "ServerCert", nullptr, &got), KR_OK);
    EXPECT_EQ(got, std::string("old.pem", 8));
    EXPECT_EQ(stored_entries(dir), 1u) << "the read's open swept it";
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    char name[64];
    EXPECT_EQ(kr_enum_value(key, 0, name, sizeof name, nullptr, nullptr), KR_OK);
    EXPECT_EQ(kr_enum_value(key, 1, name, sizeof name, nullptr, nullptr), KR_ERR_NO_MORE_ITEMS);
    kr_close_key(key);
    /* The next write succeeds beside it. */
    put_sz(kKey, "ServerCert", "new.pem");
    ASSERT_EQ(get(kKey, "ServerCert", nullptr, &got), KR_OK);
    EXPECT_EQ(got, std::string("new.pem", 8));
}

/* A hundred writers of large values killed half-way within a moment leave
 * nothing behind once the key is opened again, while a writer that is
 * still at work (stopped half-way) keeps its file and finishes its write. */
TEST_F(RegistryStore, KilledWritersLeaveNothingAndALiveWriterKeepsItsFile)
{
    put_sz(kKey, "ServerCert", "old.pem");
    const std::string dir = key_dir("software\\tellurix\\1.4\\race");
    const size_t len = 100 * 1024;
    for (int i = 0; i < 100; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            kr_key *key = nullptr;
            if (kr_open_key(KR_ROOT_MACHINE, kKey, KR_WRITE, &key) != KR_OK)
                _exit(1);
            kr_set_write_hook(die_now);
            std::string text = pattern(i % 26, len);
            kr_set_value(key, "Big", KR_SZ, text.c_str(), (uint32_t)len + 1);
            _exit(2);
        }
        ASSERT_EQ(wait_for(pid), 100 + SIGKILL);
    }
    /* each writer's open swept its predecessor's file: only the last stays */
    EXPECT_EQ(stored_entries(dir), 2u);

    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pause_ready = ready[1];
    pause_go = go[0];
    pid_t live = fork();
    if (live == 0) {
        kr_key *key = nullptr;
        if (kr_open_key(KR_ROOT_MACHINE, kKey, KR_WRITE, &key) != KR_OK)
            _exit(1);
        kr_set_write_hook(pause_here);
        std::string text = pattern(25, len);
        _exit(kr_set_value(key, "Big", KR_SZ, text.c_str(), (uint32_t)len + 1) == KR_OK ? 0 : 3);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    std::string got;
    ASSERT_EQ(get(kKey, "ServerCert", nullptr, &got), KR_OK); /* a read's open */
    EXPECT_EQ(stored_entries(dir), 2u) << "the dead writers' files are gone, the live one's stays";
    put_sz(kKey, "Other", "x"); /* a write's open */
    EXPECT_EQ(stored_entries(dir), 3u);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_for(live), 0) << "the live writer's write went through";
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
    ASSERT_EQ(get(kKey, "Big", nullptr, &got), KR_OK);
    EXPECT_TRUE(whole_pattern(got.data(), (uint32_t)got.size(), len));
    EXPECT_EQ(got[0], 'z');
    EXPECT_EQ(stored_entries(dir), 3u); /* ServerCert, Other, Big */
}

/* Kills a writer of large values wherever it happens to be, several times;
 * the value read afterwards is always one whole version. */
TEST_F(RegistryStore, WriterKilledAnywhereNeverTearsAValue)
{
    const size_t len = 256 * 1024;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        pid_t pid = fork();
        if (pid == 0) {
            kr_key *key = nullptr;
            if (kr_create_key(KR_ROOT_MACHINE, kKey, &key) != KR_OK)
                _exit(1);
            for (int k = 0;; k = (k + 1) % 26) {
                std::string text = pattern(k, len);
                kr_set_value(key, "Big", KR_SZ, text.c_str(), (uint32_t)len + 1);
            }
        }
        /* Wait until the writer has replaced the value a few times. */
        std::vector<char> buf(len + 16);
        std::set<char> seen;
        while (seen.size() < 3) {
            kr_key *key = nullptr;
            if (kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key) != KR_OK)
                continue;
            uint32_t size = (uint32_t)buf.size();
            if (kr_query_value(key, "Big", nullptr, buf.data(), &size) == KR_OK) {
                EXPECT_TRUE(whole_pattern(buf.data(), size, len));
                seen.insert(buf[0]);
            }
            kr_close_key(key);
        }
        kill(pid, SIGKILL);
        ASSERT_EQ(wait_for(pid), 100 + SIGKILL);
        std::string got;
        ASSERT_EQ(get(kKey, "Big", nullptr, &got), KR_OK);
        EXPECT_TRUE(whole_pattern(got.data(), (uint32_t)got.size(), len));
    }
}

} // namespace
