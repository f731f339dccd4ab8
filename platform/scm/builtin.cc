/*
 * builtin.cc - the built-in service "RemoteAccess": IPv4 forwarding of the
 * caller's network namespace (/proc/sys/net/ipv4/ip_forward, which the
 * kernel resolves in the namespace of the thread that opens it).  It runs
 * while forwarding is on.  Called by control.cc with the database lock held
 * shared for a start.
 */
#include "platform/scm/scm_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#define FORWARD_PATH "/proc/sys/net/ipv4/ip_forward"

/* 1 on, 0 off, or a negative result code. */
static int forwarding()
{
    int fd = open(FORWARD_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -scm_errno_result(errno);
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    int err = errno;
    close(fd);
    if (n != 1)
        return -scm_io_error(n < 0 ? err : EIO);
    return c == '0' ? 0 : 1;
}

static int set_forwarding(bool on)
{
    int fd = open(FORWARD_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return scm_errno_result(errno);
    ssize_t n = write(fd, on ? "1\n" : "0\n", 2);
    int err = errno;
    close(fd);
    return n == 2 ? SCM_OK : scm_errno_result(n < 0 ? err : EIO);
}

static void builtin_status(int on, scm_service_status *status)
{
    memset(status, 0, sizeof *status);
    status->serviceType = SCM_SERVICE_OWN_PROCESS;
    status->currentState = on ? SCM_STATE_RUNNING : SCM_STATE_STOPPED;
    status->controlsAccepted = on ? SCM_ACCEPT_STOP : 0;
}

int scm_builtin_status(scm_service_status *status)
{
    int on = forwarding();
    if (on < 0)
        return -on;
    builtin_status(on, status);
    return SCM_OK;
}

int scm_builtin_start()
{
    int on = forwarding();
    if (on < 0)
        return -on;
    if (on)
        return SCM_ERR_ALREADY_RUNNING;
    return set_forwarding(true);
}

int scm_builtin_stop(scm_service_status *status)
{
    int on = forwarding();
    if (on < 0)
        return -on;
    if (status != nullptr)
        builtin_status(on, status);
    if (!on)
        return SCM_ERR_NOT_ACTIVE;
    return set_forwarding(false);
}
