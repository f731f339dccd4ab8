/*
 * driverlink.cc - the configuration this service gave the driver, and the
 * watch for a driver host that came back without it.
 *
 * The driver host keeps its state over a restart (its state file), and the
 * service runs on meanwhile: the control device's client opens a new
 * connection by itself.  When the host came back without its state (no
 * state file, or one it refused), the driver is as freshly loaded: every
 * interface external, no list, no session.  Its tick count then starts
 * again from 0, while a host that gave its state back goes on counting
 * from where it was; so a tick count lower than the one seen last tells
 * the service to send the driver, again, the configuration it holds.
 *
 * What it holds is what the driver made of every configuration request
 * the driver completed for this process (DriverIoctl's observer): the last
 * list of each kind, the scalar values, and each adapter's role and
 * virtual gateway as the requests left them (a request clears the gateway
 * of every adapter it does not name).
 *
 * NoteDriverConfig runs on whichever thread sent the request;
 * WatchDriverRestart on the driver log thread.  One mutex guards the held
 * record; no request is sent while it is held.
 */
#include "common/driverctl.h"
#include "common/logger.h"
#include "service/kivsvc.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{

std::mutex heldLock;
ovdrv_config_record held; /* under heldLock; sections: what has been applied */
uint32_t lastTick;        /* the driver log thread's */
bool tickSeen;

const uint32_t kListSections =
    OVDRV_CFG_WHITE_MACS | OVDRV_CFG_BLACK_MACS | OVDRV_CFG_SITES | OVDRV_CFG_COMMANDS;
const uint32_t kScalarSections = OVDRV_CFG_HTTP_PORT | OVDRV_CFG_HTTPS_PORT | OVDRV_CFG_FLAGS |
                                 OVDRV_CFG_WEB_FILTER_PORT | OVDRV_CFG_IDLE_TIMEOUT |
                                 OVDRV_CFG_GRACE;

bool SameName(const char *a, const char *b)
{
    size_t n = sizeof(ovdrv_config_iface_item::name);
    return strnlen(a, n) == strnlen(b, n) && memcmp(a, b, strnlen(a, n)) == 0;
}

/* Under heldLock: the adapters as the driver made them of the request. */
void NoteInterfaces(uint32_t mode, const ovdrv_config_record *r)
{
    const bool addresses = (r->sections & OVDRV_CFG_IF_ADDRESSES) != 0;
    bool named[OVDRV_CFG_MAX_INTERFACES] = {};
    for (uint32_t i = 0; i < r->interface_count && i < OVDRV_CFG_MAX_INTERFACES; i++) {
        const ovdrv_config_iface_item &item = r->interfaces[i];
        uint32_t j = 0;
        while (j < held.interface_count && !SameName(held.interfaces[j].name, item.name))
            j++;
        if (j == held.interface_count) {
            if (j == OVDRV_CFG_MAX_INTERFACES)
                continue;
            memset(&held.interfaces[j], 0, sizeof held.interfaces[j]);
            memcpy(held.interfaces[j].name, item.name, sizeof item.name);
            held.interface_count++;
        }
        named[j] = true;
        ovdrv_config_iface_item &h = held.interfaces[j];
        h.external = mode == OVDRV_CONFIG_APPLY ? item.external : 1;
        if (addresses) {
            h.gateway = mode == OVDRV_CONFIG_APPLY ? item.gateway : 0;
            h.gateway_mask = mode == OVDRV_CONFIG_APPLY ? item.gateway_mask : 0;
        }
    }
    for (uint32_t j = 0; j < held.interface_count; j++)
        if (!named[j])
            held.interfaces[j].gateway = held.interfaces[j].gateway_mask = 0;
    held.sections |= OVDRV_CFG_INTERFACES | OVDRV_CFG_IF_ADDRESSES;
}

