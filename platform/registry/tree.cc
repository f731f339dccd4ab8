/*
 * tree.cc - names, paths and atomic files of the registry store's directory
 * tree (layout in tree.h).  Called by registry.cc only; holds no lock of its
 * own across calls, as every operation works on descriptors of its caller
 * and the file system orders concurrent renames.  The one shared state is
 * the table of key directories this process has swept, under swept_lock.
 *
 * A writer holds an exclusive flock on its temporary file from creation
 * until the file has been renamed into place; a deleter holds one on the
 * key's directory while it removes it.  The system drops the lock when its
 * holder dies, so the sweep tells a dead writer's leftover from a live
 * writer's file by trying the lock, whatever its age and whichever pid
 * namespace the writer ran in.
 */
#include "platform/registry/tree.h"
#include "platform/registry/registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char kDefaultRoot[] = "/var/lib/tellurix/registry";
const char kDefaultGroup[] = "tellurix";
/* Key directories (device, inode) that this process has swept, with the
 * modification time the directory had when the sweep began and found
 * nothing to remove.  Bounded: the table is emptied when it is full. */
std::mutex swept_lock;
std::map<std::pair<dev_t, ino_t>, timespec> swept;
const size_t kSweptMax = 4096;

thread_local int last_os_error;
std::atomic<unsigned> temp_counter;
std::atomic<void (*)()> write_hook;

int write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Makes every missing directory of an absolute or relative path: the
 * root itself as a key, those above it 0700, or 0711 when the operator
 * group must reach the root through them. */
int make_root(const char *root, const krtree::Modes &m)
{
    char path[4096];
    size_t len = strlen(root);
    if (len == 0 || len >= sizeof path)
        return KR_ERR_INVALID_NAME;
    memcpy(path, root, len + 1);
    for (size_t i = 1; i <= len; i++) {
        if (path[i] != '/' && path[i] != '\0')
            continue;
        char saved = path[i];
        path[i] = '\0';
        if (mkdir(path, 0700) == 0) {
            if (saved != '\0' && m.shared)
                chmod(path, 0711);
        } else if (errno != EEXIST) {
            return krtree::map_errno(errno);
        }
        path[i] = saved;
    }
    return KR_OK;
}

int open_root(bool create, const krtree::Modes *modes, int *fd)
{
    const char *root = kr_root_dir();
    int rfd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0 && errno == ENOENT && create) {
        krtree::Modes m = modes ? *modes : krtree::Modes{false, false, 0};
        int rc = make_root(root, m);
        if (rc != KR_OK)
            return rc;
        rfd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (rfd < 0)
        return krtree::map_errno(errno);
    if (modes)
        krtree::apply_dir_modes(rfd, *modes);
    *fd = rfd;
    return KR_OK;
}

/* Opens (and with create makes) the subkey piece of dirfd. */
int step(int dirfd, const std::string &piece, bool create, const krtree::Modes *modes, int *out)
{
    char enc[krtree::kFileName];
    int rc = krtree::encode_name(piece.c_str(), 'k', enc);
    if (rc != KR_OK)
        return rc;
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dirfd, enc, flags);
    if (fd < 0 && errno == ENOENT && create) {
        bool made = mkdirat(dirfd, enc, 0700) == 0;
        if (!made && errno != EEXIST)
            return krtree::map_errno(errno);
        fd = openat(dirfd, enc, flags);
        if (fd >= 0 && made) {
            krtree::Modes m = modes ? *modes : krtree::Modes{false, false, 0};
            /* the group is set before anything is written into it */
            krtree::apply_dir_modes(fd, m);
            /* The name only serves enumeration, which falls back to the
             * folded name when it is missing. */
            krtree::write_file(fd, "name", piece.data(), piece.size(), false, m, false);
            fsync(dirfd);
        }
    }
    if (fd < 0)
        return krtree::map_errno(errno);
    if (modes)
        krtree::apply_dir_modes(fd, *modes);
    *out = fd;
    return KR_OK;
}

} // namespace

const char *kr_root_dir()
{
    const char *dir = getenv("KIV_REGISTRY_DIR");
    return dir && dir[0] ? dir : kDefaultRoot;
}

int kr_os_error()
{
    return last_os_error;
}

void kr_set_write_hook(void (*hook)())
{
    write_hook.store(hook);
}

