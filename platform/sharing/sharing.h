/*
 * sharing.h - connection sharing: whether the machine shares a network
 * connection, which on this system means that the nftables ruleset of the
 * caller's network namespace masquerades (translates clients' addresses to
 * the machine's own on the way out).
 *
 * The ruleset is read by running "nft -j list ruleset" (the program from
 * the system's directories, never from PATH) in the calling thread's
 * network namespace; any masquerade statement of any table counts, text in
 * comments does not.  Listing the ruleset needs CAP_NET_ADMIN: an
 * unprivileged caller, like a missing nft, learns nothing.
 *
 * Used by the common library's IsConnectionShared.  May be called from any
 * thread; it blocks until nft has ended.
 */
#ifndef PLATFORM_SHARING_SHARING_H
#define PLATFORM_SHARING_SHARING_H

/* 1 when a masquerade rule exists, 0 when none does, -1 when it cannot be
 * told: nft is not installed, fails (no privilege, no ruleset support) or
 * prints no ruleset. */
int sh_masquerade_active();

/* Reads nft's JSON listing from fd to its end: 1 when it holds a
 * masquerade statement, 0 when not, -1 when it is no ruleset listing. */
int sh_scan_listing(int fd);

/* For tests: the nft program to run instead of the one found in the
 * system's directories; null restores the search. */
void sh_set_nft_program(const char *path);

#endif
