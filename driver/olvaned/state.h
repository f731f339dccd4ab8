/*
 * state.h - the driver host's snapshot of the driver's state: what the
 * gateway service configured (the settings, the interfaces' roles and
 * virtual gateways, the white and black lists, the permitted sites, the
 * user commands, the filtering switch), every session with its counters,
 * limits and rates, the translations, and the tables the clients' traffic
 * fills (IpMac, Redirect, the ARP proxy's clients).
 *
 * olvaned writes it to a file of its own (state_file.cc) once a second and
 * at a clean stop, and puts it back at start, after the driver is loaded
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
 * state_save: captures the core and writes the file; -1 with a message. */
int state_load(const char *path, const std::vector<std::string> &short_names, char *text,
               size_t text_size);
int state_save(const char *path, char *error, size_t error_size);

/* The file's path when none is given: $OLVANE_STATE_FILE, else "state" in
 * the control device's directory (control_path, or the device's default). */
std::string state_default_path(const std::string &control_path);

/* The CRC-32 (IEEE) of size bytes. */
uint32_t state_crc32(const uint8_t *data, size_t size);

#endif
