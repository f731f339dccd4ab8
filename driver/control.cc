/*
 * control.cc - the control interface: request dispatch, the control codes,
 * session start and stop, table reads and the filtering switch.
 *
 * OvProtocolDispatch is the control device's dispatch routine; it picks the
 * output buffer by the code's transfer method and hands both buffers with
 * their true lengths to ovdrv_ioctl, which checks each code's lengths
 * (kRules) before its handler reads a byte.  Records are copied out of the
 * caller's buffers with memcpy; every key built from a request has its pad
 * zeroed, since the pad is part of a MAC key and the driver stores it as 0.
 *
 * Called on the control device's serving threads, several at once.  Locks:
 * each table's lock around its own engine calls, one at a time; the tick is
 * read under the timer lock (ovdrv_tick).
 */
#include "driver/control.h"

#include "driver/config.h"
#include "driver/configreq.h"
#include "driver/fastpath/offload.h"
#include "driver/log.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"

#include <cstring>

// These tie the record sizes to the control device's buffer limits while compiling, so a record
// that grows past a limit stops the build instead of meeting requests that can no longer carry it.
static_assert(sizeof(ovdrv_session_params) <= CTLDEV_MAX_INPUT, "input bound");
static_assert(sizeof(ovdrv_config_record) <= CTLDEV_MAX_INPUT, "record bound");
static_assert(sizeof(ovdrv_config_record) <= CTLDEV_MAX_OUTPUT, "output bound");
static_assert(OVDRV_RING_SIZE <= CTLDEV_MAX_OUTPUT, "a whole ring fits one answer");
// OvProtocolDispatch takes the transfer method from the code itself. Both definitions must agree,
// because the configuration record is read from the direct output buffer.
static_assert(CTLDEV_METHOD(OVDRV_CTL_CONFIG) == CTLDEV_METHOD_DIRECT_IN, "methods agree");
static_assert(CTLDEV_METHOD(OVDRV_CTL_GET_TAB) == CTLDEV_METHOD_DIRECT_OUT, "methods agree");

std::atomic<uint32_t> ovdrv_filter_enabled{1};

void ovdrv_control_init()
{
    ovdrv_filter_enabled = 1;
}

