/*
 * state.h - the driver host's snapshot of the driver's state: what the
 * gateway service configured (the settings, the interfaces' roles and
 * virtual gateways, the white and black lists, the permitted sites, the
 * user commands, the filtering switch), every session with its counters,
 * limits and rates, the translations, and the tables the clients' traffic
 * fills (IpMac, Redirect, the ARP proxy's clients).
 *
 * olvaned brings the file of its own (state_file.cc) up to the driver once
 * a second and at a clean stop, and puts it back at start, after the driver is loaded
 * and before any adapter is bound, so that a driver host that ended in any
 * way (kill -9 included) and is started again carries the same clients on
 * from where they were.  The tick count goes on from the saved tick plus
 * the time the host was away, so a session still ends at its time; the
 * time away counts as neither a client's idle time nor a translation's.
 *
 * Format (version 1; integers little-endian as the driver's records are):
 * a 40-byte head, then sections, each a head of three words (kind, entry
 * size, count) and count entries.  The head: "OLVSTATE", version, the
 * file's length, the CRC-32 of every byte after the head, the number of
 * sections, the tick and the system time (100 ns units since 1601) of the
 * capture.  Every section kind appears at most once, with the entry size of
 * its record and at most its bound of entries.
 *
 * The file is kept in memory between writes as its sections (a
 * state_image), each with the change count its table had when it was
 * taken (tables.h): a section whose table has not changed since is not
 * taken again, and when none has, only the head's tick and time are
 * written over the file's (the same bytes a capture now would give, so
 * the restore is the same).  A table's section is kept as the entries of
 * each block of the table's buckets, with the block's change count: of a
 * table that changed, only the blocks that changed are taken again.
 *
 * Thread safety: state_capture takes each table's lock for a slice at a
 * time and may run beside the packet paths; state_restore runs on a core
 * without bound adapters and without any other caller.
 */
#ifndef DRIVER_OLVANED_STATE_H
#define DRIVER_OLVANED_STATE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define STATE_VERSION 1u
#define STATE_MAX_FILE (32u << 20) /* far above 65536 sessions and every port */

/* What a restore put back, for the host's log line. */
struct state_summary {
    uint32_t sessions;
    uint32_t translations;
    uint32_t dropped_sessions; /* saved without their counters or rates */
    uint32_t away_seconds;     /* from the capture to the restore */
};

/* The snapshot as its head and sections: the settings, the adapters and
 * each table's, the change count of its table (the adapters': Iftab's)
 * before it was taken, and its CRC-32.  A table's section holds its head
 * (kind, entry size, count) and, in blocks, the entries of each block of
 * the table's buckets in order, with the block's change count when it was
 * taken. */
#define STATE_SECTIONS 14
struct state_image {
    uint8_t head[40];
    std::vector<uint8_t> section[STATE_SECTIONS];
    std::vector<std::vector<uint8_t>> blocks[STATE_SECTIONS];
    std::vector<uint64_t> block_changes[STATE_SECTIONS];
    uint32_t crc[STATE_SECTIONS];
    uint64_t changes[STATE_SECTIONS];
    bool taken[STATE_SECTIONS] = {};
};
/* The snapshot's bytes in order, as pieces of the image (the head first);
 * empty pieces are left out. */
struct state_piece {
    const uint8_t *data;
    size_t size;
};
void state_pieces(const state_image &image, std::vector<state_piece> *pieces);

/* Brings the image up to the running core: takes again every section whose
 * table changed since it was taken (the settings when they differ) and
 * makes the head anew (the tick and time now, the length, the checksum of
 * the sections).  *changed: whether a section was taken.  0, or -1 when
 * memory ran out (the image is then forgotten). */
int state_refresh(state_image *image, bool *changed);
/* Empties the image: the next refresh takes every section. */
void state_forget(state_image *image);
/* The bytes of the snapshot the image holds (its head says). */
size_t state_length(const state_image &image);

/* Appends the snapshot of the running core to *out (cleared first).
 * 0, or -1 when memory ran out (*out is then empty). */
int state_capture(std::vector<uint8_t> *out);

/* Checks the snapshot (size bytes) whole: head, version, length, checksum,
 * every section, the adapters against short_names (the adapters the host
 * binds now: the same set, or the snapshot is another gateway's), every
 * translation.  Then puts it into the core, which must be freshly loaded
 * with no adapter bound.  0 with *summary; -1 with a message in error when
 * the snapshot is refused or memory ran out: the core is then as it was
 * loaded (never half restored). */
int state_restore(const uint8_t *data, size_t size, const std::vector<std::string> &short_names,
                  state_summary *summary, char *error, size_t error_size);

/* The file (state_file.cc).  Written to a temporary file beside it (mode
 * 0600), synced and renamed over it: a reader sees the old or the new
 * snapshot, never a part.  0, or -1 with a message. */
int state_write_file(const char *path, const std::vector<uint8_t> &data, char *error,
                     size_t error_size);
/* Reads the file whole: 0; 1 when there is none; -1 with a message when it
 * cannot be read, is not a regular file of this user that only it may
 * read, or is larger than STATE_MAX_FILE. */
int state_read_file(const char *path, std::vector<uint8_t> *data, char *error, size_t error_size);

/* What olvaned calls.  state_load: reads the file and restores it into a
 * freshly loaded core (state_restore), with a line for the log in text:
 * 0 restored, 1 no file, -1 refused or unreadable (the core as loaded).
 * state_save: brings the file at path up to the core: written whole when
 * a section changed since the last save to that path (or that file is
 * not the one it wrote), else only its head, in place and synced; -1 with
 * a message (the next save then writes it whole). */
int state_load(const char *path, const std::vector<std::string> &short_names, char *text,
               size_t text_size);
int state_save(const char *path, char *error, size_t error_size);
/* What the saves since the start did: whole files written, and heads
 * written over an unchanged file's. */
struct state_save_counts {
    uint64_t whole;
    uint64_t heads;
};
state_save_counts state_saves();

/* The file's path when none is given: $OLVANE_STATE_FILE, else "state" in
 * the control device's directory (control_path, or the device's default). */
std::string state_default_path(const std::string &control_path);

/* The CRC-32 (IEEE) of size bytes. */
uint32_t state_crc32(const uint8_t *data, size_t size);

#endif
