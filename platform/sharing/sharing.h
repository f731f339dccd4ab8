/*
 * sharing.h - connection sharing: whether the machine shares a network
 * connection with the gateway's clients, which on this system means that
 * the nftables ruleset of the caller's network namespace masquerades
 * (translates addresses to the machine's own on the way out) traffic from
 * the clients' networks leaving through an external interface.
 *
 * The ruleset is read by running "nft -j list ruleset" (the program from
 * the system's directories, never from PATH) in the calling thread's
 * network namespace.  A rule counts when it holds a masquerade statement
 * and none of its matches rules out such traffic:
 *   - ip saddr (==, !=, a prefix, an address, a range, an anonymous or a
 *     named set): == rules it out when no client network overlaps the
 *     value, != when every client network lies inside one of its elements;
 *   - oifname / oif: == rules it out when no external interface matches
 *     (a trailing '*' is a wildcard), != when every one does;
 *   - iifname / iif ==: when it names external interfaces only (clients
 *     come in on internal ones);
 *   - any ip6 match, meta nfproto ipv6, or a rule of an ip6 table.
 * Other matches (destination, ports, marks) rule out nothing.  Without
 * known external interfaces no interface match rules anything out; without
 * client networks no saddr match does.  Text in comments never counts.
 * Listing the ruleset needs CAP_NET_ADMIN: an unprivileged caller, like a
 * missing nft, learns nothing.
 *
 * Used by the common library's IsConnectionShared.  May be called from any
 * thread; it blocks until nft has ended.
 */
#ifndef PLATFORM_SHARING_SHARING_H
#define PLATFORM_SHARING_SHARING_H

#include <cstddef>
#include <cstdint>

/* An IPv4 network, host order: address & mask is the network. */
struct sh_network {
    uint32_t address;
    uint32_t mask;
};

/* What counts as the gateway's traffic.  External interfaces are given by
 * name (as nft names them) or by an address they hold: sh_masquerade_active
 * adds the names of the caller's namespace's interfaces that hold one of
 * the addresses.  Every pointer may be null when its count is 0. */
struct sh_scope {
    const sh_network *clients;
    size_t client_count;
    const char *const *external_names;
    size_t external_name_count;
    const uint32_t *external_addresses; /* host order */
    size_t external_address_count;
};

/* The largest listing read; a larger one cannot be told. */
#define SH_MAX_LISTING (64u * 1024u * 1024u)

/* 1 when a rule masquerades the scope's traffic, 0 when none does, -1 when
 * it cannot be told: nft is not installed, fails (no privilege, no ruleset
 * support) or prints no ruleset (or one beyond SH_MAX_LISTING).  A null
 * scope knows nothing: every masquerade rule counts. */
int sh_masquerade_active(const sh_scope *scope);

/* Reads nft's JSON listing from fd to its end and judges it against the
 * scope's client networks and external names (addresses are not looked
 * up): 1, 0 as above, -1 when it is no ruleset listing. */
int sh_scan_listing(int fd, const sh_scope *scope);

/* For tests: the nft program to run instead of the one found in the
 * system's directories; null restores the search. */
void sh_set_nft_program(const char *path);

#endif