namespace krtree
{

int map_errno(int err)
{
    last_os_error = err;
    switch (err) {
    case ENOENT:
        return KR_ERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return KR_ERR_ACCESS_DENIED;
    case ENOTDIR:
    case ELOOP:
        /* Something that is not ours stands where a key should be. */
        return KR_ERR_BAD_DATA;
    case ENAMETOOLONG:
        return KR_ERR_INVALID_NAME;
    default:
        return KR_ERR_IO;
    }
}

int encode_name(const char *name, char kind, char *out)
{
    if (!name)
        return KR_ERR_INVALID_PARAM;
    size_t len = strnlen(name, KR_MAX_NAME + 1);
    if (len > KR_MAX_NAME || (kind == 'k' && len == 0))
        return KR_ERR_INVALID_NAME;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return KR_ERR_INVALID_NAME;
    out[0] = kind;
    out[1] = '.';
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c == '/' || c < 0x20 || c == 0x7f || (kind == 'k' && c == '\\'))
            return KR_ERR_INVALID_NAME;
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        out[2 + i] = (char)c;
    }
    out[2 + len] = '\0';
    return KR_OK;
}

int split_path(const char *path, std::vector<std::string> *pieces)
{
    if (!path)
        return KR_ERR_INVALID_PARAM;
    pieces->clear();
    const char *p = path;
    while (*p) {
        const char *end = strchr(p, '\\');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            if (len > KR_MAX_NAME)
                return KR_ERR_INVALID_NAME;
            std::string piece(p, len);
            char enc[kFileName];
            int rc = encode_name(piece.c_str(), 'k', enc);
            if (rc != KR_OK)
                return rc;
            pieces->push_back(piece);
        }
        p += len;
        if (*p == '\\')
            p++;
    }
    return KR_OK;
}

int walk(const std::vector<std::string> &pieces, size_t count, bool create, const Modes *modes,
         int *fd)
{
    int cur = -1;
    int rc = open_root(create, modes, &cur);
    if (rc != KR_OK)
        return rc;
    for (size_t i = 0; i < count; i++) {
        int next = -1;
        rc = step(cur, pieces[i], create, modes, &next);
        close(cur);
        if (rc != KR_OK)
            return rc;
        cur = next;
    }
    *fd = cur;
    return KR_OK;
}

void temp_name(char *out)
{
    snprintf(out, kFileName, "t.%ld.%u", (long)getpid(), temp_counter.fetch_add(1));
}

int write_file(int dirfd, const char *final_name, const void *data, size_t size, bool with_hook,
               const Modes &modes, bool secret)
{
    char tmp[kFileName];
    int fd = -1;
    /* A name may be taken by a dead writer whose pid we now have.  Between
     * the creation and the lock a sweep may take the file for a leftover:
     * then it is locked by the sweep or already unlinked, and we start
     * again under another name. */
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        temp_name(tmp);
        fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return map_errno(errno);
        struct stat st;
        if (fd >= 0 &&
            (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        return map_errno(EEXIST);
    /* made 0600 and opened to the group, when it may be, before a byte of
     * it is written */
    if (modes.shared && !secret &&
        (fchown(fd, (uid_t)-1, modes.group) != 0 || fchmod(fd, 0640) != 0)) {
        int err = errno;
        unlinkat(dirfd, tmp, 0);
        close(fd);
        return map_errno(err);
    }
    const unsigned char *p = (const unsigned char *)data;
    size_t half = size / 2;
    void (*hook)() = with_hook ? write_hook.load() : nullptr;
    int rc = write_all(fd, p, half);
    if (rc == 0 && hook)
        hook();
    if (rc == 0)
        rc = write_all(fd, p + half, size - half);
    if (rc == 0)
        rc = fsync(fd);
    int err = errno;
    /* still locked while it is renamed: the sweep never takes it */
    if (rc == 0 && renameat(dirfd, tmp, dirfd, final_name) != 0) {
        rc = -1;
        err = errno;
    }
    if (rc != 0)
        unlinkat(dirfd, tmp, 0);
    if (close(fd) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc != 0)
        return map_errno(err);
    /* Make the rename itself survive a crash. */
    fsync(dirfd);
    return KR_OK;
}

int list_entries(int dirfd, char kind, std::vector<std::string> *names)
{
    names->clear();
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return map_errno(errno);
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        return map_errno(err);
    }
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == kind && e->d_name[1] == '.')
            names->push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return KR_OK;
}

