/*
 * wintime.h - the units of Windows time, shared by every layer and program.
 *
 * The system time counts 100 ns units since 1 January 1601 UTC; timer due
 * times and delays count the same units (the waitable timers' relative due
 * times negative).  Header only: the driver, the platform layers, the
 * service and the tray include it for the conversions to and from seconds
 * and Unix time, so that none of them writes the factors out again.
 */
#ifndef PLATFORM_WINTIME_H
#define PLATFORM_WINTIME_H

#define WINTIME_UNITS_PER_SECOND 10000000LL /* 100 ns units in a second */
#define WINTIME_UNITS_PER_MS 10000LL        /* 100 ns units in a millisecond */

/* From 1 January 1601 to 1 January 1970 (the Unix epoch). */
#define WINTIME_UNIX_EPOCH_SECONDS 11644473600LL
#define WINTIME_UNIX_EPOCH (WINTIME_UNIX_EPOCH_SECONDS * WINTIME_UNITS_PER_SECOND)

#endif
