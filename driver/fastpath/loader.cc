/*
 * loader.cc - loads the fast path's program (the skeleton bpftool made of
 * ovfp.bpf.o), makes the maps that grow with what is offloaded (the flow
 * table, replaced by a larger one when full; the session slots' chunks,
 * mapped into this process as they are first needed), gives the maps to
 * the driver side (offload.cc) and holds the TCX links on the lower
 * interfaces.  Links are not pinned: they, and with them the program, go
 * when this process ends however it ends.
 *
 * Called by the driver host's main thread (load, attach, unload); the map
 * calls it gives the driver side run on any thread, the flow map's with
 * offload.cc's lock held.
 */
#include "driver/fastpath/loader.h"

#include "driver/fastpath/offload.h"
#include "driver/fastpath/ovfp.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#if KIV_FASTPATH
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ovfp.skel.h"

/* enum bpf_attach_type of kernel 6.6 on; older headers lack it */
#define OVFP_TCX_INGRESS ((enum bpf_attach_type)46)

namespace
{

std::mutex lock;
bpf_object *skel = nullptr;
bpf_program *ingress = nullptr, *tap = nullptr;
ovfp_clock *clock_slot = nullptr;
std::map<uint32_t, int> links; /* ifindex -> link fd */
int stats_fd = -1, hops_fd = -1;
size_t clock_bytes = 0;
/* the echo families, mapped, and their index */
int echo_of_fd = -1;
ovfp_echo *echoes = nullptr;
size_t echoes_bytes = 0;

/* The flow map: the table in the outer map's one entry, and its bound.
 * Its calls come with offload.cc's lock held, one at a time. */
int flows_outer_fd = -1, flows_fd = -1;
uint32_t flows_max = 0;

/* The session slots' chunks, made on first use; chunk_lock makes them. */
int slots_outer_fd = -1;
std::mutex chunk_lock;
std::atomic<ovfp_session *> chunks[OVFP_CHUNKS];
int chunk_fds[OVFP_CHUNKS];
const size_t kChunkBytes = sizeof(ovfp_session) * OVFP_CHUNK_SLOTS;

int new_flow_table(uint32_t max_entries)
{
    LIBBPF_OPTS(bpf_map_create_opts, o, .map_flags = BPF_F_NO_PREALLOC);
    return bpf_map_create(BPF_MAP_TYPE_HASH, "ovfp_flow_table", sizeof(ovfp_flow_key),
                          sizeof(ovfp_flow), max_entries, &o);
}

/* Every entry of one flow table into another; 0 or -1. */
int copy_flows(int from, int to)
{
    const uint32_t batch = 1024;
    std::vector<ovfp_flow_key> keys(batch);
    std::vector<ovfp_flow> values(batch);
    uint64_t in = 0, out = 0; /* the kernel's place in the table */
    LIBBPF_OPTS(bpf_map_batch_opts, o);
    for (bool first = true;; first = false) {
        uint32_t n = batch;
        int r = bpf_map_lookup_batch(from, first ? nullptr : &in, &out, keys.data(), values.data(),
                                     &n, &o);
        if (r != 0 && errno != ENOENT)
            return -1;
        uint32_t put = n;
        if (n && bpf_map_update_batch(to, keys.data(), values.data(), &put, &o) != 0)
            return -1;
        if (r != 0)
            return 0; /* ENOENT: the whole table */
        in = out;
    }
}

/* The flow map full: a table twice as large (the bound at most) with
 * every entry, in its place.  A frame forwarded while the entries are
 * copied may have its last-seen tick written to the old table only: the
 * new one has the frame before it, a tick older at most. */
int grow_flows()
{
    if (flows_max >= OVFP_MAX_FLOWS)
        return -1;
    const uint32_t max = flows_max * 2 < OVFP_MAX_FLOWS ? flows_max * 2 : OVFP_MAX_FLOWS;
    int fd = new_flow_table(max);
    if (fd < 0)
        return -1;
    const uint32_t zero = 0;
    if (copy_flows(flows_fd, fd) != 0 ||
        bpf_map_update_elem(flows_outer_fd, &zero, &fd, BPF_ANY) != 0) {
        close(fd);
        return -1;
    }
    close(flows_fd);
    flows_fd = fd;
    flows_max = max;
    return 0;
}

int flow_put(const ovfp_flow_key *key, const ovfp_flow *value)
{
    if (bpf_map_update_elem(flows_fd, key, value, BPF_ANY) == 0)
        return 0;
    if (errno != E2BIG || grow_flows() != 0)
        return -1;
    return bpf_map_update_elem(flows_fd, key, value, BPF_ANY) == 0 ? 0 : -1;
}

int flow_del(const ovfp_flow_key *key)
{
    return bpf_map_delete_elem(flows_fd, key) == 0 ? 0 : -1;
}

int flow_get(const ovfp_flow_key *key, ovfp_flow *value)
{
    return bpf_map_lookup_elem(flows_fd, key, value) == 0 ? 0 : -1;
}

int echo_put(const ovfp_echo_key *key, uint32_t index)
{
    return bpf_map_update_elem(echo_of_fd, key, &index, BPF_ANY) == 0 ? 0 : -1;
}

int echo_del(const ovfp_echo_key *key)
{
    return bpf_map_delete_elem(echo_of_fd, key) == 0 ? 0 : -1;
}

int hop_put(uint32_t index, const ovfp_hop *hop)
{
    return bpf_map_update_elem(hops_fd, &index, hop, BPF_ANY) == 0 ? 0 : -1;
}

void *map_memory(int fd, size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

/* A chunk of slots made, mapped and put in the outer map; with chunk_lock. */
ovfp_session *make_chunk(uint32_t c)
{
    LIBBPF_OPTS(bpf_map_create_opts, o, .map_flags = BPF_F_MMAPABLE);
    int fd = bpf_map_create(BPF_MAP_TYPE_ARRAY, "ovfp_slot_chunk", sizeof(uint32_t),
                            sizeof(ovfp_session), OVFP_CHUNK_SLOTS, &o);
    if (fd < 0)
        return nullptr;
    void *p = map_memory(fd, kChunkBytes);
    if (!p || bpf_map_update_elem(slots_outer_fd, &c, &fd, BPF_ANY) != 0) {
        if (p)
            munmap(p, kChunkBytes);
        close(fd);
        return nullptr;
    }
    chunk_fds[c] = fd;
    return static_cast<ovfp_session *>(p);
}

ovfp_session *session(uint32_t slot)
{
    if (slot >= OVFP_MAX_SESSIONS)
        return nullptr;
    const uint32_t c = slot / OVFP_CHUNK_SLOTS;
    ovfp_session *p = chunks[c].load(std::memory_order_acquire);
    if (!p) {
        std::lock_guard<std::mutex> g(chunk_lock);
        p = chunks[c].load(std::memory_order_acquire);
        if (!p) {
            p = make_chunk(c);
            if (!p)
                return nullptr;
            chunks[c].store(p, std::memory_order_release);
        }
    }
    return p + slot % OVFP_CHUNK_SLOTS;
}

int flow_dump(std::vector<ovfp_flow_key> *keys, std::vector<ovfp_flow> *values)
{
    const uint32_t batch = 1024;
    keys->clear();
    values->clear();
    /* the map's position between batches: a bucket's index for a hash */
    uint64_t token = 0;
    bool first = true;
    for (;;) {
        const size_t at = keys->size();
        keys->resize(at + batch);
        values->resize(at + batch);
        uint32_t count = batch;
        int r = bpf_map_lookup_batch(flows_fd, first ? nullptr : &token, &token, &(*keys)[at],
                                     &(*values)[at], &count, nullptr);
        const int e = r == 0 ? 0 : errno;
        if (r != 0 && e != ENOENT)
            count = 0;
        keys->resize(at + count);
        values->resize(at + count);
        if (e == ENOENT)
            return 0; /* the map's end, with the last batch */
        if (r != 0) {
            keys->clear();
            values->clear();
            return -1;
        }
        first = false;
    }
}

int stats(uint64_t out[OVFP_STATS])
{
    int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0 || cpus > 4096)
        return -1;
    uint64_t *values = new uint64_t[cpus];
    for (uint32_t i = 0; i < OVFP_STATS; i++) {
        out[i] = 0;
        if (bpf_map_lookup_elem(stats_fd, &i, values) != 0)
            continue;
        for (int c = 0; c < cpus; c++)
            out[i] += values[c];
    }
    delete[] values;
    return 0;
}

size_t page_round(size_t n)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return (n + page - 1) / page * page;
}

