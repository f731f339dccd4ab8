/*
 * linux_workers.cc - the threads that serve the Linux backend's sources:
 * the packet socket and the link socket of every bound lower interface and
 * the sockets of every upper device.
 *
 * One epoll set holds every source, each armed for one event at a time
 * (EPOLLONESHOT): one worker serves a source at a time, in order, and arms
 * it again when done.  Of the workers, one at a time - the leader - waits
 * on the set; the others wait for the lead.  A leader that takes light
 * work (the source brought little the last time) keeps the lead and
 * serves it itself, with nobody else waiting on the set: what its work
 * makes ready - the frame the stack forwarded to another upper device,
 * the answer that came back on a lower interface - is then served by the
 * same thread at once, without waking another one.  A leader that takes heavy work
 * first hands the lead on, so that busy sources are served side by side.
 *
 * A source that is taken out is disarmed under its serving lock: when
 * unwatch returns no worker serves it, and an event still on its way to a
 * worker is known as stale by its generation.
 */
#include "platform/ndis/linux_internal.h"
#include "platform/kernel/kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace ndl
{

namespace
{

/* A turn that brings at least this much work (in frames) counts as heavy. */
const uint32_t kHeavy = 8;
/* How long a busy source keeps its worker without a frame, and how much
 * of it the worker looks again without sleeping. */
const int kLingerMs = 2;
const int64_t kSpinUs = 20;
const int kMaxWorkers = NDL_MAX_WORKERS;
const uint64_t kStopToken = ~0ull;

struct source {
    adapter *a = nullptr;
    source_kind kind = kSourceLower;
    int queue = 0;
    int fd = -1;
    std::mutex serving; /* held while a worker serves it; guards the rest */
    uint32_t generation = 0;
    bool live = false;
    std::atomic<uint32_t> last{0}; /* work it brought the last time it was served */
};

/* by adapter, then kind, then queue (slot_of); an event's token is the
 * slot and the source's generation */
const int kSlots = kSourceKinds * kQueues;
source sources[NDL_MAX_ADAPTERS * kSlots];

int slot_of(int index, source_kind kind, int queue)
{
    return index * kSlots + kind * kQueues + queue;
}

/* The source an event's token names; nullptr for none. */
source *by_token(uint64_t token)
{
    uint32_t slot = (uint32_t)token;
    return slot < (uint32_t)(NDL_MAX_ADAPTERS * kSlots) ? &sources[slot] : nullptr;
}

/* The link socket is served under the lock of its lower interface's first
 * receive queue: its status changes never overlap that queue's receives
 * (the other queues' receives may go on meanwhile, as they may on any
 * adapter whose frames come on several lanes). */
std::mutex &lock_of(source &s)
{
    if (s.kind == kSourceLink)
        return sources[slot_of(s.a->index, kSourceLower, 0)].serving;
    return s.serving;
}

struct engine {
    std::mutex control; /* watch and unwatch: starts and stops the workers */
    int live = 0;       /* sources watched */
    int ep = -1;
    int stop = -1;
    std::vector<std::thread> workers;
    /* workers waiting on a busy source of theirs: all but one at most, so
     * that a source that becomes ready always finds a worker */
    std::atomic<int> lingering{0};

    std::mutex lead_lock; /* guards the two below */
    std::condition_variable lead_free;
    bool led = false;
    bool stopping = false;
};

engine &the_engine()
{
    static engine *e = new engine;
    return *e;
}

uint64_t token_of(const source &s)
{
    return (uint64_t)slot_of(s.a->index, s.kind, s.queue) | (uint64_t)s.generation << 32;
}

void arm(engine &e, source &s, int op)
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = token_of(s);
    if (epoll_ctl(e.ep, op, s.fd, &ev) != 0)
        fprintf(stderr, "ndis linux: cannot watch a source of %s: %s\n", s.a->lower.c_str(),
                strerror(errno));
}

/* Hands the lead on to a follower. */
void give_lead(engine &e, bool *leading)
{
    if (!*leading)
        return;
    {
        std::lock_guard<std::mutex> g(e.lead_lock);
        e.led = false;
    }
    e.lead_free.notify_one();
    *leading = false;
}

int64_t now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* The receive ring of a source; nullptr for the link socket. */
const rx_ring *ring_of(const source &s)
{
    switch (s.kind) {
    case kSourceLower:
        return &s.a->lower_rings[s.queue];
    case kSourceUpper:
        return &s.a->upper_rings[s.queue];
    default:
        return nullptr;
    }
}

/* Whether a busy source has more before it has been quiet for the linger.
 * It looks at its ring without sleeping for kSpinUs first: a busy flow's
 * next batch mostly comes within it, and taken so it costs no wake-up (a
 * cross-CPU interrupt and two context switches) and no system call.  A
 * change of the link ends the wait, so that it is served in its turn, not
 * after the load. */
bool more_comes(const source &s)
{
    struct pollfd p[2] = {{s.fd, POLLIN, 0},
                          {s.kind == kSourceLower ? s.a->link_fd : -1, POLLIN, 0}};
    const rx_ring *ring = ring_of(s);
    bool ready = false;
    if (ring) {
        const int64_t until = now_us() + kSpinUs;
        do {
            for (int i = 0; i < 64 && !ready; i++) {
                ready = ring_ready(ring);
                if (!ready)
                    kn_cpu_pause();
            }
        } while (!ready && now_us() < until);
    }
    int r;
    if (ready) {
        /* only the link's socket to look at */
        r = p[1].fd >= 0 ? poll(p + 1, 1, 0) : 0;
        return r <= 0;
    }
    r = poll(p, 2, kLingerMs);
    return r > 0 && (p[0].revents & POLLIN) && !p[1].revents;
}

/* Serves the source of token; a leader whose work turns out heavy hands
 * the lead on before it goes on (*leading is cleared). */
void serve(engine &e, source &s, uint64_t token, bool *leading)
{
    std::lock_guard<std::mutex> g(lock_of(s));
    if (!s.live || s.generation != (uint32_t)(token >> 32))
        return; /* taken out since */
    /* A busy source keeps its worker, which waits on it alone, until it
     * has been quiet for a while: under load each busy source has a
     * thread of its own, as if it were dedicated to it. */
    uint32_t total = 0;
    for (;;) {
        uint32_t frames = 0;
        bool full = false;
        switch (s.kind) {
        case kSourceLower:
            frames = serve_lower(s.a, s.queue, &full);
            break;
        case kSourceLink:
            serve_link(s.a);
            break;
        case kSourceUpper:
            frames = serve_upper(s.a, s.queue, &full);
            break;
        default:
            break;
        }
        total += frames;
        if (total >= kHeavy)
            give_lead(e, leading);
        if (full)
            continue;
        if (total < kHeavy)
            break;
        if (e.lingering.fetch_add(1) >= (int)e.workers.size() - 1) {
            e.lingering.fetch_sub(1);
            break;
        }
        const bool more = more_comes(s);
        e.lingering.fetch_sub(1);
        if (!more)
            break;
    }
    s.last.store(total, std::memory_order_relaxed);
    arm(e, s, EPOLL_CTL_MOD);
}

void work(engine *e)
{
    /* named, so that top -H, perf and chrt find the workers among the
     * process's threads */
    pthread_setname_np(pthread_self(), "ndl-worker");
    for (;;) {
        {
            std::unique_lock<std::mutex> g(e->lead_lock);
            e->lead_free.wait(g, [e] { return !e->led || e->stopping; });
            if (e->stopping)
                return;
            e->led = true;
        }
        bool leading = true;
        while (leading) {
            struct epoll_event ev;
            int n = epoll_wait(e->ep, &ev, 1, -1);
            if (n < 0 && errno != EINTR) {
                fprintf(stderr, "ndis linux: epoll_wait: %s\n", strerror(errno));
                nd_sleep_us(10000);
            }
            if (n <= 0)
                continue;
            if (ev.data.u64 == kStopToken) {
                std::lock_guard<std::mutex> g(e->lead_lock);
                e->led = false;
                e->lead_free.notify_all();
                return;
            }
            source *s = by_token(ev.data.u64);
            if (!s)
                continue;
            if (s->last.load(std::memory_order_relaxed) >= kHeavy)
                give_lead(*e, &leading);
            serve(*e, *s, ev.data.u64, &leading);
        }
    }
}

bool start(engine &e)
{
    e.ep = epoll_create1(EPOLL_CLOEXEC);
    e.stop = make_eventfd();
    if (e.ep < 0 || e.stop < 0) {
        fprintf(stderr, "ndis linux: no epoll set for the workers: %s\n", strerror(errno));
        if (e.ep >= 0)
            close(e.ep);
        if (e.stop >= 0)
            close(e.stop);
        e.ep = e.stop = -1;
        return false;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN; /* stays ready: every worker sees it */
    ev.data.u64 = kStopToken;
    epoll_ctl(e.ep, EPOLL_CTL_ADD, e.stop, &ev);
    e.led = false;
    e.stopping = false;
    /* a worker for each busy source and one to lead, no more than the CPUs
     * can run at once (unless set) */
    int n = workers;
    if (n == 0) {
        const int cpus = (int)std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 2, kMaxWorkers);
        n = std::clamp(2 * queues * count() + 1, 2, cpus);
    }
    for (int i = 0; i < n; i++)
        e.workers.emplace_back(work, &e);
    return true;
}

void finish(engine &e)
{
    {
        std::lock_guard<std::mutex> g(e.lead_lock);
        e.stopping = true;
    }
    e.lead_free.notify_all();
    signal_eventfd(e.stop);
    for (std::thread &t : e.workers)
        t.join();
    e.workers.clear();
    close(e.ep);
    close(e.stop);
    e.ep = e.stop = -1;
}

} // namespace

