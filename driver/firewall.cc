/*
 * firewall.cc - firewall and captive-portal redirect.
 *
 * Until the firewall is built every packet passes it; the periodic work of
 * its tables (redirects, IP-to-MAC entries, idle sessions) already runs.
 */
#include "driver/stages.h"
#include "driver/timer.h"

int ovdrv_fw_main(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_web_filter(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

void ovdrv_fw_redirect_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_REDIRECT);
}

void ovdrv_fw_ipmac_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_IPMAC);
}

void ovdrv_sessions_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_SESSIONS);
}
