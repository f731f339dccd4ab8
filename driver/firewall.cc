/*
 * firewall.cc - the firewall stage, the captive-portal redirect and the web
 * filter.
 *
 * The pipeline calls ovdrv_fw_main (fourth stage) and ovdrv_web_filter
 * (seventh) for every packet, on any thread; the maintenance timer calls the
 * three refresh routines once a tick.
 *
 * A packet from a client passes when the client has a live session, when
 * its MAC is white-listed (a one-hour session is opened for it), or when
 * its destination is permitted; a black-listed MAC is dropped silently; a
 * web connection of anyone else is turned towards the gateway's redirect
 * servers, and the rest is blocked and logged.  Replies of the redirect
 * servers and the web-filter relay get back the source their client first
 * asked for.  A client on a client-side interface whose source lies outside
 * every internal network (an address it set itself) cannot be translated:
 * only its web connections (to the portal) and what is addressed to the
 * gateway itself pass, the rest is dropped.
 *
 * Locks: each table is used under its own lock, one at a time, except that
 * the white-MAC session holds WhiteMacs, then Sessions, while it creates the
 * client's Accounting and Bandwidth entries, and an expired session's
 * entries are deleted while Sessions is held.  Keeping every creation and
 * deletion of a session's entries inside one hold of Sessions means a
 * session started again meanwhile never loses its new entries.  Log and
 * debug output take only their own leaf locks; whether a source lies in an
 * internal network is read under the Iftab lock alone.
 */
#include "driver/firewall.h"

#include "driver/config.h"
#include "driver/log.h"
#include "driver/nat.h"
#include "driver/ovdrv.h"
#include "driver/packet.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <cstring>

