/*
 * tables.h - the driver's keyed tables.
 *
 * One small engine serves every table: a chained hash table whose entries are
 * flat records of 32-bit words, owned by the table, read out by copying and
 * changed by putting a whole new entry in place of the old one, or by
 * rewriting the stored one under the table's lock (ovdrv_tab_update).
 *
 * Locking: the engine takes no lock.  Every table of the catalogue has one
 * spin lock (ovdrv_tab_lock), which callers hold around each engine call and
 * across a whole read-modify-write.  Nestings allowed, and no others:
 * WhiteMacs before Sessions before Accounting and Bandwidth; Nat before
 * NatMap before a translation port pool.
 *
 * Results are 0 for success and -1 for failure unless stated.
 */
#ifndef DRIVER_TABLES_H
#define DRIVER_TABLES_H

#include "driver/ovdrv.h"
#include "platform/kernel/kernel.h"

#include <cstddef>
#include <cstdint>

#define OVDRV_MAX_TABLES 20
#define OVDRV_CATALOGUE_TABLES 17
#define OVDRV_TAB_NAME_LEN 32

/* Resumable position of an iteration. */
struct ovdrv_tab_cursor {
    uint32_t bucket;   /* bucket index */
    uint32_t position; /* nodes already passed in that bucket's chain */
};

/* Driver-internal entries (32-bit words, in order). */
struct ovdrv_dhcp_entry {
    uint32_t yiaddr;   /* offered address, as in the answer */
    uint8_t chaddr[6]; /* client hardware address */
    uint16_t pad;
    uint32_t expiry; /* tick + 50 */
};
static_assert(sizeof(ovdrv_dhcp_entry) == 16, "ovdrv_dhcp_entry");

#define OVDRV_DHCP_FRAME_MAX 600
struct ovdrv_dhcp_pack_entry {
    uint32_t yiaddr;
    uint8_t chaddr[6];
    uint16_t pad;
    uint32_t binding; /* adapter to send on */
    uint32_t expiry;  /* tick + 50 */
    uint32_t length;  /* bytes of the stored frame */
    uint8_t frame[OVDRV_DHCP_FRAME_MAX];
};
static_assert(sizeof(ovdrv_dhcp_pack_entry) == 156 * 4, "ovdrv_dhcp_pack_entry");
static_assert(offsetof(ovdrv_dhcp_pack_entry, binding) == 12, "ovdrv_dhcp_pack_entry");
static_assert(offsetof(ovdrv_dhcp_pack_entry, frame) == 24, "ovdrv_dhcp_pack_entry");

struct ovdrv_nat_entry {
    uint32_t remote_ip;
    uint16_t nat_port;    /* translated source port or ICMP sequence, network order */
    uint16_t remote_port; /* network order; ICMP: the translated sequence again */
    uint16_t protocol;
    uint16_t zero1;
    uint32_t expiry; /* tick + 36000 */
    uint32_t client_ip;
    uint16_t client_port; /* network order */
    uint16_t zero2;
};
static_assert(sizeof(ovdrv_nat_entry) == 24, "ovdrv_nat_entry");
static_assert(offsetof(ovdrv_nat_entry, expiry) == 12, "ovdrv_nat_entry");

struct ovdrv_natmap_entry {
    uint32_t client_ip;
    uint32_t remote_ip;
    uint16_t client_port;
    uint16_t remote_port;
    uint16_t protocol;
    uint16_t zero1;
    uint16_t nat_port;
    uint16_t zero2;
};
static_assert(sizeof(ovdrv_natmap_entry) == 20, "ovdrv_natmap_entry");
static_assert(offsetof(ovdrv_natmap_entry, nat_port) == 16, "ovdrv_natmap_entry");

/* --------------------------------------------------------------- engine -- */

/* Creates a table; a table of the same name is returned as it is.  Returns
 * the id (0-19) or -1 (all slots used, or no memory; nothing left allocated). */
int ovdrv_tab_create(const char *name, uint32_t bucket_count, uint32_t key_words,
                     uint32_t data_words);
int ovdrv_tab_destroy(uint32_t id);
int ovdrv_tab_clear(uint32_t id);
/* Inserts or replaces the entry with the same key; on success the table owns
 * the entry (a block of ovdrv_alloc of exactly the entry's size). */
int ovdrv_tab_put(uint32_t id, uint32_t *entry);
/* Builds a zeroed entry, fills it with one 32-bit value per entry word (in
 * order; pass every word) and puts it; on failure the entry is freed. */
int ovdrv_tab_add(uint32_t id, ...);
/* The same from an array of `count` words (the rest zero) and puts it; the values
 * beyond the entry's words are ignored. */
int ovdrv_tab_add_words(uint32_t id, const uint32_t *values, uint32_t count);
/* Copies `entry` (entry_size(id) bytes) into a new entry and puts it. */
int ovdrv_tab_put_copy(uint32_t id, const void *entry);
/* Results of ovdrv_put_fresh. */
#define OVDRV_PUT_OK 0
#define OVDRV_PUT_NO_MEMORY -1 /* the new entry could not be allocated */
#define OVDRV_PUT_FAILED -2    /* the table refused it (no node, wrong size) */
/* The same, for callers that report the two failures apart: puts a freshly
 * allocated copy of entry (size bytes, which must be the table's entry
 * size) in place of the entry with the same key.  On failure the table is
 * unchanged. */
int ovdrv_put_fresh(uint32_t id, const void *entry, size_t size);
/* Overwrites the stored entry with the same key as `entry` (entry_size(id)
 * bytes) in place, allocating nothing; -1 when the table holds none. */
