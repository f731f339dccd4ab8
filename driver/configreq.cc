/*
 * configreq.cc - the configuration request.
 *
 * ovdrv_config applies the list sections first (interfaces, white MACs,
 * sites, black MACs, user commands), stopping at the first that fails, and
 * then the scalar values.  The record comes from user mode: every count is
 * checked against its list's capacity before any section runs, and every
 * name is read only within its field.
 *
 * Called by ovdrv_ioctl on a control thread, on a copy of the record that
 * the driver owns.  Locks: one table lock at a time; the interface section
 * holds the Iftab lock throughout, the command section takes DNS and
 * WhiteIPs in turn, never both.
 */
#include "driver/configreq.h"

#include "driver/config.h"
#include "driver/fastpath/offload.h"
#include "driver/gate.h"
#include "driver/log.h"
#include "driver/tables.h"
#include "driver/timer.h"

#include <cstring>

namespace
{

const char kIfName[] = "ovdrv_config_interfaces";
const char kSitesName[] = "ovdrv_config_white_sites";
const char kCommandsName[] = "ovdrv_config_commands";

// Names are cut to 255 characters so that a 256-byte buffer keeps room for the terminating zero.
const uint32_t kSiteChars = 255; /* of a 256-byte site or command name */

/* An item's name (36 bytes) against an adapter's short name (34 bytes),
 * neither of which need be terminated within its field. */
bool same_name(const char *item_name, const char *short_name)
{
    // Both lengths are bounded by their own field, so a full, unterminated field is not read past
    // its end. Equal lengths are required before the compare, which makes memcmp stay inside the
    // shorter field too: a 35-character item name can never match, and "eth1" does not match
    // "eth10".
    size_t a = strnlen(item_name, sizeof(ovdrv_config_iface_item::name));
    size_t b = strnlen(short_name, sizeof(ovdrv_iftab_entry::short_name));
    return a == b && memcmp(item_name, short_name, a) == 0;
}

/* Copies at most 255 characters of a 256-byte name field, zero-filled. */
void bounded_name(char *to, const char *from)
{
    // The 256th byte of the source is ignored even if it is not zero. The destination must hold
    // 256 bytes. Clearing it first terminates the text and leaves zeros behind it, so a caller may
    // copy the whole buffer into a table entry without carrying over stack contents.
    size_t n = strnlen(from, kSiteChars);
    memset(to, 0, kSiteChars + 1);
    memcpy(to, from, n);
}

// Clamps a 64-bit product to the largest 32-bit value, so that a very large rate stays large
// instead of wrapping round to a small one.
uint32_t saturate(uint64_t value)
{
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)value;
}

// Puts a heap copy of e in the Iftab table; the caller must hold that table's lock. After a
// successful put the block is left to the table, and after a failed one it is freed here. With
// report false, failures are silent, which suits clear_unnamed, where they do not count against
// the request.
int put_iface(const ovdrv_iftab_entry &e, bool report)
{
    uint32_t *copy = static_cast<uint32_t *>(ovdrv_alloc(sizeof e));
    if (!copy) {
        if (report)
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate memory for a new entry\n",
                        kIfName);
        return -1;
    }
    memcpy(copy, &e, sizeof e);
    if (ovdrv_tab_put(OVDRV_TAB_IFTAB, copy) != 0) {
        ovdrv_free(copy, sizeof e);
        if (report)
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to update adapter %.*s information\n", kIfName,
                        (int)sizeof e.short_name, e.short_name);
        return -1;
    }
    return 0;
}

/* Puts the changed copy of each named adapter; -1 at the first failure.
 * Called with the Iftab lock held. */
