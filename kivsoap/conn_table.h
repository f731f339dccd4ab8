/*
 * The proxy relay's table of gateway connections: the gateways' reverse
 * connections that a proxy host holds, keyed by the connection's peer
 * address and port.  The proxied handlers (proxied.cc) forward requests
 * over them; the proxy relay registers and drops them.
 *
 * Key: 6 bytes, the peer's IPv4 address as it stands in the socket address
 * (network order) followed by its port field, unconverted.
 *
 * Lifetime: a record is reference-counted.  The table holds one reference
 * while the connection is registered; conn_table_acquire hands out another
 * that the holder gives back with conn_release.  The record (and its
 * context) is freed when the last reference goes, so a connection dropped
 * from the table while a forwarded request still uses it stays intact
 * until that request has finished.
 *
 * Beneath is the sparse hash table of platform/chash.  A value that an
 * insert replaces gives back the table's reference at once, so a record
 * never stays behind unowned; a drop by record (conn_table_remove_record)
 * removes the key only while it still names that record, so a newer
 * connection registered under the same key stays.
 *
 * Locks: the table lock ("KivHTMutex") is held only inside these
 * functions.  A connection's own mutex serialises the exchanges over it;
 * nobody waits for it while holding the table lock.
 */
#ifndef KIVSOAP_CONN_TABLE_H
#define KIVSOAP_CONN_TABLE_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

struct soap;

#define KIV_CONN_KEY_LEN 6

struct kiv_connection {
    struct soap *ctx; /* the accepted connection, kept alive; owned */
    std::mutex mutex; /* held for a whole exchange over ctx */
    std::atomic<int> refs;
};

/* One registered connection, with a reference of its holder's own. */
struct ConnItem {
    unsigned char key[KIV_CONN_KEY_LEN];
    struct kiv_connection *conn;
};

/* Builds the key from an address in network order and the port field. */
void conn_key(unsigned char key[KIV_CONN_KEY_LEN], uint32_t addr_net, uint16_t port_field);

/* Creates the empty table; 0, or -1 when it cannot be made.  A second call
 * keeps the table that exists. */
int conn_table_create(void);
/* Drops every registered connection (each freed once unreferenced) and
 * the table. */
void conn_table_destroy(void);

/* A new record owning ctx (a heap context from soap_copy), with one
 * reference for the caller; null when memory is short. */
struct kiv_connection *conn_new(struct soap *ctx);
/* Gives back one reference; the last one ends and frees the context. */
void conn_release(struct kiv_connection *c);

/* Registers c under key, taking a reference of the table's own; a record
 * already under key is replaced (and released).  0, or -1 without a table
 * or memory. */
int conn_table_insert(const unsigned char key[KIV_CONN_KEY_LEN], struct kiv_connection *c);
/* Removes key; 0 when it was there, else -1. */
int conn_table_remove(const unsigned char key[KIV_CONN_KEY_LEN]);
/* Removes key while it names c (and gives back the table's reference);
 * 0 when it did, -1 when key is gone or names another record. */
int conn_table_remove_record(const unsigned char key[KIV_CONN_KEY_LEN], struct kiv_connection *c);
/* Every registered connection, each with a reference for the caller (to
 * give back with conn_release).  0, or -1 when memory is short (items
 * then empty). */
int conn_table_snapshot(std::vector<ConnItem> *items);
/* The record under key with a reference for the caller, or null. */
struct kiv_connection *conn_table_acquire(const unsigned char key[KIV_CONN_KEY_LEN]);
/* Number of registered connections. */
int conn_table_count(void);
/* Records that exist, registered or not (for tests). */
int conn_records_alive(void);

#endif