int ovdrv_tab_update(uint32_t id, const void *entry);
int ovdrv_tab_delete(uint32_t id, const void *key);
/* Asks the processor for the chains of count keys (stride bytes apart)
 * ahead of their look-ups: the bucket heads of all, then their first
 * nodes, then those nodes' entries, so that the misses of many look-ups
 * overlap.  Changes nothing.  With the table's lock held. */
void ovdrv_tab_prefetch(uint32_t id, const void *keys, uint32_t count, size_t stride);
/* Copies the matching entry into out (which may be key); -1 when none, out
 * untouched. */
int ovdrv_tab_search(uint32_t id, const void *key, void *out);
void ovdrv_tab_iter_init(ovdrv_tab_cursor *cursor);
/* Copies up to max_count whole entries from the cursor into out; -1 when the
 * cursor's bucket is not below the bucket count. */
int ovdrv_tab_iterate(uint32_t id, ovdrv_tab_cursor *cursor, void *out, uint32_t max_count,
                      uint32_t *entry_count, uint32_t *word_count);
/* The same, stopping as well at the start of a bucket once the walk has
 * left max_buckets buckets behind (at least 1): a caller holding the table's
 * lock over a table of many buckets takes it in spans of bounded length. */
int ovdrv_tab_iterate_span(uint32_t id, ovdrv_tab_cursor *cursor, void *out, uint32_t max_count,
                           uint32_t max_buckets, uint32_t *entry_count, uint32_t *word_count);
/* Entries in one piece of the periodic whole-table walks (Bandwidth's
 * refill, Accounting's roll-over). */
#define OVDRV_WALK_PIECE 128u
/* One piece of a walk over the whole table: copies up to capacity entries
 * from the cursor into buffer (capacity x entry size bytes) and sets *count
 * to the number of them to handle now.  Call with the table's lock held,
 * the first time with a fresh cursor; the lock may be released between
 * pieces.  A full piece is cut back to the last whole bucket and the cursor
 * set to the start of the cut bucket, which the next piece copies again:
 * entries deleted meanwhile from that bucket then shift no entry past the
 * cursor, so every entry present through the walk is handed out exactly
 * once.  Only a single chain longer than capacity is handed out in parts.
 * Returns 1 when more pieces follow, 0 for the last piece, -1 when the
 * table cannot be iterated. */
int ovdrv_walk_piece(uint32_t id, ovdrv_tab_cursor *cursor, void *buffer, uint32_t capacity,
                     uint32_t *count);
int ovdrv_tab_set_key(uint32_t id, uint32_t key_offset, uint32_t key_length);
/* Clears the table first when the key differs from the current one. */
int ovdrv_tab_rekey(uint32_t id, uint32_t key_offset, uint32_t key_length);

/* What the periodic work and the state file use to leave alone what has
 * not changed.  With the table's lock held (ovdrv_tab_changes may also be
 * read without it):
 * - ovdrv_tab_changes: a count that every change of what the table holds
 *   moves on (a put of other words than the entry had, a new entry, a
 *   deletion, a clear, a change of the key); equal counts mean equal
 *   contents.
 * - ovdrv_tab_count: the entries held.
 * - ovdrv_tab_keep_low(id, word): the table keeps a bound at or below the
 *   least value of that word (a 32-bit word index) among its entries:
 *   every put lowers it to the entry's word; a walk over the whole table
 *   restarts it (ovdrv_tab_low_restart, UINT32_MAX) and notes the words
 *   of the entries it keeps (ovdrv_tab_low_note).  0 until then, and for
 *   a table that keeps none. */
uint64_t ovdrv_tab_changes(uint32_t id);
/* The same for a block of the table: the buckets from block x
 * OVDRV_TAB_BLOCK_BUCKETS on (the last block may be shorter).  The count is
 * the table's change count at the last change of what the block's buckets
 * hold (a clear or a change of the key changes every block): equal counts,
 * equal contents of the block.  With the table's lock held; 0 for a block
 * or table that is not there. */
#define OVDRV_TAB_BLOCK_BUCKETS 64u
uint32_t ovdrv_tab_block_count(uint32_t id);
uint64_t ovdrv_tab_block_changes(uint32_t id, uint32_t block);
uint32_t ovdrv_tab_count(uint32_t id);
int ovdrv_tab_keep_low(uint32_t id, uint32_t word);
uint32_t ovdrv_tab_low(uint32_t id);
void ovdrv_tab_low_restart(uint32_t id);
void ovdrv_tab_low_note(uint32_t id, uint32_t value);

/* Facts of a table (0 for an id that is not in use). */
uint32_t ovdrv_tab_bucket_count(uint32_t id);
uint32_t ovdrv_tab_entry_size(uint32_t id); /* bytes */
uint32_t ovdrv_tab_key_offset(uint32_t id);
uint32_t ovdrv_tab_key_length(uint32_t id);
/* The bucket an entry (or key buffer) hashes to. */
uint32_t ovdrv_tab_bucket_of(uint32_t id, const void *key);

/* ------------------------------------------------------------ catalogue -- */

/* Creates the 17 tables (ids OVDRV_TAB_SESSIONS to OVDRV_TAB_NATMAP) with
 * their locks; on failure destroys what was made and returns -1. */
int ovdrv_tab_init();
/* Destroys the catalogue, each table under its lock. */
int ovdrv_tab_fini();
/* The lock of a catalogue table, nullptr for another id. */
kn_spin_lock *ovdrv_tab_lock(uint32_t id);
/* Copies the interface entry of a lower binding, under the Iftab lock; -1
 * when the binding has none (the entry then holds only the binding).  Call
 * it with no table lock held. */
int ovdrv_iface_of(uint32_t binding, ovdrv_iftab_entry *iface);

#endif
