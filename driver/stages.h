/*
 * stages.h - the pipeline's stages and the periodic work of their tables.
 *
 * Each stage takes the direction, a binding and the packet context and
 * returns 0 to pass the packet, non-zero to drop it.  Stages that only
 * classify or rewrite always pass.
 */
#ifndef DRIVER_STAGES_H
#define DRIVER_STAGES_H

#include "driver/pipeline.h"

#include <cstdint>

/* ARP proxy, rerouting and DHCP answers */
int ovdrv_arp_filter(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
/* May replace *target (outbound); target is nullptr inbound. */
int ovdrv_reroute(uint32_t direction, uint32_t binding, uint32_t *target,
                  ovdrv_packet_context *ctx);
void ovdrv_arp_timeout();
void ovdrv_dhcp_refresh();
void ovdrv_dhcp_pack_refresh();

/* address translation */
int ovdrv_nat_in(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
int ovdrv_nat_out(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
int ovdrv_nat_init();
void ovdrv_nat_fini();
/* Gives a translated port (network order) back to its protocol's pool. */
void ovdrv_nat_release_port(uint16_t protocol, uint16_t nat_port);
void ovdrv_nat_refresh();

/* firewall and captive-portal redirect */
int ovdrv_fw_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
int ovdrv_web_filter(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
void ovdrv_fw_redirect_refresh();
void ovdrv_fw_ipmac_refresh();
void ovdrv_sessions_refresh();

/* bandwidth controller */
int ovdrv_qos_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
/* Removes the client's Bandwidth entry; key is a buffer in entry layout
 * (mac and ip filled).  -1 when there is none. */
int ovdrv_qos_del(const void *key, uint32_t ip);
void ovdrv_qos_timeout();

/* accounting and traffic limits */
int ovdrv_acc_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
int ovdrv_acc_del(const void *key, uint32_t ip);
void ovdrv_acc_timeout();

#endif
