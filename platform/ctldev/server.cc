/*
 * server.cc - the driver host's side of the control device.
 *
 * One accept thread takes connections, checks the peer's credentials and
 * hands each connection to a thread of its own, which reads request frames,
 * calls the host's dispatch routine and writes the answers.  A connection
 * whose frame is malformed is closed; the server goes on.
 *
 * The socket is bound under a temporary name, given mode 0660 and then
 * renamed into place, so that it is never reachable with looser permissions.
 *
 * Locks: the server's mutex guards the connection slots; it is never held
 * while dispatching or doing socket I/O.  Stop wakes every thread through
 * one eventfd and shuts the connection sockets down, so that threads
 * blocked in a read or in a write of a large answer return.
 */
#include "platform/ctldev/ctldev.h"
#include "platform/ctldev/frame.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace
{

const int kMaxConnections = 64;
const int kMaxPeerGroups = 1024;

struct connection {
    int fd = -1;
    bool used = false;
    std::atomic<bool> done{false};
    std::thread thread;
};

} // namespace

struct ctldev_server {
    char path[sizeof(sockaddr_un::sun_path)];
    int listen_fd = -1;
    int wake_fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    gid_t gid = 0; /* the socket's group when it was created */
    ctldev_dispatch_fn dispatch = nullptr;
    void *device = nullptr;
    std::thread acceptor;
    std::mutex mutex; /* guards conns */
    connection conns[kMaxConnections];
};

namespace
{

bool fill_address(sockaddr_un *addr, const char *path)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path, n);
    return true;
}

/* The group that may use the device: the socket's group as it stands now
 * (an operator may have changed it), or the one it was created with when
 * the path no longer names this server's socket. */
gid_t device_group(const ctldev_server *s)
{
    struct stat st;
    if (stat(s->path, &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino)
        return st.st_gid;
    return s->gid;
}

bool in_group(int fd, const ucred &cred, gid_t group)
{
    if (cred.gid == group)
        return true;
    static_assert(sizeof(gid_t) == 4, "peer groups are 32-bit");
    gid_t groups[kMaxPeerGroups];
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0)
        return false; /* more groups than we look at, or no support: refuse */
    for (socklen_t i = 0; i < len / sizeof(gid_t); i++)
        if (groups[i] == group)
            return true;
    return false;
}

bool peer_allowed(const ctldev_server *s, int fd)
{
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        fprintf(stderr, "control device: no credentials of a peer, connection refused\n");
        return false;
    }
    if (cred.uid == 0 || in_group(fd, cred, device_group(s)))
        return true;
    fprintf(stderr, "control device: refused a connection of uid %u gid %u\n", (unsigned)cred.uid,
            (unsigned)cred.gid);
    return false;
}

void dispatch_kind(ctldev_server *s, uint32_t kind)
{
    ctldev_io r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    s->dispatch(s->device, &r);
}

/* Reads a frame's remaining parts into fresh buffers and answers it.
 * Returns 0 to go on, -1 to end the connection. */
int serve_frame(ctldev_server *s, int fd, const uint8_t *head)
{
    uint32_t code = ctldev_get32(head + 4);
    uint32_t in_len = ctldev_get32(head + 8);
    uint32_t out_len = ctldev_get32(head + 12);
    uint32_t flags = ctldev_get32(head + 16);
    uint32_t method = CTLDEV_METHOD(code);
    bool direct = method == CTLDEV_METHOD_DIRECT_IN || method == CTLDEV_METHOD_DIRECT_OUT;
    if (ctldev_get32(head) != CTLDEV_MAGIC || in_len > CTLDEV_MAX_INPUT ||
        out_len > CTLDEV_MAX_OUTPUT || (flags & ~CTLDEV_FRAME_OUTPUT) != 0 ||
        ((flags & CTLDEV_FRAME_OUTPUT) && !direct)) {
        fprintf(stderr, "control device: malformed request, connection closed\n");
        return -1;
    }
    uint32_t sys_len = direct || in_len > out_len ? in_len : out_len;
    uint8_t *sys = static_cast<uint8_t *>(calloc(sys_len ? sys_len : 1, 1));
    uint8_t *out = direct && out_len ? static_cast<uint8_t *>(calloc(out_len, 1)) : nullptr;
    int result = -1;
    if (!sys || (direct && out_len && !out))
        goto done;
    if (ctldev_read_full(fd, sys, in_len, s->wake_fd) != CTLDEV_IO_OK)
        goto done;
    if ((flags & CTLDEV_FRAME_OUTPUT) && out_len &&
        ctldev_read_full(fd, out, out_len, s->wake_fd) != CTLDEV_IO_OK)
        goto done;
    {
        ctldev_io r;
        memset(&r, 0, sizeof r);
        r.kind = CTLDEV_CONTROL;
        r.code = code;
        r.system_buffer = sys;
        r.input_length = in_len;
        r.output_length = out_len;
        r.output_buffer = out;
        uint32_t status = s->dispatch(s->device, &r);
        uint32_t returned = status == CTLDEV_STATUS_SUCCESS ? r.information : 0;
        if (returned > out_len)
            returned = out_len;
        uint8_t answer[CTLDEV_ANSWER_HEAD];
        ctldev_put32(answer, CTLDEV_MAGIC);
        ctldev_put32(answer + 4, status);
        ctldev_put32(answer + 8, returned);
        if (ctldev_write_full(fd, answer, sizeof answer) != 0 ||
            (returned && ctldev_write_full(fd, direct ? out : sys, returned) != 0))
            goto done;
    }
    result = 0;
done:
    free(sys);
    free(out);
    return result;
}

