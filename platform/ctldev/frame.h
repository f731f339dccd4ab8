/*
 * frame.h - the control device's framing, shared by its server and client.
 *
 * Headers are little-endian 32-bit words, written and read byte by byte so
 * that the format does not depend on the host.  The I/O helpers move whole
 * buffers over a stream socket, retrying short transfers and interruptions;
 * sends never raise SIGPIPE.
 */
#ifndef PLATFORM_CTLDEV_FRAME_H
#define PLATFORM_CTLDEV_FRAME_H

#include <cstddef>
#include <cstdint>

#define CTLDEV_REQUEST_HEAD 20u /* magic, code, input, output, flags */
#define CTLDEV_ANSWER_HEAD 12u  /* magic, status, returned */

static inline void ctldev_put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint32_t ctldev_get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Results of ctldev_read_full. */
#define CTLDEV_IO_OK 0
#define CTLDEV_IO_EOF 1    /* the peer closed before the first byte */
#define CTLDEV_IO_ERROR -1 /* an error, the peer closed within the buffer, or wake_fd fired */

/* Reads exactly length bytes.  With wake_fd >= 0 the wait also ends (with
 * CTLDEV_IO_ERROR) once wake_fd is readable. */
int ctldev_read_full(int fd, void *buffer, size_t length, int wake_fd);
/* Writes exactly length bytes; 0 or -1 with errno. */
int ctldev_write_full(int fd, const void *buffer, size_t length);

#endif
