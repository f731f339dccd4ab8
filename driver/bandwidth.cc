/*
 * bandwidth.cc - the bandwidth controller.
 *
 * Until rates are enforced every packet passes; a client's entry is
 * removed with its session.
 */
#include "driver/stages.h"
#include "driver/tables.h"

#include <cstring>

int ovdrv_qos_main(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_qos_del(const uint8_t *mac, uint32_t ip)
{
    ovdrv_bandwidth_entry key;
    memset(&key, 0, sizeof key);
    memcpy(key.mac, mac, 6);
    key.ip = ip;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
    return ovdrv_tab_delete(OVDRV_TAB_BANDWIDTH, &key);
}

int ovdrv_qos_new(const uint8_t *mac, uint32_t ip, uint32_t down_rate, uint32_t up_rate)
{
    ovdrv_bandwidth_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac, 6);
    e.ip = ip;
    e.down_rate = down_rate;
    e.up_rate = up_rate;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH));
    return ovdrv_tab_put_copy(OVDRV_TAB_BANDWIDTH, &e);
}

void ovdrv_qos_timeout() {}
