/*
 * accounting.cc - accounting and traffic limits.
 *
 * Until traffic is counted every packet passes; a client's entry is removed
 * with its session.
 */
#include "driver/stages.h"
#include "driver/tables.h"

#include <cstring>

int ovdrv_acc_main(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_acc_del(const uint8_t *mac, uint32_t ip)
{
    ovdrv_accounting_entry key;
    memset(&key, 0, sizeof key);
    memcpy(key.mac, mac, 6);
    key.ip = ip;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
    return ovdrv_tab_delete(OVDRV_TAB_ACCOUNTING, &key);
}

int ovdrv_acc_new(const uint8_t *mac, uint32_t ip, uint32_t down_limit, uint32_t up_limit,
                  uint32_t, uint32_t, int combined)
{
    ovdrv_accounting_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac, 6);
    e.ip = ip;
    e.down_limit = down_limit;
    e.up_limit = up_limit;
    e.flags = combined ? OVDRV_ACC_COMBINED_LIMIT : 0;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
    return ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &e);
}

void ovdrv_acc_timeout() {}
