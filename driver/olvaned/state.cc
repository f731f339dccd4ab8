/*
 * state.cc - the snapshot of the driver's state: its capture from a
 * running core and its restore into a fresh one (see state.h).
 *
 * Capture walks each table in slices under the table's lock, a slice
 * ending at a bucket's end unless one chain alone fills it, so that an
 * entry present through the walk is taken exactly once (chains only grow
 * at their end; an entry deleted meanwhile is simply not taken).  A table
 * is taken a block of buckets at a time, and a block whose change count
 * has not moved since it was taken is kept as it was: what it holds now.  Sessions,
 * Accounting and Bandwidth are walked one after the other: a session whose
 * counters or rates were not taken (it started or ended during the
 * capture) is left out at the restore, as the session code never leaves a
 * session without them.
 *
 * Restore checks everything before it changes anything, and on a failure
 * to allocate takes back what it put: the core is then as it was loaded.
 * The adapters are not bound yet: their roles and virtual gateways go into
 * Ifotab, the driver's saved settings of unbound adapters, under binding
 * handles of no adapter, and the ARP proxy's clients under the same
 * handles; the bind of each adapter then takes its settings back and moves
 * its clients to its new binding, as after any unbind and bind.
 *
 * Called by olvaned's main thread only.  Locks: one table lock at a time.
 */
#include "driver/olvaned/state.h"

