/*
 * state_file.cc - the file that holds the driver host's snapshot.
 *
 * It holds the clients' addresses, MACs and user names: it is made with
 * mode 0600 whatever the umask, and a file that another user owns or that
 * others may read is not read back (it may have been planted).  A write
 * goes to "<path>.tmp" beside it, is synced and renamed over the file, so
 * that a driver host killed in the middle of a write leaves the previous
 * snapshot whole.
 *
 * Called by olvaned's main thread only.
 */
#include "driver/olvaned/state.h"

#include "platform/ctldev/ctldev.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int fail(char *error, size_t size, const char *what, const std::string &path)
{
    snprintf(error, size, "%s %s: %s", what, path.c_str(), strerror(errno));
    return -1;
}

int write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

} // namespace

int state_write_file(const char *path, const std::vector<uint8_t> &data, char *error,
                     size_t error_size)
{
    const std::string tmp = std::string(path) + ".tmp";
    unlink(tmp.c_str()); /* a left-over of a killed write, or a planted name */
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(error, error_size, "cannot create", tmp);
    if (fchmod(fd, 0600) != 0 || write_all(fd, data.data(), data.size()) != 0 || fsync(fd) != 0) {
        fail(error, error_size, "cannot write", tmp);
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    if (close(fd) != 0 || rename(tmp.c_str(), path) != 0) {
        fail(error, error_size, "cannot put in place", path);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int state_read_file(const char *path, std::vector<uint8_t> *data, char *error, size_t error_size)
{
    data->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return 1;
    if (fd < 0)
        return fail(error, error_size, "cannot open", path);
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) != 0) {
        fail(error, error_size, "cannot read", path);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        snprintf(error, error_size, "%s is not a file of this user that only it may read (mode %o)",
                 path, (unsigned)(st.st_mode & 07777));
    } else if ((uint64_t)st.st_size > STATE_MAX_FILE) {
        snprintf(error, error_size, "%s: %lld bytes, more than a state file holds", path,
                 (long long)st.st_size);
    } else {
        data->resize((size_t)st.st_size);
        size_t got = 0;
        while (got < data->size()) {
            ssize_t n = read(fd, data->data() + got, data->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        if (got == data->size())
            result = 0;
        else
            fail(error, error_size, "cannot read", path);
    }
    close(fd);
    if (result != 0)
        data->clear();
    return result;
}

int state_load(const char *path, const std::vector<std::string> &short_names, char *text,
               size_t text_size)
{
    std::vector<uint8_t> data;
    char why[384];
    int r = state_read_file(path, &data, why, sizeof why);
    if (r == 1) {
        snprintf(text, text_size, "no state in %s: starting without sessions", path);
        return 1;
    }
    state_summary s;
    if (r == 0 && state_restore(data.data(), data.size(), short_names, &s, why, sizeof why) == 0) {
        snprintf(text, text_size,
                 "state restored from %s: %u sessions, %u translations, written %u s ago%s", path,
                 s.sessions, s.translations, s.away_seconds,
                 s.dropped_sessions ? " (sessions caught starting or ending left out)" : "");
        return 0;
    }
    snprintf(text, text_size, "state in %s refused: %s; starting without sessions", path, why);
    return -1;
}

int state_save(const char *path, char *error, size_t error_size)
{
    std::vector<uint8_t> data;
    if (state_capture(&data) != 0) {
        snprintf(error, error_size, "no memory for the state");
        return -1;
    }
    return state_write_file(path, data, error, error_size);
}

std::string state_default_path(const std::string &control_path)
{
    const char *env = getenv("OLVANE_STATE_FILE");
    if (env && env[0])
        return env;
    std::string control = control_path.empty() ? ctldev_path() : control_path;
    size_t slash = control.rfind('/');
    return slash == std::string::npos ? "state" : control.substr(0, slash + 1) + "state";
}
