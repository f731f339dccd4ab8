/*
 * Who makes way past a server's cap (see engine.h): the choice among a
 * loop's connections by the engine's two rules, at the accept and when
 * another loop asks.  Called only by the thread that runs the loop; what
 * the loops of a server share (EngServer) is atomics.
 */
#include "kivsoap/engine.h"

#include <initializer_list>

EngWayRank eng_way_rank(const EngConn *c)
{
    if (c->draining)
        return ENG_WAY_DRAIN;
    if (c->sending)
        return ENG_WAY_NEVER;
    return c->spoke ? ENG_WAY_BEGUN : ENG_WAY_SILENT;
}

/* The choices among this loop's connections not marked `last` and marked,
 * of those accepted before the one of seq `before`; of one address's, the
 * lowest rank first (by_rank), else the oldest. */
static void pick_among(Engine *e, EngWayRank worst, const EngConn *spare, unsigned long long before,
                       bool by_rank, WayChoice<EngConn> *plain, WayChoice<EngConn> *last)
{
    for (EngList *l : {&e->drain, &e->live})
        for (EngConn *c = l->oldest; c; c = c->next) {
            EngWayRank rank = eng_way_rank(c);
            if (c != spare && c->seq < before && rank <= worst && rank != ENG_WAY_NEVER)
                (c->last ? last : plain)->consider(c, c->ip, by_rank ? rank : 0);
        }
}

EngConn *eng_way_pick(Engine *e, EngWayRank worst, const EngConn *spare, unsigned long long before)
{
    WayChoice<EngConn> plain(*e->server->sources), last(*e->server->sources);
    pick_among(e, worst, spare, before, true, &plain, &last);
    if (plain.near_most())
        return plain.near_most();
    /* the heaviest here is one of those marked last: any other goes first */
    if (last.near_most())
        return plain.best() ? plain.best() : last.near_most();
    return nullptr;
}

static void close_for(Engine *e, EngConn *c, EngWhy why)
{
    if (e->ops.making_way)
        e->ops.making_way(e, c, why);
    eng_conn_close(e, c);
}

static bool make_way(Engine *e, EngWayRank worst, const EngConn *spare, EngWhy why,
                     unsigned long long before = ~0ull)
{
    EngConn *c = eng_way_pick(e, worst, spare, before);
    if (!c)
        return false;
    close_for(e, c, why);
    return true;
}

/* ENG_RULE_NEW_YIELDS past the cap (see engine.h) */
static EngAdmit admit_new_yields(Engine *e, EngConn *c)
{
    const SourceCounts &counts = *e->server->sources;
    WayChoice<EngConn> plain(counts), last(counts);
    pick_among(e, ENG_WAY_BEGUN, c, ~0ull, false, &plain, &last);
    EngConn *o = plain.best() ? plain.best() : last.best();
    if (!c->last && (!o || o->last || counts.held(c->ip) > counts.held(o->ip))) {
        close_for(e, c, ENG_WHY_REFUSED);
        return ENG_REFUSED;
    }
    if (!o)
        return ENG_ADMITTED;
    close_for(e, o, ENG_WHY_ACCEPT);
    return ENG_MADE_WAY;
}

EngAdmit eng_admit(Engine *e, EngConn *c)
{
    EngServer *srv = e->server;
    if (c->fd < 0)
        return ENG_ADMITTED; /* gone by its first step: nothing to hold */
    int others = srv->held.load(std::memory_order_relaxed) - 1;
    if (others < srv->cap)
        return ENG_ADMITTED;
    if (srv->rule == ENG_RULE_NEW_YIELDS)
        return admit_new_yields(e, c);
    if (make_way(e, ENG_WAY_SILENT, c, ENG_WHY_ACCEPT))
        return ENG_MADE_WAY;
    if (others < srv->cap + srv->cap / 8) {
        unsigned long long asked = srv->asked.load(std::memory_order_relaxed);
        while (asked < c->seq && !srv->asked.compare_exchange_weak(asked, c->seq))
            ;
        srv->wanted.fetch_add(1, std::memory_order_relaxed);
        return ENG_ASKED;
    }
    if (make_way(e, ENG_WAY_BEGUN, c, ENG_WHY_ACCEPT_BEGUN))
        return ENG_MADE_WAY;
    close_for(e, c, ENG_WHY_REFUSED);
    return ENG_REFUSED;
}

void eng_give_up_wanted(Engine *e, const EngConn *spare)
{
    EngServer *srv = e->server;
    if (srv->held.load(std::memory_order_relaxed) <= srv->cap) {
        srv->wanted.store(0, std::memory_order_relaxed);
        return;
    }
    int wanted = srv->wanted.load(std::memory_order_relaxed);
    while (wanted > 0) {
        if (!srv->wanted.compare_exchange_weak(wanted, wanted - 1))
            continue;
        unsigned long long before = srv->asked.load(std::memory_order_relaxed);
        if (!make_way(e, ENG_WAY_SILENT, spare, ENG_WHY_WANTED, before)) {
            srv->wanted.fetch_add(1, std::memory_order_relaxed);
            return; /* nothing old here: for another loop */
        }
        wanted = srv->wanted.load(std::memory_order_relaxed);
    }
}