#include "driver/config.h"
#include "driver/control.h"
#include "driver/nat.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace
{

const char kMagic[8] = {'O', 'L', 'V', 'S', 'T', 'A', 'T', 'E'};

struct state_head {
    char magic[8];        /* 0 */
    uint32_t version;     /* 8 */
    uint32_t length;      /* 12: of the whole file */
    uint32_t checksum;    /* 16: CRC-32 of the bytes after the head */
    uint32_t sections;    /* 20 */
    uint32_t tick;        /* 24: the driver's tick at the capture */
    uint32_t pad;         /* 28 */
    uint64_t system_time; /* 32: 100 ns units since 1601 */
};
static_assert(sizeof(state_head) == 40, "state_head");
static_assert(offsetof(state_head, system_time) == 32, "state_head");

struct section_head {
    uint32_t kind;
    uint32_t entry_size;
    uint32_t count;
};
static_assert(sizeof(section_head) == 12, "section_head");

/* The scalar configuration and the filtering switch. */
struct state_settings {
    uint32_t http_port;
    uint32_t https_port;
    uint32_t web_filter_port;
    uint32_t flags;
    uint32_t idle_timeout;
    uint32_t grace_period;
    uint32_t grace_up_rate; /* bytes per second, as the driver keeps them */
    uint32_t grace_down_rate;
    uint32_t filtering; /* 1 filtering, 0 every packet passes */
};
static_assert(sizeof(state_settings) == 36, "state_settings");

#define KIND_SETTINGS 1u
#define KIND_ADAPTERS 2u
#define KIND_TABLE 0x100u /* + the table's id */

const uint32_t kMaxClients = 65536;

/* The tables a snapshot carries, with their bounds (the lists' are what the
 * configuration request can fill them with) and the word that a restore
 * moves on by the time away (an expiry, or the client's last activity).
 * Dhcp and DhcpPack live 5 s, NatMap is made again from Nat, Iftab goes as
 * the adapters' section.  The order is the file's: Sessions, Accounting
 * and Bandwidth are taken one after the other (see the top). */
const uint32_t kNotMoved = UINT32_MAX;
const struct {
    uint32_t table;
    uint32_t max;
    uint32_t moved; /* byte offset, or kNotMoved */
} kTables[] = {
    {OVDRV_TAB_WHITE_MACS, OVDRV_CFG_MAX_WHITE_MACS, kNotMoved},
    {OVDRV_TAB_BLACK_MACS, OVDRV_CFG_MAX_BLACK_MACS, kNotMoved},
    {OVDRV_TAB_WHITE_IPS, OVDRV_CFG_MAX_SITES + OVDRV_CFG_MAX_COMMANDS, kNotMoved},
    {OVDRV_TAB_DNS, OVDRV_CFG_MAX_COMMANDS, kNotMoved},
    {OVDRV_TAB_WHITE_SITES, OVDRV_CFG_MAX_SITES, kNotMoved},
    {OVDRV_TAB_IPMAC, kMaxClients, offsetof(ovdrv_ipmac_entry, expiry)},
    {OVDRV_TAB_REDIRECT, kMaxClients, offsetof(ovdrv_redirect_entry, expiry)},
    {OVDRV_TAB_ARPROXY, kMaxClients, offsetof(ovdrv_arproxy_entry, expiry)},
    {OVDRV_TAB_SESSIONS, kMaxClients, offsetof(ovdrv_session_entry, last_activity)},
    {OVDRV_TAB_ACCOUNTING, kMaxClients, kNotMoved},
    {OVDRV_TAB_BANDWIDTH, kMaxClients, kNotMoved},
    {OVDRV_TAB_NAT, 3 * OVDRV_NAT_POOL_SIZE, offsetof(ovdrv_nat_entry, expiry)},
};
const uint32_t kTableCount = sizeof kTables / sizeof kTables[0];
/* The image's sections: the settings, the adapters, then the tables. */
const uint32_t kSettingsSection = 0, kAdaptersSection = 1, kFirstTableSection = 2;
static_assert(kFirstTableSection + kTableCount == STATE_SECTIONS, "STATE_SECTIONS");

/* Binding handles of no adapter, one per saved adapter: the backends' binding
 * handles never reach them. */
const uint32_t kSavedBinding = 0xFFFFFF00u;
const uint32_t kNoBinding = 0xFFFFFFFFu;

const uint32_t kSliceEntries = 256;
const uint32_t kSliceBuckets = 2048;

void append(std::vector<uint8_t> *out, const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    out->insert(out->end(), b, b + n);
}

/* Takes the entries of the buckets from cursor's up to end into *out, in
 * slices under the table's lock; the first slice's hold also reads the
 * block's change count into *changes. */
void take_buckets(uint32_t id, ovdrv_tab_cursor cursor, uint32_t end, std::vector<uint8_t> *out,
                  uint32_t block, uint64_t *changes)
{
    const uint32_t size = ovdrv_tab_entry_size(id);
    kn_spin_lock *lock = ovdrv_tab_lock(id);
    out->clear();
    bool first = true;
    while (cursor.bucket < end) {
        const size_t at = out->size();
        out->resize(at + (size_t)kSliceEntries * size); /* room, outside the lock */
        uint8_t *slice = out->data() + at;
        uint32_t n = 0, words = 0;
        {
            kn_lock_guard guard(lock);
            if (first)
                *changes = ovdrv_tab_block_changes(id, block);
            first = false;
            const uint32_t span =
                end - cursor.bucket < kSliceBuckets ? end - cursor.bucket : kSliceBuckets;
            if (ovdrv_tab_iterate_span(id, &cursor, slice, kSliceEntries, span, &n, &words) != 0)
                n = 0, cursor.bucket = end;
            /* a slice cut within a chain gives that chain back whole to the
             * next slice, unless the chain alone fills the slice */
            if (n == kSliceEntries && cursor.position > 0) {
                uint32_t keep = n;
                while (keep > 0 &&
                       ovdrv_tab_bucket_of(id, slice + (size_t)(keep - 1) * size) == cursor.bucket)
                    keep--;
                if (keep > 0) {
                    n = keep;
                    cursor.position = 0;
                }
            }
        }
        out->resize(at + (size_t)n * size);
    }
}

/* Brings the table's section of the image up to the table: its head, and
 * the entries of each block of buckets whose change count moved since it
 * was taken (every block the first time); *changes gets the table's change
 * count before the walk. */
void take_table(uint32_t id, state_image *image, uint32_t i, uint64_t *changes)
{
    const uint32_t size = ovdrv_tab_entry_size(id);
    const uint32_t buckets = ovdrv_tab_bucket_count(id);
    const uint32_t blocks = ovdrv_tab_block_count(id);
    {
        kn_lock_guard guard(ovdrv_tab_lock(id));
        *changes = ovdrv_tab_changes(id);
    }
    std::vector<std::vector<uint8_t>> &kept = image->blocks[i];
    std::vector<uint64_t> &kept_changes = image->block_changes[i];
    if (!image->taken[i] || kept.size() != blocks) {
        kept.assign(blocks, std::vector<uint8_t>());
        kept_changes.assign(blocks, 0); /* no table's count: every block is taken */
    }
    std::vector<uint8_t> scratch;
    uint32_t count = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        uint64_t now;
        {
            kn_lock_guard guard(ovdrv_tab_lock(id));
            now = ovdrv_tab_block_changes(id, b);
        }
        if (now != kept_changes[b] || kept_changes[b] == 0) {
            ovdrv_tab_cursor cursor = {b * OVDRV_TAB_BLOCK_BUCKETS, 0};
            const uint32_t end = cursor.bucket + OVDRV_TAB_BLOCK_BUCKETS < buckets
                                     ? cursor.bucket + OVDRV_TAB_BLOCK_BUCKETS
                                     : buckets;
            take_buckets(id, cursor, end, &scratch, b, &now);
            /* the block's own room stays as small as its entries */
            kept[b].assign(scratch.begin(), scratch.end());
            kept_changes[b] = now;
        }
        count += (uint32_t)(kept[b].size() / size);
    }
    section_head h = {KIND_TABLE + id, size, count};
    std::vector<uint8_t> &out = image->section[i];
    out.assign(reinterpret_cast<const uint8_t *>(&h), reinterpret_cast<const uint8_t *>(&h + 1));
}