int quiet(enum libbpf_print_level, const char *, va_list)
{
    return 0;
}

void release_locked()
{
    for (auto &l : links)
        close(l.second);
    links.clear();
    for (uint32_t c = 0; c < OVFP_CHUNKS; c++) {
        ovfp_session *p = chunks[c].exchange(nullptr);
        if (p) {
            munmap(p, kChunkBytes);
            close(chunk_fds[c]);
        }
    }
    if (clock_slot)
        munmap(clock_slot, clock_bytes);
    clock_slot = nullptr;
    if (echoes)
        munmap(echoes, echoes_bytes);
    echoes = nullptr;
    echo_of_fd = -1;
    if (flows_fd >= 0)
        close(flows_fd);
    flows_fd = -1;
    flows_max = 0;
    if (skel)
        bpf_object__close(skel);
    skel = nullptr;
    ingress = tap = nullptr;
    flows_outer_fd = slots_outer_fd = stats_fd = hops_fd = -1;
}

/* Opens, loads and maps an object (the built-in one when path is
 * nullptr); with lock held. */
int load_locked(const char *path, char *why, size_t size)
{
    if (skel)
        return 0;
    libbpf_set_print(quiet);
    size_t bytes = 0;
    const void *elf = ovfp::elf_bytes(&bytes);
    skel = path ? bpf_object__open_file(path, nullptr) : bpf_object__open_mem(elf, bytes, nullptr);
    if (!skel || bpf_object__load(skel) != 0) {
        int e = errno;
        snprintf(why, size, "the program cannot be loaded: %s%s", strerror(e),
                 e == EPERM    ? " (it needs CAP_BPF and CAP_NET_ADMIN, and the bpf system call)"
                 : e == ENOSYS ? " (no bpf system call here: a container or a system call "
                                 "filter without it)"
                               : "");
        if (skel)
            bpf_object__close(skel);
        skel = nullptr;
        return -1;
    }
    ingress = bpf_object__find_program_by_name(skel, "ovfp_ingress");
    tap = bpf_object__find_program_by_name(skel, "ovfp_tap");
    bpf_map *sessions_map = bpf_object__find_map_by_name(skel, "ovfp_sessions");
    bpf_map *clock_map = bpf_object__find_map_by_name(skel, "ovfp_clock");
    bpf_map *flows_map = bpf_object__find_map_by_name(skel, "ovfp_flows");
    bpf_map *stats_map = bpf_object__find_map_by_name(skel, "ovfp_stats");
    bpf_map *hops_map = bpf_object__find_map_by_name(skel, "ovfp_hops");
    bpf_map *echo_of_map = bpf_object__find_map_by_name(skel, "ovfp_echo_of");
    bpf_map *echoes_map = bpf_object__find_map_by_name(skel, "ovfp_echoes");
    if (!ingress || !tap || !sessions_map || !clock_map || !flows_map || !stats_map || !hops_map) {
        snprintf(why, size, "the program's object lacks a program or a map");
        release_locked();
        return -1;
    }
    clock_bytes = page_round(sizeof(ovfp_clock));
    clock_slot = static_cast<ovfp_clock *>(map_memory(bpf_map__fd(clock_map), clock_bytes));
    flows_outer_fd = bpf_map__fd(flows_map);
    slots_outer_fd = bpf_map__fd(sessions_map);
    stats_fd = bpf_map__fd(stats_map);
    hops_fd = bpf_map__fd(hops_map);
    /* an object without the families (an older build's) offloads no echo */
    if (echo_of_map && echoes_map) {
        echoes_bytes = page_round(sizeof(ovfp_echo) * OVFP_MAX_ECHOES);
        echoes = static_cast<ovfp_echo *>(map_memory(bpf_map__fd(echoes_map), echoes_bytes));
        echo_of_fd = echoes ? bpf_map__fd(echo_of_map) : -1;
    }
    /* the first flow table, at its smallest */
    const uint32_t zero = 0;
    flows_fd = new_flow_table(OVFP_FIRST_FLOWS);
    flows_max = OVFP_FIRST_FLOWS;
    ovfp_maps m = {flow_put,   flow_del,  flow_get, hop_put,  stats,   session,
                   clock_slot, flow_dump, echoes,   echo_put, echo_del};
    if (!echoes) {
        m.echo_put = nullptr;
        m.echo_del = nullptr;
    }
    if (!clock_slot || flows_fd < 0 ||
        bpf_map_update_elem(flows_outer_fd, &zero, &flows_fd, BPF_ANY) != 0 ||
        ovfp_install(&m) != 0) {
        snprintf(why, size, "the program's maps cannot be made or mapped: %s", strerror(errno));
        release_locked();
        return -1;
    }
    return 0;
}

} // namespace