namespace
{

#define FW_PORT_DNS 53u
#define FW_PORT_DHCP_SERVER 67u
#define FW_PORT_DHCP_CLIENT 68u
#define FW_PORT_HTTP 80u
#define FW_PORT_HTTPS 443u

#define FW_IP_MORE_FRAGMENTS 0x2000u /* IPv4 flags and fragment offset word */

#define FW_REDIRECT_TICKS 300u    /* 30 s after the connection's last packet */
#define FW_WHITE_MAC_TICKS 36000u /* one hour */

const char kJokerName[] = "MACJoker";

uint32_t read_ip(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

bool is_ipv4(const ovdrv_packet_context *ctx)
{
    return ctx->ethertype && ovdrv_get16(ctx->ethertype) == OVDRV_ETHERTYPE_IP && ctx->ip_header;
}

/* Ports are set only for the first fragment of a TCP or UDP datagram. */
bool is_tcp(const ovdrv_packet_context *ctx)
{
    return is_ipv4(ctx) && *ctx->protocol == OVDRV_IPPROTO_TCP && ctx->src_port && ctx->dst_port &&
           ctx->tcp_checksum;
}

bool is_udp(const ovdrv_packet_context *ctx)
{
    return is_ipv4(ctx) && *ctx->protocol == OVDRV_IPPROTO_UDP && ctx->dst_port;
}

/* The client of an inbound packet, as a key for Sessions in either mode. */
void client_key(const ovdrv_packet_context *ctx, ovdrv_session_entry *key)
{
    memset(key, 0, sizeof *key);
    memcpy(key->mac, ctx->src_mac, 6);
    key->ip = read_ip(ctx->src_ip);
}

bool by_ip()
{
    return (ovdrv_cfg.flags.load(std::memory_order_relaxed) & OVDRV_FLAG_BY_IP) != 0;
}

/* One line for each blocked or redirected packet would let any client fill
 * the event log: at most one of each a second, the next one telling how
 * many were left out. */
ovdrv_text_limit blocked_texts, redirected_texts;

void log_blocked(const ovdrv_packet_context *ctx)
{
    const uint8_t *a = ctx->src_ip, *m = ctx->src_mac;
    if (by_ip())
        ovdrv_log_limited(&blocked_texts, "Blocked user with IP: %d.%d.%d.%d\n", a[0], a[1], a[2],
                          a[3]);
    else
        ovdrv_log_limited(&blocked_texts, "Blocked user with MAC: %02x-%02x-%02x-%02x-%02x-%02x",
                          m[0], m[1], m[2], m[3], m[4], m[5]);
}

void log_redirected(const ovdrv_packet_context *ctx)
{
    const uint8_t *a = ctx->src_ip, *m = ctx->src_mac;
    if (by_ip())
        ovdrv_log_limited(&redirected_texts, "Redirecting user with IP: %d.%d.%d.%d\n", a[0], a[1],
                          a[2], a[3]);
    else
        ovdrv_log_limited(&redirected_texts,
                          "Redirecting user with MAC: %02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1],
                          m[2], m[3], m[4], m[5]);
}

/* The first fragment of a datagram (more fragments set; a later fragment
 * has no ports and is never rewritten here). */
bool first_fragment(const ovdrv_packet_context *ctx)
{
    return !ctx->ip_fragment && (ovdrv_get16(ctx->ip_header + 6) & FW_IP_MORE_FRAGMENTS) != 0;
}

/* Puts the 4 bytes new_addr at addr (the source or destination address) and
 * the 2 bytes new_port at port, both as they stand in a packet, then mends
 * the checksums.  A first fragment's TCP checksum covers the rest of the
 * segment, which later fragments carry, so it is adjusted for the changed
 * words; a segment in one piece gets its checksum whole again. */
void rewrite(ovdrv_packet_context *ctx, uint8_t *addr, const uint8_t *new_addr, uint8_t *port,
             const uint8_t *new_port)
{
    const uint32_t available = ovdrv_ip_available(ctx);
    const bool partial = ctx->partial_checksum != 0;
    const bool first = !partial && first_fragment(ctx);
    uint16_t sum = ovdrv_get16(ctx->tcp_checksum);
    if (first) {
        sum = ovdrv_checksum_adjust(sum, ovdrv_get16(addr), ovdrv_get16(new_addr));
        sum = ovdrv_checksum_adjust(sum, ovdrv_get16(addr + 2), ovdrv_get16(new_addr + 2));
        sum = ovdrv_checksum_adjust(sum, ovdrv_get16(port), ovdrv_get16(new_port));
    }
    if (partial) {
        /* a super-frame's partial sum: the address is in the pseudo header,
         * the port is summed when the segments are */
        sum = ovdrv_partial_adjust(sum, ovdrv_get16(addr), ovdrv_get16(new_addr));
        sum = ovdrv_partial_adjust(sum, ovdrv_get16(addr + 2), ovdrv_get16(new_addr + 2));
    }
    memcpy(addr, new_addr, 4);
    memcpy(port, new_port, 2);
    ovdrv_put16(ctx->tcp_checksum,
                first || partial ? sum : ovdrv_tcp_checksum(ctx->ip_header, available));
    ovdrv_put16(ctx->ip_checksum, ovdrv_ip_checksum(ctx->ip_header, available));
}

/* The Redirect key of a connection: the client's address and its port's
 * two bytes as they stand in the packet, in the low half of a
 * little-endian word whose high half is 0. */
void redirect_key(uint32_t client_ip, const uint8_t *client_port, ovdrv_redirect_entry *key)
{
    memset(key, 0, sizeof *key);
    key->client_ip = client_ip;
    uint8_t port[4] = {client_port[0], client_port[1], 0, 0};
    memcpy(&key->client_port, port, 4);
}

/* Source ports of the gateway's redirect servers and web-filter relay.  A
 * web-filter redirect without a web-filter port keeps port 80. */
bool is_redirect_port(uint16_t port)
{
    uint32_t web_filter = ovdrv_cfg.web_filter_port.load(std::memory_order_relaxed);
    return port == ovdrv_cfg.http_port.load(std::memory_order_relaxed) ||
           port == ovdrv_cfg.https_port.load(std::memory_order_relaxed) ||
           port == (web_filter ? web_filter : FW_PORT_HTTP);
}

/* Records the connection's first destination and the client's MAC. */
int record_redirect(const ovdrv_packet_context *ctx, uint32_t now)
{
    static const char kName[] = "ovdrv_fw_redirect_in";
    void *redirect = ovdrv_alloc(sizeof(ovdrv_redirect_entry));
    if (!redirect) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate a new entry\n", kName);
        return -1;
    }
    void *ipmac = ovdrv_alloc(sizeof(ovdrv_ipmac_entry));
    if (!ipmac) {
        ovdrv_free(redirect, sizeof(ovdrv_redirect_entry));
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate an ipmac entry\n", kName);
        return -1;
    }

    ovdrv_redirect_entry r;
    redirect_key(read_ip(ctx->src_ip), ctx->src_port, &r);
    memcpy(r.mac, ctx->src_mac, 6);
    memcpy(&r.orig_port, ctx->dst_port, 2);
    r.orig_ip = read_ip(ctx->dst_ip);
    r.expiry = now + FW_REDIRECT_TICKS;
    memcpy(redirect, &r, sizeof r);

    ovdrv_ipmac_entry m;
    memset(&m, 0, sizeof m);
    m.ip = r.client_ip;
    memcpy(m.mac, ctx->src_mac, 6);
    m.expiry = now + FW_REDIRECT_TICKS;
    memcpy(ipmac, &m, sizeof m);

    int put;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_REDIRECT));
        put = ovdrv_tab_put(OVDRV_TAB_REDIRECT, static_cast<uint32_t *>(redirect));
    }
    if (put != 0) {
        ovdrv_free(redirect, sizeof(ovdrv_redirect_entry));
        ovdrv_free(ipmac, sizeof(ovdrv_ipmac_entry));
        return -1;
    }
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_IPMAC));
        put = ovdrv_tab_put(OVDRV_TAB_IPMAC, static_cast<uint32_t *>(ipmac));
    }
    if (put != 0) {
        ovdrv_free(ipmac, sizeof(ovdrv_ipmac_entry));
        return -1;
    }
    return 0;
}