/* The bytes of section i: its head's, and its blocks'. */
size_t section_size(const state_image &image, uint32_t i)
{
    size_t n = image.section[i].size();
    for (const std::vector<uint8_t> &b : image.blocks[i])
        n += b.size();
    return n;
}

void take_adapters(std::vector<uint8_t> *out, uint64_t *changes)
{
    ovdrv_iftab_entry entries[OVDRV_CFG_MAX_INTERFACES];
    uint32_t n = 0, words = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        *changes = ovdrv_tab_changes(OVDRV_TAB_IFTAB);
        if (ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &cursor, entries, OVDRV_CFG_MAX_INTERFACES, &n,
                              &words) != 0)
            n = 0;
    }
    section_head h = {KIND_ADAPTERS, sizeof(ovdrv_iftab_entry), n};
    out->clear();
    append(out, &h, sizeof h);
    append(out, entries, (size_t)n * sizeof entries[0]);
}

void take_settings(std::vector<uint8_t> *out)
{
    state_settings s;
    s.http_port = ovdrv_cfg.http_port;
    s.https_port = ovdrv_cfg.https_port;
    s.web_filter_port = ovdrv_cfg.web_filter_port;
    s.flags = ovdrv_cfg.flags;
    s.idle_timeout = ovdrv_cfg.idle_timeout;
    s.grace_period = ovdrv_cfg.grace_period;
    s.grace_up_rate = ovdrv_cfg.grace_up_rate;
    s.grace_down_rate = ovdrv_cfg.grace_down_rate;
    s.filtering = ovdrv_filter_enabled.load() ? 1 : 0;
    section_head h = {KIND_SETTINGS, sizeof s, 1};
    out->clear();
    append(out, &h, sizeof h);
    append(out, &s, sizeof s);
}

/* Brings one section up to the core; true when it changed. */
bool refresh_section(state_image *image, uint32_t i)
{
    std::vector<uint8_t> &bytes = image->section[i];
    uint64_t changes = 0;
    if (i == kSettingsSection) {
        std::vector<uint8_t> now;
        take_settings(&now);
        if (image->taken[i] && now == bytes)
            return false;
        bytes.swap(now);
    } else {
        const uint32_t table = i == kAdaptersSection ? (uint32_t)OVDRV_TAB_IFTAB
                                                     : kTables[i - kFirstTableSection].table;
        /* equal counts, equal contents: what was taken is what a walk
         * would take now */
        if (image->taken[i] && ovdrv_tab_changes(table) == image->changes[i])
            return false;
        if (i == kAdaptersSection)
            take_adapters(&bytes, &changes);
        else
            take_table(table, image, i, &changes);
    }
    image->changes[i] = changes;
    uint32_t crc = state_crc32(bytes.data(), bytes.size());
    for (const std::vector<uint8_t> &b : image->blocks[i])
        if (!b.empty()) /* zlib starts afresh on a null buffer */
            crc = (uint32_t)crc32_z(crc, b.data(), b.size());
    image->crc[i] = crc;
    image->taken[i] = true;
    return true;
}

/* ------------------------------------------------------------ restore -- */

