/*
 * Table of gateway connections (see conn_table.h): a map from the 6-byte
 * key to the connection record, under one lock.  Called by the proxied
 * handlers on the serving threads and by the proxy relay.
 */
#include "kivsoap/conn_table.h"
#include "kivsoap/proto.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_map>

typedef std::unordered_map<uint64_t, kiv_connection *> ConnMap;

static std::mutex table_lock; /* "KivHTMutex" */
static ConnMap *table;        /* null while no table exists */

static uint64_t key_value(const unsigned char key[KIV_CONN_KEY_LEN])
{
    uint64_t v = 0;
    memcpy(&v, key, KIV_CONN_KEY_LEN);
    return v;
}

void conn_key(unsigned char key[KIV_CONN_KEY_LEN], uint32_t addr_net, uint16_t port_field)
{
    memcpy(key, &addr_net, 4);
    memcpy(key + 4, &port_field, 2);
}

int conn_table_create(void)
{
    std::lock_guard<std::mutex> hold(table_lock);
    if (!table)
        table = new (std::nothrow) ConnMap();
    return table ? 0 : -1;
}

void conn_table_destroy(void)
{
    ConnMap *old;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        old = table;
        table = NULL;
    }
    if (!old)
        return;
    /* outside the table lock: the last release ends a connection */
    for (auto &item : *old)
        conn_release(item.second);
    delete old;
}

struct kiv_connection *conn_new(struct soap *ctx)
{
    kiv_connection *c = new (std::nothrow) kiv_connection();
    if (!c)
        return NULL;
    c->ctx = ctx;
    c->refs.store(1);
    return c;
}

void conn_release(struct kiv_connection *c)
{
    if (!c || c->refs.fetch_sub(1) != 1)
        return;
    if (c->ctx) {
        soap_destroy(c->ctx);
        soap_end(c->ctx);
        soap_free(c->ctx);
    }
    delete c;
}

int conn_table_insert(const unsigned char key[KIV_CONN_KEY_LEN], struct kiv_connection *c)
{
    kiv_connection *replaced = NULL;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (!table)
            return -1;
        c->refs.fetch_add(1);
        try {
            auto r = table->insert({key_value(key), c});
            if (!r.second) {
                replaced = r.first->second;
                r.first->second = c;
            }
        } catch (const std::bad_alloc &) {
            c->refs.fetch_sub(1);
            return -1;
        }
    }
    conn_release(replaced);
    return 0;
}

int conn_table_remove(const unsigned char key[KIV_CONN_KEY_LEN])
{
    kiv_connection *gone = NULL;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (!table)
            return -1;
        auto it = table->find(key_value(key));
        if (it == table->end())
            return -1;
        gone = it->second;
        table->erase(it);
    }
    conn_release(gone);
    return 0;
}

struct kiv_connection *conn_table_acquire(const unsigned char key[KIV_CONN_KEY_LEN])
{
    std::lock_guard<std::mutex> hold(table_lock);
    if (!table)
        return NULL;
    auto it = table->find(key_value(key));
    if (it == table->end())
        return NULL;
    it->second->refs.fetch_add(1);
    return it->second;
}

int conn_table_count(void)
{
    std::lock_guard<std::mutex> hold(table_lock);
    return table ? (int)table->size() : 0;
}
