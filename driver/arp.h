/*
 * arp.h - the ARP proxy's, rerouting's and DHCP answers' internal entry
 * points and constants, for the stage itself and its tests.
 *
 * The stages (ovdrv_arp_filter, ovdrv_reroute, ovdrv_dhcp), the rebinding
 * passes (ovdrv_arp_refresh, ovdrv_arp_disable) and the expiry entry points
 * are declared with the other stages in stages.h.  None of these may be
 * called with a table lock held.
 */
#ifndef DRIVER_ARP_H
#define DRIVER_ARP_H

#include "driver/ovdrv.h"

#include <cstdint>

#define OVDRV_ARP_REPLY_LENGTH 42u     /* Ethernet header and ARP body */
#define OVDRV_ARP_RECORD_TICKS 6000u   /* a client's record: ten minutes */
#define OVDRV_DHCP_ANSWER_TICKS 50u    /* an adjusted DHCP answer: five seconds */
#define OVDRV_DHCP_OPTIONS_OFFSET 240u /* fixed part (236) and magic cookie (4) */

/* True when `ip` (as in packets) may be recorded as a client of the
 * interface: inside its internal network, and neither 0, the virtual
 * gateway, the interface's own address, nor the network's own or broadcast
 * address.  An interface without a virtual gateway has no clients. */
bool ovdrv_arp_client_address(const ovdrv_iftab_entry *iface, uint32_t ip);

#endif
