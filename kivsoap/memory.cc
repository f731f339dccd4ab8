/*
 * Memory through which request callbacks return strings (kiv_soap_alloc_mem,
 * kiv_soap_free_mem), and the per-thread reference to the context that a
 * thread serves.
 *
 * A block asked for on a serving thread lives in that connection's context
 * and goes with the message it answers (serve_loop releases each message's
 * memory once its response is sent), so no other request can release it.
 * Any other block comes from a pool of the library's own, guarded by
 * pool_lock; kiv_soap_free_mem empties only that pool.  The pool is no SOAP
 * context, so emptying it never touches a connection.
 */
#include "kivsoap/lib.h"

#include <stdlib.h>

#include <mutex>

/* a pool block: its header, then the caller's bytes (8-byte aligned) */
struct PoolBlock {
    PoolBlock *next;
    size_t size;
};
static_assert(sizeof(PoolBlock) % 8 == 0, "pool blocks keep 8-byte alignment");

static std::mutex pool_lock;
static PoolBlock *pool;

static thread_local struct soap *serving_ctx;

void kivsoap_set_serving(struct soap *ctx)
{
    serving_ctx = ctx;
}

struct soap *kivsoap_serving(void)
{
    return serving_ctx;
}

void kivsoap_release_message(struct soap *ctx)
{
    soap_destroy(ctx);
    soap_dealloc(ctx, NULL);
    soap_free_temp(ctx);
}

void *kiv_soap_alloc_mem(int size)
{
    if (size < 0)
        return NULL;
    /* a multiple of 8, and never 0 bytes: a size of 0 still gets a block */
    size_t n = ((size_t)size + 7) & ~(size_t)7;
    if (n == 0)
        n = 8;
    if (serving_ctx)
        return soap_malloc(serving_ctx, n);
    PoolBlock *b = (PoolBlock *)malloc(sizeof(PoolBlock) + n);
    if (!b)
        return NULL;
    b->size = n;
    std::lock_guard<std::mutex> hold(pool_lock);
    b->next = pool;
    pool = b;
    return b + 1;
}

void kiv_soap_free_mem(void)
{
    PoolBlock *list;
    {
        std::lock_guard<std::mutex> hold(pool_lock);
        list = pool;
        pool = NULL;
    }
    while (list) {
        PoolBlock *next = list->next;
        free(list);
        list = next;
    }
}
