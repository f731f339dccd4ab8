/*
 * tree.h - the on-disk layout of the registry store, shared by the files of
 * platform/registry only.
 *
 * Under the root, a key named N is the directory "k.<n>", where <n> is N with
 * ASCII letters folded to lower case, so that one key has one directory
 * whatever case its callers spell it in.  The directory holds:
 *   - "k.<n>" for each subkey;
 *   - "v.<n>" for each value named N: a 16-byte header (magic "KRV1", type,
 *     name length, data length, each a 32-bit host-order integer), the name
 *     as it was created, then the data;
 *   - "name": the key's name as it was created (for enumeration);
 *   - "t.*": temporary files and directories of writers and deleters, never
 *     read, each under an exclusive flock of its owner while it lives; a
 *     writer that died leaves one behind, and the next open of the key by
 *     a process that may write it removes it (see sweep_stale).
 * Each file is written whole to a temporary file, synced and renamed into
 * place, so no reader ever sees part of one.
 */
#ifndef PLATFORM_REGISTRY_TREE_H
#define PLATFORM_REGISTRY_TREE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace krtree
{

const size_t kHeader = 16;
const size_t kFileName = 256; /* an encoded name and its terminator */

/* The modes a writer gives the tree (see registry.h).  Only root manages
 * them: when root writes and the operator group exists, shared is set and
 * keys become 0750 and values 0640 with that group, secrets 0600; root
 * without the group makes and brings everything back to 0700 and 0600.  A
 * writer that is not root makes 0700 and 0600 and changes nothing else. */
struct Modes {
    bool root;   /* the writer is root: it brings existing entries to these modes */
    bool shared; /* the operator group may read */
    gid_t group;
};
Modes writer_modes();
/* Brings the directory dirfd itself to the modes of a key. */
void apply_dir_modes(int dirfd, const Modes &m);
/* Brings the key directory keyfd and its own entries (values and the name
 * file; not its subkeys, nor temporaries) to the modes. */
void apply_key_modes(int keyfd, const Modes &m);
/* apply_key_modes for keyfd and every key below it. */
void apply_tree_modes(int keyfd, const Modes &m);

/* Records errno as the thread's last system error and maps it to a result. */
int map_errno(int err);
/* Encodes a key (kind 'k') or value (kind 'v') name into out[kFileName];
 * KR_ERR_INVALID_NAME for a name the store refuses. */
int encode_name(const char *name, char kind, char *out);
/* Splits path at '\' into its non-empty pieces, checking each as a key
 * name; nothing is opened. */
int split_path(const char *path, std::vector<std::string> *pieces);
/* Opens the directory of the key given by pieces[0..count), from the root;
 * with create, makes the root and each missing key on the way.  With
 * modes, each directory on the way (the root too) is brought to them. */
int walk(const std::vector<std::string> &pieces, size_t count, bool create, const Modes *modes,
         int *fd);
/* Writes a file atomically into the directory dirfd under final_name, with
 * the modes of a value (secret: of a secret value); with_hook lets the
 * crash-test hook run half-way. */
int write_file(int dirfd, const char *final_name, const void *data, size_t size, bool with_hook,
               const Modes &modes, bool secret);
/* Names of the directory's entries that begin with kind and '.', sorted. */
int list_entries(int dirfd, char kind, std::vector<std::string> *names);
/* A fresh temporary name "t.<pid>.<n>" into out[kFileName]. */
void temp_name(char *out);
/* Removes the entry name of dirfd, a file or a whole directory tree. */
int remove_tree(int dirfd, const char *name);
/* Removes the temporary entries of dirfd whose owner has died (their lock
 * is free), never one of a live writer or deleter; the number removed.  A
 * process that may not write dirfd (a reader of the operator group) leaves
 * them alone: it could remove none, and must not hold a writer's lock. */
int sweep_stale(int dirfd);
/* sweep_stale, unless this process has swept the directory before and
 * found it clean, and the directory has not changed since (its
 * modification time, so a change within the file system's timestamp tick
 * may wait for the next change or the next write-open).  For read-opens:
 * a hot key costs one fstat per open. */
void sweep_if_changed(int dirfd);

} // namespace krtree

#endif
