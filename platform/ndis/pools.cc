/*
 * pools.cc - packet and buffer pools, descriptors and buffer chains.
 *
 * Every descriptor is its own heap block, made once and kept on its pool's
 * free list while not allocated, so allocating and freeing after warm-up are
 * a pop and a push under the pool's mutex.  A packet pool makes its first
 * `count` descriptors at creation and the overflow ones one at a time as
 * they are first needed; the heap call of a growth happens outside the lock.
 * The protocol area is a block of its own of the pool's exact (rounded)
 * size, so that a write past it is caught by the address sanitizer.
 *
 * Descriptors carry a constant magic word and a state (allocated or free)
 * that changes only under the pool's mutex: a double free or a free of
 * something that is not a descriptor aborts here instead of corrupting a
 * free list.  A buffer remembers the packet it is chained to together with
 * that packet's chain epoch, which moves on every free and reinit of the
 * packet; a buffer is "chained" only while both still match, so a packet
 * may be freed with its buffers freed beforehand or still chained, without
 * this layer walking a chain whose buffers may already be someone else's.
 *
 * A pool freed with descriptors out stays behind, closed: the descriptors
 * out stay valid, and the last one to come back frees the pool.
 */
#include "platform/ndis/ndis.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace
{

const uint32_t kPacketMagic = 0x4e445041; /* "NDPA" */
const uint32_t kBufferMagic = 0x4e444255; /* "NDBU" */
const uint32_t kPacketPoolMagic = 0x4e445050;
const uint32_t kBufferPoolMagic = 0x4e444250;
const uint32_t kDeadPoolMagic = 0x4e44dead;
const uint32_t kMaxProtoArea = 64;

enum desc_state : uint32_t { kFree = 1, kAllocated = 2 };

[[noreturn]] void die(const char *call, const char *what, const void *object)
{
    fprintf(stderr, "%s: %s (%p)\n", call, what, object);
    abort();
}

} // namespace

struct nd_packet {
    uint32_t magic; /* kPacketMagic for the descriptor's whole life */
    uint32_t state; /* desc_state; under the pool's mutex */
    nd_packet_pool *pool;
    nd_packet *free_next;        /* free list; under the pool's mutex */
    nd_packet *all_next;         /* every descriptor of the pool, for its free */
    uint32_t *proto;             /* proto_words words, a block of its own */
    std::atomic<uint32_t> epoch; /* moves on free and reinit; see above */
    nd_buffer *head;
    nd_buffer *tail;
    uint32_t buffer_count;
    uint32_t total_length;
    bool counts_valid;
    uint32_t flags;
    nd_oob oob;
    void *info[ND_PACKET_INFO_SLOTS];
    uint32_t miniport[ND_MINIPORT_AREA_WORDS];
};

struct nd_buffer {
    uint32_t magic;
    uint32_t state;
    nd_buffer_pool *pool;
    nd_buffer *free_next;
    nd_buffer *next;       /* next in the chain it is on */
    nd_packet *chained_to; /* valid only while chained_epoch matches */
    uint32_t chained_epoch;
    void *address;
    uint32_t length;
};

struct nd_packet_pool {
    uint32_t magic;
    uint32_t proto_words;
    uint32_t limit;  /* count + overflow, at most UINT32_MAX */
    std::mutex lock; /* guards everything below but in_use's reads */
    nd_packet *free_list;
    nd_packet *all;
    uint32_t made; /* descriptors made or being made */
    bool closed;   /* freed with descriptors out */
    std::atomic<uint32_t> in_use;
};

struct nd_buffer_pool {
    uint32_t magic;
    std::mutex lock;
    nd_buffer *free_list;
    nd_buffer *block; /* the count descriptors, one array */
    uint32_t count;
    bool closed;
    std::atomic<uint32_t> in_use;
};

