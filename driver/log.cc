/*
 * log.cc - debug output, the log ring and the driver's memory helpers.
 *
 * Two rings of OVDRV_RING_BYTES each, both guarded by a leaf lock of their
 * own.  A ring is empty when its read position equals its write position, so
 * it holds at most one byte less than its size.  Writers never overwrite
 * unread bytes: a text or record that does not fit beside them is dropped
 * whole and counted, so that a reader never starts in the middle of a record
 * and the service sees a gap rather than garbage when it falls behind.
 *
 * Called from every context of the driver, with table locks held or not.
 */
#include "driver/log.h"

#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

volatile uint32_t ovdrv_debug_mask;

namespace
{

/* Pool tag "OVma", the four characters in memory order. */
const uint32_t kPoolTag = 'O' | ('V' << 8) | ('m' << 16) | ((uint32_t)'a' << 24);
const size_t kTextBuffer = OVDRV_LOG_MAX_TEXT + 1;
const uint32_t kErrlogStringOffset = 40;

struct ring {
    uint8_t *start; /* nullptr while the ring is absent */
    uint32_t read;  /* offsets from start */
    uint32_t write;
    uint32_t dropped; /* texts or records that did not fit */
};

kn_spin_lock debug_lock;
kn_spin_lock log_lock;
ring debug_ring;
ring log_ring;
/* Counts the starts of the core; a text limit of an earlier run is void. */
std::atomic<uint32_t> core_run{1};

/* The locks exist from process start, so that a text printed before the
 * core is up (or after it is down) finds a valid lock and no ring - also
 * when another file's static initialiser starts the core before this
 * file's have run: the first use sets them up. */
void locks_ready()
{
    static const bool ready = [] {
        kn_lock_init(&log_lock, "ovdrv_log", KN_LOCK_LEAF);
        kn_lock_init(&debug_lock, "ovdrv_debug", KN_LOCK_LEAF);
        /* ovdrv_log_init reports its failure while it holds the log lock */
        kn_lock_order("ovdrv_log", "ovdrv_debug");
        return true;
    }();
    (void)ready;
}
const bool locks_at_start = (locks_ready(), true);

uint32_t ring_used(const ring &r)
{
    return (r.write - r.read + OVDRV_RING_BYTES) % OVDRV_RING_BYTES;
}

uint32_t ring_free(const ring &r)
{
    return OVDRV_RING_BYTES - 1 - ring_used(r);
}

void ring_put(ring &r, const void *data, uint32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t first = OVDRV_RING_BYTES - r.write;
    if (first > length)
        first = length;
    memcpy(r.start + r.write, p, first);
    memcpy(r.start, p + first, length - first);
    r.write = (r.write + length) % OVDRV_RING_BYTES;
}

/* Copies length bytes from offset `at` of the ring, wrapping at its end. */
void ring_peek(const ring &r, uint32_t at, void *out, uint32_t length)
{
    uint8_t *o = static_cast<uint8_t *>(out);
    uint32_t first = OVDRV_RING_BYTES - at;
    if (first > length)
        first = length;
    memcpy(o, r.start + at, first);
    memcpy(o + first, r.start, length - first);
}

/* Moves up to `length` unread bytes to out and marks them read. */
uint32_t ring_take(ring &r, void *out, uint32_t length)
{
    uint32_t n = ring_used(r);
    if (n > length)
        n = length;
    ring_peek(r, r.read, out, n);
    r.read = (r.read + n) % OVDRV_RING_BYTES;
    return n;
}

int format_text(char *buffer, const char *format, va_list args)
{
    int n = vsnprintf(buffer, kTextBuffer, format, args);
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    return n > (int)OVDRV_LOG_MAX_TEXT ? (int)OVDRV_LOG_MAX_TEXT : n;
}

/* Writes text to the error log in pieces of OVDRV_ERRLOG_PIECE characters,
 * each as one entry with one 16-bit string, line feeds left out. */
int errlog_text(const char *text, int length)
{
    for (int at = 0; at < length; at += OVDRV_ERRLOG_PIECE) {
        int piece = length - at < OVDRV_ERRLOG_PIECE ? length - at : OVDRV_ERRLOG_PIECE;
        kn_errlog_entry *e = kn_errlog_alloc((size_t)(piece + 24) * 2);
        if (!e)
            return -1;
        e->error_code = OVDRV_MSG_INFO;
        e->retry_count = 0;
        e->dump_size = 0;
        e->string_count = 1;
        e->string_offset = kErrlogStringOffset;
        uint8_t *s = reinterpret_cast<uint8_t *>(e) + kErrlogStringOffset;
        int out = 0;
        for (int i = 0; i < piece; i++) {
            unsigned char c = (unsigned char)text[at + i];
            if (c == '\n')
                continue;
            uint16_t w = c;
            memcpy(s + 2 * out++, &w, 2);
        }
        uint16_t zero = 0;
        memcpy(s + 2 * out, &zero, 2);
        kn_errlog_write(e);
    }
    return 0;
}

} // namespace

