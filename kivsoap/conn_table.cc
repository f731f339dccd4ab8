/*
 * Table of gateway connections (see conn_table.h): the 6-byte keys and the
 * connection records in the sparse hash table, under one lock.  Called by
 * the proxied handlers on the serving threads and by the proxy relay's
 * workers and kiv_alive.
 */
#include "kivsoap/conn_table.h"
#include "kivsoap/proto.h"
#include "platform/chash/chash.h"

#include <string.h>

#include <new>

// A record starts in conn_new with one reference, gains the table's on insert, and lends further
// ones through acquire and snapshot. References for lookups are taken under table_lock, while the
// table's own are given back after it is dropped, because the last release closes a socket.
// Creation must come first: without a table, inserts and removals return -1 and lookups find
// nothing.
static std::mutex table_lock; /* "KivHTMutex" */
static chash_table *table;    /* null while no table exists */
static std::atomic<int> records{0};

void conn_key(unsigned char key[KIV_CONN_KEY_LEN], uint32_t addr_net, uint16_t port_field)
{
    memcpy(key, &addr_net, 4);
    memcpy(key + 4, &port_field, 2);
}

int conn_table_create(void)
{
    std::lock_guard<std::mutex> hold(table_lock);
    if (!table)
        table = chash_create(KIV_CONN_KEY_LEN);
    return table ? 0 : -1;
}

void conn_table_destroy(void)
{
    chash_table *old;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        old = table;
        table = NULL;
    }
    if (!old)
        return;
    /* outside the table lock: the last release ends a connection */
    chash_cursor cur;
    const unsigned char *key;
    void *value;
    for (int rc = chash_first(old, &cur, &key, &value); rc == 0;
         rc = chash_next(old, &cur, &key, &value))
        conn_release((kiv_connection *)value);
    chash_free(old);
}

struct kiv_connection *conn_new(struct soap *ctx)
{
    // On failure ctx is left untouched and stays the caller's to free.
    kiv_connection *c = new (std::nothrow) kiv_connection();
    if (!c)
        return NULL;
    c->ctx = ctx;
    c->refs.store(1);
    if (ctx) /* never the process's standard input and output */
        ctx->recvfd = ctx->sendfd = SOAP_INVALID_SOCKET;
    records.fetch_add(1);
    return c;
}

void conn_release(struct kiv_connection *c)
{
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder; with 2 the
    // record lives on.
    if (!c || c->refs.fetch_sub(1) != 1)
        return;
    if (c->ctx) {
        // With keep_alive set, soap_closesock would leave the socket open.
        c->ctx->keep_alive = 0;
        soap_closesock(c->ctx);
        soap_destroy(c->ctx);
        soap_end(c->ctx);
        soap_free(c->ctx);
    }
    delete c;
    records.fetch_sub(1);
}

int conn_records_alive(void)
{
    return records.load();
}

int conn_table_insert(const unsigned char key[KIV_CONN_KEY_LEN], struct kiv_connection *c)
{
    void *replaced = NULL;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (!table)
            return -1;
        // Counted before the record becomes findable; if the insert fails, taking it back cannot
        // reach zero, as the caller still holds its own reference.
        c->refs.fetch_add(1);
        if (chash_insert(table, key, c, &replaced)) {
            c->refs.fetch_sub(1);
            return -1;
        }
    }
    /* the table's reference to the record it held goes with it */
    conn_release((kiv_connection *)replaced);
    return 0;
}

int conn_table_remove(const unsigned char key[KIV_CONN_KEY_LEN])
{
    void *gone;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (!table)
            return -1;
        gone = chash_delete(table, key);
    }
    if (!gone)
        return -1;
    conn_release((kiv_connection *)gone);
    return 0;
}

int conn_table_remove_record(const unsigned char key[KIV_CONN_KEY_LEN], struct kiv_connection *c)
{
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (!table || !chash_delete_value(table, key, c))
            return -1;
    }
    // This is the table's reference, so a caller that goes on using c needs one of its own.
    conn_release(c);
    return 0;
}

struct kiv_connection *conn_table_acquire(const unsigned char key[KIV_CONN_KEY_LEN])
{
    std::lock_guard<std::mutex> hold(table_lock);
    if (!table)
        return NULL;
    kiv_connection *c = (kiv_connection *)chash_find(table, key);
    // Still under the lock: otherwise a removal between the find and the increment could free the
    // record.
    if (c)
        c->refs.fetch_add(1);
    return c;
}

int conn_table_snapshot(std::vector<ConnItem> *items)
{
    items->clear();
    std::lock_guard<std::mutex> hold(table_lock);
    if (!table)
        return 0;
    try {
        // Room is made before any reference is taken, so push_back below cannot throw and strand
        // references already counted.
        items->reserve(chash_count(table));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    chash_cursor cur;
    const unsigned char *key;
    void *value;
    for (int rc = chash_first(table, &cur, &key, &value); rc == 0;
         rc = chash_next(table, &cur, &key, &value)) {
        ConnItem item;
        // The key is copied because the table's own bytes may go once the lock is dropped.
        memcpy(item.key, key, KIV_CONN_KEY_LEN);
        item.conn = (kiv_connection *)value;
        item.conn->refs.fetch_add(1);
        items->push_back(item);
    }
    return 0;
}

int conn_table_count(void)
{
    std::lock_guard<std::mutex> hold(table_lock);
    return table ? (int)chash_count(table) : 0;
}