namespace
{

const char kIoctl[] = "ovdrv_ioctl";
const char kLoad[] = "ovdrv_session_load";
const char kStop[] = "ovdrv_session_stop";

// Marks a code whose input is not checked, neither its length nor whether the pointer is null. Its
// handler must therefore not read the input, and GET_TIME does not.
const uint32_t kAnyLength = 0xFFFFFFFFu;

/* What each code takes: its trace name (none for BYPASS), the exact input
 * length, and the least output length. */
struct code_rule {
    uint32_t code;
    const char *name;
    uint32_t input;
    // 0 also lets a null output through ovdrv_ioctl, whatever length came with it, so such a
    // handler has to test the pointer itself before it writes.
    uint32_t output_min;
};

// A new code needs a row here and a case in run_handler. Without the row ovdrv_ioctl answers
// success before any handler runs. CONFIG lists its record under the output because the caller
// passes it there, although the handler only reads it.
const code_rule kRules[] = {
    {OVDRV_CTL_CONFIG, "OVDRV_CTL_CONFIG", sizeof(ovdrv_ctl_request), sizeof(ovdrv_config_record)},
    {OVDRV_CTL_DEBUG, "OVDRV_CTL_DEBUG", sizeof(ovdrv_debug_request), 0},
    {OVDRV_CTL_LOG, "OVDRV_CTL_LOG", sizeof(ovdrv_ctl_request), 0},
    {OVDRV_CTL_START_SESSION, "OVDRV_CTL_START_SESSION", sizeof(ovdrv_session_params), 0},
    {OVDRV_CTL_STOP_SESSION, "OVDRV_CTL_STOP_SESSION", sizeof(ovdrv_session_entry), 0},
    /* the table reads check the output against their table's entry size */
    {OVDRV_CTL_GET_TAB, "OVDRV_CTL_GET_TAB", sizeof(ovdrv_ctl_request), 0},
    {OVDRV_CTL_GET_TIME, "OVDRV_CTL_GET_TIME", kAnyLength, sizeof(uint32_t)},
    {OVDRV_CTL_GET_TAB_ENTRY, "OVDRV_CTL_GET_TAB_ENTRY", sizeof(ovdrv_ctl_request), 0},
    {OVDRV_CTL_SET_BW, "OVDRV_CTL_SET_BW", sizeof(ovdrv_bandwidth_entry), 0},
    {OVDRV_CTL_BYPASS, nullptr, sizeof(uint32_t), 0},
    {OVDRV_CTL_SET_ACC, "OVDRV_CTL_SET_ACC", sizeof(ovdrv_accounting_entry), 0},
};

const code_rule *rule_of(uint32_t code)
{
    for (const code_rule &r : kRules)
        if (r.code == code)
            return &r;
    return nullptr;
}

// Only picks which of the client's two identities goes into the log lines below. The session keys
// carry both the MAC and the address either way.
bool by_ip()
{
    return (ovdrv_cfg.flags.load() & OVDRV_FLAG_BY_IP) != 0;
}

/* Removes whatever a client has in the three client tables. */
void drop_client(const uint8_t *mac, uint32_t ip)
{
    ovdrv_session_entry key;
    memset(&key, 0, sizeof key);
    memcpy(key.mac, mac, sizeof key.mac);
    key.ip = ip;
    {
        // The inner block releases the Sessions lock before the accounting and bandwidth entries
        // are removed, which keeps to one table lock at a time. The results are ignored, since a
        // client may lack some of the three entries.
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
        ovdrv_tab_delete(OVDRV_TAB_SESSIONS, &key);
    }
    ovdrv_acc_del(mac, ip);
    ovdrv_qos_del(mac, ip);
}

int config_request(const void *input, const void *output)
{
    ovdrv_ctl_request request;
    // The exact input length was checked against kRules, so this copy stays inside the caller's
    // buffer. memcpy also copes with a buffer that is not aligned for the structure.
    memcpy(&request, input, sizeof request);
    /* the handler works on a copy of its own: aligned, and out of reach of
     * anything that writes the caller's buffer meanwhile */
    ovdrv_config_record *record =
        static_cast<ovdrv_config_record *>(ovdrv_alloc(sizeof(ovdrv_config_record)));
    if (!record)
        return -1;
    memcpy(record, output, sizeof *record);
    int r = ovdrv_config(&request, record);
    // The result is kept in r first, so the copy is freed on success and on failure alike.
    ovdrv_free(record, sizeof *record);
    return r;
}

/* SET_BW and SET_ACC: the caller's entry as given, with the pad zeroed. */
/* The client address of a Bandwidth or Accounting entry (byte 8 of both). */
uint32_t client_ip_of(const void *input)
{
    uint32_t ip;
    memcpy(&ip, static_cast<const uint8_t *>(input) + offsetof(ovdrv_bandwidth_entry, ip), 4);
    static_assert(offsetof(ovdrv_bandwidth_entry, ip) == offsetof(ovdrv_accounting_entry, ip),
                  "the client's address at one offset");
    return ip;
}

int replace_entry(uint32_t table, const void *input, uint32_t size, const char *what)
{
    // Sized for an accounting entry and used for both tables, so size must not exceed that. The
    // caller's buffer is left as it was; only this copy gets the zeroed pad.
    uint8_t entry[sizeof(ovdrv_accounting_entry)];
    memcpy(entry, input, size);
    memset(entry + offsetof(ovdrv_bandwidth_entry, pad), 0, sizeof(uint16_t));
    kn_lock_guard guard(ovdrv_tab_lock(table));
    if (ovdrv_tab_put_copy(table, entry) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't update %s table\n", kIoctl, what);
        return -1;
    }
    return 0;
}

// Expects the lengths to have been checked by ovdrv_ioctl and *returned to be 0 on entry. Handlers
// that produce no output simply leave it alone.
int run_handler(uint32_t code, const void *input, void *output, uint32_t output_length,
                uint32_t *returned)
{
    switch (code) {
    case OVDRV_CTL_CONFIG:
        return config_request(input, output);
    case OVDRV_CTL_DEBUG: {
        ovdrv_debug_request r;
        memcpy(&r, input, sizeof r);
        // A null output goes on with length 0, because the rule for this code accepts a null
        // pointer together with a nonzero length.
        return ovdebug_ioctl(&r, output, output ? output_length : 0, returned);
    }
    case OVDRV_CTL_LOG:
        return ovlog_ioctl(output, output ? output_length : 0, returned);
    case OVDRV_CTL_START_SESSION: {
        ovdrv_session_params p;
        memcpy(&p, input, sizeof p);
        return ovdrv_session_load(&p);
    }
    case OVDRV_CTL_STOP_SESSION: {
        ovdrv_session_entry e;
        memcpy(&e, input, sizeof e);
        return ovdrv_session_stop(&e);
    }
    case OVDRV_CTL_GET_TAB:
    case OVDRV_CTL_GET_TAB_ENTRY: {
        ovdrv_ctl_request r;
        memcpy(&r, input, sizeof r);
        /* the client tables as the fast path has them now */
        if (r.arg == OVDRV_TAB_SESSIONS || r.arg == OVDRV_TAB_ACCOUNTING ||
            r.arg == OVDRV_TAB_BANDWIDTH)
            ovfp_sync_all();
        // Both readers check the output against the entry size of the table named in r.arg, which
        // kRules cannot know beforehand.
        return code == OVDRV_CTL_GET_TAB ? ovdrv_get_tab(&r, output, output_length, returned)
                                         : ovdrv_search_tab(&r, output, output_length, returned);
    }
    case OVDRV_CTL_GET_TIME: {
        uint32_t now = ovdrv_tick();
        memcpy(output, &now, sizeof now);
        *returned = sizeof now;
        return 0;
    }
    case OVDRV_CTL_SET_BW:
        // No MAC is passed, so the client is named by its address alone. This happens before the
        // entry is replaced, and stays done even when the replacement then fails.
        ovfp_forget_client(nullptr, client_ip_of(input));
        return replace_entry(OVDRV_TAB_BANDWIDTH, input, sizeof(ovdrv_bandwidth_entry),
                             "bandwidth");
    case OVDRV_CTL_SET_ACC:
        ovfp_forget_client(nullptr, client_ip_of(input));
        return replace_entry(OVDRV_TAB_ACCOUNTING, input, sizeof(ovdrv_accounting_entry),
                             "accounting");
    case OVDRV_CTL_BYPASS: {
        uint32_t value;
        memcpy(&value, input, sizeof value);
        // The value is the reverse of the switch: 0 turns filtering on and 1 turns it off. Any
        // other value changes nothing and still succeeds.
        if (value == 0)
            ovdrv_filter_enabled = 1;
        else if (value == 1) {
            // The switch goes off before the offloaded flows are forgotten, so packet paths
            // reading it during that call already see filtering disabled.
            ovdrv_filter_enabled = 0;
            ovfp_forget_all(); /* nothing is judged now: nothing offloaded */
        }
        return 0;
    }
    }
    return 0;
}

} // namespace

