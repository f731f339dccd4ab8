/*
 * arp.cc - the ARP proxy, rerouting to the adapter a client was seen on,
 * and the adjustment of the gateway's own DHCP answers.
 *
 * The pipeline calls ovdrv_arp_filter (first stage) and ovdrv_reroute
 * (third) on any thread; the firewall calls ovdrv_dhcp for every packet to a
 * client; adapter discovery calls ovdrv_arp_refresh and ovdrv_arp_disable
 * when an adapter is bound again or unbound; the maintenance timer expires
 * the tables and retransmits the stored DHCP answers once a tick.
 *
 * The proxy answers a client's ARP for its network's virtual gateway with
 * the adapter's MAC and records the client (address, adapter, MAC), which
 * rerouting then uses.  ARP comes from clients without a session, so a
 * sender is recorded only when its address can be a client of that
 * network; otherwise one client could have the gateway send it anybody's
 * traffic.  Rerouting likewise moves a packet only towards a client of the
 * recorded adapter's network.
 *
 * Locks: each table (Iftab, Arproxy, Dhcp, DhcpPack) alone; the rebinding
 * passes hold Arproxy while they put.  No frame is sent with a lock held.
 */
#include "driver/arp.h"

#include "driver/log.h"
#include "driver/ovdrv.h"
#include "driver/packet.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <cstring>

namespace
{

/* Ethernet header offsets */
#define ETH_DST 0u
#define ETH_SRC 6u
#define ETH_TYPE 12u

/* ARP body offsets (Ethernet, IPv4) */
#define ARP_HTYPE 0u
#define ARP_PTYPE 2u
#define ARP_HLEN 4u
#define ARP_PLEN 5u
#define ARP_OPER 6u
#define ARP_SHA 8u
#define ARP_SPA 14u
#define ARP_THA 18u
#define ARP_TPA 24u

#define ARP_HTYPE_ETHERNET 1u
#define ARP_OPER_REPLY 2u
static_assert(OVDRV_ARP_REPLY_LENGTH == OVDRV_ETH_HEADER + OVDRV_ARP_BODY, "ARP reply length");

#define DHCP_SERVER_PORT 67u
#define DHCP_CLIENT_PORT 68u
#define DHCP_OP_REPLY 2u
#define DHCP_YIADDR 16u
#define DHCP_CHADDR 28u
#define DHCP_OPT_PAD 0u
#define DHCP_OPT_MASK 1u
#define DHCP_OPT_TYPE 53u
#define DHCP_OPT_END 255u
#define DHCP_OFFER 2u
#define DHCP_ACK 5u
#define UDP_HEADER 8u
#define IP_MORE_FRAGMENTS 0x2000u

#define ARP_REBIND_CHUNK 256u

uint32_t read32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

bool has_ethertype(const ovdrv_packet_context *ctx, uint16_t type)
{
    return ctx->ethertype && ovdrv_get16(ctx->ethertype) == type;
}

/* The proxy reads fixed offsets: only Ethernet/IPv4 ARP has them. */
bool ethernet_ipv4(const uint8_t *arp)
{
    return ovdrv_get16(arp + ARP_PTYPE) == OVDRV_ETHERTYPE_IP && arp[ARP_HLEN] == 6 &&
           arp[ARP_PLEN] == 4;
}

/* True when the gateway's DHCP server offered this address to this client
 * within the last five seconds. */
bool offered(uint32_t ip, const uint8_t *mac)
{
    ovdrv_dhcp_entry d;
    memset(&d, 0, sizeof d);
    d.yiaddr = ip;
    memcpy(d.chaddr, mac, 6);
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_DHCP));
    return ovdrv_tab_search(OVDRV_TAB_DHCP, &d, &d) == 0;
}

