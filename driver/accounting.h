/*
 * accounting.h - the parts of the accounting stage beside its stage
 * interface (driver/stages.h): the limit test and the recording of client
 * addresses seen in HTTP to the gateway.
 */
#ifndef DRIVER_ACCOUNTING_H
#define DRIVER_ACCOUNTING_H

#include "driver/ovdrv.h"
#include "driver/pipeline.h"

#include <cstdint>

/* 0 while the entry is within its limit for the direction (1 down, to the
 * client; 0 up), -1 when the limit is consumed: the whole megabytes used
 * reach the limit.  A limit of 0 for the direction means none.  With
 * OVDRV_ACC_COMBINED_LIMIT both totals together are held against the sum of
 * both limits.  Takes no lock. */
int ovdrv_acc_over_limit(uint32_t direction, const ovdrv_accounting_entry *entry);

/* For an inbound packet to the gateway's own address: a TCP packet to port
 * 80 records its source address and MAC in IpMac unless the address has an
 * entry already (which is not renewed).  Other packets change nothing.
 * 0, or -1 when the new entry cannot be stored.  Takes the IpMac lock. */
int ovdrv_acc_ipmac_update(const ovdrv_packet_context *ctx);

#endif
