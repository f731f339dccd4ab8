/*
 * process.cc - creation of programs with their standard streams on pipes,
 * waits, and termination through process descriptors (pidfd), which keep
 * naming the process they were opened on when its id is reused.
 *
 * Programs start through posix_spawn with an empty signal mask and every
 * signal at its default action: a caller that blocks SIGTERM for its own
 * signal thread (a service) must not hand that on to a program it starts.
 * The program gets its three standard streams and no other descriptor of
 * the caller, close-on-exec or not: a server's listening sockets held by a
 * program it started would keep its ports after it ended.
 * No lock; every call is independent.
 */
#include "platform/proc/proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

struct pr_process {
    int pidfd;
    uint32_t pid;
};

int pr_create_pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC);
}

static int add_stream(posix_spawn_file_actions_t *actions, int fd, int target)
{
    if (fd < 0)
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_RDWR, 0);
    return posix_spawn_file_actions_adddup2(actions, fd, target);
}

int pr_create_process(const char *const argv[], const pr_startup *startup, uint32_t *pid)
{
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') {
        errno = EINVAL;
        return -1;
    }
    pr_startup none = {-1, -1, -1};
    if (startup == nullptr)
        startup = &none;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = rc;
        return -1;
    }
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0)
        rc = add_stream(&actions, startup->stdinFd, 0);
    if (rc == 0)
        rc = add_stream(&actions, startup->stdoutFd, 1);
    if (rc == 0)
        rc = add_stream(&actions, startup->stderrFd, 2);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    if (rc == 0)
        rc = posix_spawn(&child, argv[0], &actions, &attr, (char *const *)argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    *pid = (uint32_t)child;
    return 0;
}

int pr_split_command_line(const char *line, char *buffer, uint32_t size, char **argv, int maxArgs)
{
    int count = 0;
    uint32_t used = 0;
    const char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == 0)
            break;
        if (count >= maxArgs - 1) {
            errno = E2BIG;
            return -1;
        }
        argv[count++] = buffer + used;
        bool quoted = false;
        while (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '"') {
                quoted = !quoted;
                p++;
                continue;
            }
            if (used + 1 >= size) {
                errno = E2BIG;
                return -1;
            }
            buffer[used++] = *p++;
        }
        if (quoted) {
            errno = EINVAL;
            return -1;
        }
        if (used >= size) {
            errno = E2BIG;
            return -1;
        }
        buffer[used++] = 0;
    }
    if (count == 0) {
        errno = EINVAL;
        return -1;
    }
    argv[count] = nullptr;
    return count;
}

int pr_wait_child(uint32_t pid, int *status)
{
    int st = 0;
    pid_t r;
    do
        r = waitpid((pid_t)pid, &st, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return 0;
}

int pr_open_process(uint32_t pid, pr_process **process)
{
    if (pid == 0 || pid > 0x7fffffff) {
        errno = ESRCH;
        return -1;
    }
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd < 0)
        return -1;
    /* signal 0 asks only whether the caller may signal it */
    if (syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    pr_process *p = (pr_process *)calloc(1, sizeof *p);
    if (p == nullptr) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    p->pidfd = fd;
    p->pid = pid;
    *process = p;
    return 0;
}

static int send_signal(pr_process *process, int sig)
{
    if (syscall(SYS_pidfd_send_signal, process->pidfd, sig, nullptr, 0) == 0)
        return 0;
    /* a process that ended already has got what the caller wanted */
    return errno == ESRCH ? 0 : -1;
}

int pr_terminate_process(pr_process *process)
{
    return send_signal(process, SIGKILL);
}

int pr_stop_process(pr_process *process)
{
    return send_signal(process, SIGTERM);
}

int pr_wait_process(pr_process *process, int timeoutMs)
{
    struct pollfd p = {process->pidfd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        return n == 0 ? 1 : 0;
    }
}

void pr_close_process(pr_process *process)
{
    if (process == nullptr)
        return;
    close(process->pidfd);
    free(process);
}