int remove_tree(int dirfd, const char *name)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return map_errno(errno);
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirfd, name, 0) == 0 ? KR_OK : map_errno(errno);
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return map_errno(errno);
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        return map_errno(err);
    }
    std::vector<std::string> entries;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            entries.push_back(e->d_name);
    }
    int rc = KR_OK;
    for (const std::string &entry : entries) {
        int r = remove_tree(fd, entry.c_str());
        if (r != KR_OK && r != KR_ERR_NOT_FOUND)
            rc = r;
    }
    closedir(dir);
    if (rc == KR_OK && unlinkat(dirfd, name, AT_REMOVEDIR) != 0)
        rc = map_errno(errno);
    return rc;
}

bool lock_free(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

int sweep_stale(int dirfd)
{
    if (faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return 0;
    std::vector<std::string> temps;
    if (list_entries(dirfd, 't', &temps) != KR_OK)
        return 0;
    int removed = 0;
    for (const std::string &t : temps) {
        /* an entry that cannot be opened cannot be proved dead: kept */
        int fd = openat(dirfd, t.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held, named;
        /* the lock is ours now, so its owner is gone; the name must still
         * be the entry we locked */
        if (lock_free(fd) && fstat(fd, &held) == 0 &&
            fstatat(dirfd, t.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
            remove_tree(dirfd, t.c_str()) == KR_OK)
            removed++;
        close(fd);
    }
    return removed;
}

void sweep_if_changed(int dirfd)
{
    struct stat before;
    if (fstat(dirfd, &before) != 0)
        return;
    const std::pair<dev_t, ino_t> id(before.st_dev, before.st_ino);
    {
        std::lock_guard<std::mutex> g(swept_lock);
        auto it = swept.find(id);
        if (it != swept.end() && it->second.tv_sec == before.st_mtim.tv_sec &&
            it->second.tv_nsec == before.st_mtim.tv_nsec)
            return;
    }
    /* after removals the directory has changed again: the next open looks
     * once more, and records it then */
    if (sweep_stale(dirfd) != 0)
        return;
    std::lock_guard<std::mutex> g(swept_lock);
    if (swept.size() >= kSweptMax)
        swept.clear();
    swept[id] = before.st_mtim;
}

Modes writer_modes()
{
    Modes m = {geteuid() == 0, false, 0};
    if (!m.root)
        return m;
    const char *name = getenv("KIV_OPERATOR_GROUP");
    if (name == nullptr || name[0] == '\0')
        name = kDefaultGroup;
    struct group gr, *found = nullptr;
    char buf[16384];
    if (getgrnam_r(name, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) {
        m.shared = true;
        m.group = found->gr_gid;
    }
    return m;
}

namespace
{

/* Brings the open entry fd (a key directory or a value file) to the modes;
 * only root changes them, and only where they differ. */
void apply_fd_modes(int fd, const Modes &m, bool secret)
{
    struct stat st;
    if (!m.root || fstat(fd, &st) != 0)
        return;
    bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode))
        return;
    mode_t want = dir ? (m.shared ? 0750 : 0700) : (m.shared && !secret ? 0640 : 0600);
    /* the mode is narrowed before the group changes, widened after */
    if ((st.st_mode & 07777) != want)
        fchmod(fd, (st.st_mode & 07777) & want);
    if (m.shared && !secret && st.st_gid != m.group)
        fchown(fd, (uid_t)-1, m.group);
    if ((st.st_mode & 07777) != want)
        fchmod(fd, want);
}

} // namespace

void apply_dir_modes(int dirfd, const Modes &m)
{
    apply_fd_modes(dirfd, m, false);
}

void apply_key_modes(int keyfd, const Modes &m)
{
    if (!m.root)
        return;
    apply_fd_modes(keyfd, m, false);
    std::vector<std::string> values;
    if (list_entries(keyfd, 'v', &values) != KR_OK)
        return;
    values.push_back("name");
    for (const std::string &v : values) {
        int fd = openat(keyfd, v.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        /* the file name is the folded value name */
        apply_fd_modes(fd, m, v[0] == 'v' && kr_is_secret(v.c_str() + 2));
        close(fd);
    }
}

void apply_tree_modes(int keyfd, const Modes &m)
{
    apply_key_modes(keyfd, m);
    std::vector<std::string> subkeys;
    if (!m.root || list_entries(keyfd, 'k', &subkeys) != KR_OK)
        return;
    for (const std::string &k : subkeys) {
        int fd = openat(keyfd, k.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        apply_tree_modes(fd, m);
        close(fd);
    }
}

} // namespace krtree
