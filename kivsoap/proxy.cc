/*
 * Proxy relay, the proxy host's side: the gateways' reverse connections
 * (kiv_soap_proxied_srv_main and its workers), the configuration server's
 * proxied requests (kiv_soap_proxy_srv_main; forwarded by proxied.cc), and
 * the pings that find dead gateways (kiv_alive).
 *
 * A gateway's connection is accepted by the host's thread and staged: the
 * proxied server's staging loop (serve_main.cc) makes its TLS handshake
 * without blocking (the gateway's certificate must verify against the
 * configured CA), with the cap and eviction of every staging loop, so
 * connections that never finish their handshake hold no worker.  Once up,
 * it is queued, and one of the workers asks the gateway for its GUID
 * (KivGetInfo, flags 1); the connection waits for the answer without a
 * worker (proxy_ask.cc), and a worker then reads it within the answer's
 * own short deadline, checks the GUID against the certificate (a UID
 * attribute of its subject must name it, unless the host allows
 * certificates without one), announces the gateway to the configuration
 * server (PxKivStart) and registers the connection in the connection table
 * under its peer address and port.  The proxy server's connections (the
 * configuration server's requests) are staged the same way and served from
 * a bounded pool.
 *
 * Records are shared (conn_table.h): kiv_alive keeps a reference to each
 * connection it found dead, and giving it back at the next call frees the
 * connection only when no forwarded request still holds it.  The report
 * of kiv_alive stays within the caller's buffer.
 *
 * Locks: the queue's lock only to push or take one entry; the table lock
 * inside conn_table.c; a connection's mutex for a whole exchange over it,
 * never while the table lock is held.  kiv_alive runs on one thread at a
 * time (alive_lock).
 */
#include "kivsoap/conn_table.h"
#include "kivsoap/lib.h"
#include "kivsoap/proxy.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#define QUEUE_SLOTS 1000
#define WORKERS 10
#define GUID_MAX 127

/* ---- accept queue --------------------------------------------------- */

static std::mutex queue_lock; /* "KivQMutex" */
static struct soap *queue_ring[QUEUE_SLOTS];
static int queue_read, queue_write, queue_count;
static int queue_slots = QUEUE_SLOTS; /* fewer for tests */

void proxy_set_queue_slots(int n)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    queue_slots = n > 0 && n < QUEUE_SLOTS ? n : QUEUE_SLOTS;
}

int proxy_queue_length(void)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    return queue_count;
}

int queue_init(void)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    queue_read = queue_write = queue_count = 0;
    return 0;
}

static bool queue_full(void)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    return queue_count >= queue_slots;
}

int queue_push(struct soap *copy)
{
    {
        std::lock_guard<std::mutex> hold(queue_lock);
        if (queue_count >= queue_slots)
            return -1;
        queue_ring[queue_write] = copy;
        queue_write = (queue_write + 1) % QUEUE_SLOTS;
        queue_count++;
    }
    return 0;
}

/* The next connection for a worker: one whose answer to KivGetInfo has
 * begun (*asked set, *ms_left the time its answer has left), else the next
 * queued one; a worker finding none looks again after 10 ms (a worker
 * waits on no object that the process's exit destroys). */
static std::atomic<bool> workers_held{false};

void proxy_set_workers_held(int held)
{
    workers_held.store(held != 0);
}