int ovfp_load(char *why, size_t size)
{
    std::lock_guard<std::mutex> g(lock);
    return load_locked(nullptr, why, size);
}

int ovfp_load_file(const char *path, char *why, size_t size)
{
    std::lock_guard<std::mutex> g(lock);
    return load_locked(path, why, size);
}

void ovfp_unload()
{
    ovfp_install(nullptr);
    std::lock_guard<std::mutex> g(lock);
    release_locked();
}

bool ovfp_loaded()
{
    std::lock_guard<std::mutex> g(lock);
    return skel != nullptr;
}

int ovfp_attach(uint32_t ifindex, char *why, size_t size)
{
    std::lock_guard<std::mutex> g(lock);
    if (!skel) {
        snprintf(why, size, "not loaded");
        return -1;
    }
    if (links.count(ifindex))
        return 0;
    int fd = bpf_link_create(bpf_program__fd(ingress), (int)ifindex, OVFP_TCX_INGRESS, nullptr);
    if (fd < 0) {
        snprintf(why, size, "cannot attach to interface %u (TCX, kernel 6.6 on): %s", ifindex,
                 strerror(errno));
        return -1;
    }
    links[ifindex] = fd;
    return 0;
}

void ovfp_detach(uint32_t ifindex)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = links.find(ifindex);
    if (it == links.end())
        return;
    close(it->second);
    links.erase(it);
}