/* Sends the 42-byte reply to an ARP request; 0 when it went out. */
int send_reply(uint32_t binding, const ovdrv_packet_context *ctx, const ovdrv_iftab_entry *iface)
{
    static const char kName[] = "ovdrv_arp_filter";
    const uint8_t *arp = ctx->arp;
    uint8_t *reply = static_cast<uint8_t *>(ovdrv_alloc(OVDRV_ARP_REPLY_LENGTH));
    if (!reply)
        return -1;
    memset(reply, 0, OVDRV_ARP_REPLY_LENGTH);
    memcpy(reply + ETH_DST, ctx->src_mac, 6);
    memcpy(reply + ETH_SRC, iface->mac, 6);
    memcpy(reply + ETH_TYPE, ctx->ethertype, 2);
    uint8_t *body = reply + OVDRV_ETH_HEADER;
    ovdrv_put16(body + ARP_HTYPE, ARP_HTYPE_ETHERNET);
    ovdrv_put16(body + ARP_PTYPE, OVDRV_ETHERTYPE_IP);
    body[ARP_HLEN] = 6;
    body[ARP_PLEN] = 4;
    ovdrv_put16(body + ARP_OPER, ARP_OPER_REPLY);
    /* the gateway's MAC for the address asked, to the asker */
    memcpy(body + ARP_SHA, iface->mac, 6);
    memcpy(body + ARP_SPA, arp + ARP_TPA, 4);
    memcpy(body + ARP_THA, arp + ARP_SHA, 6);
    memcpy(body + ARP_TPA, arp + ARP_SPA, 4);
    OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: sending ARP reply for IP address 0x%x\n", kName,
                read32(arp + ARP_TPA));
    if (ovdrv_send_buf(binding, reply, OVDRV_ARP_REPLY_LENGTH, 1) != 0) {
        ovdrv_free(reply, OVDRV_ARP_REPLY_LENGTH);
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: failed to send ARP reply\n", kName);
        return -1;
    }
    return 0;
}

/* Records (or renews) the client for ten minutes; 0 when stored. */
int record_client(uint32_t binding, uint32_t ip, const uint8_t *mac)
{
    static const char kName[] = "ovdrv_arp_filter";
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    r.ip = ip;
    r.binding = binding;
    r.expiry = ovdrv_tick() + OVDRV_ARP_RECORD_TICKS;
    memcpy(r.mac, mac, 6);
    r.enabled = 1;
    void *block = ovdrv_alloc(sizeof r);
    if (!block) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: failed to allocate memory for a new routing entry\n",
                    kName);
        return -1;
    }
    memcpy(block, &r, sizeof r);
    int put;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        put = ovdrv_tab_put(OVDRV_TAB_ARPROXY, static_cast<uint32_t *>(block));
    }
    if (put != 0) {
        ovdrv_free(block, sizeof r);
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: failed to insert a new routing entry\n", kName);
        return -1;
    }
    return 0;
}

/* Puts again every record naming the binding `from`, with binding `to` and
 * `enabled`; the Arproxy lock is held for the whole pass.  Putting an
 * entry under its own key keeps its place, so the walk goes on unharmed. */
int rebind_records(const char *name, uint32_t from, uint32_t to, uint16_t enabled)
{
    const size_t bytes = ARP_REBIND_CHUNK * sizeof(ovdrv_arproxy_entry);
    uint8_t *work = static_cast<uint8_t *>(ovdrv_alloc(bytes));
    if (!work) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: failed to allocate memory for ARP info\n", name);
        return -1;
    }
    int result = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_ARPROXY);
    kn_lock_acquire(lock);
    for (bool first = true;; first = false) {
        uint32_t count = 0, words = 0;
        if (ovdrv_tab_iterate(OVDRV_TAB_ARPROXY, &cursor, work, ARP_REBIND_CHUNK, &count, &words) !=
            0) {
            if (first) {
                OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: failed to iterate table\n", name);
                result = -1;
            }
            break; /* otherwise the walk had reached the end */
        }
        for (uint32_t i = 0; i < count; i++) {
            ovdrv_arproxy_entry e;
            memcpy(&e, work + i * sizeof e, sizeof e);
            if (e.binding != from)
                continue;
            e.binding = to;
            e.enabled = enabled;
            void *block = ovdrv_alloc(sizeof e);
            if (!block) {
                OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: failed to allocate memory for ARP entry update\n",
                            name);
                result = -1;
                continue;
            }
            memcpy(block, &e, sizeof e);
            if (ovdrv_tab_put(OVDRV_TAB_ARPROXY, static_cast<uint32_t *>(block)) != 0) {
                ovdrv_free(block, sizeof e);
                OVDRV_DEBUG(OVDRV_DBG_ARP,
                            "%s: failed to update the ARP entry with the new handle\n", name);
                result = -1;
            }
        }
        if (count < ARP_REBIND_CHUNK)
            break;
    }
    kn_lock_release(lock);
    ovdrv_free(work, bytes);
    return result;
}

/* Walks the options of a DHCP answer (payload: the UDP payload, length
 * bytes of it).  0 when the answer is an offer or an ack, with *mask at
 * the value of a 4-byte subnet mask option when there is one; -1 for any
 * other message type, none, or an option that runs past the datagram. */