struct section_view {
    const uint8_t *data = nullptr;
    uint32_t count = 0;
    bool present = false;
};

struct parsed {
    state_head head;
    state_settings settings;
    section_view adapters;
    section_view tables[OVDRV_CATALOGUE_TABLES];
};

int refuse(char *error, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int refuse(char *error, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(error, size, format, ap);
    va_end(ap);
    return -1;
}

int table_max(uint32_t table)
{
    for (uint32_t i = 0; i < kTableCount; i++)
        if (kTables[i].table == table)
            return (int)kTables[i].max;
    return -1;
}

int parse_section(const uint8_t *data, size_t size, size_t *at, parsed *p, char *error,
                  size_t error_size)
{
    section_head h;
    if (size - *at < sizeof h)
        return refuse(error, error_size, "a section head is cut off at byte %zu", *at);
    memcpy(&h, data + *at, sizeof h);
    *at += sizeof h;
    section_view *view = nullptr;
    uint32_t want_size = 0, max = 0;
    if (h.kind == KIND_SETTINGS) {
        want_size = sizeof(state_settings);
        max = 1;
    } else if (h.kind == KIND_ADAPTERS) {
        view = &p->adapters;
        want_size = sizeof(ovdrv_iftab_entry);
        max = OVDRV_CFG_MAX_INTERFACES;
    } else if (h.kind >= KIND_TABLE && h.kind < KIND_TABLE + OVDRV_CATALOGUE_TABLES &&
               table_max(h.kind - KIND_TABLE) >= 0) {
        view = &p->tables[h.kind - KIND_TABLE];
        want_size = ovdrv_tab_entry_size(h.kind - KIND_TABLE);
        max = (uint32_t)table_max(h.kind - KIND_TABLE);
    } else {
        return refuse(error, error_size, "unknown section kind 0x%x", h.kind);
    }
    if (h.entry_size != want_size)
        return refuse(error, error_size, "section 0x%x: entries of %u bytes, not %u", h.kind,
                      h.entry_size, want_size);
    if (h.count > max || (h.kind == KIND_SETTINGS && h.count != 1))
        return refuse(error, error_size, "section 0x%x: %u entries, at most %u", h.kind, h.count,
                      max);
    const size_t bytes = (size_t)h.count * h.entry_size;
    if (size - *at < bytes)
        return refuse(error, error_size, "section 0x%x is cut off", h.kind);
    if (h.kind == KIND_SETTINGS) {
        if (p->settings.filtering != 0xFFFFFFFFu)
            return refuse(error, error_size, "section 0x%x twice", h.kind);
        memcpy(&p->settings, data + *at, sizeof p->settings);
    } else {
        if (view->present)
            return refuse(error, error_size, "section 0x%x twice", h.kind);
        view->present = true;
        view->data = data + *at;
        view->count = h.count;
    }
    *at += bytes;
    return 0;
}

int parse(const uint8_t *data, size_t size, parsed *p, char *error, size_t error_size)
{
    memset(&p->settings, 0, sizeof p->settings);
    p->settings.filtering = 0xFFFFFFFFu; /* not seen yet */
    if (size < sizeof p->head)
        return refuse(error, error_size, "%zu bytes, shorter than a head", size);
    memcpy(&p->head, data, sizeof p->head);
    if (memcmp(p->head.magic, kMagic, sizeof kMagic) != 0)
        return refuse(error, error_size, "not a state file of the driver host");
    if (p->head.version != STATE_VERSION)
        return refuse(error, error_size, "version %u, this driver host reads version %u",
                      p->head.version, STATE_VERSION);
    if (p->head.length != size)
        return refuse(error, error_size, "%zu bytes where the head says %u (cut off?)", size,
                      p->head.length);
    if (state_crc32(data + sizeof p->head, size - sizeof p->head) != p->head.checksum)
        return refuse(error, error_size, "checksum mismatch");
    size_t at = sizeof p->head;
    for (uint32_t i = 0; i < p->head.sections; i++)
        if (parse_section(data, size, &at, p, error, error_size) != 0)
            return -1;
    if (at != size)
        return refuse(error, error_size, "%zu bytes after the last section", size - at);
    const state_settings &s = p->settings;
    if (s.filtering == 0xFFFFFFFFu || !p->adapters.present)
        return refuse(error, error_size, "no settings or no adapters");
    if (s.http_port > 0xFFFF || s.https_port > 0xFFFF || s.web_filter_port > 0xFFFF ||
        s.filtering > 1)
        return refuse(error, error_size, "settings out of range");
    return 0;
}

std::string name_of(const ovdrv_iftab_entry &e)
{
    return std::string(e.short_name, strnlen(e.short_name, sizeof e.short_name));
}

/* The saved adapters must be the ones the host binds now. */
int check_adapters(const parsed &p, const std::vector<std::string> &names, char *error,
                   size_t error_size)
{
    std::string saved, now;
    bool same = p.adapters.count == names.size();
    for (uint32_t i = 0; i < p.adapters.count; i++) {
        ovdrv_iftab_entry e;
        memcpy(&e, p.adapters.data + (size_t)i * sizeof e, sizeof e);
        const std::string name = name_of(e);
        saved += (i ? " " : "") + name;
        uint32_t matches = 0;
        for (const std::string &n : names)
            matches += n == name;
        for (uint32_t j = 0; j < i; j++) {
            ovdrv_iftab_entry o;
            memcpy(&o, p.adapters.data + (size_t)j * sizeof o, sizeof o);
            if (name_of(o) == name)
                matches = 2; /* the same adapter twice */
        }
        same = same && matches == 1;
    }
    for (size_t i = 0; i < names.size(); i++)
        now += (i ? " " : "") + names[i];
    if (!same)
        return refuse(error, error_size,
                      "it is another gateway's: its adapters (%s) are not the "
                      "ones bound now (%s)",
                      saved.c_str(), now.c_str());
    return 0;
}

uint32_t later(uint32_t tick, uint32_t by)
{
    uint64_t t = (uint64_t)tick + by;
    return t > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)t;
}