int ovdrv_ioctl(uint32_t code, const void *input, uint32_t input_length, void *output,
                uint32_t output_length, uint32_t *returned)
{
    *returned = 0;
    const code_rule *rule = rule_of(code);
    if (!rule)
        return 0;
    if (rule->name)
        OVDRV_DEBUG(OVDRV_DBG_IOCTL, "%s: Got %s ioctl\n", kIoctl, rule->name);
    // For example, BYPASS expects 4 bytes: 3 bytes fail on the length, and 4 bytes with a null
    // pointer fail on the second test. GET_TIME skips both.
    if ((rule->input != kAnyLength && input_length != rule->input) ||
        (input_length && rule->input != kAnyLength && !input)) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: data_size is not as expected\n", kIoctl);
        return -1;
    }
    // GET_TIME with 3 bytes of output fails here and with 4 passes, so its handler can copy the
    // tick without a check of its own.
    if (output_length < rule->output_min || (rule->output_min && !output)) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: output size is not as expected\n", kIoctl);
        return -1;
    }
    // A handler may have set *returned before it failed; clearing it keeps a failed request from
    // reporting output.
    if (run_handler(code, input, output, output_length, returned) != 0) {
        *returned = 0;
        return -1;
    }
    // The count ends up as the request's information field, so it is held to the length of the
    // buffer the caller really gave.
    if (*returned > output_length)
        *returned = output_length;
    return 0;
}