/* Opens the unlimited one-hour session of a white-listed MAC.  Called with
 * WhiteMacs held; failures are printed and the packet passes anyway. */
void open_white_session(const ovdrv_packet_context *ctx, uint32_t now)
{
    static const char kName[] = "ovdrv_fw_whitemac";
    ovdrv_session_entry s;
    client_key(ctx, &s);
    s.session_id = 0;
    s.start = now;
    s.last_activity = now;
    s.expiry = now + FW_WHITE_MAC_TICKS;
    memcpy(s.user_name, kJokerName, sizeof kJokerName - 1);
    s.flags = 0;

    void *block = ovdrv_alloc(sizeof s);
    if (!block) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't allocate memory for the new session entry\n",
                    kName);
        return;
    }
    memcpy(block, &s, sizeof s);
    kn_spin_lock *sessions = ovdrv_tab_lock(OVDRV_TAB_SESSIONS);
    kn_lock_acquire(sessions);
    if (ovdrv_tab_put(OVDRV_TAB_SESSIONS, static_cast<uint32_t *>(block)) != 0) {
        kn_lock_release(sessions);
        ovdrv_free(block, sizeof s);
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't create a new session\n", kName);
        return;
    }
    /* Without a session there is nothing to count for, so the entries are
     * made only beside a stored session, and under its lock. */
    int acc = ovdrv_acc_new(s.mac, s.ip, 0, 0, 0, 0, 0);
    int qos = ovdrv_qos_new(s.mac, s.ip, 0, 0);
    kn_lock_release(sessions);
    if (acc != 0)
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't create a new entry in the accounting table\n",
                    kName);
    if (qos != 0)
        OVDRV_DEBUG(OVDRV_DBG_ERROR,
                    "%s: couldn't create a new entry in the bandwidth controller table\n", kName);
}

} // namespace

/* ------------------------------------------------------------ decision -- */

