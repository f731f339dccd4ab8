/*
 * The web-filter relay's resolver (see filter_resolve.h): one thread that
 * resolves the proxy's name when the relay's loop asks, and a slot with its
 * last answer.  The loop reads the slot and asks under resolve.lock; the
 * thread resolves without it, then writes the answer under it and wakes the
 * loop.
 */
#include "kivsoap/filter_resolve.h"
#include "kivsoap/engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

/* a resolved proxy name is used this long */
#define RESOLVE_KEEP_MS 60000

/* The resolver thread's slot: the name wanted and what it last gave. */
struct Resolve {
    std::mutex lock;
    std::condition_variable work;
    bool started = false;
    std::string wanted;     /* a name to resolve; empty: nothing to do */
    std::string name;       /* what the answer below is for; empty: none yet */
    bool ok = false;        /* the name gave an address */
    struct in_addr addr;    /* that address */
    long long when = 0;     /* the loop's time when it first saw the answer; 0: not yet */
    Engine *loop = nullptr; /* woken with each answer */
};
/* never destroyed: the resolver may still wait on it when the process ends
 * (and a condition variable waited on must not be destroyed) */
alignas(Resolve) static unsigned char resolve_storage[sizeof(Resolve)];
static Resolve &resolve = *new (resolve_storage) Resolve();

static void resolver_thread(void)
{
    std::unique_lock<std::mutex> hold(resolve.lock);
    for (;;) {
        resolve.work.wait(hold, [] { return !resolve.wanted.empty(); });
        std::string name = resolve.wanted;
        hold.unlock();
        struct addrinfo hints = {}, *res = NULL;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        bool ok = getaddrinfo(name.c_str(), NULL, &hints, &res) == 0 && res;
        struct in_addr addr = {};
        if (ok)
            addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
        if (res)
            freeaddrinfo(res);
        hold.lock();
        resolve.name = name;
        resolve.ok = ok;
        resolve.addr = addr;
        resolve.when = 0;
        if (resolve.wanted == name)
            resolve.wanted.clear();
        if (resolve.loop)
            eng_wake(resolve.loop);
    }
}

int filter_proxy_address(const char *address, long long now, struct in_addr *out)
{
    if (!address[0])
        return FILTER_ADDR_NONE;
    if (inet_pton(AF_INET, address, out) == 1)
        return FILTER_ADDR_READY;
    std::lock_guard<std::mutex> hold(resolve.lock);
    if (!resolve.name.empty() && !resolve.when)
        resolve.when = now; /* the answer's age counts on the loop's clock */
    if (resolve.when && resolve.name == address && now - resolve.when < RESOLVE_KEEP_MS) {
        *out = resolve.addr;
        return resolve.ok ? FILTER_ADDR_READY : FILTER_ADDR_NONE;
    }
    if (!resolve.started) {
        try {
            std::thread(resolver_thread).detach();
            resolve.started = true;
        } catch (...) {
            return FILTER_ADDR_NONE;
        }
    }
    resolve.wanted = address;
    resolve.work.notify_one();
    return FILTER_ADDR_WAIT;
}

void filter_resolver_loop(Engine *loop)
{
    std::lock_guard<std::mutex> hold(resolve.lock);
    resolve.loop = loop;
}