int ovfp_tap_fd()
{
    std::lock_guard<std::mutex> g(lock);
    return skel ? bpf_program__fd(tap) : -1;
}

int ovfp_test_run(const uint8_t *frame, uint32_t length, uint32_t ingress_ifindex,
                  uint32_t gso_segs, uint32_t gso_size, uint8_t *out, uint32_t *out_length,
                  uint32_t *verdict)
{
    int prog;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!skel)
            return -1;
        prog = bpf_program__fd(ingress);
    }
    __sk_buff ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ingress_ifindex = ingress_ifindex;
    ctx.gso_segs = gso_segs;
    ctx.gso_size = gso_size;
    bpf_test_run_opts o;
    memset(&o, 0, sizeof o);
    o.sz = sizeof o;
    o.data_in = frame;
    o.data_size_in = length;
    o.data_out = out;
    o.data_size_out = *out_length;
    o.ctx_in = &ctx;
    o.ctx_size_in = sizeof ctx;
    o.repeat = 1;
    if (bpf_prog_test_run_opts(prog, &o) != 0)
        return -1;
    *out_length = o.data_size_out;
    *verdict = o.retval;
    return 0;
}

#else /* built without the fast path */

int ovfp_load(char *why, size_t size)
{
    snprintf(why, size, "this build has no fast path (clang, libbpf or bpftool were missing)");
    return -1;
}

int ovfp_load_file(const char *, char *why, size_t size)
{
    return ovfp_load(why, size);
}

void ovfp_unload() {}

bool ovfp_loaded()
{
    return false;
}

int ovfp_attach(uint32_t, char *why, size_t size)
{
    snprintf(why, size, "this build has no fast path");
    return -1;
}

void ovfp_detach(uint32_t) {}

int ovfp_tap_fd()
{
    return -1;
}

int ovfp_test_run(const uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *, uint32_t *,
                  uint32_t *)
{
    return -1;
}

#endif