int apply_items(uint32_t mode, const ovdrv_config_iface_item *items, uint32_t count,
                int with_addresses, const uint8_t *entries, uint32_t entry_count, uint8_t *named)
{
    // Matches items against the snapshot taken by ovdrv_config_interfaces, not against the live
    // table. If two items name the same adapter, the second again starts from the snapshot, so
    // nothing of the first item's change is carried into it.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t j = 0;
        ovdrv_iftab_entry e;
        for (; j < entry_count; j++) {
            // The snapshot is a plain byte buffer; copying an entry out gives a properly typed and
            // aligned one that can be changed without touching the snapshot.
            memcpy(&e, entries + (size_t)j * sizeof e, sizeof e);
            if (same_name(items[i].name, e.short_name))
                break;
        }
        if (j == entry_count)
            continue; /* not bound now: nothing to set */
        // Marks the adapter in the array that runs parallel to the snapshot, so that clear_unnamed
        // passes it over. This happens in a reset as well.
        named[j] = 1;
        // Any mode but apply puts the adapter back to external and, when addresses are included,
        // drops its gateway. Without addresses the gateway fields go back as the snapshot had
        // them, in both branches.
        if (mode != OVDRV_CONFIG_APPLY) {
            e.external = 1;
            if (with_addresses)
                e.gateway = e.gateway_mask = 0;
        } else {
            e.external = items[i].external;
            if (with_addresses) {
                e.gateway = items[i].gateway;
                e.gateway_mask = items[i].gateway_mask;
            }
        }
        if (put_iface(e, true) != 0)
            return -1;
    }
    return 0;
}

/* An adapter the request does not name loses its gateway; failures here
 * are not the request's. */
void clear_unnamed(const uint8_t *entries, uint32_t entry_count, const uint8_t *named)
{
    // Adapters without a gateway or mask are skipped, which saves an allocation and a put that
    // would change nothing. The external setting of an unnamed adapter is kept as it was.
    for (uint32_t j = 0; j < entry_count; j++) {
        ovdrv_iftab_entry e;
        memcpy(&e, entries + (size_t)j * sizeof e, sizeof e);
        if (named[j] || (e.gateway == 0 && e.gateway_mask == 0))
            continue;
        e.gateway = e.gateway_mask = 0;
        put_iface(e, false);
    }
}

// Replaces a whole MAC table. Clearing and refilling happen under one hold of the lock, so no
// other holder of it finds the list half built. The count is checked before the clear, so an
// oversized list leaves the old one intact; a put that fails later leaves the entries added up to
// then, and the old list is gone.
int config_mac_list(uint32_t table, const char *name, const char *what, uint32_t mode,
                    const uint8_t (*macs)[6], uint32_t count, uint32_t capacity)
{
    if (count > capacity)
        return -1;
    kn_lock_guard guard(ovdrv_tab_lock(table));
    if (ovdrv_tab_clear(table) != 0)
        return -1;
    // A reset is just the clear above; macs and count are not used for it beyond the capacity
    // check.
    if (mode == OVDRV_CONFIG_RESET)
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        ovdrv_mac_entry e;
        memset(&e, 0, sizeof e);
        memcpy(e.mac, macs[i], sizeof e.mac);
        if (ovdrv_tab_put_copy(table, &e) != 0) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to update a %s MAC entry\n", name, what);
            return -1;
        }
    }
    return 0;
}

// Shared by the site and command sections, which pass their own names and log texts. The caller
// must hold the WhiteIPs lock. As in put_iface, the block is freed here only if the put fails.
int put_white_ip(uint32_t ip, const char *name, const char *alloc_text, const char *put_text)
{
    uint32_t *e = static_cast<uint32_t *>(ovdrv_alloc(sizeof(ovdrv_ip_entry)));
    if (!e) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: %s\n", name, alloc_text);
        return -1;
    }
    e[0] = ip;
    if (ovdrv_tab_put(OVDRV_TAB_WHITE_IPS, e) != 0) {
        ovdrv_free(e, sizeof(ovdrv_ip_entry));
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: %s\n", name, put_text);
        return -1;
    }
    return 0;
}

// The lock is dropped again on return, so a caller that refills the table must take it anew, and
// other threads can find the table empty in between.
int clear_table(uint32_t table)
{
    kn_lock_guard guard(ovdrv_tab_lock(table));
    return ovdrv_tab_clear(table);
}