static struct soap *queue_take(bool *asked, int *ms_left)
{
    for (;;) {
        if (struct soap *copy = proxy_answered_take(ms_left)) {
            *asked = true;
            return copy;
        }
        *asked = false;
        if (!workers_held.load()) {
            std::lock_guard<std::mutex> hold(queue_lock);
            if (queue_count > 0) {
                struct soap *copy = queue_ring[queue_read];
                queue_read = (queue_read + 1) % QUEUE_SLOTS;
                queue_count--;
                return copy;
            }
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
}

/* ---- workers -------------------------------------------------------- */

static void dotted(uint32_t addr_net, char out[16])
{
    struct in_addr a;
    a.s_addr = addr_net;
    inet_ntop(AF_INET, &a, out, 16);
}

static std::atomic<bool> without_uid_allowed{false};

void kiv_proxy_allow_gateways_without_uid(int allow)
{
    without_uid_allowed.store(allow != 0);
}

int proxy_guid_matches_certificate(X509 *cert, const char *guid, char *why, size_t why_size)
{
    X509_NAME *subject = cert ? X509_get_subject_name(cert) : NULL;
    if (!subject) {
        snprintf(why, why_size, "no certificate");
        return 0;
    }
    int carried = 0;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_userId, i)) >= 0;) {
        ASN1_STRING *v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char *text = NULL;
        int n = ASN1_STRING_to_UTF8(&text, v);
        if (n < 0)
            continue;
        carried = 1;
        int same = (size_t)n == strlen(guid) && memcmp(text, guid, (size_t)n) == 0;
        OPENSSL_free(text);
        if (same)
            return 1;
    }
    if (!carried) {
        if (without_uid_allowed.load())
            return 1; /* the host takes such a gateway on its word */
        snprintf(why, why_size, "its certificate names no GUID");
        return 0;
    }
    snprintf(why, why_size, "the GUID is not the one of its certificate");
    return 0;
}

/* A peer can repeat these at will: one a second each */
static KivTextLimit handshake_texts, refused_texts;

void proxy_reset_texts(void)
{
    kivsoap_message_limit_reset(&handshake_texts);
    kivsoap_message_limit_reset(&refused_texts);
}

/* Asks a queued connection's gateway for its GUID: 1 when the connection
 * waits for the answer without a worker (proxy_ask.cc), 0 when the answer
 * has been awaited here (no watcher), -1 when it failed. */
static int ask_gateway(struct soap *copy)
{
    char ip[16];
    dotted(copy->peer.in.sin_addr.s_addr, ip);
    /* staged connections come with their handshake made */
    if (!copy->ssl && soap_ssl_accept(copy) != SOAP_OK) {
        char fault[KIV_FAULT_TEXT_SIZE] = "";
        char *f = fault;
        format_fault_text(copy, &f);
        kivsoap_message_limited(&handshake_texts, "IP: %s\n%s", ip, fault);
        return -1;
    }
    /* the calls below travel over the accepted connection */
    copy->fopen = NULL;
    copy->keep_alive = -1;
    struct qmx__KivGetInfo req;
    req.qmx__flags = 1;
    if (soap_send___qmx__KivGetInfo(copy, "", "", &req) != SOAP_OK)
        return -1;
    return proxy_ask_wait(copy) == 0 ? 1 : 0;
}

/* Reads the gateway's answer to KivGetInfo within ms_left, checks the GUID
 * and announces and registers the gateway; 0 when it was registered. */
static int set_up_gateway(struct soap *copy, const char *endpoint, int ms_left)
{
    char ip[16];
    dotted(copy->peer.in.sin_addr.s_addr, ip);
    /* the answer has its own short deadline, the whole of it */
    int recv_timeout = copy->recv_timeout, transfer_timeout = copy->transfer_timeout;
    copy->recv_timeout = copy->transfer_timeout = -ms_left * 1000;
    struct qmx__KivGetInfoResponse resp;
    char guid[GUID_MAX + 1] = "";
    if (soap_recv___qmx__KivGetInfo(copy, &resp) == SOAP_OK && resp.qmx__info)
        snprintf(guid, sizeof(guid), "%s", resp.qmx__info);
    kivsoap_release_message(copy);
    copy->recv_timeout = recv_timeout;
    copy->transfer_timeout = transfer_timeout;
    if (!guid[0] || !copy->keep_alive)
        return -1;

    char why[128];
    X509 *cert = SSL_get1_peer_certificate(copy->ssl);
    int bound = proxy_guid_matches_certificate(cert, guid, why, sizeof(why));
    X509_free(cert);
    if (!bound) {
        kivsoap_message_limited(&refused_texts, "IP: %s\nGateway %s refused: %s", ip, guid, why);
        return -1;
    }

    /* the port as it stands in the socket address, unconverted: the
     * configuration server gives it back as clientPort */
    int result = 0;
    if (kiv_proxy_start(endpoint, guid, ip, copy->peer.in.sin_port, &result, NULL) != 0)
        return -1;

    struct kiv_connection *c = conn_new(copy);
    if (!c)
        return -1;
    unsigned char key[KIV_CONN_KEY_LEN];
    conn_key(key, copy->peer.in.sin_addr.s_addr, copy->peer.in.sin_port);
    int rc = conn_table_insert(key, c);
    if (rc)
        c->ctx = NULL; /* the caller releases the copy */
    conn_release(c);   /* the table's reference keeps it */
    return rc;
}