uint32_t OvProtocolDispatch(void *, ctldev_io *request)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s\n", "OvProtocolDispatch");
    uint32_t status = CTLDEV_STATUS_SUCCESS;
    request->information = 0;
    if (request->kind == CTLDEV_CONTROL) {
        uint32_t method = CTLDEV_METHOD(request->code);
        bool direct = method == CTLDEV_METHOD_DIRECT_IN || method == CTLDEV_METHOD_DIRECT_OUT;
        // For the other methods input and output are the same system buffer. A handler must copy
        // what it needs from the input before writing any output, as those in run_handler do.
        void *output = direct ? request->output_buffer : request->system_buffer;
        uint32_t returned = 0;
        if ((direct && !output) ||
            ovdrv_ioctl(request->code, request->system_buffer, request->input_length, output,
                        request->output_length, &returned) != 0)
            status = CTLDEV_STATUS_UNSUCCESSFUL;
        else
            request->information = returned;
    }
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done\n", "OvProtocolDispatch");
    return status;
}

/* ------------------------------------------------------------ sessions -- */

int ovdrv_session_load(const ovdrv_session_params *p)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, p->mac, sizeof e.mac);
    e.ip = p->ip;
    e.session_id = p->session_id;
    // Copies the name up to its terminator, or the whole field if it has none. The rest of
    // user_name stays zero from the memset, so bytes the caller left behind the name do not reach
    // the table.
    memcpy(e.user_name, p->user_name, strnlen(p->user_name, sizeof p->user_name));
    uint32_t now = ovdrv_tick();
    e.start = e.last_activity = now;
    // One unit of duration is ten ticks, and a duration of 0 counts as 60. At tick 1000 that gives
    // 1000 + 600 = 1600. The sum is made in 64 bits so that it cannot wrap: at tick 4294967000 it
    // is 4294967600, which the next line cuts to 0xFFFFFFFF, where a wrapped value would lie in
    // the past.
    uint64_t expiry = (uint64_t)now + (uint64_t)(p->duration ? p->duration : 60) * 10;
    e.expiry = expiry > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)expiry;
    // Only the flags meant for the table are kept. The combined-limit flag is read from p->flags
    // further down, so it works whether or not this mask keeps it.
    e.flags = p->flags & OVDRV_SESSION_STORED_FLAGS;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
        if (ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &e) != 0) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't create a new session for IP %08X\n", kLoad,
                        p->ip);
            return -1;
        }
    }
    /* A session without its counters or rates would run unlimited and
     * uncounted: take it back, with whatever the client had before. */
    if (ovdrv_acc_new(p->mac, p->ip, p->down_limit, p->up_limit, p->down_used, p->up_used,
                      (p->flags & OVDRV_SESSION_COMBINED_LIMIT) != 0) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_IOCTL, "%s: couldn't create a new entry in the accounting table\n",
                    kLoad);
        // When the client is restarting, this also removes the entries of its earlier session, so
        // a failed restart leaves it with no session.
        drop_client(p->mac, p->ip);
        return -1;
    }
    if (ovdrv_qos_new(p->mac, p->ip, p->down_rate, p->up_rate) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_IOCTL,
                    "%s: couldn't create a new entry in the bandwidth controller table\n", kLoad);
        drop_client(p->mac, p->ip);
        return -1;
    }
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&p->ip);
    const uint8_t *m = p->mac;
    if (by_ip())
        ovdrv_log("Created a new session for IP: %d.%d.%d.%d\n", a[0], a[1], a[2], a[3]);
    else
        ovdrv_log("Created a new session for MAC: %02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2],
                  m[3], m[4], m[5]);
    return 0;
}