int walk_options(uint8_t *payload, uint32_t length, uint8_t **mask)
{
    *mask = nullptr;
    uint32_t type = 0;
    uint32_t at = OVDRV_DHCP_OPTIONS_OFFSET;
    while (at < length) {
        const uint8_t code = payload[at];
        if (code == DHCP_OPT_END)
            break;
        if (code == DHCP_OPT_PAD) {
            at++;
            continue;
        }
        if (length - at < 2 || length - at - 2 < payload[at + 1])
            return -1;
        const uint32_t len = payload[at + 1];
        uint8_t *value = payload + at + 2;
        if (code == DHCP_OPT_MASK && len == 4)
            *mask = value;
        if (code == DHCP_OPT_TYPE) {
            type = len >= 1 ? value[0] : 0;
            if (type != DHCP_OFFER && type != DHCP_ACK)
                return -1;
        }
        at += 2 + len;
    }
    return type == DHCP_OFFER || type == DHCP_ACK ? 0 : -1;
}

/* Stores the adjusted answer: Dhcp for the gratuitous-ARP check, DhcpPack
 * for the retransmissions. */
void store_answer(uint32_t binding, const ovdrv_packet_context *ctx, uint32_t yiaddr,
                  const uint8_t *chaddr)
{
    static const char kName[] = "ovdrv_dhcp";
    const uint32_t expiry = ovdrv_tick() + OVDRV_DHCP_ANSWER_TICKS;
    ovdrv_dhcp_entry d;
    memset(&d, 0, sizeof d);
    d.yiaddr = yiaddr;
    memcpy(d.chaddr, chaddr, 6);
    d.expiry = expiry;
    void *block = ovdrv_alloc(sizeof d);
    if (!block) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate a new entry\n", kName);
        return;
    }
    memcpy(block, &d, sizeof d);
    int put;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_DHCP));
        put = ovdrv_tab_put(OVDRV_TAB_DHCP, static_cast<uint32_t *>(block));
    }
    if (put != 0) {
        ovdrv_free(block, sizeof d);
        return;
    }
    /* a longer answer is sent once; cut short it would be a broken one */
    if (ctx->frame_length > OVDRV_DHCP_FRAME_MAX) {
        OVDRV_DEBUG(OVDRV_DBG_DHCP, "%s: answer of %u bytes is too long to be sent again\n", kName,
                    (unsigned)ctx->frame_length);
        return;
    }
    ovdrv_dhcp_pack_entry p;
    memset(&p, 0, sizeof p);
    p.yiaddr = yiaddr;
    memcpy(p.chaddr, chaddr, 6);
    p.binding = binding;
    p.expiry = expiry;
    p.length = ctx->frame_length;
    memcpy(p.frame, ctx->dst_mac, ctx->frame_length); /* dst_mac: frame byte 0 */
    void *pack = ovdrv_alloc(sizeof p);
    if (!pack)
        return;
    memcpy(pack, &p, sizeof p);
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_DHCP_PACK));
        put = ovdrv_tab_put(OVDRV_TAB_DHCP_PACK, static_cast<uint32_t *>(pack));
    }
    if (put != 0) {
        ovdrv_free(pack, sizeof p);
        OVDRV_DEBUG(OVDRV_DBG_DHCP, "%s: failed to insert entry into DHCP retransmission table\n",
                    kName);
    }
}

} // namespace

bool ovdrv_arp_client_address(const ovdrv_iftab_entry *iface, uint32_t ip)
{
    const uint32_t mask = iface->gateway_mask;
    if (iface->gateway == 0 || ip == 0 || ip == iface->gateway || ip == iface->ip ||
        (ip & mask) != (iface->gateway & mask))
        return false;
    /* with two host bits or more, the all-zero and all-one hosts are the
     * network's own and broadcast addresses */
    const uint32_t host = ~mask;
    if ((host & (host - 1)) != 0 && ((ip & host) == 0 || (ip & host) == host))
        return false;
    return true;
}

/* ---------------------------------------------------------- ARP proxy -- */

int ovdrv_arp_filter(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_arp_filter";
    if (direction != OVDRV_INBOUND || !ctx->arp || !has_ethertype(ctx, OVDRV_ETHERTYPE_ARP) ||
        !ethernet_ipv4(ctx->arp))
        return 0;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: interface entry not found\n", kName);
        return 0;
    }
    if (iface.external)
        return 0;
    const uint8_t *arp = ctx->arp;
    const uint32_t sender = read32(arp + ARP_SPA);
    const uint32_t target = read32(arp + ARP_TPA);
    if (iface.gateway == 0 || (target != iface.gateway && target != sender)) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: passing ARP request for address 0x%x\n", kName, target);
        return 0;
    }
    if (target != iface.gateway && offered(sender, arp + ARP_SHA)) {
        OVDRV_DEBUG(OVDRV_DBG_DHCP,
                    "%s: passing gratuitous ARP request for address 0x%x: found current DHCP "
                    "offer\n",
                    kName, target);
        return 0;
    }
    if (!ovdrv_arp_client_address(&iface, sender)) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: refusing ARP from 0x%x: not a client address here\n", kName,
                    sender);
        return 0;
    }
    if (send_reply(binding, ctx, &iface) != 0)
        return 0;
    /* answered and recorded: the request goes no further */
    return record_client(binding, sender, arp + ARP_SHA) == 0 ? -1 : 0;
}

