/*
 * netlink.h - the rtnetlink helpers that the files of the IP helper layer
 * share.  Not for use outside platform/iphlp.
 */
#ifndef PLATFORM_IPHLP_NETLINK_H
#define PLATFORM_IPHLP_NETLINK_H

#include "platform/iphlp/iphlp.h"

#include <cstdint>

struct nlmsghdr;

typedef void (*ipnl_visit)(const struct nlmsghdr *h, void *ctx);

/* A route netlink socket bound to the multicast groups given (0: none). */
int ipnl_open(uint32_t groups);
/* Dumps a table (RTM_GETADDR, RTM_GETLINK) of a family; restart (may be
 * null) is called before the dump is asked again after an interruption. */
int ipnl_dump(uint16_t type, uint8_t family, ipnl_visit each, void *ctx, void (*restart)(void *));
/* Reads a dump's answer up to NLMSG_DONE. */
int ipnl_read_dump(int fd, ipnl_visit each, void *ctx, bool *interrupted);
/* An IPv4 address message into a row; -1 for any other message. */
int ipnl_parse_address(const struct nlmsghdr *h, ip_addr_row *row);

#endif
