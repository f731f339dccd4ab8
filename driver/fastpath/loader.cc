/*
 * loader.cc - loads the fast path's program (the skeleton bpftool made of
 * ovfp.bpf.o), maps its session slots and clock into this process, gives
 * the maps to the driver side (offload.cc) and holds the TCX links on the
 * lower interfaces.  Links are not pinned: they, and with them the
 * program, go when this process ends however it ends.
 *
 * Called by the driver host's main thread (load, attach, unload); the map
 * calls it gives the driver side run on any thread.
 */
#include "driver/fastpath/loader.h"

#include "driver/fastpath/offload.h"
#include "driver/fastpath/ovfp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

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
ovfp_session *sessions = nullptr;
ovfp_clock *clock_slot = nullptr;
std::map<uint32_t, int> links; /* ifindex -> link fd */
int flows_fd = -1, stats_fd = -1;
size_t sessions_bytes = 0, clock_bytes = 0;

int flow_put(const ovfp_flow_key *key, const ovfp_flow *value)
{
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

void *map_memory(bpf_map *map, size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, bpf_map__fd(map), 0);
    return p == MAP_FAILED ? nullptr : p;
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
    if (sessions)
        munmap(sessions, sessions_bytes);
    if (clock_slot)
        munmap(clock_slot, clock_bytes);
    sessions = nullptr;
    clock_slot = nullptr;
    if (skel)
        bpf_object__close(skel);
    skel = nullptr;
    ingress = tap = nullptr;
    flows_fd = stats_fd = -1;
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
                 e == EPERM ? " (it needs CAP_BPF and CAP_NET_ADMIN, and the bpf system call)"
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
    if (!ingress || !tap || !sessions_map || !clock_map || !flows_map || !stats_map) {
        snprintf(why, size, "the program's object lacks a program or a map");
        release_locked();
        return -1;
    }
    sessions_bytes = page_round(sizeof(ovfp_session) * OVFP_MAX_SESSIONS);
    clock_bytes = page_round(sizeof(ovfp_clock));
    sessions = static_cast<ovfp_session *>(map_memory(sessions_map, sessions_bytes));
    clock_slot = static_cast<ovfp_clock *>(map_memory(clock_map, clock_bytes));
    flows_fd = bpf_map__fd(flows_map);
    stats_fd = bpf_map__fd(stats_map);
    ovfp_maps m = {flow_put, flow_del, flow_get, stats, sessions, clock_slot, flow_dump};
    if (!sessions || !clock_slot || ovfp_install(&m) != 0) {
        snprintf(why, size, "the program's maps cannot be mapped: %s", strerror(errno));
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
