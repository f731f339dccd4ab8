/*
 * registry_fixture.h - a fresh registry store per test: a unique temporary
 * directory whose "root" subdirectory (not yet created) is the store's root,
 * removed with everything in it after the test; helpers for the common
 * calls; and a way to run code in a child process as an unprivileged user.
 */
#ifndef PLATFORM_REGISTRY_TESTS_REGISTRY_FIXTURE_H
#define PLATFORM_REGISTRY_TESTS_REGISTRY_FIXTURE_H

#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class RegistryStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kr_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        root_ = dir_ + "/root";
        setenv("KIV_REGISTRY_DIR", root_.c_str(), 1);
        /* root-only modes, whatever groups this machine has; the tests of
         * the operator group's modes name theirs */
        setenv("KIV_OPERATOR_GROUP", "kiv-no-such-group", 1);
    }
    void TearDown() override
    {
        unsetenv("KIV_REGISTRY_DIR");
        unsetenv("KIV_OPERATOR_GROUP");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* Creates path and writes one value; fails the test on any error. */
    void put(const char *path, const char *name, uint32_t type, const void *data, uint32_t size)
    {
        kr_key *key = nullptr;
        ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, path, &key), KR_OK);
        ASSERT_EQ(kr_set_value(key, name, type, data, size), KR_OK);
        ASSERT_EQ(kr_close_key(key), KR_OK);
    }
    void put_sz(const char *path, const char *name, const std::string &text)
    {
        put(path, name, KR_SZ, text.c_str(), (uint32_t)text.size() + 1);
    }

    /* Reads a value whole; returns the result code, bytes into *out. */
    int get(const char *path, const char *name, uint32_t *type, std::string *out)
    {
        kr_key *key = nullptr;
        int rc = kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key);
        if (rc != KR_OK)
            return rc;
        std::string buf(KR_MAX_DATA + 2, '\0');
        uint32_t size = (uint32_t)buf.size();
        rc = kr_query_value(key, name, type, &buf[0], &size);
        kr_close_key(key);
        if (rc == KR_OK)
            *out = buf.substr(0, size);
        return rc;
    }

    /* Directory of a key, as the store lays it out (tests that damage it). */
    std::string key_dir(const std::string &folded_path) const
    {
        std::string d = root_;
        size_t start = 0;
        while (start <= folded_path.size() && !folded_path.empty()) {
            size_t end = folded_path.find('\\', start);
            if (end == std::string::npos)
                end = folded_path.size();
            d += "/k." + folded_path.substr(start, end - start);
            start = end + 1;
        }
        return d;
    }

    /* Entries of a key directory besides the key's own name file. */
    static size_t stored_entries(const std::string &dir)
    {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            n += e.path().filename() != "name";
        return n;
    }

    /* Runs fn in a child process, as the user nobody when we are root, and
     * gives its result (an exit code below 100), or 100 + n for failures of
     * the set-up. */
    static int run_unprivileged(const std::function<int()> &fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(101);
            _exit(fn());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return 102;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
    }

    std::string dir_;
    std::string root_;
};

#endif
