/*
 * nat.cc - address translation.
 *
 * Until translation is built packets pass unchanged and the port pools are
 * empty; the expiry of the translation tables already runs.
 */
#include "driver/stages.h"
#include "driver/timer.h"

int ovdrv_nat_in(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_nat_out(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_nat_init()
{
    return 0;
}

void ovdrv_nat_fini() {}

void ovdrv_nat_release_port(uint16_t, uint16_t) {}

void ovdrv_nat_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_NAT);
}
