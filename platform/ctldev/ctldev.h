/*
 * ctldev.h - the driver's control device: a Unix-domain stream socket that
 * stands in for the device object and for the device-control call.
 *
 * The driver host serves the socket (ctldev_server_*); the user-mode
 * programs send requests through it (ctldev_open / ctldev_request).  A
 * request is a control code, the input bytes and the length of the caller's
 * output buffer; an answer is a status and exactly the bytes the driver
 * returned, which are copied to the start of the caller's output buffer, so
 * that an answer of 0 bytes leaves the buffer as it was.
 *
 * Control codes follow the device-control convention: the low two bits are
 * the transfer method (0 buffered, 1 direct input, 2 direct output, 3
 * neither, treated as buffered).  For buffered codes the driver reads its
 * input from, and writes its output to, one system buffer; for the direct
 * ones the output buffer is a buffer of its own, which the driver may also
 * read: the caller then sends its contents with the request (send_output).
 *
 * Wire format, every integer a little-endian 32-bit word:
 *   request: magic CTLDEV_MAGIC, code, input length, output length, flags
 *            (CTLDEV_FRAME_OUTPUT: the output buffer's contents follow),
 *            then the input bytes, then (flag set) output-length bytes;
 *   answer:  magic, status, returned length (never above the output
 *            length), then the returned bytes.
 * Lengths above CTLDEV_MAX_INPUT / CTLDEV_MAX_OUTPUT, another magic or an
 * unknown flag make a frame malformed: the server closes that connection
 * (and only that one) before allocating anything.
 *
 * Access: the socket has mode 0660 and the server lets in a connection only
 * when its peer (SO_PEERCRED) is root or belongs to the socket's group
 * (primary or supplementary group), since this device switches filtering off
 * and opens sessions.
 *
 * The device path is the environment variable OLVANE_CONTROL_DEVICE, or
 * CTLDEV_DEFAULT_PATH.
 *
 * Thread safety: the server serves each connection on a thread of its own
 * and calls the dispatch routine from several of them at once.  The client
 * keeps one connection per process; ctldev_request may be called from any
 * thread, requests are sent one at a time.  A child made by fork() opens a
 * connection of its own at its first request.
 */
#ifndef PLATFORM_CTLDEV_CTLDEV_H
#define PLATFORM_CTLDEV_CTLDEV_H

#include <cstdint>

#define CTLDEV_DEFAULT_PATH "/run/olvane/control"
#define CTLDEV_PATH_ENV "OLVANE_CONTROL_DEVICE"

#define CTLDEV_MAGIC 0x4F564331u /* "1CVO" in memory order */
#define CTLDEV_FRAME_OUTPUT 0x1u /* request flag: the output contents follow */

/* The largest record the driver exchanges is the 14708-byte configuration
 * record; the largest output a reader asks for is a 256 KB ring. */
#define CTLDEV_MAX_INPUT 14708u
#define CTLDEV_MAX_OUTPUT 262144u

/* ctldev_request's result when the device cannot be reached. */
#define CTLDEV_UNREACHABLE (-2)

/* Completion statuses of a request. */
#define CTLDEV_STATUS_SUCCESS 0x00000000u
#define CTLDEV_STATUS_UNSUCCESSFUL 0xC0000001u

/* Transfer methods, the low two bits of a control code. */
#define CTLDEV_METHOD(code) ((code)&3u)
#define CTLDEV_METHOD_BUFFERED 0u
#define CTLDEV_METHOD_DIRECT_IN 1u
#define CTLDEV_METHOD_DIRECT_OUT 2u
#define CTLDEV_METHOD_NEITHER 3u

/* Kinds of request the dispatch routine sees. */
#define CTLDEV_CREATE 0u  /* a connection was opened */
#define CTLDEV_CLEANUP 1u /* a connection is ending */
#define CTLDEV_CLOSE 2u   /* a connection has ended */
#define CTLDEV_CONTROL 3u /* a device-control request */

/* One request as the dispatch routine sees it.  The buffers belong to the
 * server and stay valid until the dispatch routine returns. */
struct ctldev_io {
    uint32_t kind;          /* CTLDEV_* */
    uint32_t code;          /* control code (CTLDEV_CONTROL only) */
    void *system_buffer;    /* the input bytes; for buffered codes also the
                               output: max(input, output length) bytes */
    uint32_t input_length;  /* bytes of input */
    uint32_t output_length; /* bytes of the caller's output buffer */
    void *output_buffer;    /* direct codes: the output buffer (the caller's
                               contents, or zeros); nullptr when it has none */
    uint32_t information;   /* out: bytes returned (at most output_length) */
};

/* The host's dispatch routine: returns the request's status and sets
 * request->information. */
typedef uint32_t (*ctldev_dispatch_fn)(void *device, ctldev_io *request);

/* The device path: the setting, or the default.  Never nullptr. */
const char *ctldev_path();

/* ---------------------------------------------------------------- server -- */

struct ctldev_server;

/* Creates the socket at path (nullptr: ctldev_path()), mode 0660, creating
 * its directory (0755) when missing, and starts serving with dispatch.  A
 * socket left behind by a host that died is replaced; a socket that another
 * server still answers on, or a path that is not a socket, is not
 * (-1, errno EADDRINUSE or EEXIST).  Returns 0 and the server, or -1 with
 * errno and *server nullptr. */
int ctldev_server_start(const char *path, ctldev_dispatch_fn dispatch, void *device,
                        ctldev_server **server);
/* Stops accepting, ends every connection (waiting for a dispatch that is
 * running), removes the socket when it is still this server's, frees the
 * server.  nullptr is ignored. */
void ctldev_server_stop(ctldev_server *server);

/* ---------------------------------------------------------------- client -- */

/* Opens the process's connection when it is not open.  0, or -1 with errno
 * (the connection stays closed; the next call tries again). */
int ctldev_open();
/* Sends one request and waits for its answer.  *output_length is the size
 * of output on entry and the number of bytes returned on exit (0 on
 * failure); those bytes are at the start of output, the rest of output is
 * unchanged.  send_output sends output's contents with a direct-method code
 * (ignored for buffered codes).  Opens the connection when needed; when it
 * proves broken (the host ended or restarted) it is opened again and the
 * request sent once more.  Returns 0 when the driver completed the request
 * with success; -1 with errno: EIO (the driver failed it), EINVAL (a length
 * above the bounds), EPROTO (a malformed answer; the connection is closed),
 * or the error of the connection; CTLDEV_UNREACHABLE with errno when the
 * device cannot be reached: no connection could be opened, or a new one
 * broke before its answer (the host is gone, or refused the caller). */
int ctldev_request(uint32_t code, const void *input, uint32_t input_length, void *output,
                   uint32_t *output_length, int send_output);
/* Closes the process's connection (the next request opens it again). */
void ctldev_close();
/* True while the process's connection is open. */
bool ctldev_is_open();

#endif
