/*
 * timer.h - the driver's clock, its periodic maintenance and the start and
 * stop of the driver core.
 *
 * The tick count is an unsigned 32-bit count of 100 ms ticks since the core
 * started, read and written under the timer lock (a leaf).  Every expiry in a
 * table entry is an absolute tick; an entry has expired once the tick count
 * is greater.  One tick routine runs at a time; it expires table entries,
 * retransmits stored DHCP answers and drives the per-second accounting and
 * the per-tick bandwidth refill.
 */
#ifndef DRIVER_TIMER_H
#define DRIVER_TIMER_H

#include <cstdint>

/* Refresh types of ovdrv_tab_periodic_refresh. */
#define OVDRV_REFRESH_REDIRECT 0u
#define OVDRV_REFRESH_IPMAC 1u
#define OVDRV_REFRESH_ARPROXY 2u
#define OVDRV_REFRESH_DHCP 3u
#define OVDRV_REFRESH_DHCP_PACK 4u
#define OVDRV_REFRESH_NAT 5u
#define OVDRV_REFRESH_SESSIONS 6u
#define OVDRV_REFRESH_TYPES 7u

#define OVDRV_TICK_100NS 1000000u /* one tick: 100 ms in 100 ns units */

/* Brings the core up: debug output, log ring, tables, translation pools,
 * timer, then the first log record.  -1 when a step failed (what the earlier
 * steps set up is released again). */
int ovdrv_init();
/* Stops the timer (waiting for a running tick), then releases the
 * translation pools, the tables and the log ring.  Returns 0. */
int ovdrv_fini();

/* Starts the 100 ms tick from tick 0; -1 when the timer cannot be set up. */
int ovdrv_timer_start();
void ovdrv_timer_stop();
/* The timer's deferred routine: one tick, then the timer is armed again. */
void ovdrv_timeout(void *context);
/* The work of one tick. */
void ovdrv_timer_handler();
/* The current tick count, read under the timer lock. */
uint32_t ovdrv_tick();
/* Sets the tick count, for a driver host that puts a saved state back
 * before any adapter is bound: the saved ticks (expiries, activity) go on
 * counting from the saved tick plus the time the host was away. */
void ovdrv_tick_resume(uint32_t tick);

/* One pass over one table.  Each pass goes on from where the last pass of
 * the same type stopped, so that every entry of a table larger than one pass
 * is reached. */
void ovdrv_tab_periodic_refresh(uint32_t type);

/* Unix seconds, recomputed from the system time at most once a second. */
uint32_t ovdrv_time();

uint32_t ovdrv_swap32(uint32_t value);
uint16_t ovdrv_swap16(uint16_t value);
/* Strict dotted IPv4 address to network order; 0 when the text is not one. */
uint32_t ovdrv_inet_addr(const char *text);

#endif
