/*
 * configreq.h - the configuration request (OVDRV_CTL_CONFIG): interface
 * flags and gateways, white and black MAC lists, permitted sites, user
 * commands, redirect ports, the mode word, the idle time-out and the grace
 * settings.
 *
 * Called by the control dispatch on a serving thread; each section takes
 * the locks of its own tables (the interface section holds the Iftab lock
 * for its whole run).  Mode OVDRV_CONFIG_APPLY loads what the record
 * carries, OVDRV_CONFIG_RESET empties the selected lists and makes the named
 * interfaces external.
 */
#ifndef DRIVER_CONFIGREQ_H
#define DRIVER_CONFIGREQ_H

#include "driver/ovdrv.h"

#include <cstdint>

/* Applies the sections selected in record->sections, in their fixed order.
 * A record whose count of a selected list exceeds the list's capacity is
 * refused before anything changes.  The first list section that fails ends
 * the request with -1; the sections after it, the scalar ones included, are
 * not applied. */
int ovdrv_config(const ovdrv_ctl_request *request, const ovdrv_config_record *record);

/* The sections, each 0 or -1; a count above the list's capacity is -1 with
 * nothing changed. */
int ovdrv_config_interfaces(uint32_t mode, const ovdrv_config_iface_item *items, uint32_t count,
                            int with_addresses);
int ovdrv_config_white_macs(uint32_t mode, const uint8_t (*macs)[6], uint32_t count);
int ovdrv_config_black_macs(uint32_t mode, const uint8_t (*macs)[6], uint32_t count);
int ovdrv_config_white_sites(uint32_t mode, const char (*sites)[256], uint32_t count);
int ovdrv_config_commands(uint32_t mode, const ovdrv_user_command *commands, uint32_t count);

#endif
