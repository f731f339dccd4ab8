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
struct ovdrv_ifotab_entry;
struct ovdrv_nat_entry;
/* Adapter discovery: an adapter bound again moves its clients' records from
 * its former binding (saved->binding) to new_binding and enables them; an
 * unbound adapter's records are kept, disabled.  0, or -1 when a record could
 * not be updated (it keeps its former binding). */
int ovdrv_arp_refresh(const ovdrv_ifotab_entry *saved, uint32_t new_binding);
int ovdrv_arp_disable(uint32_t binding);
/* Rewrites and stores the gateway's own DHCP answers on their way to a
 * client; called by the firewall for every packet to a client, result unused. */
int ovdrv_dhcp(uint32_t binding, ovdrv_packet_context *ctx);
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
/* The earliest expiry a mapping may have: the expiry pass finds nothing to
 * expire before it.  Every mapping's expiry is noted when it is set; a pass
 * over the whole table starts by forgetting what was noted and notes the
 * expiries of the mappings it keeps. */
uint32_t ovdrv_nat_due();
void ovdrv_nat_due_forget();
void ovdrv_nat_due_note(uint32_t expiry);
/* The same bound for each block of OVDRV_TAB_BLOCK_BUCKETS buckets of the
 * table, so that a pass walks only the blocks where a mapping may have
 * expired: ovdrv_nat_due_note_entry notes a mapping's expiry in both, under
 * the table's lock; a pass forgets a block's bound (under the lock) as it
 * enters the block and notes the expiries of the mappings it keeps there.
 * A block past what is kept reads as due at once. */
void ovdrv_nat_due_note_entry(const ovdrv_nat_entry *e);
/* The NatMap entry (its key, and the port) of a Nat entry. */
struct ovdrv_natmap_entry;
void ovdrv_nat_map_of(const ovdrv_nat_entry &e, ovdrv_natmap_entry *map);
uint32_t ovdrv_nat_block_due(uint32_t block);
void ovdrv_nat_block_forget(uint32_t block);
void ovdrv_nat_block_note(uint32_t block, uint32_t expiry);

/* firewall and captive-portal redirect */
int ovdrv_fw_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
int ovdrv_web_filter(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
void ovdrv_fw_redirect_refresh();
void ovdrv_fw_ipmac_refresh();
void ovdrv_sessions_refresh();

/* bandwidth controller.  A client is named by its MAC and address; the key
 * built from them has its pad zeroed, so either key mode finds the entry. */
int ovdrv_qos_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
/* Puts the client's entry: rates in bytes per second (0 unlimited), credits
 * and caps ten times the rates.  Replaces an older entry of the client. */
int ovdrv_qos_new(const uint8_t *mac, uint32_t ip, uint32_t down_rate, uint32_t up_rate);
/* Removes the client's Bandwidth entry; -1 when there is none. */
int ovdrv_qos_del(const uint8_t *mac, uint32_t ip);
/* The refill of every client's credits, once a tick. */
void ovdrv_qos_timeout();

/* accounting and traffic limits */
int ovdrv_acc_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
/* Puts the client's entry with its limits (MB, 0 none) and the usage so far
 * (MB); combined: one limit for both directions. */
int ovdrv_acc_new(const uint8_t *mac, uint32_t ip, uint32_t down_limit, uint32_t up_limit,
                  uint32_t down_used, uint32_t up_used, int combined);
int ovdrv_acc_del(const uint8_t *mac, uint32_t ip);
/* The once-a-second work, every 10th tick. */
void ovdrv_acc_timeout();

#endif
