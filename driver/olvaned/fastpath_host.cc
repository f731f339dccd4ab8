/*
 * fastpath_host.cc - the driver host's part of the fast path (see
 * fastpath_host.h).  The links are held by this process and not pinned:
 * when it ends, however it ends, the kernel detaches the program, and the
 * lower interfaces' frames go nowhere but to the driver host's rings.
 */
#include "driver/olvaned/fastpath_host.h"

#include "driver/fastpath/loader.h"
#include "driver/fastpath/offload.h"
#include "driver/tables.h"
#include "platform/ndis/ndis_linux.h"

#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <vector>

namespace
{

host_say_fn say_fn = nullptr;
bool loaded = false;
std::vector<uint32_t> attached;
/* why the fast path is off, for the status; the lower interfaces left
 * without the program */
std::string off_why = "not started";
std::string without;

struct attach_job {
    std::string name;
    uint32_t ifindex;
    char why[256];
    int result;
};

/* inside the lower namespace: the interface's index there, and the link */
int attach_here(void *arg)
{
    attach_job *j = static_cast<attach_job *>(arg);
    j->ifindex = if_nametoindex(j->name.c_str());
    if (j->ifindex == 0) {
        snprintf(j->why, sizeof j->why, "no interface %s", j->name.c_str());
        return -1;
    }
    return ovfp_attach(j->ifindex, j->why, sizeof j->why);
}

/* The driver's binding of an adapter, by the name the driver gave it. */
uint32_t binding_of(const std::string &short_name)
{
    ovdrv_iftab_entry entries[32];
    ovdrv_tab_cursor c;
    ovdrv_tab_iter_init(&c);
    uint32_t count = 0, words = 0;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        if (ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &c, entries, 32, &count, &words) != 0)
            return 0;
    }
    for (uint32_t i = 0; i < count; i++)
        if (strncmp(entries[i].short_name, short_name.c_str(), sizeof entries[i].short_name) == 0)
            return entries[i].binding;
    return 0;
}

bool wanted()
{
    const char *v = getenv("OLVANE_FAST_PATH");
    return !v || !(strcmp(v, "0") == 0 || strcmp(v, "off") == 0 || strcmp(v, "no") == 0);
}

} // namespace

void host_fastpath_load(host_say_fn say)
{
    say_fn = say;
    if (!wanted()) {
        off_why = "OLVANE_FAST_PATH";
        say("fast path: off (%s)", off_why.c_str());
        return;
    }
    char why[256];
    if (ovfp_load(why, sizeof why) != 0) {
        off_why = why;
        say("fast path: off, every frame goes through the driver host: %s", why);
        return;
    }
    loaded = true;
    ndl_set_lower_filter(ovfp_tap_fd());
}

/* Each lower interface gets the program on its own: one that cannot keeps
 * every frame of its own for the driver host (a flow is offloaded only when
 * both its legs' interfaces have the program, and the tap filter keeps
 * only frames of legs arriving where the program is). */
void host_fastpath_attach(const host_config &config)
{
    if (!loaded)
        return;
    for (const host_binding &b : config.bindings) {
        uint32_t binding = binding_of(b.short_name);
        attach_job j;
        j.name = b.lower;
        j.ifindex = 0;
        j.why[0] = 0;
        j.result = binding ? ndl_in_lower_namespace(attach_here, &j) : -1;
        if (!binding)
            snprintf(j.why, sizeof j.why, "it is not bound");
        if (j.result != 0) {
            say_fn("fast path: %s keeps every frame for the driver host: %s", b.lower.c_str(),
                   j.why);
            without += without.empty() ? "" : " ";
            without += b.lower;
            continue;
        }
        attached.push_back(j.ifindex);
        ovfp_set_port(binding, j.ifindex);
    }
    if (attached.size() < 2) {
        /* a flow crosses two interfaces: nothing could be offloaded */
        off_why = "the program is on fewer than two interfaces";
        say_fn("fast path: off, every frame goes through the driver host: %s", off_why.c_str());
        host_fastpath_stop();
        return;
    }
    ovfp_set_enabled(true);
    say_fn("fast path: on, %zu of %zu interfaces", attached.size(), config.bindings.size());
}

void host_fastpath_status()
{
    if (!loaded) {
        say_fn("fast path: off (%s)", off_why.c_str());
        return;
    }
    ovfp_status s;
    ovfp_get_status(&s);
    std::string punts;
    for (uint32_t i = 0; i < OVFP_PUNT_REASONS; i++)
        if (s.punts[i]) {
            punts += punts.empty() ? "" : ", ";
            punts += ovfp_punt_name(i);
            punts += " " + std::to_string(s.punts[i]);
        }
    std::string refused;
    for (uint32_t i = 1; i < OVFP_REFUSE_REASONS; i++)
        if (s.refusals[i]) {
            refused += " ";
            refused += ovfp_refusal_name(i);
            refused += " " + std::to_string(s.refusals[i]);
        }
    say_fn("fast path: %s, %u flows offloaded (%u sessions, %u echo families), %llu frames "
           "forwarded, %llu flows "
           "refused%s; punted: %s%s%s",
           s.enabled ? "on" : "off", s.flows, s.sessions, s.echoes, (unsigned long long)s.forwarded,
           (unsigned long long)s.refused, refused.c_str(), punts.empty() ? "none" : punts.c_str(),
           without.empty() ? "" : "; without the program: ", without.c_str());
}

void host_fastpath_stop()
{
    if (!loaded)
        return;
    host_fastpath_status();
    ovfp_set_enabled(false);
    for (uint32_t ifindex : attached)
        ovfp_detach(ifindex);
    attached.clear();
    ovfp_unload();
    loaded = false;
}
