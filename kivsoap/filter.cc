/*
 * Web-filter relay of the redirect role.  The driver turns the port 80
 * connections of a web-filtered session to the web-filter port and
 * remembers where each was going; here each such connection is relayed to
 * the web filtering proxy, its requests rewritten by the parser
 * (filter_parser.cc) and the proxy's answers passed back unchanged.
 *
 * kiv_soap_srv_main starts the accept loop on a thread of its own; each
 * connection gets a relay thread.  A relay:
 *   1. asks the host once for the connection's original destination; when
 *      the host does not know it, the client's connection is closed and
 *      the proxy never contacted;
 *   2. connects to the proxy (a copy of the address and port that
 *      kiv_set_proxy set last);
 *   3. moves bytes both ways until both sides have ended, either side
 *      fails, or nothing moves for RELAY_IDLE_SECONDS.
 * Every send is whole (or the relay ends); sockets are written with
 * MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.  A request that the
 * parser refuses gets an error answer once the proxy has answered the
 * requests before it, and the connection then closes.
 *
 * Relays share nothing but the proxy address (under its lock in
 * standin.cc) and the host callbacks, which run on relay threads several
 * at once.
 */
#include "kivsoap/filter.h"
#include "kivsoap/lib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <new>

#define RELAY_IDLE_SECONDS 120
#define PROXY_CONNECT_SECONDS 30
/* a send that makes no progress for this long ends the relay */
#define RELAY_SEND_SECONDS 30
#define RELAY_BUFFER 65536

static std::atomic<int> relays{0};
static std::atomic<int> loop_running{0};

int filter_relays_running(void)
{
    return relays.load();
}

static void message(const char *text)
{
    kiv_message_func f = kiv_lib.log_message;
    if (f)
        f(text);
}

/* All of data to fd; 0, or -1 when the peer is gone or stalls. */
static int send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

static int send_to_proxy(void *arg, const char *data, size_t len)
{
    return send_all(*(int *)arg, data, len);
}

static void set_io_timeouts(int fd)
{
    struct timeval tv = {RELAY_SEND_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

/* Waits for a non-blocking connect on fd; 0 once connected. */
static int wait_connected(int fd)
{
    struct pollfd pfd = {fd, POLLOUT, 0};
    int r;
    do
        r = poll(&pfd, 1, PROXY_CONNECT_SECONDS * 1000);
    while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof(err);
    if (r <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) || err)
        return -1;
    return 0;
}

/* A TCP connection to the web filtering proxy (blocking, its sends and
 * receives bounded), or -1.  address receives the proxy's address. */
static int connect_proxy(char *address, size_t size, uint16_t *port)
{
    kivsoap_web_proxy(address, size, port);
    if (!address[0] || *port == 0)
        return -1;
    char service[8];
    snprintf(service, sizeof(service), "%u", (unsigned)*port);
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(address, service, &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (struct addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc && (errno != EINPROGRESS || wait_connected(fd))) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0)
        return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    set_io_timeouts(fd);
    return fd;
}

struct Relay {
    int client = -1, proxy = -1;
    uint32_t client_addr = 0; /* network order */
    uint16_t client_port = 0; /* network order */
    filter_parser *parser = nullptr;
    int client_ended = 0, proxy_ended = 0;
    const char *refusal = nullptr; /* answer owed to the client once the proxy is done */
};

/* The client's data: through the parser to the proxy.  -1 ends the relay. */
static int from_client(Relay *r, char *buf)
{
    ssize_t n = recv(r->client, buf, RELAY_BUFFER, 0);
    if (n < 0 && errno == EINTR)
        return 0;
    if (n <= 0) {
        /* a client that has ended is not waited for any more, and its
         * half-close is not passed on: a proxy may take it for the end of
         * the connection before it has answered */
        r->client_ended = 1;
        return n < 0 ? -1 : 0;
    }
    int err = filter_parser_feed(r->parser, buf, (size_t)n);
    if (err == FILTER_OK)
        return 0;
    if (err == FILTER_SEND_FAILED || err == FILTER_BAD_BODY)
        return -1;
    /* a refused request: the answers to the requests before it come
     * first (the proxy, told that no more requests follow, finishes
     * them), then the refusal, then the close */
    r->refusal = filter_error_answer(err);
    r->client_ended = 1;
    shutdown(r->proxy, SHUT_WR);
    return 0;
}

/* The proxy's data: unchanged to the client.  -1 ends the relay. */
static int from_proxy(Relay *r, char *buf)
{
    ssize_t n = recv(r->proxy, buf, RELAY_BUFFER, 0);
    if (n < 0 && errno == EINTR)
        return 0;
    if (n < 0)
        return -1;
    if (n == 0) {
        r->proxy_ended = 1;
        if (r->refusal)
            send_all(r->client, r->refusal, strlen(r->refusal));
        shutdown(r->client, SHUT_WR);
        return 0;
    }
    return send_all(r->client, buf, (size_t)n);
}

static void relay_loop(Relay *r)
{
    char *buf = new (std::nothrow) char[RELAY_BUFFER];
    if (!buf)
        return;
    while (!(r->client_ended && r->proxy_ended)) {
        struct pollfd p[2] = {{r->client, POLLIN, 0}, {r->proxy, POLLIN, 0}};
        if (r->client_ended)
            p[0].fd = -1;
        if (r->proxy_ended)
            p[1].fd = -1;
        int n = poll(p, 2, RELAY_IDLE_SECONDS * 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            char text[80];
            snprintf(text, sizeof(text), "Web proxy operation timed out. ThreadID: %d",
                     (int)gettid());
            message(text);
            break;
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && from_client(r, buf))
            break;
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && from_proxy(r, buf))
            break;
    }
    delete[] buf;
}

