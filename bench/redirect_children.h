/*
 * The redirect benchmarks' clients (redirect_load, redirect_flood) spread
 * their connections over processes, not threads (OpenSSL's shared state,
 * one descriptor table): run_children forks them and collects what each
 * one reports through a pipe of its own.
 */
#ifndef BENCH_REDIRECT_CHILDREN_H
#define BENCH_REDIRECT_CHILDREN_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

/* Runs work(i) in child process i of n; each child writes the bytes work
 * returns to its pipe and ends.  The bytes of each child, in order (empty
 * for one that failed), once all have ended; false when a pipe or a fork
 * could not be made (no child is then left running unwaited). */
inline bool run_children(int n, const std::function<std::string(int)> &work,
                         std::vector<std::string> *results)
{
    std::vector<int> pipes;
    std::vector<pid_t> children;
    bool made = true;
    for (int i = 0; i < n && made; i++) {
        int fds[2];
        if (pipe(fds)) {
            made = false;
            break;
        }
        pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            made = false;
            break;
        }
        if (pid == 0) {
            close(fds[0]);
            std::string out = work(i);
            for (size_t off = 0; off < out.size();) {
                ssize_t w = write(fds[1], out.data() + off, out.size() - off);
                if (w <= 0)
                    _exit(1);
                off += (size_t)w;
            }
            _exit(0);
        }
        close(fds[1]);
        pipes.push_back(fds[0]);
        children.push_back(pid);
    }
    results->assign(pipes.size(), std::string());
    for (size_t i = 0; i < pipes.size(); i++) {
        char buf[65536];
        ssize_t r;
        while ((r = read(pipes[i], buf, sizeof(buf))) > 0)
            (*results)[i].append(buf, (size_t)r);
        close(pipes[i]);
    }
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    return made;
}

#endif