namespace
{

/* The exceptions, and whether an inbound packet with none comes from a
 * client whose source lies outside every internal network of the gateway
 * (*foreign).
 *
 * A peer outside the interface's internal network passes unjudged only on
 * an external interface (the Internet's side; on a client-side interface
 * without an internal network every peer is inside, as before).  On a
 * client-side interface such a peer is a client with an address of its
 * own choosing: outbound, the packets to it go through the client path (a
 * redirected reply gets its source back; the ARP proxy's rerouting finds
 * it by the same predicate, untouched here); inbound, a source of another
 * internal network is judged as any client (address translation knows
 * it), and any other source is foreign: the translation never takes it,
 * so nothing of it may be forwarded.  A foreign source keeps only what
 * stays on the gateway: its own address and, for DHCP, the limited
 * broadcast. */
int exceptions(uint32_t direction, uint32_t binding, const ovdrv_packet_context *ctx, int *code,
               bool *foreign)
{
    *code = OVDRV_FW_NO_EXCEPTION;
    *foreign = false;
    if (!is_ipv4(ctx)) {
        *code = OVDRV_FW_NOT_IP;
        return 0;
    }
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't find interface for the handle %08X\n",
                    "ovdrv_fw_exceptions", binding);
        return -1;
    }
    const bool inbound = direction == OVDRV_INBOUND;
    const uint16_t udp_port = is_udp(ctx) ? ovdrv_get16(ctx->dst_port) : 0;
    const bool dhcp =
        inbound && (udp_port == FW_PORT_DHCP_SERVER || udp_port == FW_PORT_DHCP_CLIENT);
    const bool outside = ovdrv_if_outside(&iface, ctx, direction) != 0;
    if (outside && iface.external) {
        *code = OVDRV_FW_OUTSIDE;
    } else if (inbound && read_ip(ctx->dst_ip) == iface.ip) {
        *code = OVDRV_FW_TO_GATEWAY;
    } else if (outside && inbound && !ovdrv_nat_internal(ctx)) {
        *foreign = true;
        if (dhcp && read_ip(ctx->dst_ip) == 0xFFFFFFFFu)
            *code = OVDRV_FW_DHCP;
    } else if (udp_port == FW_PORT_DNS) {
        *code = OVDRV_FW_DNS;
    } else if (dhcp) {
        *code = OVDRV_FW_DHCP;
    }
    if (*code != OVDRV_FW_NO_EXCEPTION)
        *foreign = false;
    return *code == OVDRV_FW_NO_EXCEPTION ? -1 : 0;
}

/* A client of a foreign source (see above): its web connections still
 * reach the redirect servers, the rest is dropped, whatever session or
 * list would let it through; a black-listed MAC is dropped silently. */
int fw_foreign(uint32_t binding, ovdrv_packet_context *ctx)
{
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: source outside every internal network\n", "ovdrv_fw_main");
    if (ovdrv_fw_blackmac(ctx) == 0)
        return -1;
    if (ovdrv_fw_redirect_in(binding, ctx, OVDRV_FW_REDIRECT_PORTAL) == 0)
        return 0;
    log_blocked(ctx);
    return -1;
}

} // namespace

int ovdrv_fw_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    int code;
    bool foreign;
    if (exceptions(direction, binding, ctx, &code, &foreign) == 0) {
        OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: exception: %d\n", "ovdrv_fw_main", code);
        return 0;
    }
    if (direction != OVDRV_INBOUND)
        return ovdrv_fw_outbound(binding, ctx);
    return foreign ? fw_foreign(binding, ctx) : ovdrv_fw_inbound(binding, ctx);
}

int ovdrv_fw_exceptions(uint32_t direction, uint32_t binding, const ovdrv_packet_context *ctx,
                        int *code)
{
    bool foreign;
    return exceptions(direction, binding, ctx, code, &foreign);
}

int ovdrv_fw_inbound(uint32_t binding, ovdrv_packet_context *ctx)
{
    if (!is_ipv4(ctx))
        return 0; /* nothing to judge, as ovdrv_fw_main decides too */
    if (ovdrv_fw_sessions(ctx) == 0)
        return 0;
    if (ovdrv_fw_whitemac(ctx) == 0)
        return 0;
    if (ovdrv_fw_whiteip(ctx) == 0)
        return 0;
    if (ovdrv_fw_blackmac(ctx) == 0)
        return -1;
    if (ovdrv_fw_redirect_in(binding, ctx, OVDRV_FW_REDIRECT_PORTAL) == 0)
        return 0;
    log_blocked(ctx);
    return -1;
}

