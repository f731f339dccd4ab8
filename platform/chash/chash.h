/*
 * chash.h - the sparse hash table of the proxy relay: values (pointers the
 * caller owns) under fixed-length byte keys, which the table copies and
 * keeps.
 *
 * A present key's value is replaced by an insert; the value it held is
 * handed back, never dropped, so that its owner can release it.  Deletion
 * likewise hands back what it removed.  Iteration (chash_first, chash_next)
 * visits every item once, in no particular order; any insert or delete
 * ends it (the cursor must not be used afterwards).
 *
 * Thread safety: none; a table is used under its owner's lock.
 */
#ifndef PLATFORM_CHASH_CHASH_H
#define PLATFORM_CHASH_CHASH_H

#include <stddef.h>

struct chash_table;

/* The position of an iteration; its contents are the table's. */
struct chash_cursor {
    alignas(void *) unsigned char opaque[4 * sizeof(void *)];
};

/* A table of keys of key_len bytes (1 or more); null when memory is short. */
struct chash_table *chash_create(size_t key_len);
/* Frees the table and its keys (not the values). */
void chash_free(struct chash_table *t);

/* The value under key, or null. */
void *chash_find(const struct chash_table *t, const unsigned char *key);
/* Puts value (not null) under key.  *replaced receives the value that was
 * under key before, or null.  0, or -1 when memory is short (the table
 * then unchanged, *replaced null). */
int chash_insert(struct chash_table *t, const unsigned char *key, void *value, void **replaced);
/* Removes key.  Its value, or null when it was not there. */
void *chash_delete(struct chash_table *t, const unsigned char *key);
/* Removes key only while value is what it holds: a newer value put under
 * the same key stays.  1 when removed, else 0. */
int chash_delete_value(struct chash_table *t, const unsigned char *key, const void *value);

/* The first item: 0 with *key (the table's copy, key_len bytes) and
 * *value set, or -1 when the table is empty. */
int chash_first(const struct chash_table *t, struct chash_cursor *c, const unsigned char **key,
                void **value);
/* The item after the cursor's, likewise; -1 after the last. */
int chash_next(const struct chash_table *t, struct chash_cursor *c, const unsigned char **key,
               void **value);
/* Number of items. */
size_t chash_count(const struct chash_table *t);

#endif