namespace
{

nd_packet *make_packet(nd_packet_pool *pool)
{
    nd_packet *p = new (std::nothrow) nd_packet;
    if (!p)
        return nullptr;
    p->proto = new (std::nothrow) uint32_t[pool->proto_words];
    if (!p->proto) {
        delete p;
        return nullptr;
    }
    p->magic = kPacketMagic;
    p->state = kFree;
    p->pool = pool;
    p->free_next = nullptr;
    p->all_next = nullptr;
    p->epoch.store(0, std::memory_order_relaxed);
    return p;
}

void destroy_packet_pool(nd_packet_pool *pool)
{
    nd_packet *p = pool->all;
    while (p) {
        nd_packet *next = p->all_next;
        p->magic = 0;
        delete[] p->proto;
        delete p;
        p = next;
    }
    pool->magic = kDeadPoolMagic;
    delete pool;
}

void init_packet(nd_packet *p)
{
    memset(p->proto, 0, p->pool->proto_words * sizeof(uint32_t));
    memset(p->miniport, 0, sizeof(p->miniport));
    memset(p->info, 0, sizeof(p->info));
    memset(&p->oob, 0, sizeof(p->oob));
    p->head = nullptr;
    p->tail = nullptr;
    p->buffer_count = 0;
    p->total_length = 0;
    p->counts_valid = false;
    p->flags = 0;
}

/* Takes a descriptor off the free list, or reserves the right to make one;
 * *grow tells which.  nullptr with *grow false: exhausted. */
nd_packet *pop_packet(nd_packet_pool *pool, bool *grow)
{
    std::lock_guard<std::mutex> g(pool->lock);
    *grow = false;
    if (pool->closed)
        die("nd_packet_alloc", "pool already freed", pool);
    nd_packet *p = pool->free_list;
    if (p) {
        pool->free_list = p->free_next;
        p->state = kAllocated;
    } else if (pool->made < pool->limit) {
        pool->made++;
        *grow = true;
    } else {
        return nullptr;
    }
    pool->in_use.fetch_add(1, std::memory_order_relaxed);
    return p;
}

nd_packet *grow_pool(nd_packet_pool *pool)
{
    nd_packet *p = make_packet(pool);
    std::lock_guard<std::mutex> g(pool->lock);
    if (!p) {
        pool->made--;
        pool->in_use.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    p->all_next = pool->all;
    pool->all = p;
    p->state = kAllocated;
    return p;
}

void check_packet(const nd_packet *packet, const char *call)
{
    if (!packet || packet->magic != kPacketMagic)
        die(call, "not a packet descriptor of a pool", packet);
}

void check_buffer(const nd_buffer *buffer, const char *call)
{
    if (!buffer || buffer->magic != kBufferMagic)
        die(call, "not a buffer descriptor of a pool", buffer);
}

bool is_chained(const nd_buffer *b)
{
    return b->chained_to &&
           b->chained_to->epoch.load(std::memory_order_relaxed) == b->chained_epoch;
}

void attach(nd_packet *packet, nd_buffer *buffer, const char *call)
{
    check_packet(packet, call);
    check_buffer(buffer, call);
    if (is_chained(buffer))
        die(call, "buffer is already chained", buffer);
    buffer->chained_to = packet;
    buffer->chained_epoch = packet->epoch.load(std::memory_order_relaxed);
    packet->counts_valid = false;
}

} // namespace

/* ---------------------------------------------------------------- pools -- */

nd_status nd_packet_pool_create(nd_packet_pool **pool, uint32_t count, uint32_t overflow,
                                uint32_t proto_area_size)
{
    if (!pool)
        return ND_STATUS_RESOURCES;
    *pool = nullptr;
    if (proto_area_size > kMaxProtoArea) {
        fprintf(stderr, "nd_packet_pool_create: protocol area of %u bytes, at most %u\n",
                proto_area_size, kMaxProtoArea);
        return ND_STATUS_RESOURCES;
    }
    nd_packet_pool *p = new (std::nothrow) nd_packet_pool;
    if (!p)
        return ND_STATUS_RESOURCES;
    p->magic = kPacketPoolMagic;
    p->proto_words = (proto_area_size + 3) / 4;
    p->limit = overflow > UINT32_MAX - count ? UINT32_MAX : count + overflow;
    p->free_list = nullptr;
    p->all = nullptr;
    p->made = 0;
    p->closed = false;
    p->in_use.store(0, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; i++) {
        nd_packet *d = make_packet(p);
        if (!d) {
            destroy_packet_pool(p);
            return ND_STATUS_RESOURCES;
        }
        d->all_next = p->all;
        p->all = d;
        d->free_next = p->free_list;
        p->free_list = d;
        p->made++;
    }
    *pool = p;
    return ND_STATUS_SUCCESS;
}

void nd_packet_pool_free(nd_packet_pool *pool)
{
    if (!pool)
        return;
    if (pool->magic != kPacketPoolMagic)
        die("nd_packet_pool_free", "not a packet pool, or freed already", pool);
    {
        std::lock_guard<std::mutex> g(pool->lock);
        uint32_t out = pool->in_use.load(std::memory_order_relaxed);
        if (out != 0) {
            fprintf(stderr,
                    "nd_packet_pool_free: %u descriptors still out of pool %p; they stay "
                    "valid and the pool goes with the last of them\n",
                    out, (void *)pool);
            pool->closed = true;
            pool->magic = kDeadPoolMagic;
            return;
        }
    }
    destroy_packet_pool(pool);
}

uint32_t nd_packet_pool_in_use(const nd_packet_pool *pool)
{
    return pool ? pool->in_use.load(std::memory_order_relaxed) : 0;
}

nd_status nd_buffer_pool_create(nd_buffer_pool **pool, uint32_t count)
{
    if (!pool)
        return ND_STATUS_RESOURCES;
    *pool = nullptr;
    nd_buffer_pool *p = new (std::nothrow) nd_buffer_pool;
    if (!p)
        return ND_STATUS_RESOURCES;
    p->block = new (std::nothrow) nd_buffer[count];
    if (!p->block) {
        delete p;
        return ND_STATUS_RESOURCES;
    }
    p->magic = kBufferPoolMagic;
    p->count = count;
    p->free_list = nullptr;
    p->closed = false;
    p->in_use.store(0, std::memory_order_relaxed);
    for (uint32_t i = count; i-- > 0;) {
        nd_buffer *b = &p->block[i];
        memset(b, 0, sizeof(*b));
        b->magic = kBufferMagic;
        b->state = kFree;
        b->pool = p;
        b->free_next = p->free_list;
        p->free_list = b;
    }
    *pool = p;
    return ND_STATUS_SUCCESS;
}

namespace
{

void destroy_buffer_pool(nd_buffer_pool *pool)
{
    for (uint32_t i = 0; i < pool->count; i++)
        pool->block[i].magic = 0;
    delete[] pool->block;
    pool->magic = kDeadPoolMagic;
    delete pool;
}

} // namespace

void nd_buffer_pool_free(nd_buffer_pool *pool)
{
    if (!pool)
        return;
    if (pool->magic != kBufferPoolMagic)
        die("nd_buffer_pool_free", "not a buffer pool, or freed already", pool);
    {
        std::lock_guard<std::mutex> g(pool->lock);
        uint32_t out = pool->in_use.load(std::memory_order_relaxed);
        if (out != 0) {
            fprintf(stderr,
                    "nd_buffer_pool_free: %u descriptors still out of pool %p; they stay "
                    "valid and the pool goes with the last of them\n",
                    out, (void *)pool);
            pool->closed = true;
            pool->magic = kDeadPoolMagic;
            return;
        }
    }
    destroy_buffer_pool(pool);
}

uint32_t nd_buffer_pool_in_use(const nd_buffer_pool *pool)
{
    return pool ? pool->in_use.load(std::memory_order_relaxed) : 0;
}

/* ---------------------------------------------------------- descriptors -- */

nd_packet *nd_packet_alloc(nd_packet_pool *pool, nd_status *status)
{
    if (!pool) {
        if (status)
            *status = ND_STATUS_RESOURCES;
        return nullptr;
    }
    if (pool->magic != kPacketPoolMagic)
        die("nd_packet_alloc", "not a packet pool, or freed already", pool);
    bool grow = false;
    nd_packet *p = pop_packet(pool, &grow);
    if (grow)
        p = grow_pool(pool);
    if (!p) {
        if (status)
            *status = ND_STATUS_RESOURCES;
        return nullptr;
    }
    init_packet(p);
    if (status)
        *status = ND_STATUS_SUCCESS;
    return p;
}

void nd_packet_free(nd_packet *packet)
{
    if (!packet)
        return;
    check_packet(packet, "nd_packet_free");
    nd_packet_pool *pool = packet->pool;
    /* Buffers still chained stop counting as chained from here on. */
    packet->epoch.fetch_add(1, std::memory_order_relaxed);
    bool last = false;
    {
        std::lock_guard<std::mutex> g(pool->lock);
        if (packet->state != kAllocated)
            die("nd_packet_free", "packet descriptor freed twice", packet);
        packet->state = kFree;
        packet->free_next = pool->free_list;
        pool->free_list = packet;
        last = pool->in_use.fetch_sub(1, std::memory_order_relaxed) == 1 && pool->closed;
    }
    if (last)
        destroy_packet_pool(pool);
}

void nd_packet_reinit(nd_packet *packet)
{
    check_packet(packet, "nd_packet_reinit");
    packet->epoch.fetch_add(1, std::memory_order_relaxed);
    packet->head = nullptr;
    packet->tail = nullptr;
    packet->buffer_count = 0;
    packet->total_length = 0;
    packet->counts_valid = false;
    packet->flags = 0;
    memset(&packet->oob, 0, sizeof(packet->oob));
}

nd_packet_pool *nd_packet_pool_of(const nd_packet *packet)
{
    return packet ? packet->pool : nullptr;
}

uint32_t *nd_packet_proto_area(nd_packet *packet)
{
    return packet->proto;
}

uint32_t *nd_packet_miniport_area(nd_packet *packet)
{
    return packet->miniport;
}

nd_oob *nd_packet_oob(nd_packet *packet)
{
    return &packet->oob;
}

void **nd_packet_info(nd_packet *packet)
{
    return packet->info;
}

void nd_packet_clear_info(nd_packet *packet)
{
    memset(packet->info, 0, sizeof(packet->info));
}

uint32_t nd_packet_flags(const nd_packet *packet)
{
    return packet->flags;
}

void nd_packet_set_flags(nd_packet *packet, uint32_t flags)
{
    packet->flags = flags;
}

nd_buffer *nd_buffer_alloc(nd_buffer_pool *pool, nd_status *status, void *address, uint32_t length)
{
    if (!pool || (!address && length != 0)) {
        if (status)
            *status = pool ? ND_STATUS_FAILURE : ND_STATUS_RESOURCES;
        return nullptr;
    }
    if (pool->magic != kBufferPoolMagic)
        die("nd_buffer_alloc", "not a buffer pool, or freed already", pool);
    nd_buffer *b = nullptr;
    {
        std::lock_guard<std::mutex> g(pool->lock);
        if (pool->closed)
            die("nd_buffer_alloc", "pool already freed", pool);
        b = pool->free_list;
        if (b) {
            pool->free_list = b->free_next;
            b->state = kAllocated;
            pool->in_use.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (!b) {
        if (status)
            *status = ND_STATUS_RESOURCES;
        return nullptr;
    }
    b->next = nullptr;
    b->chained_to = nullptr;
    b->chained_epoch = 0;
    b->address = address;
    b->length = length;
    if (status)
        *status = ND_STATUS_SUCCESS;
    return b;
}

void nd_buffer_free(nd_buffer *buffer)
{
    if (!buffer)
        return;
    check_buffer(buffer, "nd_buffer_free");
    nd_buffer_pool *pool = buffer->pool;
    /* `next` stays as it is: a caller walking a chain while freeing it may
     * still read it.  Only the free list link is ours. */
    bool last = false;
    {
        std::lock_guard<std::mutex> g(pool->lock);
        if (buffer->state != kAllocated)
            die("nd_buffer_free", "buffer descriptor freed twice", buffer);
        buffer->state = kFree;
        buffer->chained_to = nullptr;
        buffer->free_next = pool->free_list;
        pool->free_list = buffer;
        last = pool->in_use.fetch_sub(1, std::memory_order_relaxed) == 1 && pool->closed;
    }
    if (last)
        destroy_buffer_pool(pool);
}

void nd_buffer_query(const nd_buffer *buffer, void **address, uint32_t *length)
{
    if (address)
        *address = buffer ? buffer->address : nullptr;
    if (length)
        *length = buffer ? buffer->length : 0;
}

nd_buffer *nd_buffer_next(const nd_buffer *buffer)
{
    return buffer ? buffer->next : nullptr;
}

/* --------------------------------------------------------------- chains -- */

void nd_packet_chain_back(nd_packet *packet, nd_buffer *buffer)
{
    attach(packet, buffer, "nd_packet_chain_back");
    buffer->next = nullptr;
    if (packet->tail)
        packet->tail->next = buffer;
    else
        packet->head = buffer;
    packet->tail = buffer;
}

void nd_packet_chain_front(nd_packet *packet, nd_buffer *buffer)
{
    attach(packet, buffer, "nd_packet_chain_front");
    buffer->next = packet->head;
    packet->head = buffer;
    if (!packet->tail)
        packet->tail = buffer;
}

nd_buffer *nd_packet_unchain_front(nd_packet *packet)
{
    check_packet(packet, "nd_packet_unchain_front");
    nd_buffer *b = packet->head;
    if (!b)
        return nullptr;
    packet->head = b->next;
    if (!packet->head)
        packet->tail = nullptr;
    b->next = nullptr;
    b->chained_to = nullptr;
    packet->counts_valid = false;
    return b;
}

nd_buffer *nd_packet_first_buffer(const nd_packet *packet)
{
    return packet ? packet->head : nullptr;
}

void nd_packet_query(nd_packet *packet, uint32_t *buffer_count, uint32_t *total_length)
{
    if (!packet->counts_valid) {
        uint32_t n = 0;
        uint32_t total = 0;
        for (const nd_buffer *b = packet->head; b; b = b->next) {
            n++;
            total += b->length;
        }
        packet->buffer_count = n;
        packet->total_length = total;
        packet->counts_valid = true;
    }
    if (buffer_count)
        *buffer_count = packet->buffer_count;
    if (total_length)
        *total_length = packet->total_length;
}

bool nd_packet_counts_valid(const nd_packet *packet)
{
    return packet->counts_valid;
}

namespace
{

/* Finds the buffer holding byte `offset` of a chain; false when the chain
 * ends at or before it.  Zero-length buffers are passed over. */
bool seek(nd_buffer *b, uint32_t offset, nd_buffer **at, uint32_t *within)
{
    while (b && offset >= b->length) {
        offset -= b->length;
        b = b->next;
    }
    if (!b)
        return false;
    *at = b;
    *within = offset;
    return true;
}

} // namespace

uint32_t nd_copy_packet_to_packet(nd_packet *dst, uint32_t dst_offset, uint32_t count,
                                  nd_packet *src, uint32_t src_offset)
{
    nd_buffer *d = nullptr;
    nd_buffer *s = nullptr;
    uint32_t d_in = 0;
    uint32_t s_in = 0;
    if (count == 0 || !seek(dst->head, dst_offset, &d, &d_in) ||
        !seek(src->head, src_offset, &s, &s_in))
        return 0;
    uint32_t copied = 0;
    while (copied < count && d && s) {
        uint32_t n = count - copied;
        if (n > d->length - d_in)
            n = d->length - d_in;
        if (n > s->length - s_in)
            n = s->length - s_in;
        /* memmove: dst and src may be one packet, or share memory.  n is 0
         * on a zero-length buffer, whose address may be null. */
        if (n)
            memmove(static_cast<uint8_t *>(d->address) + d_in,
                    static_cast<const uint8_t *>(s->address) + s_in, n);
        copied += n;
        d_in += n;
        s_in += n;
        if (d_in == d->length) {
            d = d->next;
            d_in = 0;
        }
        if (s_in == s->length) {
            s = s->next;
            s_in = 0;
        }
    }
    return copied;
}

void nd_packet_share_chain(nd_packet *dst, nd_packet *src)
{
    check_packet(dst, "nd_packet_share_chain");
    check_packet(src, "nd_packet_share_chain");
    /* The buffers keep their link to src: dst only points at them, so
     * nothing here or in src's later frees sees them as dst's. */
    dst->head = src->head;
    dst->tail = src->tail;
    dst->buffer_count = src->buffer_count;
    dst->total_length = src->total_length;
    dst->counts_valid = src->counts_valid;
}

void nd_packet_copy_info(nd_packet *dst, nd_packet *src)
{
    memcpy(dst->info, src->info, sizeof(dst->info));
}
