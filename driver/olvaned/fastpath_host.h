/*
 * fastpath_host.h - the driver host's part of the fast path: the program
 * loaded before the adapters are bound (their receive sockets get its
 * socket filter), attached to each lower interface's ingress once they
 * are, switched on, reported, and taken away at the stop.
 *
 * OLVANE_FAST_PATH=0 (or "off") in the environment keeps it off.  Where
 * the program cannot be loaded (or gets onto fewer than two interfaces)
 * the host says so once and forwards every frame itself, as without it; a
 * lower interface it cannot be attached to is named once, with why, and
 * its flows stay with the host.  Main thread only.
 */
#ifndef DRIVER_OLVANED_FASTPATH_HOST_H
#define DRIVER_OLVANED_FASTPATH_HOST_H

#include "driver/olvaned/host_config.h"

typedef void (*host_say_fn)(const char *format, ...);

/* Before ndl_bind_all. */
void host_fastpath_load(host_say_fn say);
/* After ndl_bind_all: the links, the ports, on. */
void host_fastpath_attach(const host_config &config);
/* One line: off and why, or flows offloaded, frames forwarded, punts by
 * reason and the interfaces without the program. */
void host_fastpath_status();
/* Off (every frame to the rings again), the links and the program gone. */
void host_fastpath_stop();

#endif