int ovdrv_session_stop(const ovdrv_session_entry *input)
{
    // Only the MAC and the address are taken from the caller's entry; its other fields do not
    // matter.
    ovdrv_session_entry key;
    memset(&key, 0, sizeof key);
    memcpy(key.mac, input->mac, sizeof key.mac);
    key.ip = input->ip;
    {
        kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
        // The session goes first because its absence ends the request, leaving the accounting and
        // bandwidth entries untouched.
        if (ovdrv_tab_delete(OVDRV_TAB_SESSIONS, &key) != 0) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't remove session\n", kStop);
            return -1;
        }
    }
    // From here on failures are only traced. The session is already gone, so the stop still counts
    // as done and returns 0.
    if (ovdrv_acc_del(key.mac, key.ip) != 0)
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't remove accounting info entry\n", kStop);
    if (ovdrv_qos_del(key.mac, key.ip) != 0)
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couildn't remove bandwidth controller info entry\n",
                    kStop);
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&key.ip);
    const uint8_t *m = key.mac;
    if (by_ip())
        ovdrv_log("Disconnected session for IP: %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    else
        ovdrv_log("Disconnected session for MAC: %02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2],
                  m[3], m[4], m[5]);
    return 0;
}

/* -------------------------------------------------------- table reads -- */

int ovdrv_get_tab(const ovdrv_ctl_request *request, void *output, uint32_t output_length,
                  uint32_t *returned)
{
    *returned = 0;
    const uint32_t id = request->arg;
    // The range is tested before the id is used to find a lock. An id out of range, a table
    // without a lock and an entry size of 0 all end in the same refusal below.
    kn_spin_lock *lock = id < OVDRV_PUBLIC_TABLES ? ovdrv_tab_lock(id) : nullptr;
    const uint32_t size = lock ? ovdrv_tab_entry_size(id) : 0;
    if (size == 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't find kernel table %d\n", "ovdrv_get_tab",
                    (int)id);
        return -1;
    }
    if (!output || output_length < size) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: output buffer too small for table %d\n", "ovdrv_get_tab",
                    (int)id);
        return -1;
    }
    // The division rounds down, so no partial entry is copied: with 24-byte entries, a 100-byte
    // output takes 4 of them, 96 bytes.
    uint32_t max = ovdrv_tab_bucket_count(id);
    if (max > output_length / size)
        max = output_length / size;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    uint32_t count = 0;
    // Held for the whole walk, so the table cannot change between two entries of one answer.
    kn_lock_acquire(lock);
    int r = ovdrv_tab_iterate(id, &cursor, output, max, &count, nullptr);
    kn_lock_release(lock);
    if (r != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to iterate table\n", "ovdrv_get_tab");
        return -1;
    }
    *returned = count * size;
    return 0;
}

int ovdrv_search_tab(const ovdrv_ctl_request *request, void *output, uint32_t output_length,
                     uint32_t *returned)
{
    *returned = 0;
    const uint32_t id = request->arg;
    if (id != OVDRV_TAB_REDIRECT && id != OVDRV_TAB_BANDWIDTH && id != OVDRV_TAB_ACCOUNTING) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't find kernel table %d\n", "ovdrv_search_tab",
                    (int)id);
        return -1;
    }
    const uint32_t size = ovdrv_tab_entry_size(id);
    uint8_t entry[sizeof(ovdrv_accounting_entry)];
    // These tests come before the key is read, because the key lies in the output buffer and the
    // copy below takes size bytes from it into entry.
    if (!output || output_length < size || size > sizeof entry) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: output buffer too small for table %d\n",
                    "ovdrv_search_tab", (int)id);
        return -1;
    }
    memcpy(entry, output, size);
    /* bytes 6 and 7: the MAC pad of Bandwidth and Accounting, the high half
     * of Redirect's client_port; the driver stores both as 0 */
    static_assert(offsetof(ovdrv_redirect_entry, client_port) + 2 ==
                      offsetof(ovdrv_bandwidth_entry, pad),
                  "pad bytes");
    memset(entry + offsetof(ovdrv_bandwidth_entry, pad), 0, sizeof(uint16_t));
    kn_spin_lock *lock = ovdrv_tab_lock(id);
    kn_lock_acquire(lock);
    // The local entry serves as key and result at once. The caller's buffer is written only after
    // a hit, once the lock is released, so a miss leaves the caller's key in place.
    int r = ovdrv_tab_search(id, entry, entry);
    kn_lock_release(lock);
    if (r != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to search table %d\n", "ovdrv_search_tab",
                    (int)id);
        return -1;
    }
    memcpy(output, entry, size);
    *returned = size;
    return 0;
}