void serve_connection(ctldev_server *s, connection *c)
{
    dispatch_kind(s, CTLDEV_CREATE);
    for (;;) {
        uint8_t head[CTLDEV_REQUEST_HEAD];
        if (ctldev_read_full(c->fd, head, sizeof head, s->wake_fd) != CTLDEV_IO_OK)
            break;
        if (serve_frame(s, c->fd, head) != 0)
            break;
    }
    /* the peer sees the end now; the descriptor itself is closed by whoever
     * joins this thread, so that stop never shuts down a reused number */
    shutdown(c->fd, SHUT_RDWR);
    dispatch_kind(s, CTLDEV_CLEANUP);
    dispatch_kind(s, CTLDEV_CLOSE);
    c->done.store(true);
}

/* Joins the threads of ended connections and frees their slots.  Called
 * with the mutex held. */
void reap(ctldev_server *s)
{
    for (connection &c : s->conns) {
        if (c.used && c.done.load()) {
            c.thread.join();
            close(c.fd);
            c.fd = -1;
            c.used = false;
        }
    }
}

void take_connection(ctldev_server *s, int fd)
{
    if (!peer_allowed(s, fd)) {
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> g(s->mutex);
    reap(s);
    for (connection &c : s->conns) {
        if (c.used)
            continue;
        c.fd = fd;
        c.used = true;
        c.done.store(false);
        c.thread = std::thread(serve_connection, s, &c);
        return;
    }
    fprintf(stderr, "control device: %d connections open, one refused\n", kMaxConnections);
    close(fd);
}

void accept_loop(ctldev_server *s)
{
    for (;;) {
        pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "control device: poll failed: %s\n", strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                usleep(10000); /* let connections end before trying again */
            continue;
        }
        take_connection(s, fd);
    }
}

/* Fails with EADDRINUSE when a server answers at path, with EEXIST when the
 * path is something other than a socket; a dead server's socket is left for
 * the rename to replace. */
int check_existing(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    sockaddr_un addr;
    fill_address(&addr, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int live = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    if (live) {
        errno = EADDRINUSE;
        return -1;
    }
    return 0;
}

int make_parent(const char *path)
{
    char dir[sizeof(sockaddr_un::sun_path)];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash || slash == dir)
        return 0;
    *slash = 0;
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

/* Binds, restricts and renames the socket into place. */
int create_socket(ctldev_server *s)
{
    char tmp[sizeof(sockaddr_un::sun_path)];
    int n = snprintf(tmp, sizeof tmp, "%s.%ld.tmp", s->path, (long)getpid());
    sockaddr_un addr;
    if (n < 0 || (size_t)n >= sizeof tmp || !fill_address(&addr, tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (make_parent(s->path) != 0 || check_existing(s->path) != 0)
        return -1;
    s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd < 0)
        return -1;
    unlink(tmp);
    struct stat st;
    if (bind(s->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    if (chmod(tmp, 0660) != 0 || listen(s->listen_fd, 64) != 0 || rename(tmp, s->path) != 0 ||
        stat(s->path, &st) != 0) {
        int e = errno;
        unlink(tmp);
        errno = e;
        return -1;
    }
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->gid = st.st_gid;
    return 0;
}

void release(ctldev_server *s)
{
    if (s->listen_fd >= 0)
        close(s->listen_fd);
    if (s->wake_fd >= 0)
        close(s->wake_fd);
    delete s;
}

} // namespace

int ctldev_server_start(const char *path, ctldev_dispatch_fn dispatch, void *device,
                        ctldev_server **server)
{
    *server = nullptr;
    if (!path)
        path = ctldev_path();
    if (!dispatch || strlen(path) == 0) {
        errno = EINVAL;
        return -1;
    }
    if (strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    ctldev_server *s = new ctldev_server;
    snprintf(s->path, sizeof s->path, "%s", path);
    s->dispatch = dispatch;
    s->device = device;
    s->wake_fd = eventfd(0, EFD_CLOEXEC);
    if (s->wake_fd < 0 || create_socket(s) != 0) {
        int e = errno;
        release(s);
        errno = e;
        return -1;
    }
    s->acceptor = std::thread(accept_loop, s);
    *server = s;
    return 0;
}

void ctldev_server_stop(ctldev_server *s)
{
    if (!s)
        return;
    uint64_t one = 1;
    if (write(s->wake_fd, &one, sizeof one) != sizeof one)
        fprintf(stderr, "control device: cannot wake the server threads\n");
    s->acceptor.join();
    {
        /* a thread writing a large answer to a client that does not read
         * waits in send(); the shutdown ends that wait */
        std::lock_guard<std::mutex> g(s->mutex);
        for (connection &c : s->conns)
            if (c.used)
                shutdown(c.fd, SHUT_RDWR);
    }
    for (connection &c : s->conns) {
        if (!c.used)
            continue;
        c.thread.join();
        close(c.fd);
        c.used = false;
    }
    struct stat st;
    if (stat(s->path, &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino)
        unlink(s->path);
    release(s);
}