static void *proxied_worker(void *arg)
{
    const char *endpoint = (const char *)arg;
    for (;;) {
        bool asked;
        int ms_left = 0;
        struct soap *copy = queue_take(&asked, &ms_left);
        int rc = asked ? 0 : ask_gateway(copy);
        if (rc == 1)
            continue; /* the watcher's until its answer begins */
        if (rc == 0 && !asked)
            ms_left = copy->recv_timeout > 0 ? copy->recv_timeout * 1000 : 10000;
        if (rc < 0 || set_up_gateway(copy, endpoint, ms_left)) {
            /* a peer that failed gets no wait for its close_notify (the
             * runtime would wait up to 5 s for it, holding the worker) */
            if (copy->ssl)
                SSL_set_quiet_shutdown(copy->ssl, 1);
            kivsoap_release_copy(copy);
        }
    }
    return NULL;
}

static std::once_flag workers_started;
/* kept for the workers' whole life, past the exit's destructors */
static std::string *worker_endpoint;

int kiv_soap_proxied_srv_main(const char *endpoint, char **message_out)
{
    if (!kiv_ready() || !(kiv_lib.set_up & KIV_CTX_PROXIED))
        return 0;
    std::call_once(workers_started, [endpoint] {
        worker_endpoint = new (std::nothrow) std::string(endpoint ? endpoint : "");
        if (!worker_endpoint)
            return;
        for (int i = 0; i < WORKERS; i++) {
            pthread_t tid;
            if (pthread_create(&tid, NULL, proxied_worker, (void *)worker_endpoint->c_str()) == 0)
                pthread_detach(tid);
        }
    });
    auto say = [message_out](const char *text) {
        if (message_out && *message_out)
            snprintf(*message_out, KIV_FAULT_TEXT_SIZE, "%s", text);
    };
    struct soap *listen = &kiv_lib.proxied_server;
    if (kivsoap_accept(listen)) {
        say("Accept error");
        return 0;
    }
    if (queue_full()) {
        say("Failed to handle a new connection: the queue is full");
        soap_force_closesock(listen);
        return 1;
    }
    if (kivsoap_stage_accepted(KIV_STAGE_PROXIED, listen) == 0)
        return 1; /* the handshake is the staging loop's; the workers take it then */
    struct soap *copy = soap_copy(listen);
    if (!copy) {
        say("SOAP context copy error");
        soap_force_closesock(listen);
        return 1;
    }
    listen->socket = SOAP_INVALID_SOCKET; /* the copy's from here on */
    if (queue_push(copy)) {
        say("Failed to handle a new connection: the queue is full");
        kivsoap_release_copy(copy);
    }
    return 1;
}

static KivTextLimit queue_texts;

void proxy_take_handshaken(struct soap *copy, const char *ip)
{
    if (queue_push(copy) == 0)
        return;
    kivsoap_message_limited(&queue_texts,
                            "IP: %s\nFailed to handle a new connection: the queue is full", ip);
    kivsoap_release_copy(copy);
}

int kiv_soap_proxy_srv_main(void)
{
    if (!kiv_ready() || !(kiv_lib.set_up & KIV_CTX_PROXY_SERVER))
        return 0;
    if (kivsoap_accept(&kiv_lib.proxy_server))
        return 0;
    /* handshake and request without a thread; should the staging loop not
     * start, the connection gets a thread of its own */
    if (kivsoap_stage_accepted(KIV_STAGE_PROXY, &kiv_lib.proxy_server))
        kivsoap_serve_accepted(&kiv_lib.proxy_server, serve_loop);
    return 1;
}

