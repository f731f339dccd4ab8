/*
 * frame.cc - whole-buffer reads and writes over the control socket.
 */
#include "platform/ctldev/frame.h"
#include "platform/ctldev/ctldev.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Moves whole buffers over a stream socket, where one call may transfer only part, and picks the
// device path. Both loops advance by the count transferred and restart after EINTR; a length of 0
// succeeds without touching the socket.
int ctldev_read_full(int fd, void *buffer, size_t length, int wake_fd)
{
    uint8_t *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        if (wake_fd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return CTLDEV_IO_ERROR;
            // Tested before the data, so a wake-up wins even when bytes are waiting.
            if (fds[1].revents) {
                errno = ECANCELED;
                return CTLDEV_IO_ERROR;
            }
        }
        ssize_t n = recv(fd, p + done, length - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return CTLDEV_IO_ERROR;
        if (n == 0) {
            // Ending before any byte is a plain end of stream; ending after 8 of 20 bytes is an
            // error.
            if (done == 0)
                return CTLDEV_IO_EOF;
            errno = ECONNRESET;
            return CTLDEV_IO_ERROR;
        }
        done += (size_t)n;
    }
    return CTLDEV_IO_OK;
}

int ctldev_write_full(int fd, const void *buffer, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(fd, p + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

const char *ctldev_path()
{
    const char *p = getenv(CTLDEV_PATH_ENV);
    // An empty setting counts as unset. A set one points into the environment, so callers must not
    // free it.
    return p && p[0] ? p : CTLDEV_DEFAULT_PATH;
}