/* A list count of a selected section above its capacity: the record is not
 * one the driver can read. */
int check_counts(const ovdrv_config_record *r)
{
    struct {
        uint32_t section;
        uint32_t count;
        uint32_t capacity;
        const char *what;
    } const lists[] = {
        {OVDRV_CFG_INTERFACES, r->interface_count, OVDRV_CFG_MAX_INTERFACES, "interface"},
        {OVDRV_CFG_WHITE_MACS, r->white_mac_count, OVDRV_CFG_MAX_WHITE_MACS, "white MAC"},
        {OVDRV_CFG_SITES, r->site_count, OVDRV_CFG_MAX_SITES, "site"},
        {OVDRV_CFG_BLACK_MACS, r->black_mac_count, OVDRV_CFG_MAX_BLACK_MACS, "black MAC"},
        {OVDRV_CFG_COMMANDS, r->command_count, OVDRV_CFG_MAX_COMMANDS, "user command"},
    };
    // Only sections selected in the record are checked; a count in an unselected section is
    // ignored, since that list is not read. A count equal to the capacity passes. ovdrv_config
    // runs this before its first change, so a refused record alters nothing.
    for (const auto &l : lists) {
        if ((r->sections & l.section) && l.count > l.capacity) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: %s count %u is above %u\n", "ovdrv_config", l.what,
                        l.count, l.capacity);
            return -1;
        }
    }
    return 0;
}

/* Keys Sessions, Bandwidth and Accounting by IP or by MAC; a change of key
 * empties them. */
void rekey_clients(bool by_ip)
{
    const uint32_t tables[] = {OVDRV_TAB_SESSIONS, OVDRV_TAB_BANDWIDTH, OVDRV_TAB_ACCOUNTING};
    // The tables are locked one after another, not together, so for a moment some may already use
    // the new key while others still use the old.
    for (uint32_t t : tables) {
        kn_lock_guard guard(ovdrv_tab_lock(t));
        ovdrv_tab_rekey(t, by_ip ? 2 : 0, by_ip ? 1 : 2);
    }
}

void apply_scalars(const ovdrv_config_record *r)
{
    // Only values whose section bit is set are stored; the others keep what an earlier request or
    // the defaults gave them. The request's mode plays no part here, so a reset request that
    // selects a scalar stores the record's value too.
    uint32_t s = r->sections;
    if (s & OVDRV_CFG_HTTP_PORT)
        ovdrv_cfg.http_port = r->http_port;
    if (s & OVDRV_CFG_HTTPS_PORT)
        ovdrv_cfg.https_port = r->https_port;
    if (s & OVDRV_CFG_FLAGS) {
        ovdrv_cfg.flags = r->flags;
        rekey_clients((r->flags & OVDRV_FLAG_BY_IP) != 0);
    }
    if (s & OVDRV_CFG_WEB_FILTER_PORT)
        ovdrv_cfg.web_filter_port = r->web_filter_port;
    if (s & OVDRV_CFG_IDLE_TIMEOUT)
        ovdrv_cfg.idle_timeout = r->idle_timeout;
    if (s & OVDRV_CFG_GRACE) {
        ovdrv_cfg.grace_period = r->grace_period;
        // Widening before the multiplication keeps the product exact until saturate sees it. For
        // example, 1000 becomes 128000 bytes per second, while 33554432 * 128 is 4294967296, one
        // above the 32-bit range, and is stored as 0xFFFFFFFF; in 32 bits it would have wrapped to
        // 0.
        ovdrv_cfg.grace_up_rate = saturate((uint64_t)r->grace_up_rate * 128);
        ovdrv_cfg.grace_down_rate = saturate((uint64_t)r->grace_down_rate * 128);
    }
}

} // namespace

