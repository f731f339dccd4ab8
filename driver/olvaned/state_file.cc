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
 * olvaned's saves keep the snapshot in memory (a state_image) and write it
 * whole only when a section changed; otherwise they write the new head
 * over the first bytes of the file they wrote last (its tick and time:
 * the rest is what a capture now would give), after checking that the
 * file at the path is still that one.  A head fits in one block, and a
 * process killed in the middle of the write leaves the old head or the
 * new one.
 *
 * Called by olvaned's main thread only.
 */
#include "driver/olvaned/state.h"

#include "platform/ctldev/ctldev.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

int fail(char *error, size_t size, const char *what, const std::string &path)
{
    snprintf(error, size, "%s %s: %s", what, path.c_str(), strerror(errno));
    return -1;
}

/* Writes the pieces in order (the iovecs are used up). */
int write_all(int fd, iovec *piece, int count)
{
    while (count > 0) {
        if (piece->iov_len == 0) {
            piece++, count--;
            continue;
        }
        ssize_t n = writev(fd, piece, count < IOV_MAX ? count : IOV_MAX);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        for (size_t left = (size_t)n; left > 0;) {
            const size_t take = left < piece->iov_len ? left : piece->iov_len;
            piece->iov_base = static_cast<uint8_t *>(piece->iov_base) + take;
            piece->iov_len -= take;
            left -= take;
            if (piece->iov_len == 0)
                piece++, count--;
        }
    }
    return 0;
}

/* Writes the pieces to a temporary file beside path, syncs it and renames
 * it over path; *st gets the file's facts. */
int write_whole(const char *path, iovec *pieces, int count, struct stat *st, char *error,
                size_t error_size)
{
    const std::string tmp = std::string(path) + ".tmp";
    unlink(tmp.c_str()); /* a left-over of a killed write, or a planted name */
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(error, error_size, "cannot create", tmp);
    if (fchmod(fd, 0600) != 0 || write_all(fd, pieces, count) != 0 || fsync(fd) != 0 ||
        fstat(fd, st) != 0) {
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

/* What the saves keep between calls. */
struct saver {
    std::string path;
    state_image image;
    bool current = false; /* the file at path holds the image's sections */
    dev_t dev = 0;        /* and is this one, of this size */
    ino_t ino = 0;
    off_t size = 0;
    state_save_counts counts = {0, 0};
};
saver saved;

/* The head over the file's when the file at the path is the one written
 * last, whole and private; -1 (nothing written) otherwise. */
int write_head(const saver &s)
{
    int fd = open(s.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    int r = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == s.dev && st.st_ino == s.ino &&
        st.st_size == s.size && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
        (size_t)st.st_size == state_length(s.image) &&
        pwrite(fd, s.image.head, sizeof s.image.head, 0) == (ssize_t)sizeof s.image.head &&
        fdatasync(fd) == 0)
        r = 0;
    close(fd);
    return r;
}

} // namespace

int state_write_file(const char *path, const std::vector<uint8_t> &data, char *error,
                     size_t error_size)
{
    iovec piece = {const_cast<uint8_t *>(data.data()), data.size()};
    struct stat st;
    return write_whole(path, &piece, 1, &st, error, error_size);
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
    saver &s = saved;
    if (s.path != path) {
        s.path = path;
        s.current = false;
    }
    bool changed;
    if (state_refresh(&s.image, &changed) != 0) {
        s.current = false;
        snprintf(error, error_size, "no memory for the state");
        return -1;
    }
    if (!changed && s.current && write_head(s) == 0) {
        s.counts.heads++;
        return 0;
    }
    std::vector<iovec> pieces;
    try {
        std::vector<state_piece> parts;
        state_pieces(s.image, &parts);
        pieces.reserve(parts.size());
        for (const state_piece &p : parts)
            pieces.push_back({const_cast<uint8_t *>(p.data), p.size});
    } catch (const std::bad_alloc &) {
        s.current = false;
        snprintf(error, error_size, "no memory for the state");
        return -1;
    }
    struct stat st;
    s.current = false;
    if (write_whole(path, pieces.data(), (int)pieces.size(), &st, error, error_size) != 0)
        return -1;
    s.current = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.counts.whole++;
    return 0;
}

state_save_counts state_saves()
{
    return saved.counts;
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