/* ------------------------------------------------------------- debug -- */

int ovdebug_print(const char *format, ...)
{
    char text[kTextBuffer];
    va_list args;
    va_start(args, format);
    int length = format_text(text, format, args);
    va_end(args);

    locks_ready();
    kn_lock_acquire(&debug_lock);
    if (debug_ring.start) {
        if ((uint32_t)length <= ring_free(debug_ring))
            ring_put(debug_ring, text, (uint32_t)length);
        else
            debug_ring.dropped++;
        kn_lock_release(&debug_lock);
        return 0;
    }
    kn_lock_release(&debug_lock);
    return errlog_text(text, length);
}

int ovdrv_text_limit_take(ovdrv_text_limit *limit, uint32_t *left_out)
{
    const uint32_t now = ovdrv_tick();
    const uint32_t run = core_run.load(std::memory_order_relaxed);
    uint32_t next = limit->next_tick.load(std::memory_order_relaxed);
    const bool this_run = limit->run.load(std::memory_order_acquire) == run;
    /* the difference, not the values: the tick count wraps */
    const int32_t ahead = (int32_t)(next - now);
    if (this_run && ahead > 0) {
        limit->left_out.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    /* of two texts at the same moment, one is written */
    if (!limit->next_tick.compare_exchange_strong(next, now + OVDRV_TEXT_LIMIT_TICKS,
                                                  std::memory_order_acq_rel)) {
        limit->left_out.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    limit->run.store(run, std::memory_order_release);
    *left_out = limit->left_out.exchange(0, std::memory_order_relaxed);
    /* what was left out in an earlier run of the core is not this one's */
    if (!this_run)
        *left_out = 0;
    return 1;
}

namespace
{
/* Formats a text of a limited cause into text (kTextBuffer bytes), with
 * " (N more left out)" before its line feed when N were; its length. */
int format_limited(char *text, uint32_t left_out, const char *format, va_list args)
{
    int length = format_text(text, format, args);
    if (left_out > 0) {
        const bool line = length > 0 && text[length - 1] == '\n';
        if (line)
            length--;
        int n = snprintf(text + length, kTextBuffer - (size_t)length, " (%u more left out)%s",
                         (unsigned)left_out, line ? "\n" : "");
        length = n < 0                                 ? length
                 : (size_t)(length + n) >= kTextBuffer ? (int)kTextBuffer - 1
                                                       : length + n;
    }
    return length;
}
} // namespace

int ovdebug_print_limited(ovdrv_text_limit *limit, const char *format, ...)
{
    uint32_t left_out = 0;
    if (!ovdrv_text_limit_take(limit, &left_out))
        return 0;
    char text[kTextBuffer];
    va_list args;
    va_start(args, format);
    format_limited(text, left_out, format, args);
    va_end(args);
    ovdebug_print("%s", text);
    return 1;
}

void ovdebug_setup()
{
    (void)locks_at_start;
    locks_ready();
    uint32_t run = core_run.load() + 1;
    core_run.store(run == 0 ? 1 : run);
    kn_lock_acquire(&debug_lock);
    if (debug_ring.start)
        ovdrv_free(debug_ring.start, OVDRV_RING_BYTES);
    debug_ring = ring{};
    ovdrv_debug_mask = 1;
    kn_lock_release(&debug_lock);
}

int ovdebug_init(const ovdrv_debug_request *request)
{
    kn_lock_acquire(&debug_lock);
    if (!debug_ring.start) {
        uint8_t *p = static_cast<uint8_t *>(ovdrv_alloc(OVDRV_RING_BYTES));
        if (!p) {
            kn_lock_release(&debug_lock);
            ovdebug_print("%s: failed to allocate memory for the debug buffer\n", "ovdebug_init");
            return -1;
        }
        debug_ring = ring{p, 0, 0, 0};
        ovdrv_debug_mask = request->mask;
    }
    kn_lock_release(&debug_lock);
    return 0;
}

void ovdebug_fini()
{
    kn_lock_acquire(&debug_lock);
    if (debug_ring.start)
        ovdrv_free(debug_ring.start, OVDRV_RING_BYTES);
    debug_ring = ring{};
    ovdrv_debug_mask = 1;
    kn_lock_release(&debug_lock);
}

int ovdebug_ioctl(const ovdrv_debug_request *request, void *output, uint32_t output_length,
                  uint32_t *out_size)
{
    *out_size = 0;
    switch (request->op) {
    case OVDRV_DEBUG_READ:
        (void)ovdebug_init(request); /* a failed ring just reads as empty */
        kn_lock_acquire(&debug_lock);
        if (debug_ring.start)
            *out_size = ring_take(debug_ring, output, output_length);
        kn_lock_release(&debug_lock);
        return 0;
    case OVDRV_DEBUG_FREE:
        ovdebug_fini();
        return 0;
    default:
        ovdebug_print("%s: Unknown opcode - %d\n", "ovdebug_ioctl", (int)request->op);
        return -1;
    }
}

/* --------------------------------------------------------------- log -- */

int ovdrv_log_init()
{
    locks_ready();
    kn_lock_acquire(&log_lock);
    if (!log_ring.start) {
        uint8_t *p = static_cast<uint8_t *>(ovdrv_alloc(OVDRV_RING_BYTES));
        if (!p) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate memory for the log buffer\n",
                        "ovdrv_log_init");
            kn_lock_release(&log_lock);
            return -1;
        }
        log_ring = ring{p, 0, 0, 0};
    }
    kn_lock_release(&log_lock);
    return 0;
}

