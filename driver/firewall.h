/*
 * firewall.h - the firewall stage's internal steps, for the stage itself and
 * its tests.
 *
 * The stage's entry points (ovdrv_fw_main, ovdrv_web_filter and the three
 * refresh routines) are declared with the other stages in stages.h.  Every
 * routine here takes the table locks it needs itself; none may be called
 * with a table lock held.
 *
 * A client is named by the packet's source MAC and source address; keys
 * are built as whole entries with the pad zeroed, so a lookup finds the
 * client in either key mode.
 */
#ifndef DRIVER_FIREWALL_H
#define DRIVER_FIREWALL_H

#include "driver/pipeline.h"

#include <cstdint>

/* Exception codes: the packet passes without any check. */
#define OVDRV_FW_NO_EXCEPTION (-1)
#define OVDRV_FW_NOT_IP 0     /* ethertype other than IPv4 (ARP, PPPoE) */
#define OVDRV_FW_OUTSIDE 1    /* the peer is outside, on an external interface */
#define OVDRV_FW_TO_GATEWAY 2 /* inbound, to the interface's own address */
#define OVDRV_FW_DNS 3        /* UDP to port 53, either direction */
#define OVDRV_FW_DHCP 4       /* inbound UDP to port 67 or 68 */

/* Redirect kinds of ovdrv_fw_redirect_in. */
#define OVDRV_FW_REDIRECT_PORTAL 1     /* TCP to 80 or 443: the redirect servers */
#define OVDRV_FW_REDIRECT_WEB_FILTER 2 /* TCP to 80: the web-filter port */

/* 0 with *code set (0-4) when an exception applies; -1 with *code -1
 * otherwise, also when the binding has no interface entry.  A peer
 * outside the internal network is an exception only on an external
 * interface; on a client-side one it is a client, and one whose source
 * lies outside every internal network keeps only the exceptions that stay
 * on the gateway (its address; DHCP to the limited broadcast). */
int ovdrv_fw_exceptions(uint32_t direction, uint32_t binding, const ovdrv_packet_context *ctx,
                        int *code);
/* Packets from a client: 0 pass, -1 drop (black-listed, or blocked and
 * logged). */
int ovdrv_fw_inbound(uint32_t binding, ovdrv_packet_context *ctx);
/* Packets to a client: restores redirected replies; always 0. */
int ovdrv_fw_outbound(uint32_t binding, ovdrv_packet_context *ctx);

/* 0 when the client has a live session, whose last_activity is renewed;
 * an expired one is deleted with the client's Accounting and Bandwidth
 * entries, and the result is -1. */
int ovdrv_fw_sessions(const ovdrv_packet_context *ctx);
/* 0 when the source MAC is white-listed (a one-hour session is opened for
 * it, with unlimited accounting and bandwidth entries), else -1. */
int ovdrv_fw_whitemac(const ovdrv_packet_context *ctx);
/* 0 when the destination address is a permitted one, else -1. */
int ovdrv_fw_whiteip(const ovdrv_packet_context *ctx);
/* 0 when the source MAC is black-listed, else -1. */
int ovdrv_fw_blackmac(const ovdrv_packet_context *ctx);

/* Turns a client's web connection towards the interface's own address,
 * recording the first destination in Redirect and the client's MAC in
 * IpMac.  0 redirected, -1 not (not TCP to the kind's ports, no
 * interface, or the entries could not be recorded). */
int ovdrv_fw_redirect_in(uint32_t binding, ovdrv_packet_context *ctx, int kind);
/* Gives a reply of the redirect servers or the web-filter relay back the
 * source its client first asked for.  Only TCP from the interface's own
 * address and one of the redirect ports is touched. */
void ovdrv_fw_redirect_out(uint32_t binding, ovdrv_packet_context *ctx);

#endif