/* A client's entry of Accounting or Bandwidth under the session's key. */
bool has_entry(uint32_t table, const ovdrv_session_entry &s)
{
    uint8_t probe[sizeof(ovdrv_accounting_entry)];
    memset(probe, 0, sizeof probe);
    memcpy(probe, s.mac, sizeof s.mac);
    memcpy(probe + offsetof(ovdrv_accounting_entry, ip), &s.ip, sizeof s.ip);
    kn_lock_guard guard(ovdrv_tab_lock(table));
    return ovdrv_tab_search(table, probe, probe) == 0;
}

/* The saved adapters' settings into Ifotab under stand-in bindings; their
 * saved bindings into *old, by position. */
bool put_adapters(const parsed &p, std::vector<uint32_t> *old)
{
    old->assign(p.adapters.count, 0);
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_IFOTAB));
    for (uint32_t i = 0; i < p.adapters.count; i++) {
        ovdrv_iftab_entry e;
        memcpy(&e, p.adapters.data + (size_t)i * sizeof e, sizeof e);
        (*old)[i] = e.binding;
        ovdrv_ifotab_entry s;
        memset(&s, 0, sizeof s);
        memcpy(s.short_name, e.short_name, strnlen(e.short_name, sizeof s.short_name));
        s.binding = kSavedBinding | i;
        s.external = e.external;
        s.gateway = e.gateway;
        s.gateway_mask = e.gateway_mask;
        if (ovdrv_tab_put_copy(OVDRV_TAB_IFOTAB, &s) != 0)
            return false;
    }
    return true;
}

/* Puts the saved entries of one table (kTables[t]), each with its moved
 * word on by `away`: the ARP proxy's clients disabled under the stand-in
 * binding of their adapter (old: the saved bindings), a session only with
 * its counters and rates (which are put before it).  False when an entry
 * could not be put. */
