/*
 * accounting.cc - accounting and traffic limits.
 *
 * Until traffic is counted every packet passes; a client's entry is removed
 * with its session.
 */
#include "driver/stages.h"
#include "driver/tables.h"

int ovdrv_acc_main(uint32_t, uint32_t, ovdrv_packet_context *)
{
    return 0;
}

int ovdrv_acc_del(const void *key, uint32_t)
{
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
    return ovdrv_tab_delete(OVDRV_TAB_ACCOUNTING, key);
}

void ovdrv_acc_timeout() {}
