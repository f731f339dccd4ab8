/*
 * procnames.h - the program names that the system looks processes up by, in
 * their Windows form, and the Linux binaries they stand for.  Only
 * pr_map_exe_name (snapshot.cc) reads this table; names compare without
 * regard to case.
 */
#ifndef PLATFORM_PROC_PROCNAMES_H
#define PLATFORM_PROC_PROCNAMES_H

struct pr_exe_name {
    const char *windowsName;
    const char *linuxName;
};

static const pr_exe_name pr_exe_names[] = {
    {"kivsvc.exe", "kivsvc"},     /* the gateway service */
    {"Tellurix.exe", "tellurix"}, /* the tray manager */
    {"dhcpd.exe", "dhcpd"},       /* the DHCP server program */
};

#endif
