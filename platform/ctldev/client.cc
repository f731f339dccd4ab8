/*
 * client.cc - the user-mode side of the control device.
 *
 * The process keeps one connection, opened at its first use and guarded by
 * one mutex, which is held for a whole request so that the frames of
 * several threads never mix.  The server sends nothing unasked: a
 * connection that is readable before a request has been closed by its host
 * and is opened again.  A request whose connection breaks (the host ended
 * or restarted) is sent once more on a new connection: a host that died
 * before it answered has hardly ever saved what the request changed in the
 * state file that the new host gives back.
 *
 * fork(): the handlers below keep the mutex consistent and make the child
 * drop the parent's connection, so parent and child never share one.
 */
#include "platform/ctldev/ctldev.h"
#include "platform/ctldev/frame.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

pthread_mutex_t client_mutex = PTHREAD_MUTEX_INITIALIZER;
int client_fd = -1; /* under client_mutex */

void before_fork()
{
    pthread_mutex_lock(&client_mutex);
}

void after_fork_parent()
{
    pthread_mutex_unlock(&client_mutex);
}

void after_fork_child()
{
    if (client_fd >= 0)
        close(client_fd);
    client_fd = -1;
    pthread_mutex_unlock(&client_mutex);
}

const int fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

/* The calls below run with client_mutex held. */

void close_locked()
{
    if (client_fd >= 0) {
        int e = errno;
        close(client_fd);
        errno = e;
    }
    client_fd = -1;
}

int open_locked()
{
    if (client_fd >= 0)
        return 0;
    const char *path = ctldev_path();
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path, n);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    client_fd = fd;
    return 0;
}

bool looks_closed(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && p.revents != 0;
}

struct exchange_args {
    uint32_t code;
    const void *input;
    uint32_t input_length;
    void *output;
    uint32_t output_length;
    bool send_output;
};

#define EXCHANGE_DONE 0
#define EXCHANGE_BROKEN 1 /* the connection broke: worth another try */
#define EXCHANGE_FAILED -1

/* Sends one frame and reads its answer.  On EXCHANGE_DONE *status and
 * *returned hold the answer and the returned bytes are in output. */
int exchange(int fd, const exchange_args &a, uint32_t *status, uint32_t *returned)
{
    uint8_t head[CTLDEV_REQUEST_HEAD];
    ctldev_put32(head, CTLDEV_MAGIC);
    ctldev_put32(head + 4, a.code);
    ctldev_put32(head + 8, a.input_length);
    ctldev_put32(head + 12, a.output_length);
    ctldev_put32(head + 16, a.send_output ? CTLDEV_FRAME_OUTPUT : 0);
    if (ctldev_write_full(fd, head, sizeof head) != 0 ||
        ctldev_write_full(fd, a.input, a.input_length) != 0 ||
        (a.send_output && ctldev_write_full(fd, a.output, a.output_length) != 0))
        return EXCHANGE_BROKEN;

    uint8_t answer[CTLDEV_ANSWER_HEAD];
    int r = ctldev_read_full(fd, answer, sizeof answer, -1);
    if (r == CTLDEV_IO_EOF)
        errno = ECONNRESET;
    if (r != CTLDEV_IO_OK)
        return EXCHANGE_BROKEN;
    uint32_t length = ctldev_get32(answer + 8);
    if (ctldev_get32(answer) != CTLDEV_MAGIC || length > a.output_length) {
        errno = EPROTO;
        return EXCHANGE_FAILED;
    }
    /* Read into a copy: a connection that breaks within the answer must not
     * leave the caller's buffer half overwritten, since a retry sends its
     * contents again. */
    uint8_t *copy = static_cast<uint8_t *>(malloc(length ? length : 1));
    if (!copy) {
        errno = ENOMEM;
        return EXCHANGE_FAILED;
    }
    r = ctldev_read_full(fd, copy, length, -1);
    if (r == CTLDEV_IO_OK && length)
        memcpy(a.output, copy, length);
    free(copy);
    if (r != CTLDEV_IO_OK) {
        errno = ECONNRESET;
        return EXCHANGE_BROKEN;
    }
    *status = ctldev_get32(answer + 4);
    *returned = length;
    return EXCHANGE_DONE;
}

int request_locked(const exchange_args &a, uint32_t *output_length)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (client_fd >= 0 && looks_closed(client_fd))
            close_locked();
        if (open_locked() != 0)
            return CTLDEV_UNREACHABLE;
        uint32_t status = 0, returned = 0;
        int r = exchange(client_fd, a, &status, &returned);
        if (r == EXCHANGE_DONE) {
            if (status != CTLDEV_STATUS_SUCCESS) {
                errno = EIO;
                return -1;
            }
            *output_length = returned;
            return 0;
        }
        close_locked();
        if (r == EXCHANGE_FAILED)
            return -1;
    }
    return CTLDEV_UNREACHABLE; /* a connection of its own broke as well */
}

} // namespace

int ctldev_open()
{
    (void)fork_handlers;
    pthread_mutex_lock(&client_mutex);
    int r = open_locked();
    int e = errno;
    pthread_mutex_unlock(&client_mutex);
    errno = e;
    return r;
}

int ctldev_request(uint32_t code, const void *input, uint32_t input_length, void *output,
                   uint32_t *output_length, int send_output)
{
    uint32_t out_len = output_length ? *output_length : 0;
    if (output_length)
        *output_length = 0;
    if (input_length > CTLDEV_MAX_INPUT || out_len > CTLDEV_MAX_OUTPUT ||
        (input_length && !input) || (out_len && !output)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t method = CTLDEV_METHOD(code);
    bool direct = method == CTLDEV_METHOD_DIRECT_IN || method == CTLDEV_METHOD_DIRECT_OUT;
    exchange_args a = {code,   input,   input_length,
                       output, out_len, send_output && direct && out_len > 0};
    uint32_t returned = 0;
    pthread_mutex_lock(&client_mutex);
    int r = request_locked(a, &returned);
    int e = errno;
    pthread_mutex_unlock(&client_mutex);
    if (output_length)
        *output_length = r == 0 ? returned : 0;
    errno = e;
    return r;
}

void ctldev_close()
{
    pthread_mutex_lock(&client_mutex);
    close_locked();
    pthread_mutex_unlock(&client_mutex);
}

bool ctldev_is_open()
{
    pthread_mutex_lock(&client_mutex);
    bool open = client_fd >= 0;
    pthread_mutex_unlock(&client_mutex);
    return open;
}
