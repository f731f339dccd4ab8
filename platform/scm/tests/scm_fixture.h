/*
 * scm_fixture.h - a fresh registry store and service run-time directory
 * per test, the test service program (scm_test_service) installed under a
 * name of the test's choosing, and the reaping of every service process the
 * test started: the test process is made the reaper of its orphans, so a
 * detached service comes back to it when it ends.
 */
#ifndef PLATFORM_SCM_TESTS_SCM_FIXTURE_H
#define PLATFORM_SCM_TESTS_SCM_FIXTURE_H

#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class ServiceStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char dir[] = "/tmp/scm_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        marker_ = dir_ + "/marker";
        setenv("KIV_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
        setenv("KIV_SCM_DIR", (dir_ + "/run/scm").c_str(), 1);
        setenv("KIV_TEST_SERVICE_MARKER", marker_.c_str(), 1);
        unsetenv("KIV_TEST_SERVICE_MODE");
    }
    void TearDown() override
    {
        for (const char *kind : {"running ", "child ", "silent "})
            for (int pid : marker_pids(kind))
                if (adopted(pid)) {
                    kill(pid, SIGKILL);
                    reap(pid);
                }
        reap_all();
        unsetenv("KIV_REGISTRY_DIR");
        unsetenv("KIV_SCM_DIR");
        unsetenv("KIV_TEST_SERVICE_MARKER");
        unsetenv("KIV_TEST_SERVICE_MODE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* Writes the service's key: its program and, unless 0, its start type. */
    void install(const char *name, const std::string &program, uint32_t start)
    {
        std::string path = std::string("SYSTEM\\Services\\") + name;
        kr_key *key = nullptr;
        ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, path.c_str(), &key), KR_OK);
        if (!program.empty()) {
            ASSERT_EQ(
                kr_set_value(key, "Program", KR_SZ, program.c_str(), (uint32_t)program.size() + 1),
                KR_OK);
        }
        if (start != 0) {
            ASSERT_EQ(kr_set_value(key, "Start", KR_DWORD, &start, 4), KR_OK);
        }
        kr_close_key(key);
    }
    void install_test_service(const char *name, uint32_t start)
    {
        install(name, KIV_TEST_SERVICE, start);
    }
    /* Installs a copy of the test service under a program name of this
     * test process's own, which process lookups can tell from the copies
     * that tests running beside it start; the program's name. */
    std::string install_own_test_service(const char *name, uint32_t start)
    {
        std::string program = "ktsvc" + std::to_string(getpid());
        std::string path = dir_ + "/" + program;
        std::filesystem::copy_file(KIV_TEST_SERVICE, path);
        chmod(path.c_str(), 0755);
        install(name, path, start);
        return program;
    }

    /* The Start value as stored, or 0 when missing. */
    uint32_t stored_start_type(const char *name)
    {
        std::string path = std::string("SYSTEM\\Services\\") + name;
        kr_key *key = nullptr;
        if (kr_open_key(KR_ROOT_MACHINE, path.c_str(), KR_READ, &key) != KR_OK)
            return 0;
        uint32_t v = 0, size = 4;
        if (kr_query_value(key, "Start", nullptr, &v, &size) != KR_OK)
            v = 0;
        kr_close_key(key);
        return v;
    }

    /* The service's status through a handle of its own. */
    scm_service_status status(const char *name)
    {
        scm_service_status st;
        memset(&st, 0, sizeof st);
        scm_handle *m = nullptr, *s = nullptr;
        EXPECT_EQ(scm_open_manager(SCM_MANAGER_CONNECT, &m), SCM_OK);
        EXPECT_EQ(scm_open_service(m, name, SCM_SERVICE_QUERY_STATUS, &s), SCM_OK);
        EXPECT_EQ(scm_query_status(s, &st), SCM_OK);
        scm_close_handle(s);
        scm_close_handle(m);
        return st;
    }

    /* Polls until the service reaches state (a bounded wait, not a
     * measurement). */
    bool wait_state(const char *name, uint32_t state)
    {
        for (int i = 0; i < 1000; i++) {
            if (status(name).currentState == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::vector<std::string> marker_lines()
    {
        std::vector<std::string> lines;
        std::ifstream in(marker_);
        std::string l;
        while (std::getline(in, l))
            lines.push_back(l);
        return lines;
    }
    bool has_marker(const std::string &line)
    {
        for (const std::string &l : marker_lines())
            if (l == line)
                return true;
        return false;
    }
    /* Pids of the marker lines that begin with prefix. */
    std::vector<int> marker_pids(const std::string &prefix)
    {
        std::vector<int> pids;
        for (const std::string &l : marker_lines())
            if (l.compare(0, prefix.size(), prefix) == 0)
                pids.push_back(atoi(l.c_str() + prefix.size()));
        return pids;
    }
    /* The pid of the service's process once it reported RUNNING; without
     * one, a failure and a pid no process has (never 0 or -1, which kill
     * and waitpid take for the test's whole process group or every
     * process). */
    int running_pid()
    {
        std::vector<int> p = marker_pids("running ");
        if (p.empty() || p.back() <= 0) {
            ADD_FAILURE() << "no service has said it runs";
            return std::numeric_limits<int>::max();
        }
        return p.back();
    }

    /* Waits for the service process (an orphan adopted by the test) to end;
     * its exit code, or 128 + signal. */
    int reap(int pid)
    {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0)
            if (errno != EINTR)
                return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    /* True when pid is a live or zombie child of the test (a pid already
     * reaped may belong to someone else by now). */
    static bool adopted(int pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size())
            return false;
        return atoi(text.c_str() + close + 4) == (int)getpid();
    }
    void reap_all()
    {
        int st;
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
    }

    std::string dir_, marker_;
};

#endif
