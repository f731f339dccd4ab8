/*
 * linux_own_ns.cc - the network namespace of the backend's own, made
 * without CAP_SYS_ADMIN.
 *
 * A child process leaves the host's user and network namespaces for new
 * ones (a user namespace needs no capability to make; the child has every
 * capability there, and that user namespace owns the new network
 * namespace), turns IPv6 off there and makes the sockets the
 * backend needs in it: a socket keeps the namespace it was made in.  It
 * hands them over a socket pair, the namespace's own descriptor first
 * (for moving a veth end there), and stays to make packet sockets on
 * request.  The process, euid 0 in the parent user namespace that the
 * child's belongs to, has every capability in the child's namespaces: it
 * moves links there and configures them with its CAP_NET_ADMIN.
 *
 * The child ends when the pair closes, which is when the process ends,
 * however it ends (and by its parent-death signal besides): the namespace
 * then goes with the last descriptor of the process.
 *
 * The child runs async-signal-safe calls only (the process has threads).
 * All on the host's thread.
 */
#include "platform/ndis/linux_internal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ndl
{

namespace
{

int helper_fd = -1; /* our end of the pair; -1: no child */
pid_t helper_pid = -1;

struct socket_request {
    int domain, type, protocol;
};

const int kFirstFds = 3; /* the namespace, a datagram and an rtnetlink socket */

/* In the child. */
int write_file(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t length = (ssize_t)strlen(value);
    ssize_t n = write(fd, value, (size_t)length);
    close(fd);
    return n == length ? 0 : -1;
}

/* A message of one int, *error (in both processes). */
void prepare(struct msghdr *msg, struct iovec *iov, int *error)
{
    iov->iov_base = error;
    iov->iov_len = sizeof *error;
    memset(msg, 0, sizeof *msg);
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
}

/* In the child: error (errno or 0) and the fds; best effort. */
void answer(int sv, int error, const int *fds, int count)
{
    struct iovec iov;
    struct msghdr msg;
    prepare(&msg, &iov, &error);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFirstFds)];
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)count);
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)count);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * (size_t)count);
    }
    sendmsg(sv, &msg, MSG_NOSIGNAL);
    for (int i = 0; i < count; i++)
        close(fds[i]);
}

/* In the child: only the pair stays open (descriptors of the process kept
 * here would keep their sockets, and what they are bound to, alive). */
void close_others(int sv)
{
    if (sv > 3 && syscall(SYS_close_range, 3u, (unsigned)sv - 1, 0u) != 0) {
        for (int fd = 3; fd < sv; fd++)
            close(fd);
    }
    if (syscall(SYS_close_range, (unsigned)sv + 1, UINT_MAX, 0u) != 0) {
        struct rlimit limit;
        int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                      ? (int)limit.rlim_cur
                      : 1048576;
        for (int fd = sv + 1; fd < top; fd++)
            close(fd);
    }
}

[[noreturn]] void helper(int sv, pid_t parent)
{
    /* the host's thread forked us, and lives as long as the process */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_others(sv);
    int fds[kFirstFds] = {-1, -1, -1};
    /* No uid map: the child's capabilities in its user namespace are what
     * it needs, not a uid there (mapping its root to ours would need
     * CAP_SETFCAP). */
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        answer(sv, errno, fds, 0);
        _exit(1);
    }
    /* the driver's ends made here never get IPv6 */
    write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    fds[0] = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    fds[1] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fds[2] = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    for (int fd : fds)
        if (fd < 0) {
            int e = errno;
            for (int other : fds)
                if (other >= 0)
                    close(other);
            answer(sv, e, fds, 0);
            _exit(1);
        }
    answer(sv, 0, fds, kFirstFds);
    for (;;) {
        socket_request request;
        ssize_t n = recv(sv, &request, sizeof request, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != (ssize_t)sizeof request)
            _exit(0); /* the process has ended */
        int fd = socket(request.domain, request.type, request.protocol);
        answer(sv, fd < 0 ? errno : 0, &fd, fd < 0 ? 0 : 1);
    }
}

/* The child's answer: its error, or 0 and up to count fds in fds. */
int receive_answer(int *fds, int count)
{
    int error = 0;
    struct iovec iov;
    struct msghdr msg;
    prepare(&msg, &iov, &error);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFirstFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(helper_fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof error)
        return n < 0 ? errno : EPIPE;
    int got = 0;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        got = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    int passed[kFirstFds];
    if (got > kFirstFds)
        got = kFirstFds;
    if (got > 0)
        memcpy(passed, CMSG_DATA(c), sizeof(int) * (size_t)got);
    if (error == 0 && got != count)
        error = EPROTO;
    for (int i = 0; i < got; i++) {
        if (error == 0)
            fds[i] = passed[i];
        else
            close(passed[i]);
    }
    return error;
}

void end_helper()
{
    if (helper_fd >= 0)
        close(helper_fd);
    helper_fd = -1;
    if (helper_pid > 0)
        waitpid(helper_pid, nullptr, 0);
    helper_pid = -1;
}

} // namespace

int own_ns_open(int *ns_fd, int *ioctl_fd, int *link_fd)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        fprintf(stderr, "ndis linux: no namespace of our own: %s\n", strerror(errno));
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        helper(sv[1], parent);
    close(sv[1]);
    if (pid < 0) {
        fprintf(stderr, "ndis linux: no namespace of our own: %s\n", strerror(errno));
        close(sv[0]);
        return -1;
    }
    helper_fd = sv[0];
    helper_pid = pid;
    int fds[kFirstFds];
    int e = receive_answer(fds, kFirstFds);
    if (e != 0) {
        fprintf(stderr, "ndis linux: no namespace of our own: %s\n", strerror(e));
        end_helper();
        return -1;
    }
    *ns_fd = fds[0];
    *ioctl_fd = fds[1];
    *link_fd = fds[2];
    return 0;
}

int own_ns_socket(int domain, int type, int protocol)
{
    if (helper_fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    socket_request request = {domain, type, protocol};
    if (send(helper_fd, &request, sizeof request, MSG_NOSIGNAL) != (ssize_t)sizeof request)
        return -1;
    int fd = -1;
    int e = receive_answer(&fd, 1);
    if (e != 0) {
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace ndl