void ovdrv_log_fini()
{
    kn_lock_acquire(&log_lock);
    if (log_ring.start)
        ovdrv_free(log_ring.start, OVDRV_RING_BYTES);
    log_ring.start = nullptr;
    log_ring.read = log_ring.write = 0;
    kn_lock_release(&log_lock);
}

namespace
{
int log_record(uint8_t *record, int length);
}

int ovdrv_log(const char *format, ...)
{
    uint8_t record[sizeof(ovdrv_log_record) + kTextBuffer + 2];
    va_list args;
    va_start(args, format);
    int length =
        format_text(reinterpret_cast<char *>(record) + sizeof(ovdrv_log_record), format, args);
    va_end(args);
    return log_record(record, length);
}

int ovdrv_log_limited(ovdrv_text_limit *limit, const char *format, ...)
{
    uint32_t left_out = 0;
    if (!ovdrv_text_limit_take(limit, &left_out))
        return 0;
    uint8_t record[sizeof(ovdrv_log_record) + kTextBuffer + 2];
    va_list args;
    va_start(args, format);
    int length = format_limited(reinterpret_cast<char *>(record) + sizeof(ovdrv_log_record),
                                left_out, format, args);
    va_end(args);
    log_record(record, length);
    return 1;
}

namespace
{
/* Puts the record whose text (length characters) follows its head space in
 * record into the log ring. */
int log_record(uint8_t *record, int length)
{
    ovdrv_log_record head;
    head.kind = OVDRV_LOG_TEXT;
    head.time = ovdrv_time();
    head.size = OVDRV_LOG_RECORD_SIZE((uint32_t)length);
    memcpy(record, &head, sizeof head);
    /* the text's zero, then two padding bytes */
    memset(record + sizeof head + length, 0, 3);

    locks_ready();
    kn_lock_acquire(&log_lock);
    int result = -1;
    if (log_ring.start) {
        if (head.size <= ring_free(log_ring)) {
            ring_put(log_ring, record, head.size);
            result = 0;
        } else {
            log_ring.dropped++;
        }
    }
    kn_lock_release(&log_lock);
    return result;
}
} // namespace

int ovlog_ioctl(void *output, uint32_t output_length, uint32_t *out_size)
{
    *out_size = 0;
    kn_lock_acquire(&log_lock);
    if (!log_ring.start) {
        kn_lock_release(&log_lock);
        return 0;
    }
    /* Find how many whole records fit; the rest stays unread. */
    uint32_t used = ring_used(log_ring);
    uint32_t take = 0;
    while (used - take >= sizeof(ovdrv_log_record)) {
        ovdrv_log_record head;
        ring_peek(log_ring, (log_ring.read + take) % OVDRV_RING_BYTES, &head, sizeof head);
        if (head.size < OVDRV_LOG_RECORD_SIZE(0) || head.size > used - take)
            break; /* cannot happen: writers put whole records only */
        if (take + head.size > output_length)
            break;
        take += head.size;
    }
    *out_size = ring_take(log_ring, output, take);
    kn_lock_release(&log_lock);
    return 0;
}

uint32_t ovdrv_log_dropped()
{
    kn_lock_acquire(&log_lock);
    uint32_t n = log_ring.dropped;
    kn_lock_release(&log_lock);
    return n;
}

/* ------------------------------------------------------------ memory -- */

void *ovdrv_alloc(size_t size)
{
    return kn_alloc(size, kPoolTag);
}

void ovdrv_free(void *block, size_t size)
{
    kn_free(block, size);
}
