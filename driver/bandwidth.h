/*
 * bandwidth.h - helpers of the bandwidth controller that the accounting
 * stage shares: the interface lookup of a stage, the put of a fresh entry,
 * and the piecewise walk over a whole client table.
 *
 * Both stages keep one entry per client in a table keyed like Sessions and
 * walk the whole table periodically (the refill every tick, the roll-over
 * every second).
 */
#ifndef DRIVER_BANDWIDTH_H
#define DRIVER_BANDWIDTH_H

#include "driver/tables.h"

#include <cstddef>
#include <cstdint>

/* Results of ovdrv_put_fresh. */
#define OVDRV_PUT_OK 0
#define OVDRV_PUT_NO_MEMORY -1 /* the new entry could not be allocated */
#define OVDRV_PUT_FAILED -2    /* the table refused it (no node, wrong size) */

/* Puts a freshly allocated copy of entry (size bytes, which must be the
 * table's entry size) in place of the entry with the same key.  Call with
 * the table's lock held.  On failure the table is unchanged. */
int ovdrv_put_fresh(uint32_t table, const void *entry, size_t size);

/* Entries in one piece of the periodic walks of Bandwidth and Accounting. */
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
int ovdrv_walk_piece(uint32_t table, ovdrv_tab_cursor *cursor, void *buffer, uint32_t capacity,
                     uint32_t *count);

#endif