/* Under heldLock: the lists the request replaced (a reset empties them). */
void NoteLists(uint32_t mode, const ovdrv_config_record *r)
{
    const bool apply = mode == OVDRV_CONFIG_APPLY;
    if (r->sections & OVDRV_CFG_WHITE_MACS) {
        held.white_mac_count = apply ? r->white_mac_count : 0;
        memcpy(held.white_macs, r->white_macs, sizeof held.white_macs);
    }
    if (r->sections & OVDRV_CFG_BLACK_MACS) {
        held.black_mac_count = apply ? r->black_mac_count : 0;
        memcpy(held.black_macs, r->black_macs, sizeof held.black_macs);
    }
    if (r->sections & OVDRV_CFG_SITES) {
        held.site_count = apply ? r->site_count : 0;
        memcpy(held.sites, r->sites, sizeof held.sites);
    }
    if (r->sections & OVDRV_CFG_COMMANDS) {
        held.command_count = apply ? r->command_count : 0;
        memcpy(held.commands, r->commands, sizeof held.commands);
    }
    held.sections |= r->sections & kListSections;
}

/* Under heldLock: the scalar values, which every mode sets. */
void NoteScalars(const ovdrv_config_record *r)
{
    const uint32_t s = r->sections;
    if (s & OVDRV_CFG_HTTP_PORT)
        held.http_port = r->http_port;
    if (s & OVDRV_CFG_HTTPS_PORT)
        held.https_port = r->https_port;
    if (s & OVDRV_CFG_FLAGS)
        held.flags = r->flags;
    if (s & OVDRV_CFG_WEB_FILTER_PORT)
        held.web_filter_port = r->web_filter_port;
    if (s & OVDRV_CFG_IDLE_TIMEOUT)
        held.idle_timeout = r->idle_timeout;
    if (s & OVDRV_CFG_GRACE) {
        held.grace_period = r->grace_period;
        held.grace_up_rate = r->grace_up_rate;
        held.grace_down_rate = r->grace_down_rate;
    }
    held.sections |= s & kScalarSections;
}

} // namespace

void NoteDriverConfig(uint32_t mode, const ovdrv_config_record *record)
{
    ovdrv_config_record *r = (ovdrv_config_record *)malloc(sizeof *r);
    if (!r)
        return;
    memcpy(r, record, sizeof *r); /* aligned, and out of the sender's hands */
    if (r->interface_count <= OVDRV_CFG_MAX_INTERFACES &&
        r->white_mac_count <= OVDRV_CFG_MAX_WHITE_MACS &&
        r->black_mac_count <= OVDRV_CFG_MAX_BLACK_MACS && r->site_count <= OVDRV_CFG_MAX_SITES &&
        r->command_count <= OVDRV_CFG_MAX_COMMANDS) {
        std::lock_guard<std::mutex> hold(heldLock);
        if (r->sections & OVDRV_CFG_INTERFACES)
            NoteInterfaces(mode, r);
        NoteLists(mode, r);
        NoteScalars(r);
    }
    free(r);
}

void ForgetDriverConfig()
{
    std::lock_guard<std::mutex> hold(heldLock);
    memset(&held, 0, sizeof held);
    tickSeen = false;
}

int HeldDriverConfig(ovdrv_config_record *out)
{
    std::lock_guard<std::mutex> hold(heldLock);
    memcpy(out, &held, sizeof held);
    return held.sections != 0 ? 0 : -1;
}

void WatchDriverRestart()
{
    uint32_t now = GetKernelTime();
    if (now == 0xFFFFFFFFu)
        return; /* no driver now: the next second tells */
    const bool fresh = tickSeen && now < lastTick;
    lastTick = now;
    tickSeen = true;
    if (!fresh)
        return;
    ovdrv_config_record *record = (ovdrv_config_record *)malloc(sizeof *record);
    if (!record)
        return;
    if (HeldDriverConfig(record) == 0) {
        ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
        uint32_t length = sizeof *record;
        if (DriverIoctl(OVDRV_CTL_CONFIG, &head, sizeof head, record, &length) == 0)
            LogPrintf(LOG_SERVICE, "The driver came back without its configuration: it has been "
                                   "loaded again");
        else
            LogPrintf(LOG_SERVICE, "The driver came back without its configuration and refused "
                                   "it again");
    }
    free(record);
}