// Takes a snapshot of the adapters, writes back changed copies for the named ones, then clears the
// gateways of the rest. Adapters are not added or removed here.
int ovdrv_config_interfaces(uint32_t mode, const ovdrv_config_iface_item *items, uint32_t count,
                            int with_addresses)
{
    if (count > OVDRV_CFG_MAX_INTERFACES)
        return -1;
    const size_t bytes = OVDRV_CFG_MAX_INTERFACES * sizeof(ovdrv_iftab_entry);
    uint8_t *entries = static_cast<uint8_t *>(ovdrv_alloc(bytes));
    if (!entries) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate memory for adapters retrieval\n",
                    kIfName);
        return -1;
    }
    uint8_t *named = static_cast<uint8_t *>(ovdrv_alloc(OVDRV_CFG_MAX_INTERFACES));
    if (!named) {
        ovdrv_free(entries, bytes);
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate memory for adapters flags\n", kIfName);
        return -1;
    }
    // clear_unnamed reads a flag for every adapter in the snapshot, so the flags must start at
    // zero.
    memset(named, 0, OVDRV_CFG_MAX_INTERFACES);

    int result = 0;
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_IFTAB);
    // One hold covers the snapshot and the puts. If the lock were released between them, an entry
    // changed meanwhile would be overwritten with stale fields from the snapshot.
    kn_lock_acquire(lock);
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    uint32_t entry_count = 0;
    if (ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &cursor, entries, OVDRV_CFG_MAX_INTERFACES, &entry_count,
                          nullptr) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to iterate interfaces table\n", kIfName);
        result = -1;
    } else {
        result = apply_items(mode, items, count, with_addresses, entries, entry_count, named);
        /* after a failure the items behind the failing one were never
         * applied: clearing "unnamed" adapters would wipe their settings */
        if (result == 0)
            clear_unnamed(entries, entry_count, named);
    }
    kn_lock_release(lock);
    ovdrv_free(named, OVDRV_CFG_MAX_INTERFACES);
    ovdrv_free(entries, bytes);
    // Runs after the lock is released, and only once an apply has succeeded; a reset does not
    // report the roles as known.
    if (result == 0 && mode == OVDRV_CONFIG_APPLY)
        ovdrv_gate_roles_known();
    if (result == 0)
        ovdrv_log("New adapters configuration has been successfully loaded");
    return result;
}

int ovdrv_config_white_macs(uint32_t mode, const uint8_t (*macs)[6], uint32_t count)
{
    return config_mac_list(OVDRV_TAB_WHITE_MACS, "ovdrv_config_white_macs", "white", mode, macs,
                           count, OVDRV_CFG_MAX_WHITE_MACS);
}

int ovdrv_config_black_macs(uint32_t mode, const uint8_t (*macs)[6], uint32_t count)
{
    return config_mac_list(OVDRV_TAB_BLACK_MACS, "ovdrv_config_black_macs", "black", mode, macs,
                           count, OVDRV_CFG_MAX_BLACK_MACS);
}

// Splits one list over two tables: text that ovdrv_inet_addr turns into a non-zero address goes to
// WhiteIPs, everything else to WhiteSites as a name. The list is walked twice so that each table
// is filled under its own lock and the two are never held together. A failure part way leaves both
// tables with what they hold at that point.
int ovdrv_config_white_sites(uint32_t mode, const char (*sites)[256], uint32_t count)
{
    if (count > OVDRV_CFG_MAX_SITES)
        return -1;
    if (clear_table(OVDRV_TAB_WHITE_IPS) != 0 || clear_table(OVDRV_TAB_WHITE_SITES) != 0)
        return -1;
    if (mode == OVDRV_CONFIG_RESET)
        return 0;
    char text[kSiteChars + 1];
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_WHITE_IPS));
        for (uint32_t i = 0; i < count; i++) {
            bounded_name(text, sites[i]);
            uint32_t ip = ovdrv_inet_addr(text);
            if (ip != 0 &&
                put_white_ip(ip, kSitesName, "failed to allocate memory for a new permitted IP",
                             "failed to update white IP list") != 0)
                return -1;
        }
    }
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_WHITE_SITES));
    for (uint32_t i = 0; i < count; i++) {
        bounded_name(text, sites[i]);
        if (ovdrv_inet_addr(text) != 0)
            continue;
        uint32_t *e = static_cast<uint32_t *>(ovdrv_alloc(sizeof(ovdrv_site_entry)));
        if (!e) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate memory for a new permitted site\n",
                        kSitesName);
            return -1;
        }
        // Copies from the zero-filled buffer rather than from the record, so the bytes behind the
        // name are zero in the entry.
        memcpy(e, text, sizeof(ovdrv_site_entry));
        if (ovdrv_tab_put(OVDRV_TAB_WHITE_SITES, e) != 0) {
            ovdrv_free(e, sizeof(ovdrv_site_entry));
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to update a permitted site entry\n",
                        kSitesName);
            return -1;
        }
    }
    return 0;
}

