/*
 * arp.cc - ARP proxy, rerouting and DHCP answers.
 *
 * Until the ARP proxy is built every packet passes it, none is rerouted and
 * DHCP answers pass unchanged;
 * the periodic work of its tables (ARP-proxy expiry, DHCP answers and their
 * retransmission) already runs.
 */
#include "driver/stages.h"
#include "driver/timer.h"

int ovdrv_arp_filter(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_reroute(uint32_t, uint32_t, uint32_t *, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_dhcp(uint32_t, ovdrv_packet_context *)
{
    return 0;
}

void ovdrv_arp_timeout()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_ARPROXY);
}

void ovdrv_dhcp_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_DHCP);
}

void ovdrv_dhcp_pack_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_DHCP_PACK);
}
