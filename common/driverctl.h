/*
 * driverctl.h - user mode's way to the packet filter driver, and small
 * utilities that the gateway service and the tray share.
 *
 * The wrappers send control codes through the process's one connection to
 * the driver's control device (platform/ctldev), opened at the first call
 * and kept; they print their failures on standard output and return -1,
 * and callers decide what to log.  They may be called from several threads
 * at once; requests go to the driver one at a time.
 *
 * Paths use '/' as the separator.
 */
#ifndef COMMON_DRIVERCTL_H
#define COMMON_DRIVERCTL_H

#include "driver/ovdrv.h"

#include <cstdint>
#include <ctime>

/* Room for a whole answer of the largest table: Accounting returns up to
 * 1000 entries of 72 bytes (Sessions 1000 of 64). */
#define KIV_KERNEL_TABLE_BUFFER (1000u * (uint32_t)sizeof(ovdrv_accounting_entry))

/* Sends one control code.  *outLength is the size of out on entry and the
 * number of bytes returned on exit (outLength may be nullptr for none).  0,
 * or -1 after "Failed to open Olvane device\n" whenever the device cannot
 * be reached (also when the host went away since the last call; the next
 * call tries again)
 * or "IOCTL to Olvane failed -%d\n" with the error number. */
int DriverIoctl(uint32_t code, const void *in, uint32_t inLength, void *out, uint32_t *outLength);

/* Called after every configuration request (OVDRV_CTL_CONFIG) that the
 * driver completed, with the request's mode and record, on the caller's
 * thread: the gateway service keeps what it gave the driver, for a driver
 * host that comes back without it.  nullptr (the default): none. */
typedef void (*DriverConfigObserver)(uint32_t mode, const ovdrv_config_record *record);
void SetDriverConfigObserver(DriverConfigObserver observer);

/* Closes the process's connection to the control device; the next wrapper
 * call opens it again.  For a start-up that failed and leaves nothing open. */
void DriverClose();

/* Reads a whole driver table (ids 0 to 12) into a new buffer of
 * KIV_KERNEL_TABLE_BUFFER bytes that the caller releases with free().
 * *length receives the bytes returned, a whole number of entries.  0 or -1
 * (nothing to free). */
int GetKernelTable(uint32_t tableId, void **buffer, uint32_t *length);

/* Reads one entry of Redirect, Bandwidth or Accounting (ids 7, 8, 9): the
 * caller fills the key fields of entry and passes the entry size in
 * *length; on success entry holds the driver's entry and *length the bytes
 * returned.  On failure entry is unchanged.  0 or -1. */
int GetKernelTableEntry(uint32_t tableId, void *entry, uint32_t *length);

/* The driver's tick count (100 ms units since it started), or 0xFFFFFFFF
 * after "Failed to retrieve the kernel time\n". */
uint32_t GetKernelTime();

/* Six two-digit lower-case hexadecimal bytes joined by '-': 18 bytes of out
 * with the terminator. */
void FormatMac(const uint8_t mac[6], char *out);

/* Strict dotted quad to a host-order address (first number in the most
 * significant byte); 0 for anything else.  A '.' after the fourth number
 * ends the text. */
uint32_t ParseIpAddress(const char *text);

/* True when path names a directory; one trailing '/' is ignored and the
 * empty path (or "/" alone) counts as existing. */
bool DirectoryExists(const char *path);
/* True when some entry matches the pattern (wildcards allowed) and is not a
 * directory. */
bool FileExists(const char *pattern);
/* Creates path and every missing directory above it, from the first piece
 * on.  False for an empty path or when a creation fails. */
bool MakeDirectories(const char *path);
/* The length of an open file, or -1. */
long FileLength(int descriptor);
/* Local calendar fields of a time; false when out is nullptr or the
 * conversion fails. */
bool LocalTimeOf(const time_t *t, struct tm *out);
/* Appends src to the terminated text in dst, keeping the whole below size
 * characters; always terminated (size > 0). */
void AppendBounded(char *dst, const char *src, int size);
/* Copies src into the size bytes of dst, zero-filled, dst[size - 1] = 0. */
void CopyBounded(char *dst, const char *src, int size);

#endif