// Each command yields two entries: name and address in DNS, and the address alone in WhiteIPs.
// Only DNS is cleared first, because WhiteIPs also holds the addresses from the site list.
int ovdrv_config_commands(uint32_t mode, const ovdrv_user_command *commands, uint32_t count)
{
    if (count > OVDRV_CFG_MAX_COMMANDS)
        return -1;
    if (clear_table(OVDRV_TAB_DNS) != 0)
        return -1;
    if (mode == OVDRV_CONFIG_RESET)
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        ovdrv_user_command c;
        bounded_name(c.name, commands[i].name);
        c.ip = commands[i].ip;
        {
            // This guard ends with the inner block, before the WhiteIPs lock is taken below. If
            // that second put fails, the DNS entry just added stays.
            kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_DNS));
            uint32_t *e = static_cast<uint32_t *>(ovdrv_alloc(sizeof c));
            if (!e) {
                OVDRV_DEBUG(OVDRV_DBG_ERROR,
                            "%s: failed to allocate memory for a new user command\n",
                            kCommandsName);
                return -1;
            }
            memcpy(e, &c, sizeof c);
            if (ovdrv_tab_put(OVDRV_TAB_DNS, e) != 0) {
                ovdrv_free(e, sizeof c);
                OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to update a user command entry\n",
                            kCommandsName);
                return -1;
            }
        }
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_WHITE_IPS));
        if (put_white_ip(c.ip, kCommandsName, "failed to allocate memory for a new white IP",
                         "failed to add the new white IP address") != 0)
            return -1;
    }
    return 0;
}

// Returns 0, or -1 at the first failure. Nothing is rolled back: sections applied before the
// failing one stay in force.
int ovdrv_config(const ovdrv_ctl_request *request, const ovdrv_config_record *record)
{
    const uint32_t mode = request->arg;
    const uint32_t s = record->sections;
    if (check_counts(record) != 0)
        return -1;
    /* lists, interfaces and ports may change any decision made */
    ovfp_forget_all();
    // OVDRV_CFG_IF_ADDRESSES only modifies the interface section; set without OVDRV_CFG_INTERFACES
    // it has no effect.
    if ((s & OVDRV_CFG_INTERFACES) &&
        ovdrv_config_interfaces(mode, record->interfaces, record->interface_count,
                                (s & OVDRV_CFG_IF_ADDRESSES) != 0) != 0)
        return -1;
    if ((s & OVDRV_CFG_WHITE_MACS) &&
        ovdrv_config_white_macs(mode, record->white_macs, record->white_mac_count) != 0)
        return -1;
    if ((s & OVDRV_CFG_SITES) &&
        ovdrv_config_white_sites(mode, record->sites, record->site_count) != 0)
        return -1;
    if ((s & OVDRV_CFG_BLACK_MACS) &&
        ovdrv_config_black_macs(mode, record->black_macs, record->black_mac_count) != 0)
        return -1;
    // Must come after the sites: that section empties WhiteIPs, and would wipe the command
    // addresses added here if it ran later.
    if ((s & OVDRV_CFG_COMMANDS) &&
        ovdrv_config_commands(mode, record->commands, record->command_count) != 0)
        return -1;
    // Reached only when every selected list section has succeeded, so a failed request leaves
    // ports, flags, timeout and grace values unchanged.
    apply_scalars(record);
    return 0;
}
