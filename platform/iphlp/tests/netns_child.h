/*
 * netns_child.h - runs a piece of a test in a child process inside a
 * network namespace of its own, so that what the test changes (forwarding,
 * nftables rules, addresses) never touches the machine's own namespace.
 * The namespace has no name and goes away with the child, whatever the
 * test does.  The body returns 0 for success or a number naming the step
 * that failed; gtest assertions do not work in the child.
 */
#ifndef PLATFORM_IPHLP_TESTS_NETNS_CHILD_H
#define PLATFORM_IPHLP_TESTS_NETNS_CHILD_H

#include <functional>
#include <vector>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

/* The body's result, 200 when the namespace could not be made, 201 when
 * the child did not exit normally. */
inline int run_in_new_netns(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(200);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}

/* Runs a program (a path and its arguments) and waits for it; its exit
 * code, or -1. */
inline int run_program(const std::vector<const char *> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const char *a : args)
            argv.push_back((char *)a);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

#endif