/* ---------------------------------------------------------- rerouting -- */

int ovdrv_reroute(uint32_t direction, uint32_t binding, uint32_t *target, ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_reroute";
    if (direction != OVDRV_OUTBOUND || !target || !has_ethertype(ctx, OVDRV_ETHERTYPE_IP) ||
        !ctx->ip_header)
        return 0;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: interface entry not found\n", kName);
        return 0;
    }
    if (!ovdrv_if_outside(&iface, ctx, OVDRV_OUTBOUND))
        return 0;
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    r.ip = read32(ctx->dst_ip);
    int found;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        found = ovdrv_tab_search(OVDRV_TAB_ARPROXY, &r, &r);
    }
    if (found != 0)
        return 0;
    if (!r.enabled) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: target adapter is disabled, rerouting is canceled\n",
                    kName);
        return 0;
    }
    ovdrv_iftab_entry to;
    if (ovdrv_ctx_iface(ctx, r.binding, &to) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: interface entry for the new adapter not found\n", kName);
        return 0;
    }
    if (!ovdrv_arp_client_address(&to, r.ip)) {
        OVDRV_DEBUG(OVDRV_DBG_ARP,
                    "%s: 0x%x is no client of the new adapter, rerouting is "
                    "canceled\n",
                    kName, r.ip);
        return 0;
    }
    *target = r.binding;
    memcpy(ctx->src_mac, to.mac, 6);
    memcpy(ctx->dst_mac, r.mac, 6);
    return 0;
}

int ovdrv_arp_refresh(const ovdrv_ifotab_entry *saved, uint32_t new_binding)
{
    if (!saved)
        return -1;
    return rebind_records("ovdrv_arp_refresh", saved->binding, new_binding, 1);
}

int ovdrv_arp_disable(uint32_t binding)
{
    return rebind_records("ovdrv_arp_disable", binding, binding, 0);
}

/* ------------------------------------------------------- DHCP answers -- */

int ovdrv_dhcp(uint32_t binding, ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_dhcp";
    if (!has_ethertype(ctx, OVDRV_ETHERTYPE_IP) || !ctx->ip_header ||
        *ctx->protocol != OVDRV_IPPROTO_UDP || !ctx->src_port || !ctx->udp_checksum ||
        ovdrv_get16(ctx->src_port) != DHCP_SERVER_PORT ||
        ovdrv_get16(ctx->dst_port) != DHCP_CLIENT_PORT)
        return -1;
    /* an answer in pieces cannot be read or checksummed whole */
    if (ovdrv_get16(ctx->ip_header + 6) & IP_MORE_FRAGMENTS)
        return -1;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_DHCP, "%s: the interface 0x%x is not found\n", kName, binding);
        return -1;
    }
    if (read32(ctx->src_ip) != iface.ip)
        return -1; /* not the gateway's own server on this interface */
    uint8_t *payload = ctx->src_port + UDP_HEADER;
    const uint32_t length = ovdrv_ip_payload_length(ctx) - UDP_HEADER;
    if (length < OVDRV_DHCP_OPTIONS_OFFSET || payload[0] != DHCP_OP_REPLY)
        return -1;
    uint8_t *mask;
    if (walk_options(payload, length, &mask) != 0)
        return -1;
    const uint32_t yiaddr = read32(payload + DHCP_YIADDR);
    if (iface.gateway == 0 || (yiaddr & iface.gateway_mask) != (iface.gateway & iface.gateway_mask))
        return -1;
    /* a host mask: the client sends everything through the virtual gateway */
    if (mask)
        memset(mask, 0xFF, 4);
    const uint32_t available = ovdrv_ip_available(ctx);
    ovdrv_put16(ctx->udp_checksum, ovdrv_udp_checksum(ctx->ip_header, available));
    ovdrv_put16(ctx->ip_checksum, ovdrv_ip_checksum(ctx->ip_header, available));
    store_answer(binding, ctx, yiaddr, payload + DHCP_CHADDR);
    return 0;
}

/* ---------------------------------------------------------- expiry -- */

void ovdrv_arp_timeout()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_ARPROXY);
}

void ovdrv_dhcp_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_DHCP);
}

void ovdrv_dhcp_pack_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_DHCP_PACK);
}
