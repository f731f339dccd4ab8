/*
 * registry.cc - keys and values of the registry store (contract in
 * registry.h, layout in tree.h).
 *
 * A key handle is an open descriptor of the key's directory, so a value
 * operation never walks the path again and a key renamed away for deletion
 * is no longer reachable by new opens.  Values are read whole into memory
 * (at most KR_MAX_DATA bytes) and checked against their header before any
 * byte reaches the caller.  No lock is held: the file system orders
 * concurrent writers.
 */
#include "platform/registry/registry.h"
#include "platform/registry/tree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Implements keys as open directory descriptors and values as small files with a header inside
// them. Opening or creating a key checks the root, splits the path and walks it to a descriptor,
// which the handle then owns until it is closed. Value calls turn the name into a file name and
// work relative to that descriptor: writes build the complete file image in memory, reads load and
// check it before copying anything out. Deleting a key works from its parent directory instead,
// because the key is renamed there first. Enumeration lists the directory afresh on each call and
// keeps no cursor in the handle.
struct kr_key {
    int fd;
    uint32_t access;
    krtree::Modes modes; /* of a write handle: what its writes are given */
};

namespace
{

const char kMagic[4] = {'K', 'R', 'V', '1'};

/* One value as read from its file; bytes is malloc'd. */
struct value_file {
    // Owned by whoever called read_value, and to be freed after KR_OK only; on failure it is
    // already freed and null.
    unsigned char *bytes;
    uint32_t type;
    uint32_t name_len;
    uint32_t data_len;
    // Points into bytes and has no terminator, so it must be used with name_len and not after the
    // free.
    const unsigned char *name() const { return bytes + krtree::kHeader; }
    const unsigned char *data() const { return bytes + krtree::kHeader + name_len; }
};

uint32_t get32(const unsigned char *p)
{
    // Copied bytewise because p need not be aligned. The number stays in host byte order.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put32(unsigned char *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// Reads exactly n bytes, going on after short reads and interrupts; an end of file before that is
// a failure.
int read_all(int fd, unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

/* Checks the header of a whole value file of size bytes. */
int parse_value(value_file *v, size_t size)
{
    // The caller must have made sure that size covers the header, since the fields are read before
    // size is looked at.
    if (memcmp(v->bytes, kMagic, 4) != 0)
        return KR_ERR_BAD_DATA;
    v->type = get32(v->bytes + 4);
    v->name_len = get32(v->bytes + 8);
    v->data_len = get32(v->bytes + 12);
    // Limiting both lengths first keeps the sum below from overflowing, even with a 32-bit size_t.
    if (v->name_len > KR_MAX_NAME || v->data_len > KR_MAX_DATA)
        return KR_ERR_BAD_DATA;
    // The sizes must match exactly, so surplus bytes are refused just like missing ones: a 5-byte
    // name with 4 bytes of data needs the header plus 9.
    if (krtree::kHeader + (size_t)v->name_len + v->data_len != size)
        return KR_ERR_BAD_DATA;
    if (v->type == KR_DWORD && v->data_len != 4)
        return KR_ERR_BAD_DATA;
    return KR_OK;
}

int read_value(int dirfd, const char *enc, value_file *v)
{
    v->bytes = nullptr;
    int fd = openat(dirfd, enc, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return krtree::map_errno(errno);
    struct stat st;
    int rc = KR_OK;
    // The size is checked before the allocation: the lower bound lets parse_value read the header,
    // the upper one limits the memory a damaged file can claim.
    if (fstat(fd, &st) != 0)
        rc = krtree::map_errno(errno);
    else if (!S_ISREG(st.st_mode) || st.st_size < (off_t)krtree::kHeader ||
             st.st_size > (off_t)(krtree::kHeader + KR_MAX_NAME + KR_MAX_DATA))
        rc = KR_ERR_BAD_DATA;
    if (rc == KR_OK) {
        size_t size = (size_t)st.st_size;
        v->bytes = (unsigned char *)malloc(size);
        if (!v->bytes)
            rc = krtree::map_errno(ENOMEM);
        else if (read_all(fd, v->bytes, size) != 0)
            rc = KR_ERR_BAD_DATA; /* files are replaced, never changed: short means damaged */
        else
            rc = parse_value(v, size);
    }
    close(fd);
    if (rc != KR_OK) {
        free(v->bytes);
        v->bytes = nullptr;
    }
    return rc;
}

/* Terminators a text value lacks: one for KR_SZ, up to two for KR_MULTI_SZ. */
uint32_t missing_terminators(uint32_t type, const unsigned char *data, uint32_t len)
{
    if (type == KR_SZ)
        return len > 0 && data[len - 1] == 0 ? 0 : 1;
    if (type != KR_MULTI_SZ)
        return 0;
    // Counts zero bytes from the end, two at most: the two bytes "a\0" have one and lack one,
    // while empty data lacks both.
    uint32_t have = 0;
    while (have < 2 && have < len && data[len - 1 - have] == 0)
        have++;
    return 2 - have;
}

int copy_name(const char *src, size_t len, char *out, uint32_t size)
{
    if (!out)
        return KR_ERR_INVALID_PARAM;
    // len leaves out the terminator and size includes it, so a 5-character name needs a size of 6.
    // On failure out is not touched.
    if (len + 1 > size)
        return KR_ERR_MORE_DATA;
    memcpy(out, src, len);
    out[len] = '\0';
    return KR_OK;
}

/* The key's name as created, when its "name" file agrees with the folded
 * directory name; the folded name otherwise. */
void key_display_name(int dirfd, const std::string &entry, std::string *name)
{
    *name = entry.substr(2);
    // The folded name without its two-character prefix is already in place, so each early return
    // below still leaves a usable name.
    int fd = openat(dirfd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    int nfd = openat(fd, "name", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (nfd < 0)
        return;
    // One byte more than the longest name: a read that fills it shows that the file is too long,
    // and otherwise the terminator fits.
    char buf[KR_MAX_NAME + 1];
    ssize_t n = read(nfd, buf, sizeof buf);
    close(nfd);
    if (n <= 0 || n > KR_MAX_NAME)
        return;
    buf[n] = '\0';
    char enc[krtree::kFileName];
    // The length comparison rejects a zero byte inside the name. Encoding the name again must give
    // this very directory, or a damaged file could show a key under a name that opens another one.
    if ((size_t)n == strlen(buf) && krtree::encode_name(buf, 'k', enc) == KR_OK && entry == enc)
        *name = buf;
}

int check_root(uint32_t root)
{
    return root == KR_ROOT_MACHINE ? KR_OK : KR_ERR_INVALID_HANDLE;
}

// Takes over fd even on failure, when it is closed here, so callers must not close it after this
// call.
int new_handle(int fd, uint32_t access, const krtree::Modes &modes, kr_key **key)
{
    kr_key *k = (kr_key *)malloc(sizeof *k);
    if (!k) {
        close(fd);
        return krtree::map_errno(ENOMEM);
    }
    k->fd = fd;
    k->access = access;
    k->modes = modes;
    *key = k;
    return KR_OK;
}

} // namespace

const char *kr_strerror(int result)
{
    switch (result) {
    case KR_OK:
        return "success";
    case KR_ERR_NOT_FOUND:
        return "not found";
    case KR_ERR_ACCESS_DENIED:
        return "access denied";
    case KR_ERR_INVALID_HANDLE:
        return "invalid handle";
    case KR_ERR_BAD_DATA:
        return "damaged entry";
    case KR_ERR_INVALID_PARAM:
        return "invalid parameter";
    case KR_ERR_INVALID_NAME:
        return "invalid name";
    case KR_ERR_MORE_DATA:
        return "buffer too small";
    case KR_ERR_NO_MORE_ITEMS:
        return "no more items";
    case KR_ERR_HAS_SUBKEYS:
        return "key has subkeys";
    case KR_ERR_IO:
        return "input/output error";
    default:
        return "unknown error";
    }
}

int kr_open_key(uint32_t root, const char *path, uint32_t access, kr_key **key)
{
    std::vector<std::string> pieces;
    int rc = check_root(root);
    if (rc == KR_OK && (!key || (access & ~(KR_READ | KR_WRITE)) != 0))
        rc = KR_ERR_INVALID_PARAM;
    if (rc == KR_OK)
        rc = krtree::split_path(path, &pieces);
    int fd = -1;
    krtree::Modes modes = {false, false, 0};
    if (access & KR_WRITE)
        modes = krtree::writer_modes();
    if (rc == KR_OK)
        rc =
            krtree::walk(pieces, pieces.size(), false, (access & KR_WRITE) ? &modes : nullptr, &fd);
    if (rc != KR_OK)
        return rc;
    // Tested with the effective user, so that a caller without write access is refused at the open
    // and not at the first write. The errno is mapped before close can change it.
    if ((access & KR_WRITE) && faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        rc = krtree::map_errno(errno);
        close(fd);
        return rc;
    }
    if (access & KR_WRITE) {
        krtree::apply_key_modes(fd, modes);
        krtree::sweep_stale(fd);
    } else {
        krtree::sweep_if_changed(fd);
    }
    // Reading is always added: KR_WRITE alone (0x2) is kept as 0x3, and an access of 0 opens for
    // reading.
    return new_handle(fd, access | KR_READ, modes, key);
}

int kr_create_key(uint32_t root, const char *path, kr_key **key)
{
    std::vector<std::string> pieces;
    int rc = check_root(root);
    if (rc == KR_OK && !key)
        rc = KR_ERR_INVALID_PARAM;
    if (rc == KR_OK)
        rc = krtree::split_path(path, &pieces);
    int fd = -1;
    krtree::Modes modes = krtree::writer_modes();
    if (rc == KR_OK)
        rc = krtree::walk(pieces, pieces.size(), true, &modes, &fd);
    if (rc != KR_OK)
        return rc;
    krtree::apply_key_modes(fd, modes);
    krtree::sweep_stale(fd);
    return new_handle(fd, KR_READ | KR_WRITE, modes, key);
}

int kr_apply_modes(uint32_t root, const char *path)
{
    std::vector<std::string> pieces;
    int rc = check_root(root);
    // Tested before the path is split, so another user gets KR_ERR_ACCESS_DENIED even for a
    // malformed path.
    if (rc == KR_OK && geteuid() != 0)
        rc = KR_ERR_ACCESS_DENIED;
    if (rc == KR_OK)
        rc = krtree::split_path(path, &pieces);
    krtree::Modes modes = krtree::writer_modes();
    int fd = -1;
    if (rc == KR_OK)
        rc = krtree::walk(pieces, pieces.size(), false, &modes, &fd);
    if (rc != KR_OK)
        return rc;
    krtree::apply_tree_modes(fd, modes);
    close(fd);
    return KR_OK;
}

/* The one rule for secrets: a value whose name ends in "Pass", in any case
 * (the certificate key passwords ServerCertPass and ClientCertPass, and
 * any such value a later release adds), stays readable by root alone
 * whatever the modes of the rest of the tree. */
bool kr_is_secret(const char *name)
{
    if (name == nullptr)
        return false;
    size_t len = strlen(name);
    // Compares the last four characters only: "pass" itself matches, but "Password" does not.
    return len >= 4 && strncasecmp(name + len - 4, "pass", 4) == 0;
}

int kr_close_key(kr_key *key)
{
    if (!key)
        return KR_ERR_INVALID_HANDLE;
    // The handle is freed even when close reports an error, so it must not be used or closed again
    // whatever the result.
    int rc = close(key->fd) == 0 ? KR_OK : krtree::map_errno(errno);
    free(key);
    return rc;
}

int kr_query_value(kr_key *key, const char *name, uint32_t *type, void *data, uint32_t *size)
{
    if (!key)
        return KR_ERR_INVALID_HANDLE;
    if (!size)
        return KR_ERR_INVALID_PARAM;
    char enc[krtree::kFileName];
    int rc = krtree::encode_name(name, 'v', enc);
    if (rc != KR_OK)
        return rc;
    value_file v;
    rc = read_value(key->fd, enc, &v);
    if (rc != KR_OK)
        return rc;
    // A KR_SZ value stored as "abc" without its terminator has data_len 3 and pad 1, so the caller
    // needs 4 bytes.
    uint32_t pad = missing_terminators(v.type, v.data(), v.data_len);
    uint32_t need = v.data_len + pad;
    if (type)
        *type = v.type;
    // *size is still the caller's capacity here and is overwritten with the needed length only
    // afterwards. Null data skips both branches and leaves KR_OK, which makes it a query for the
    // length.
    if (data && *size < need) {
        rc = KR_ERR_MORE_DATA;
    } else if (data) {
        memcpy(data, v.data(), v.data_len);
        memset((unsigned char *)data + v.data_len, 0, pad);
    }
    *size = need;
    free(v.bytes);
    return rc;
}

int kr_set_value(kr_key *key, const char *name, uint32_t type, const void *data, uint32_t size)
{
    if (!key)
        return KR_ERR_INVALID_HANDLE;
    if (!(key->access & KR_WRITE))
        return KR_ERR_ACCESS_DENIED;
    if (type != KR_SZ && type != KR_MULTI_SZ && type != KR_DWORD)
        return KR_ERR_INVALID_PARAM;
    // Null data is accepted only with size 0, which stores an empty value.
    if ((type == KR_DWORD && size != 4) || size > KR_MAX_DATA || (size > 0 && !data))
        return KR_ERR_INVALID_PARAM;
    char enc[krtree::kFileName];
    int rc = krtree::encode_name(name, 'v', enc);
    if (rc != KR_OK)
        return rc;
    size_t name_len = strlen(name);
    size_t total = krtree::kHeader + name_len + size;
    unsigned char *buf = (unsigned char *)malloc(total);
    if (!buf)
        return krtree::map_errno(ENOMEM);
    // These offsets must stay in step with parse_value. The name is stored as the caller spelled
    // it, because the file name holds only the folded form and enumeration returns the stored one.
    memcpy(buf, kMagic, 4);
    put32(buf + 4, type);
    put32(buf + 8, (uint32_t)name_len);
    put32(buf + 12, size);
    memcpy(buf + krtree::kHeader, name, name_len);
    if (size > 0)
        memcpy(buf + krtree::kHeader + name_len, data, size);
    rc = krtree::write_file(key->fd, enc, buf, total, true, key->modes, kr_is_secret(name));
    free(buf);
    return rc;
}

int kr_delete_value(kr_key *key, const char *name)
{
    if (!key)
        return KR_ERR_INVALID_HANDLE;
    if (!(key->access & KR_WRITE))
        return KR_ERR_ACCESS_DENIED;
    char enc[krtree::kFileName];
    int rc = krtree::encode_name(name, 'v', enc);
    if (rc != KR_OK)
        return rc;
    if (unlinkat(key->fd, enc, 0) != 0)
        return krtree::map_errno(errno);
    // Unlinking changes the directory and not the file, so it is the directory that has to be
    // synced for the removal to last through a crash.
    fsync(key->fd);
    return KR_OK;
}

int kr_delete_key(uint32_t root, const char *path, bool recursive)
{
    std::vector<std::string> pieces;
    int rc = check_root(root);
    if (rc == KR_OK)
        rc = krtree::split_path(path, &pieces);
    // An empty list names the root key. Refusing it here also protects size() - 1 and back()
    // below, which need at least one piece.
    if (rc == KR_OK && pieces.empty())
        rc = KR_ERR_INVALID_PARAM;
    int parent = -1;
    // Stops one piece early, since the rename needs the parent: for A\B\C it walks A and B, and C
    // is opened below.
    if (rc == KR_OK)
        rc = krtree::walk(pieces, pieces.size() - 1, false, nullptr, &parent);
    if (rc != KR_OK)
        return rc;
    char enc[krtree::kFileName];
    krtree::encode_name(pieces.back().c_str(), 'k', enc);
    // From here on an error does not return at once; the later steps test rc, so that both
    // descriptors are closed at the end.
    int fd = openat(parent, enc, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        rc = krtree::map_errno(errno);
    if (rc == KR_OK && !recursive) {
        std::vector<std::string> subkeys;
        rc = krtree::list_entries(fd, 'k', &subkeys);
        if (rc == KR_OK && !subkeys.empty())
            rc = KR_ERR_HAS_SUBKEYS;
    }
    /* Renamed away first, so that the key vanishes at once and a deleter
     * that dies half-way leaves only a temporary entry for the sweep; the
     * lock, held until the tree is gone, keeps the sweep off it meanwhile. */
    if (rc == KR_OK)
        flock(fd, LOCK_EX);
    char tmp[krtree::kFileName];
    krtree::temp_name(tmp);
    if (rc == KR_OK && renameat(parent, enc, parent, tmp) != 0)
        rc = krtree::map_errno(errno);
    if (rc == KR_OK) {
        // The rename is synced before anything is removed; otherwise a crash could bring the key
        // back under its old name with part of its contents gone.
        fsync(parent);
        krtree::remove_tree(parent, tmp);
    }
    // Closing the descriptor also releases the lock, so it has to come after remove_tree.
    if (fd >= 0)
        close(fd);
    close(parent);
    return rc;
}

int kr_enum_key(kr_key *key, uint32_t index, char *name, uint32_t size)
{
    if (!key)
        return KR_ERR_INVALID_HANDLE;
    std::vector<std::string> entries;
    // The list is built anew for each index, so changes between calls shift the positions: after
    // deleting subkey 0, the former subkey 1 is at 0, and a loop counting upwards would skip it.
    int rc = krtree::list_entries(key->fd, 'k', &entries);
    if (rc != KR_OK)
        return rc;
    if (index >= entries.size())
        return KR_ERR_NO_MORE_ITEMS;
    std::string shown;
    key_display_name(key->fd, entries[index], &shown);
    return copy_name(shown.data(), shown.size(), name, size);
}

int kr_enum_value(kr_key *key, uint32_t index, char *name, uint32_t size, uint32_t *type,
                  uint32_t *data_size)
{
    if (!key)
        return KR_ERR_INVALID_HANDLE;
    std::vector<std::string> entries;
    int rc = krtree::list_entries(key->fd, 'v', &entries);
    if (rc != KR_OK)
        return rc;
    if (index >= entries.size())
        return KR_ERR_NO_MORE_ITEMS;
    value_file v;
    rc = read_value(key->fd, entries[index].c_str(), &v);
    if (rc != KR_OK) {
        // Shows the file name without its two-character prefix. A failed copy takes precedence
        // over the damage code, so the caller learns that a larger buffer is needed.
        int crc = copy_name(entries[index].data() + 2, entries[index].size() - 2, name, size);
        return crc == KR_OK ? rc : crc;
    }
    /* A name that does not fold to its file name (or holds a terminator) is
     * a damaged entry as well. */
    char enc[krtree::kFileName];
    // Built with the explicit length, so a zero byte inside the name survives and the strlen
    // comparison can find it.
    std::string stored((const char *)v.name(), v.name_len);
    if (strlen(stored.c_str()) != stored.size() ||
        krtree::encode_name(stored.c_str(), 'v', enc) != KR_OK || entries[index] != enc) {
        free(v.bytes);
        int crc = copy_name(entries[index].data() + 2, entries[index].size() - 2, name, size);
        return crc == KR_OK ? KR_ERR_BAD_DATA : crc;
    }
    rc = copy_name(stored.data(), stored.size(), name, size);
    if (rc == KR_OK && type)
        *type = v.type;
    // This is the length as stored, without the terminators kr_query_value may add, so a buffer of
    // this size can be up to two bytes short there.
    if (rc == KR_OK && data_size)
        *data_size = v.data_len;
    free(v.bytes);
    return rc;
}