static void relay(Relay *r)
{
    uint32_t orig_addr = 0, orig_port = 0;
    kiv_orig_dest_func lookup = kiv_lib.lookup_orig_dest;
    /* without the original destination no request can be made absolute,
     * and the proxy must not see it */
    if (!lookup || lookup(r->client_addr, r->client_port, &orig_addr, &orig_port) != 0)
        return;
    char address[256];
    uint16_t port = 0;
    r->proxy = connect_proxy(address, sizeof(address), &port);
    if (r->proxy < 0) {
        char text[320];
        snprintf(text, sizeof(text), "Couldn't connect to web filtering proxy server: %s, %d",
                 address, (int)port);
        message(text);
        return;
    }
    r->parser =
        filter_parser_new(orig_addr, (uint16_t)(orig_port & 0xFFFF), send_to_proxy, &r->proxy);
    if (!r->parser) {
        message("Memory low!!! Couldn't allocate memory for proxy connection");
        return;
    }
    relay_loop(r);
}

static void *relay_thread(void *arg)
{
    Relay *r = (Relay *)arg;
    relay(r);
    filter_parser_free(r->parser);
    if (r->proxy >= 0)
        close(r->proxy);
    close(r->client);
    delete r;
    relays.fetch_sub(1);
    return NULL;
}

/* The connection just accepted on the listener goes to a relay thread. */
static void start_relay(struct soap *listen)
{
    int fd = listen->socket;
    listen->socket = SOAP_INVALID_SOCKET;
    Relay *r = new (std::nothrow) Relay();
    if (!r) {
        close(fd);
        return;
    }
    r->client = fd;
    r->client_addr = listen->peer.in.sin_addr.s_addr;
    r->client_port = listen->peer.in.sin_port;
    /* blocking, so that every send is whole; SO_SNDTIMEO bounds a stall */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    set_io_timeouts(fd);
    pthread_attr_t attr;
    pthread_t tid;
    relays.fetch_add(1);
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&tid, &attr, relay_thread, r);
        pthread_attr_destroy(&attr);
    }
    if (rc) {
        relays.fetch_sub(1);
        close(fd);
        delete r;
    }
}

void filter_accept_loop(void)
{
    loop_running.store(1);
    /* only a listening socket that can no longer accept ends the loop */
    while (kiv_ready() && kivsoap_accept(&kiv_lib.filter) == 0)
        start_relay(&kiv_lib.filter);
    loop_running.store(0);
    kiv_lib.restart_filter.store(1);
}

int filter_stop(void)
{
    if (!(kiv_lib.set_up & KIV_CTX_FILTER))
        return 0;
    shutdown(kiv_lib.filter.master, SHUT_RDWR);
    for (int i = 0; i < 300; i++) {
        if (!loop_running.load() && kiv_lib.restart_filter.load())
            return 0;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return -1;
}