int ovdrv_fw_outbound(uint32_t binding, ovdrv_packet_context *ctx)
{
    ovdrv_fw_redirect_out(binding, ctx);
    ovdrv_dhcp(binding, ctx);
    return 0;
}

/* -------------------------------------------------------------- lists -- */

int ovdrv_fw_sessions(const ovdrv_packet_context *ctx)
{
    if (!is_ipv4(ctx))
        return -1;
    ovdrv_session_entry s;
    client_key(ctx, &s);
    const uint32_t now = ovdrv_tick();
    int result = -1;

    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_SESSIONS);
    kn_lock_acquire(lock);
    if (ovdrv_tab_search(OVDRV_TAB_SESSIONS, &s, &s) == 0) {
        if (s.expiry < now) {
            /* The client's counters go with the session in the same hold:
             * a session started again once the lock is free puts its own
             * entries after these deletions, never before them. */
            ovdrv_tab_delete(OVDRV_TAB_SESSIONS, &s);
            ovdrv_acc_del(s.mac, s.ip);
            ovdrv_qos_del(s.mac, s.ip);
        } else {
            /* The renewal rewrites the entry found, under the same hold:
             * nothing is allocated for a client's every frame. */
            s.last_activity = now;
            ovdrv_tab_update(OVDRV_TAB_SESSIONS, &s);
            result = 0;
        }
    }
    kn_lock_release(lock);
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: %s found in sessions table\n", "ovdrv_fw_sessions",
                result == 0 ? "" : "not");
    return result;
}

int ovdrv_fw_whitemac(const ovdrv_packet_context *ctx)
{
    if (!is_ipv4(ctx))
        return -1;
    ovdrv_mac_entry key;
    memset(&key, 0, sizeof key);
    memcpy(key.mac, ctx->src_mac, 6);
    const uint32_t now = ovdrv_tick();

    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_WHITE_MACS);
    kn_lock_acquire(lock);
    int found = ovdrv_tab_search(OVDRV_TAB_WHITE_MACS, &key, &key);
    if (found == 0)
        open_white_session(ctx, now);
    kn_lock_release(lock);
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: %s found in white MACs table\n", "ovdrv_fw_whitemac",
                found == 0 ? "" : "not");
    return found == 0 ? 0 : -1;
}

int ovdrv_fw_whiteip(const ovdrv_packet_context *ctx)
{
    if (!is_ipv4(ctx))
        return -1;
    ovdrv_ip_entry key;
    key.ip = read_ip(ctx->dst_ip);
    int found;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_WHITE_IPS));
        found = ovdrv_tab_search(OVDRV_TAB_WHITE_IPS, &key, &key);
    }
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: %s found in white IPs table\n", "ovdrv_fw_whiteip",
                found == 0 ? "" : "not");
    return found == 0 ? 0 : -1;
}

int ovdrv_fw_blackmac(const ovdrv_packet_context *ctx)
{
    if (!is_ipv4(ctx))
        return -1;
    ovdrv_mac_entry key;
    memset(&key, 0, sizeof key);
    memcpy(key.mac, ctx->src_mac, 6);
    int found;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_BLACK_MACS));
        found = ovdrv_tab_search(OVDRV_TAB_BLACK_MACS, &key, &key);
    }
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: %s found in black MACs table\n", "ovdrv_fw_blackmac",
                found == 0 ? "" : "not");
    return found == 0 ? 0 : -1;
}

/* ----------------------------------------------------------- redirect -- */