bool watch(adapter *a, source_kind kind, int queue, int fd)
{
    if (!a || a->index < 0 || a->index >= NDL_MAX_ADAPTERS || fd < 0 || queue < 0 ||
        queue >= kQueues)
        return false;
    engine &e = the_engine();
    std::lock_guard<std::mutex> c(e.control);
    if (e.live == 0 && !start(e))
        return false;
    source &s = sources[slot_of(a->index, kind, queue)];
    s.a = a;
    s.kind = kind;
    s.queue = queue;
    std::lock_guard<std::mutex> g(lock_of(s));
    if (s.live)
        return true;
    s.fd = fd;
    s.generation++;
    s.live = true;
    s.last.store(0, std::memory_order_relaxed);
    arm(e, s, EPOLL_CTL_ADD);
    e.live++;
    return true;
}

void unwatch(adapter *a, source_kind kind, int queue)
{
    if (!a || a->index < 0 || a->index >= NDL_MAX_ADAPTERS || queue < 0 || queue >= kQueues)
        return;
    engine &e = the_engine();
    std::lock_guard<std::mutex> c(e.control);
    source &s = sources[slot_of(a->index, kind, queue)];
    {
        if (!s.a)
            return;
        std::lock_guard<std::mutex> g(lock_of(s));
        if (!s.live)
            return;
        epoll_ctl(e.ep, EPOLL_CTL_DEL, s.fd, nullptr);
        s.live = false;
        s.generation++;
        s.fd = -1;
    }
    if (--e.live == 0)
        finish(e);
}

} // namespace ndl