bool put_table(const parsed &p, uint32_t t, uint32_t away, const std::vector<uint32_t> &old,
               state_summary *summary)
{
    const uint32_t table = kTables[t].table;
    const uint32_t size = ovdrv_tab_entry_size(table);
    const section_view &v = p.tables[table];
    std::vector<uint8_t> e(size);
    for (uint32_t i = 0; i < v.count; i++) {
        memcpy(e.data(), v.data + (size_t)i * size, size);
        if (kTables[t].moved != kNotMoved) {
            uint32_t word;
            memcpy(&word, e.data() + kTables[t].moved, 4);
            word = later(word, away);
            memcpy(e.data() + kTables[t].moved, &word, 4);
        }
        if (table == OVDRV_TAB_ARPROXY) {
            ovdrv_arproxy_entry a;
            memcpy(&a, e.data(), sizeof a);
            uint32_t binding = kNoBinding;
            for (uint32_t j = 0; j < old.size(); j++)
                if (old[j] == a.binding)
                    binding = kSavedBinding | j;
            a.binding = binding;
            a.enabled = 0;
            memcpy(e.data(), &a, sizeof a);
        } else if (table == OVDRV_TAB_SESSIONS) {
            ovdrv_session_entry s;
            memcpy(&s, e.data(), sizeof s);
            if (!has_entry(OVDRV_TAB_ACCOUNTING, s) || !has_entry(OVDRV_TAB_BANDWIDTH, s)) {
                summary->dropped_sessions++;
                continue;
            }
            summary->sessions++;
        }
        kn_lock_guard guard(ovdrv_tab_lock(table));
        if (ovdrv_tab_put_copy(table, e.data()) != 0)
            return false;
    }
    return true;
}

void apply_settings(const state_settings &s)
{
    ovdrv_cfg.http_port = s.http_port;
    ovdrv_cfg.https_port = s.https_port;
    ovdrv_cfg.web_filter_port = s.web_filter_port;
    ovdrv_cfg.flags = s.flags;
    ovdrv_cfg.idle_timeout = s.idle_timeout;
    ovdrv_cfg.grace_period = s.grace_period;
    ovdrv_cfg.grace_up_rate = s.grace_up_rate;
    ovdrv_cfg.grace_down_rate = s.grace_down_rate;
    ovdrv_filter_enabled = s.filtering;
}

/* The client tables keyed as the mode word says (as the configuration
 * request keys them). */
void rekey_clients(bool by_ip)
{
    const uint32_t tables[] = {OVDRV_TAB_SESSIONS, OVDRV_TAB_BANDWIDTH, OVDRV_TAB_ACCOUNTING};
    for (uint32_t t : tables) {
        kn_lock_guard guard(ovdrv_tab_lock(t));
        ovdrv_tab_rekey(t, by_ip ? 2 : 0, by_ip ? 1 : 2);
    }
}

/* Takes back what a restore put: the core as it was loaded. */
void take_back()
{
    for (uint32_t i = 0; i < kTableCount; i++) {
        if (kTables[i].table == OVDRV_TAB_NAT)
            continue;
        kn_lock_guard guard(ovdrv_tab_lock(kTables[i].table));
        ovdrv_tab_clear(kTables[i].table);
    }
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_IFOTAB));
        ovdrv_tab_clear(OVDRV_TAB_IFOTAB);
    }
    ovdrv_config_defaults();
    ovdrv_control_init();
    rekey_clients(false);
}

bool core_is_fresh()
{
    ovdrv_iftab_entry e;
    uint32_t n = 0, words = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    return ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &cursor, &e, 1, &n, &words) == 0 && n == 0;
}

} // namespace

int state_refresh(state_image *image, bool *changed)
{
    *changed = false;
    try {
        state_head head;
        memset(&head, 0, sizeof head);
        memcpy(head.magic, kMagic, sizeof kMagic);
        head.version = STATE_VERSION;
        /* the tick and the time first: a section taken or kept below holds
         * what its table held at that tick or later */
        head.tick = ovdrv_tick();
        head.system_time = kn_system_time();
        uint32_t crc = 0;
        size_t length = sizeof head;
        for (uint32_t i = 0; i < STATE_SECTIONS; i++) {
            if (refresh_section(image, i))
                *changed = true;
            const size_t n = section_size(*image, i);
            crc = i == 0 ? image->crc[i] : (uint32_t)crc32_combine(crc, image->crc[i], (z_off_t)n);
            length += n;
        }
        head.sections = STATE_SECTIONS;
        head.length = (uint32_t)length;
        head.checksum = crc;
        memcpy(image->head, &head, sizeof head);
    } catch (const std::bad_alloc &) {
        state_forget(image);
        return -1;
    }
    return 0;
}

void state_forget(state_image *image)
{
    for (uint32_t i = 0; i < STATE_SECTIONS; i++) {
        std::vector<uint8_t>().swap(image->section[i]);
        std::vector<std::vector<uint8_t>>().swap(image->blocks[i]);
        std::vector<uint64_t>().swap(image->block_changes[i]);
        image->taken[i] = false;
    }
}

