/*
 * registry.h - the registry store: keys and typed values of the machine's
 * settings, shared by the gateway service, the tray, the driver host and the
 * kivreg tool.
 *
 * The store is a directory tree under one root, the environment variable
 * KIV_REGISTRY_DIR or, when it is unset or empty, /var/lib/tellurix/registry.
 * A key is a directory, a value a file.  Names of keys and values compare
 * without regard to ASCII case; enumeration gives a key in the case it was
 * created with and a value in the case it was last written with.  Key paths
 * are relative to the root and separate their keys with '\'; empty pieces
 * (a leading, doubled or trailing '\') are skipped, so "" and "\" name the
 * root key itself.
 *
 * Every write of a value replaces the whole value at once: a reader, in this
 * process or another, sees the old value or the new one, never a mix, and a
 * writer that dies half-way leaves the old value in place.  Writes of
 * different values of one key by several processes never lose one another.
 * Modes: the store holds the certificate key passwords, so only root
 * manages it and the operator group (the environment variable
 * KIV_OPERATOR_GROUP or, when unset or empty, "tellurix") may only read.
 * When root writes and that group exists, keys (the root too) are
 * directories 0750 and values files 0640, both with the operator group,
 * but a secret value (kr_is_secret) is 0600 for root alone; directories
 * made above the root are 0711.  Without the group everything is 0700 and
 * 0600.  What root opens for writing (each key on its path, the key and its
 * values) is brought to these modes, so a tree of an older release, or one
 * written while the group was missing, follows; kr_apply_modes does it for
 * a whole subtree.  A writer that is not root makes 0700 and 0600 and
 * changes no mode.  A reader of the group never changes the tree: it
 * leaves writers' temporaries to the next writer.
 *
 * Names come from outside (an installer, an operator, a peer): a name that is
 * "." or "..", contains '/' or a control character, is longer than
 * KR_MAX_NAME, or (for a key) is empty, is refused with KR_ERR_INVALID_NAME
 * and nothing is created.  No name can reach outside the root.
 *
 * Results: every call returns KR_OK (0) or one of the KR_ERR_ codes; on an
 * error the out-parameters are unchanged unless the call says otherwise.
 * kr_os_error() gives the system error behind the last KR_ERR_IO or
 * KR_ERR_ACCESS_DENIED of the calling thread.
 *
 * Thread safety: every call may be made from any thread; one key handle may
 * be used by several threads at once, but must not be closed while another
 * thread still uses it.
 */
#ifndef PLATFORM_REGISTRY_REGISTRY_H
#define PLATFORM_REGISTRY_REGISTRY_H

#include <cstdint>

/* The one root key: the machine's settings. */
#define KR_ROOT_MACHINE 1u

/* Access asked of kr_open_key. */
#define KR_READ 0x1  /* query and enumerate */
#define KR_WRITE 0x2 /* set and delete values, as well as KR_READ */

/* Value types. */
#define KR_SZ 1       /* a text and its terminator */
#define KR_DWORD 4    /* a 32-bit integer, 4 bytes in host order */
#define KR_MULTI_SZ 7 /* texts, each with its terminator, then one more terminator */

/* Results. */
#define KR_OK 0
#define KR_ERR_NOT_FOUND 2       /* no such key or value */
#define KR_ERR_ACCESS_DENIED 5   /* the system refused, or a read-only handle was written */
#define KR_ERR_INVALID_HANDLE 6  /* null handle or unknown root */
#define KR_ERR_BAD_DATA 13       /* a stored value or key is damaged */
#define KR_ERR_INVALID_PARAM 87  /* bad type, size or pointer */
#define KR_ERR_INVALID_NAME 123  /* a name the store refuses (see above) */
#define KR_ERR_MORE_DATA 234     /* the caller's buffer is too small */
#define KR_ERR_NO_MORE_ITEMS 259 /* enumeration index past the end */
#define KR_ERR_HAS_SUBKEYS 1020  /* non-recursive delete of a key with subkeys */
#define KR_ERR_IO 1117           /* any other failure of the system; see kr_os_error */