int kiv_soap_get_connections(void)
{
    return conn_table_count();
}

/* ---- kiv_alive ------------------------------------------------------ */

/* A report in the caller's buffer: lines that fit, then a note of how many
 * did not.  Room for the note is kept back from the start. */
struct Report {
    char *buf;
    size_t size, pos;
    int left_out;
};

#define REPORT_NOTE_ROOM 48

static void report_line(Report *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void report_line(Report *r, const char *fmt, ...)
{
    if (!r->buf)
        return;
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0 || r->left_out || r->pos + (size_t)n + REPORT_NOTE_ROOM >= r->size) {
        r->left_out++;
        return;
    }
    memcpy(r->buf + r->pos, line, (size_t)n + 1);
    r->pos += (size_t)n;
}

static void report_end(Report *r)
{
    if (r->buf && r->left_out)
        snprintf(r->buf + r->pos, r->size - r->pos, "(%d more lines left out)\n", r->left_out);
}

static std::mutex alive_lock;
/* connections found dead by the last kiv_alive, each with its reference */
static std::vector<ConnItem> dead;

void proxy_forget_dead(void)
{
    std::lock_guard<std::mutex> one_at_a_time(alive_lock);
    for (ConnItem &item : dead)
        conn_release(item.conn);
    dead.clear();
}

static void key_address(const unsigned char key[KIV_CONN_KEY_LEN], char ip[16])
{
    uint32_t a;
    memcpy(&a, key, 4);
    dotted(a, ip);
}

int kiv_alive(void *unused, int flags, int *aliveResult, char **message_out)
{
    (void)unused;
    if (!kiv_ready())
        return -1;
    std::lock_guard<std::mutex> one_at_a_time(alive_lock);
    Report r = {message_out ? *message_out : NULL, KIV_FAULT_TEXT_SIZE, 0, 0};
    if (r.buf)
        r.buf[0] = '\0';
    char ip[16];
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        key_address(it->key, ip);
        report_line(&r, "Free soap: %s\n", ip);
        conn_release(it->conn); /* freed once no forwarded request holds it */
    }
    dead.clear();

    std::vector<ConnItem> items;
    if (conn_table_snapshot(&items)) {
        report_end(&r);
        return -1;
    }
    report_line(&r, "Num connections: %d\n", (int)items.size());
    int value = 0, err = 0;
    for (ConnItem &item : items) {
        struct kiv_connection *c = item.conn;
        int kept;
        {
            std::lock_guard<std::mutex> hold(c->mutex);
            struct qmx__KivAlive req;
            struct qmx__KivAliveResponse resp;
            req.qmx__flags = flags;
            resp.qmx__KivAliveResult = 0;
            value = 0;
            /* a context whose connection closed would write to its
             * default descriptors: no call over it */
            err = c->ctx && soap_valid_socket(c->ctx->socket)
                      ? soap_call___qmx__KivAlive(c->ctx, "", "", &req, &resp)
                      : SOAP_EOF;
            if (err == SOAP_OK)
                value = resp.qmx__KivAliveResult;
            kept = c->ctx && c->ctx->keep_alive;
            if (c->ctx)
                kivsoap_release_message(c->ctx);
        }
        key_address(item.key, ip);
        if (err == SOAP_OK && kept) {
            report_line(&r, "Alive succeeded: %s\n", ip);
            conn_release(c);
            continue;
        }
        report_line(&r, err ? "Alive failed 1: %s\n" : "Alive failed 2: %s\n", ip);
        /* only this record: a newer connection under the same key stays */
        conn_table_remove_record(item.key, c);
        try {
            dead.push_back(item); /* keeps the snapshot's reference */
        } catch (const std::bad_alloc &) {
            conn_release(c);
        }
    }
    report_end(&r);
    if (aliveResult)
        *aliveResult = value;
    return err;
}
