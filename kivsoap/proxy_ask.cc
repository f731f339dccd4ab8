/*
 * Gateways asked for their GUID, waiting for the answer (proxy.cc's
 * workers): a worker sends a gateway's KivGetInfo and hands its connection
 * here, where one thread (an epoll loop of its own, started on first use)
 * watches every connection asked until its answer begins to come, and
 * queues it then for a worker to read.  So a peer that finishes its
 * handshake and never answers holds no worker while it is silent: a
 * connection without a byte of an answer ASK_MS after its request is
 * closed, and past ASK_WAIT_MAX waiting the one asked first makes way.  A
 * real gateway answers within milliseconds, so however many mute peers
 * wait, its answer is read as soon as a worker is free.
 *
 * Locks: ask_lock guards the hand-over both ways (new_asks from the
 * workers, answered to them); the waiting list belongs to the watcher's
 * thread alone.
 */
#include "kivsoap/engine.h"
#include "kivsoap/lib.h"
#include "kivsoap/proxy.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

/* the whole answer to KivGetInfo must come this long after its request */
#define ASK_MS 2000
static std::atomic<int> ask_ms{ASK_MS}; /* other for tests */
/* connections waiting for their answer at most */
#define ASK_WAIT_MAX 1000
#define ASK_TICK_MS 50

namespace
{
struct Asked {
    struct soap *copy;
    long long deadline; /* monotonic ms */
    Asked *prev, *next; /* the waiting list, asked first first */
};

std::mutex ask_lock;
std::deque<Asked *> new_asks; /* from the workers, for the watcher */
std::deque<Asked *> answered; /* from the watcher, for the workers */
int ask_wake = -1;            /* eventfd: something in new_asks */
std::once_flag watcher_started;
std::atomic<int> asks_waiting{0}; /* handed here and not yet answered or closed */

long long ms_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void release(Asked *a)
{
    struct soap *copy = a->copy;
    if (copy->ssl)
        SSL_set_quiet_shutdown(copy->ssl, 1); /* no wait for a mute peer's close_notify */
    kivsoap_release_copy(copy);
    delete a;
    asks_waiting.fetch_sub(1);
}

class Watcher
{
  public:
    void run()
    {
        eng_block_sigpipe();
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0)
            return;
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.ptr = NULL;
        epoll_ctl(ep_, EPOLL_CTL_ADD, ask_wake, &ev);
        struct epoll_event events[128];
        for (;;) {
            int n = epoll_wait(ep_, events, 128, ASK_TICK_MS);
            for (int i = 0; i < n; i++) {
                Asked *a = (Asked *)events[i].data.ptr;
                if (!a) {
                    uint64_t count;
                    if (read(ask_wake, &count, sizeof(count)) < 0) {
                        /* counted again at the next write */
                    }
                    take_new();
                } else {
                    to_workers(a); /* a byte, or the close: a worker reads which */
                }
            }
            long long now = ms_now();
            for (Asked *a = first_, *next; a; a = next) {
                next = a->next;
                if (a->deadline <= now) {
                    forget(a);
                    release(a); /* a mute peer */
                }
            }
        }
    }

  private:
    void take_new()
    {
        std::deque<Asked *> batch;
        {
            std::lock_guard<std::mutex> hold(ask_lock);
            batch.swap(new_asks);
        }
        for (Asked *a : batch) {
            if (count_ >= ASK_WAIT_MAX && first_) {
                Asked *o = first_; /* the one asked first makes way */
                forget(o);
                release(o);
            }
            struct epoll_event ev;
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.ptr = a;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, a->copy->socket, &ev)) {
                release(a);
                continue;
            }
            a->prev = last_;
            a->next = NULL;
            (last_ ? last_->next : first_) = a;
            last_ = a;
            count_++;
        }
    }
    void forget(Asked *a)
    {
        epoll_ctl(ep_, EPOLL_CTL_DEL, a->copy->socket, NULL);
        (a->prev ? a->prev->next : first_) = a->next;
        (a->next ? a->next->prev : last_) = a->prev;
        a->prev = a->next = NULL;
        count_--;
    }
    void to_workers(Asked *a)
    {
        forget(a);
        std::lock_guard<std::mutex> hold(ask_lock);
        try {
            answered.push_back(a);
        } catch (...) {
            release(a);
        }
    }

    int ep_ = -1;
    int count_ = 0;
    Asked *first_ = NULL, *last_ = NULL;
};

void *watcher_thread(void *)
{
    Watcher w;
    w.run();
    return NULL;
}
} // namespace

int proxy_ask_wait(struct soap *copy)
{
    std::call_once(watcher_started, [] {
        ask_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        pthread_t t;
        if (ask_wake >= 0 && pthread_create(&t, NULL, watcher_thread, NULL) == 0) {
            pthread_detach(t);
        } else if (ask_wake >= 0) {
            close(ask_wake);
            ask_wake = -1;
        }
    });
    if (ask_wake < 0)
        return -1;
    Asked *a = new (std::nothrow) Asked();
    if (!a)
        return -1;
    a->copy = copy;
    a->deadline = ms_now() + ask_ms.load();
    {
        std::lock_guard<std::mutex> hold(ask_lock);
        try {
            new_asks.push_back(a);
        } catch (...) {
            delete a;
            return -1;
        }
    }
    asks_waiting.fetch_add(1);
    uint64_t one = 1;
    if (write(ask_wake, &one, sizeof(one)) < 0) {
        /* the counter is full: the watcher is awake anyway */
    }
    return 0;
}

struct soap *proxy_answered_take(int *ms_left)
{
    Asked *a;
    {
        std::lock_guard<std::mutex> hold(ask_lock);
        if (answered.empty())
            return NULL;
        a = answered.front();
        answered.pop_front();
    }
    struct soap *copy = a->copy;
    long long left = a->deadline - ms_now();
    *ms_left = left < 1 ? 1 : (int)left;
    delete a;
    asks_waiting.fetch_sub(1);
    return copy;
}

void proxy_set_ask_ms(int ms)
{
    ask_ms.store(ms > 0 ? ms : ASK_MS);
}

int proxy_asks_waiting(void)
{
    return asks_waiting.load();
}