#define KR_MAX_NAME 250           /* bytes of a key or value name */
#define KR_MAX_DATA (1024 * 1024) /* bytes of a value */

struct kr_key;

/* The root directory in use (the setting or its default). */
const char *kr_root_dir();
/* A short English text for a result code. */
const char *kr_strerror(int result);
/* The errno behind the calling thread's last KR_ERR_IO or KR_ERR_ACCESS_DENIED. */
int kr_os_error();

/* Opens the existing key path under root with the access asked (KR_READ,
 * KR_WRITE or both).  KR_ERR_NOT_FOUND when the key or any key above it is
 * missing; KR_ERR_ACCESS_DENIED when the system refuses a directory on the
 * way, or write access to the key.  On success *key is a handle for
 * kr_close_key. */
int kr_open_key(uint32_t root, const char *path, uint32_t access, kr_key **key);
/* Opens the key path with read and write access, creating it and every
 * missing key above it.  Every name of the path is checked before anything
 * is created. */
int kr_create_key(uint32_t root, const char *path, kr_key **key);
/* Closes a handle; KR_ERR_INVALID_HANDLE for null. */
int kr_close_key(kr_key *key);

/* Reads a value.  *size is the capacity of data on entry.  On success *type
 * (when type is not null) is the value's type, data holds the value and
 * *size its length.  A KR_SZ value always comes back with its terminator and
 * a KR_MULTI_SZ value with its final pair of terminators: when the stored
 * bytes lack them they are added, and counted in *size.  When data is null,
 * KR_OK with the length the value needs in *size.  When data is too small,
 * KR_ERR_MORE_DATA with the length needed in *size and the type in *type;
 * data is then unchanged. */
int kr_query_value(kr_key *key, const char *name, uint32_t *type, void *data, uint32_t *size);
/* Writes a value of type KR_SZ, KR_MULTI_SZ or KR_DWORD (size 4), at most
 * KR_MAX_DATA bytes, stored as given.  The empty name is the key's default
 * value.  Needs a handle with KR_WRITE. */
int kr_set_value(kr_key *key, const char *name, uint32_t type, const void *data, uint32_t size);
/* Removes a value; KR_ERR_NOT_FOUND when it does not exist. */
int kr_delete_value(kr_key *key, const char *name);

/* Removes the key path (never the root key).  Without recursive, a key with
 * subkeys is refused with KR_ERR_HAS_SUBKEYS; with it, the subkeys go too.
 * The key disappears at once for every reader; its contents are removed
 * after. */
int kr_delete_key(uint32_t root, const char *path, bool recursive);

/* The index-th subkey (from 0, in the order of their folded names) into name,
 * of capacity size bytes, terminator included.  KR_ERR_NO_MORE_ITEMS past the
 * last; KR_ERR_MORE_DATA when name is too small. */
int kr_enum_key(kr_key *key, uint32_t index, char *name, uint32_t size);
/* The index-th value, as kr_enum_key, with its type and stored length (type
 * and data_size may be null).  KR_ERR_BAD_DATA for a damaged value file: its
 * name then comes from the file name, and enumeration may go on. */
int kr_enum_value(kr_key *key, uint32_t index, char *name, uint32_t size, uint32_t *type,
                  uint32_t *data_size);

/* True when the value name is a secret: its name ends in "Pass", in any
 * case.  Its file is never readable by the operator group. */
bool kr_is_secret(const char *name);
/* Brings the key path and every key and value below it to the modes above
 * (root only: KR_ERR_ACCESS_DENIED otherwise). */
int kr_apply_modes(uint32_t root, const char *path);

/* For crash tests: when set, kr_set_value calls hook after writing half of
 * the new value's temporary file, before the value is made durable and put in
 * place.  Not for use outside tests. */
void kr_set_write_hook(void (*hook)());

#endif