size_t state_length(const state_image &image)
{
    uint32_t length;
    memcpy(&length, image.head + offsetof(state_head, length), 4);
    return length;
}

void state_pieces(const state_image &image, std::vector<state_piece> *pieces)
{
    pieces->clear();
    pieces->push_back({image.head, sizeof image.head});
    for (uint32_t i = 0; i < STATE_SECTIONS; i++) {
        if (!image.section[i].empty())
            pieces->push_back({image.section[i].data(), image.section[i].size()});
        for (const std::vector<uint8_t> &b : image.blocks[i])
            if (!b.empty())
                pieces->push_back({b.data(), b.size()});
    }
}

int state_capture(std::vector<uint8_t> *out)
{
    out->clear();
    state_image image;
    bool changed;
    if (state_refresh(&image, &changed) != 0)
        return -1;
    try {
        out->reserve(state_length(image));
        std::vector<state_piece> pieces;
        state_pieces(image, &pieces);
        for (const state_piece &p : pieces)
            append(out, p.data, p.size);
    } catch (const std::bad_alloc &) {
        out->clear();
        out->shrink_to_fit();
        return -1;
    }
    return 0;
}

int state_restore(const uint8_t *data, size_t size, const std::vector<std::string> &short_names,
                  state_summary *summary, char *error, size_t error_size)
{
    memset(summary, 0, sizeof *summary);
    parsed p;
    if (parse(data, size, &p, error, error_size) != 0 ||
        check_adapters(p, short_names, error, error_size) != 0)
        return -1;
    if (!core_is_fresh())
        return refuse(error, error_size, "adapters are bound already");

    /* The time away, in ticks: the saved expiries then fall due at their
     * time; a clock set back counts as no time away. */
    const uint64_t now = kn_system_time();
    const uint64_t away_ticks =
        now > p.head.system_time ? (now - p.head.system_time) / OVDRV_TICK_100NS : 0;
    if (away_ticks > 0xFFFFFFFFull - p.head.tick)
        return refuse(error, error_size, "written too long ago");
    const uint32_t away = (uint32_t)away_ticks;
    summary->away_seconds = away / 10;

    /* the translations are checked (and, last, put) by their owner */
    const section_view &nat = p.tables[OVDRV_TAB_NAT];
    std::vector<ovdrv_nat_entry> mappings(nat.count);
    for (uint32_t i = 0; i < nat.count; i++) {
        memcpy(&mappings[i], nat.data + (size_t)i * sizeof mappings[i], sizeof mappings[i]);
        mappings[i].expiry = later(mappings[i].expiry, away);
    }

    apply_settings(p.settings);
    rekey_clients((p.settings.flags & OVDRV_FLAG_BY_IP) != 0);
    /* every table in the file's order but the sessions, which need their
     * counters and rates in first, and the translations */
    std::vector<uint32_t> old;
    bool ok = put_adapters(p, &old);
    uint32_t sessions = 0;
    for (uint32_t t = 0; t < kTableCount && ok; t++) {
        if (kTables[t].table == OVDRV_TAB_SESSIONS)
            sessions = t;
        else if (kTables[t].table != OVDRV_TAB_NAT)
            ok = put_table(p, t, away, old, summary);
    }
    ok = ok && put_table(p, sessions, away, old, summary);
    if (!ok) {
        take_back();
        return refuse(error, error_size, "no memory to put it back");
    }
    /* the translations last: their owner checks them whole before it
     * changes anything, and takes its own part back on a failure */
    if (ovdrv_nat_adopt(mappings.data(), (uint32_t)mappings.size()) != 0) {
        take_back();
        return refuse(error, error_size,
                      "its translations are not whole (a port given twice, "
                      "or out of its pool), or no memory for them");
    }
    ovdrv_tick_resume(p.head.tick + away);
    summary->translations = nat.count;
    return 0;
}

uint32_t state_crc32(const uint8_t *data, size_t size)
{
    /* zlib's takes at most 4 GB at a time */
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt n = size > 0x40000000u ? 0x40000000u : (uInt)size;
        crc = crc32(crc, data, n);
        data += n;
        size -= n;
    }
    return (uint32_t)crc;
}
