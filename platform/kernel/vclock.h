/*
 * vclock.h - the clock state that clock.cc keeps and timer.cc switches.
 *
 * clock.cc owns the real and virtual clocks behind one small lock of its own;
 * timer.cc owns the timers and is the only caller of the calls that change
 * the mode or move the virtual time, always under its timer lock, so that a
 * timer never sees the mode change between two of its steps.  The clock's
 * lock is taken under the timer lock, never the other way round.
 *
 * All times are 100 ns units.
 */
#ifndef PLATFORM_KERNEL_VCLOCK_H
#define PLATFORM_KERNEL_VCLOCK_H

#include <cstdint>

/* CLOCK_MONOTONIC as it is, whatever the mode: the clock of the timerfds. */
uint64_t kn_clock_raw_monotonic();

/* True while the virtual clock is on. */
bool kn_clock_is_virtual();

/* Switches to the virtual clock with the system time system_time.  The
 * virtual monotonic time goes on from the monotonic time of this moment, so
 * kn_monotonic_time never steps back.  When the virtual clock is on already,
 * only the system time is set again.  Returns the virtual monotonic time. */
uint64_t kn_clock_enter_virtual(uint64_t system_time);

/* Returns to the real clocks.  kn_monotonic_time goes on from the virtual
 * time reached (it never steps back); kn_system_time is the real time again. */
void kn_clock_leave_virtual();

/* The virtual monotonic time; meaningful while the virtual clock is on. */
uint64_t kn_clock_virtual_now();

/* Moves the virtual monotonic time forward to now; an earlier value is
 * ignored. */
void kn_clock_virtual_set(uint64_t now);

#endif