int ovdrv_fw_redirect_in(uint32_t binding, ovdrv_packet_context *ctx, int kind)
{
    static const char kName[] = "ovdrv_fw_redirect_in";
    if (!is_tcp(ctx))
        return -1;
    const uint16_t port = ovdrv_get16(ctx->dst_port);
    if (kind == OVDRV_FW_REDIRECT_PORTAL) {
        if (port != FW_PORT_HTTP && port != FW_PORT_HTTPS)
            return -1;
    } else if (kind != OVDRV_FW_REDIRECT_WEB_FILTER || port != FW_PORT_HTTP) {
        return -1;
    }
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: redirecting packet %08X\n", kName,
                (unsigned)(uintptr_t)ctx->packet);
    if (record_redirect(ctx, ovdrv_tick()) != 0)
        return -1;

    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't find the interface for the handle %08X\n", kName,
                    binding);
        return -1;
    }
    uint32_t to_port;
    if (port == FW_PORT_HTTPS)
        to_port = ovdrv_cfg.https_port.load(std::memory_order_relaxed);
    else if (kind == OVDRV_FW_REDIRECT_PORTAL)
        to_port = ovdrv_cfg.http_port.load(std::memory_order_relaxed);
    else
        to_port = ovdrv_cfg.web_filter_port.load(std::memory_order_relaxed);
    if (to_port == 0)
        to_port = port;
    uint8_t new_ip[4], new_port[2];
    memcpy(new_ip, &iface.ip, 4);
    ovdrv_put16(new_port, (uint16_t)to_port);
    rewrite(ctx, ctx->dst_ip, new_ip, ctx->dst_port, new_port);
    if (kind == OVDRV_FW_REDIRECT_PORTAL)
        log_redirected(ctx);
    return 0;
}

void ovdrv_fw_redirect_out(uint32_t binding, ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_fw_redirect_out";
    if (!is_tcp(ctx))
        return;
    /* Only the gateway's own servers answer redirected connections; a real
     * server's reply to a client port that was once redirected is left
     * alone. */
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0 || read_ip(ctx->src_ip) != iface.ip ||
        !is_redirect_port(ovdrv_get16(ctx->src_port)))
        return;

    ovdrv_redirect_entry e;
    redirect_key(read_ip(ctx->dst_ip), ctx->dst_port, &e);
    const uint32_t now = ovdrv_tick();
    int found, renewed = -1;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_REDIRECT));
        found = ovdrv_tab_search(OVDRV_TAB_REDIRECT, &e, &e);
        if (found == 0) {
            e.expiry = now + FW_REDIRECT_TICKS;
            renewed = ovdrv_tab_put_copy(OVDRV_TAB_REDIRECT, &e);
        }
    }
    if (found != 0) {
        OVDRV_DEBUG(OVDRV_DBG_WARN, "%s: couldn't find the redirect entry\n", kName);
        return;
    }
    if (renewed != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate a new entry\n", kName);
        return;
    }
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: redirecting packet %08X\n", kName,
                (unsigned)(uintptr_t)ctx->packet);
    uint8_t orig_ip[4], orig_port[2];
    memcpy(orig_ip, &e.orig_ip, 4);
    memcpy(orig_port, &e.orig_port, 2);
    rewrite(ctx, ctx->src_ip, orig_ip, ctx->src_port, orig_port);
}

/* --------------------------------------------------------- web filter -- */

int ovdrv_web_filter(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    int code;
    if (ovdrv_fw_exceptions(direction, binding, ctx, &code) == 0) {
        OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: exception: %d\n", "ovdrv_web_filter", code);
        return 0;
    }
    if (direction != OVDRV_INBOUND)
        return 0;
    ovdrv_session_entry s;
    client_key(ctx, &s);
    int found;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
        found = ovdrv_tab_search(OVDRV_TAB_SESSIONS, &s, &s);
    }
    if (found == 0 && (s.flags & OVDRV_SESSION_WEB_FILTER))
        ovdrv_fw_redirect_in(binding, ctx, OVDRV_FW_REDIRECT_WEB_FILTER);
    return 0;
}

/* ------------------------------------------------------------ refresh -- */

void ovdrv_fw_redirect_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_REDIRECT);
}

void ovdrv_fw_ipmac_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_IPMAC);
}

void ovdrv_sessions_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_SESSIONS);
}
