/*
 * log.h - the driver's debug output, its log ring and its memory helpers.
 *
 * Debug traces: every routine prints its own name and what happened, each
 * trace guarded by one bit of the debug mask (the caller tests the bit, with
 * OVDRV_DEBUG).  Text goes to the 256 KB debug ring once user mode has asked
 * for one, otherwise to the error log in pieces.
 *
 * Log ring: the events user mode must see, as ovdrv_log_record units in a
 * 256 KB ring that the gateway service drains with OVDRV_CTL_LOG.  A record
 * that does not fit beside the unread ones is dropped and counted; a read
 * returns whole records only.
 *
 * Locks: the debug lock and the log lock are leaves: callers may hold table
 * locks, but nothing is taken while either is held (ovdrv_log_init alone
 * prints while holding the log lock).
 */
#ifndef DRIVER_LOG_H
#define DRIVER_LOG_H

#include "driver/ovdrv.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

/* Debug mask bits. */
#define OVDRV_DBG_ERROR 0x1u
#define OVDRV_DBG_WARN 0x2u
#define OVDRV_DBG_NDIS 0x4u
#define OVDRV_DBG_IOCTL 0x8u
#define OVDRV_DBG_ADAPTER 0x10u
#define OVDRV_DBG_TIMER 0x20u
#define OVDRV_DBG_PACKET 0x40u
#define OVDRV_DBG_FREE 0x80u
#define OVDRV_DBG_REFRESH 0x200u
#define OVDRV_DBG_ARP 0x400u
#define OVDRV_DBG_ACC 0x800u
#define OVDRV_DBG_QOS 0x1000u
#define OVDRV_DBG_DUMP 0x2000u
#define OVDRV_DBG_DHCP 0x4000u
#define OVDRV_DBG_NAT 0x8000u

extern volatile uint32_t ovdrv_debug_mask;

/* Prints when the bit is set in the debug mask. */
#define OVDRV_DEBUG(bit, ...)                                                                      \
    do {                                                                                           \
        if (ovdrv_debug_mask & (bit))                                                              \
            ovdebug_print(__VA_ARGS__);                                                            \
    } while (0)

/* Texts of one cause (one ovdrv_text_limit each, zero-initialised and
 * static), for causes that outside traffic can repeat at will: at most one
 * such text is written a second; the others are counted, and the next text
 * written says how many were left out.  Callers need no lock. */
struct ovdrv_text_limit {
    std::atomic<uint32_t> next_tick; /* no text before this tick */
    std::atomic<uint32_t> left_out;  /* texts counted since the last one */
    std::atomic<uint32_t> run;       /* start of the core it last wrote in; 0 never */
};

#define OVDRV_TEXT_LIMIT_TICKS 10u /* one second */

/* As OVDRV_DEBUG, bounded by the cause's limit. */
#define OVDRV_DEBUG_LIMITED(bit, limit, ...)                                                       \
    do {                                                                                           \
        if (ovdrv_debug_mask & (bit))                                                              \
            ovdebug_print_limited((limit), __VA_ARGS__);                                           \
    } while (0)

#define OVDRV_RING_BYTES OVDRV_RING_SIZE
#define OVDRV_ERRLOG_PIECE 51 /* characters of one error-log entry */
#define OVDRV_MSG_INFO 0x40000001u

/* Formats at most 1023 characters and writes them to the debug ring, or to
 * the error log when there is no ring.  Returns 0, or -1 when an error-log
 * entry could not be allocated (the rest of the text is lost). */
int ovdebug_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ovdebug_print for a text of the cause `limit`: written when no text of
 * the cause was written in the last second, with " (N more left out)" before
 * its line feed when N were counted since; otherwise only counted.  Returns
 * 1 when the text was written (or handed to the error log), else 0. */
int ovdebug_print_limited(ovdrv_text_limit *limit, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* 1 when a text of the cause may be written now (with *left_out the count
 * of those left out before it), 0 when it is to be left out (it is
 * counted).  For texts written otherwise than by ovdebug_print. */
int ovdrv_text_limit_take(ovdrv_text_limit *limit, uint32_t *left_out);

/* Sets up the debug lock, the mask (1) and marks the debug ring absent; the
 * text limits start afresh (the tick count starts again with the core). */
void ovdebug_setup();
/* Creates the debug ring and sets the mask from the request when there is no
 * ring yet; -1 when the ring cannot be allocated. */
int ovdebug_init(const ovdrv_debug_request *request);
/* Frees the debug ring (when there is one) and sets the mask back to 1. */
void ovdebug_fini();
/* Handler of OVDRV_CTL_DEBUG: op READ creates the ring if needed and reads
 * it into output (at most output_length bytes; what does not fit stays
 * unread); op FREE frees it.  -1 for another op. */
int ovdebug_ioctl(const ovdrv_debug_request *request, void *output, uint32_t output_length,
                  uint32_t *out_size);

int ovdrv_log_init();
void ovdrv_log_fini();
/* Appends a record; -1 when there is no log ring or the record does not fit
 * beside the unread records (then it is counted in ovdrv_log_dropped). */
int ovdrv_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* ovdrv_log for a text of the cause `limit` (as ovdebug_print_limited): 1
 * when the record was made (or tried), 0 when it was only counted. */
int ovdrv_log_limited(ovdrv_text_limit *limit, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Handler of OVDRV_CTL_LOG: copies as many whole unread records as fit into
 * output; those are read.  Returns 0. */
int ovlog_ioctl(void *output, uint32_t output_length, uint32_t *out_size);
/* Records dropped because the ring was full, since the driver started. */
uint32_t ovdrv_log_dropped();

/* Non-paged memory with the pool tag "OVma"; ovdrv_free takes the size
 * allocated. */
void *ovdrv_alloc(size_t size);
void ovdrv_free(void *block, size_t size);

#endif
