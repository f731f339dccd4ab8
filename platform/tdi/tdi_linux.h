/*
 * tdi_linux.h - address notifications from the Linux IP stack: rtnetlink
 * IPv4 address events on the interfaces the host names, delivered to the
 * registrations of tdi.h as coming from the transport's binding of the
 * adapter each interface stands for.
 *
 * The watcher runs one thread of its own in the host's network namespace.
 * Interfaces may be named before they exist (the upper devices are made at
 * bind); events are matched by name when they arrive.
 */
#ifndef PLATFORM_TDI_TDI_LINUX_H
#define PLATFORM_TDI_TDI_LINUX_H

/* Starts the watcher; 0, or -1 with a message on stderr. */
int tdi_linux_start();
/* Delivers the IPv4 address events of interface ifname with device_name
 * (TDI_DEVICE_PREFIX followed by the adapter's name).  -1 when the table
 * of 32 interfaces is full or a name is too long. */
int tdi_linux_watch(const char *ifname, const char *device_name);
void tdi_linux_stop();

#endif
