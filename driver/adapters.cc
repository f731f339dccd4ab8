/*
 * adapters.cc - discovery of bound adapters and their interface-table
 * entries.
 *
 * At bind the adapter gets its Iftab entry under its short name: its driver
 * service and instance number, read from the registry (or the name itself
 * for the WAN binding); the settings an earlier binding of the same short
 * name left in Ifotab come back with it, and so do its ARP-proxy records.
 * Its address and netmask come from its TCP/IP values in the registry, then
 * from the IP stack's address notifications; its MAC from the first
 * address query that passes the driver.  At unbind the entry goes back to
 * Ifotab.
 *
 * Registry values are outside input: every string is read into a bounded
 * buffer and every length checked before use.  A short name longer than
 * the table's 33 characters is cut there (and said so under bit 0x10), so
 * that the adapter is still filtered under a name.
 *
 * Locks: Iftab and Ifotab, one at a time, around their engine calls only;
 * registry reads and allocation happen outside them.  Called on the control
 * thread (bind, unbind), the notifying thread and any completion thread.
 */
#include "driver/adapters.h"

#include "driver/gate.h"
#include "driver/log.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "platform/registry/registry.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

// Size of the path buffers, terminator included. Each snprintf into one is checked against it, and
// a result of 512 or more is treated as a failure rather than used cut short.
#define PATH_MAX_CHARS 512u
// Bounds the allocation in read_strings, whose size comes from the registry. It also keeps the two
// bytes added there from overflowing the 32-bit count.
#define VALUE_MAX_BYTES 65536u

namespace
{

/* Copies text into a fixed field, zero-padded; false when it had to be
 * cut. */
bool copy_field(char *field, size_t size, const char *text)
{
    memset(field, 0, size);
    size_t n = strnlen(text, size);
    // n equal to size means no terminator was found within the field. The copy then stops one byte
    // short, and the zero left by the memset ends the string: a 4-byte field given "eth10" holds
    // "eth" and the result is false, while "eth" fits whole.
    if (n >= size) {
        memcpy(field, text, size - 1);
        return false;
    }
    memcpy(field, text, n);
    return true;
}

/* The 32-byte Ifotab key of a short name (not terminated when full). */
void ifotab_key(ovdrv_ifotab_entry *key, const char *short_name)
{
    // Clearing the whole key first pads shorter names with zeros and leaves the settings at 0.
    // Bind and unbind both build their key here, so a name longer than the key is cut alike on
    // both sides and still matches.
    memset(key, 0, sizeof *key);
    memcpy(key->short_name, short_name, strnlen(short_name, sizeof key->short_name));
}

/* Reads a registry value whole into a new buffer of *size bytes (freed with
 * delete[]); nullptr when it is missing, empty, too large or not a string. */
char *read_strings(kr_key *key, const char *name, uint32_t *size)
{
    uint32_t type = 0;
    uint32_t needed = 0;
    // The first query passes no buffer and asks just for the size, so nothing is allocated for a
    // missing, empty or oversized value.
    if (kr_query_value(key, name, &type, nullptr, &needed) != KR_OK || needed == 0 ||
        needed > VALUE_MAX_BYTES)
        return nullptr;
    // Two bytes beyond the data leave room for the terminators added below.
    char *data = new char[needed + 2];
    uint32_t got = needed;
    // The value may change between the two queries, so type and size are judged by what the second
    // one returned.
    if (kr_query_value(key, name, &type, data, &got) != KR_OK ||
        (type != KR_SZ && type != KR_MULTI_SZ) || got > needed) {
        delete[] data;
        return nullptr;
    }
    // Stored strings need not be terminated. One zero ends a plain string, and the second gives a
    // multi-string its closing empty string, so strlen on the data stays inside the buffer.
    data[got] = 0;
    data[got + 1] = 0;
    *size = got;
    return data;
}

/* Calls routine for each string of a value, in order; a missing value is
 * skipped.  A string value counts as one string. */
void for_each_string(kr_key *key, const char *name, uint32_t (*routine)(const char *, uint32_t),
                     uint32_t binding)
{
    uint32_t size = 0;
    char *data = read_strings(key, name, &size);
    if (!data)
        return;
    for (uint32_t at = 0; at < size && data[at];) {
        // The status is ignored, so one bad string does not keep the later ones from being tried.
        // The address callbacks overwrite a single field, so of several good strings the last one
        // stays.
        routine(data + at, binding);
        at += (uint32_t)strlen(data + at) + 1;
    }
    delete[] data;
}

/* Sets the ip or netmask of the binding's entry (the registry callbacks). */
uint32_t set_address_field(const char *value, uint32_t binding, bool netmask)
{
    static const char kIp[] = "OvIpAddressCallback";
    static const char kMask[] = "OvNetmaskCallback";
    const char *name = netmask ? kMask : kIp;
    OVDRV_DEBUG(OVDRV_DBG_ADAPTER,
                netmask ? "%s: Adding netmask: %s\n" : "%s: Adding Ip Address: %s\n", name, value);
    char text[64];
    // An address may have up to 31 characters and a netmask up to 63. Both fit in text with the
    // terminator, so the snprintf below cuts nothing.
    size_t limit = netmask ? 64 : 32;
    if (strnlen(value, limit) >= limit) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER,
                    netmask ? "%s: Failed to allocate memory for the new adapter netmask\n"
                            : "%s: Failed to allocate memory for the new adapter IP address\n",
                    name);
        return OVDRV_STATUS_UNSUCCESSFUL;
    }
    snprintf(text, sizeof text, "%s", value);
    // Converted before the lock is taken, which keeps the Iftab lock around the table calls.
    uint32_t address = InetAddrStringToInt(text);

    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    // Held from the search to the put. The whole entry is read, one field changed and the whole
    // entry written back, so an update by OvMacCallback or UpdateNetAddress in between would
    // otherwise be undone.
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    if (ovdrv_tab_search(OVDRV_TAB_IFTAB, &e, &e) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: Couldn't find adapter entry to update\n", name);
        return OVDRV_STATUS_UNSUCCESSFUL;
    }
    if (netmask)
        e.netmask = address;
    else
        e.ip = address;
    if (ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER,
                    netmask ? "%s: Couldn't update the adapter entry with the new netmask\n"
                            : "%s: Couldn't update the adapter entry with the new IP address\n",
                    name);
        return OVDRV_STATUS_UNSUCCESSFUL;
    }
    return OVDRV_STATUS_SUCCESS;
}

/* The instance number of a Driver value: what follows the class GUID and
 * its backslash, four digits less up to three leading zeros. */
void instance_number(const char *driver, char *out, size_t size)
{
    // Relies on the caller having checked that the GUID, a backslash and four more characters are
    // there; OvGetShortAdapterName does so before calling.
    const char *digits = driver + strlen(OVDRV_NET_CLASS_GUID) + 1;
    char four[5];
    memcpy(four, digits, 4);
    four[4] = 0;
    int skip = 0;
    // At most three zeros are dropped, so one digit is left in any case: "0012" gives "12" and
    // "0000" gives "0".
    while (skip < 3 && four[skip] == '0')
        skip++;
    snprintf(out, size, "%s", four + skip);
}

} // namespace

/* ----------------------------------------------------------- registry -- */

uint32_t OvGetParamString(const char *key_path, const char *value_name, char *out, uint32_t size)
{
    static const char kName[] = "OvGetParamString";
    if (!key_path || !value_name || !out || size == 0)
        return OVDRV_STATUS_INVALID_PARAMETER;
    kr_key *key = nullptr;
    int r = kr_open_key(KR_ROOT_MACHINE, key_path, KR_READ, &key);
    if (r != KR_OK) {
        ovdebug_print("%s: failed to open %s key (0x%08X)\n", kName, key_path, (unsigned)r);
        return OVDRV_STATUS_OBJECT_NOT_FOUND;
    }
    uint32_t length = 0;
    char *data = read_strings(key, value_name, &length);
    // Closed before the result is looked at, so both the failure and the success path leave no key
    // open.
    kr_close_key(key);
    if (!data) {
        OVDRV_DEBUG(OVDRV_DBG_WARN, "%s: %s not found under %s!\n", kName, value_name, key_path);
        return OVDRV_STATUS_OBJECT_NOT_FOUND;
    }
    // For a multi-string this is the length of the first string, since strlen stops at its
    // terminator.
    size_t n = strlen(data);
    uint32_t status = OVDRV_STATUS_SUCCESS;
    // The terminator must fit too: a buffer of 16 takes 15 characters. A longer value is refused
    // rather than cut, and out is left untouched.
    if (n >= size) {
        ovdebug_print("%s: error querying %s\\%s (0x%08X)\n", kName, key_path, value_name,
                      OVDRV_STATUS_INSUFFICIENT_RESOURCES);
        status = OVDRV_STATUS_INSUFFICIENT_RESOURCES;
    } else {
        memcpy(out, data, n + 1);
    }
    delete[] data;
    return status;
}

// A missing key, a wrong type or size and a stored 0 all give 0, so a caller cannot tell them
// apart. OvGetShortAdapterName therefore takes 0 as no instance number.
uint32_t OvGetParamDword(const char *key_path, const char *suffix, const char *value_name)
{
    char path[PATH_MAX_CHARS];
    if (snprintf(path, sizeof path, "%s%s", key_path, suffix ? suffix : "") >= (int)sizeof path)
        return 0;
    kr_key *key = nullptr;
    if (kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key) != KR_OK) {
        ovdebug_print("Failed to open %s key\n", path);
        return 0;
    }
    uint32_t value = 0;
    uint32_t type = 0;
    uint32_t size = sizeof value;
    // The query may have written something into value even when type or size is wrong, so it is
    // set back to 0 here.
    if (kr_query_value(key, value_name, &type, &value, &size) != KR_OK || type != KR_DWORD ||
        size != sizeof value)
        value = 0;
    kr_close_key(key);
    return value;
}

uint32_t InetAddrStringToInt(const char *text)
{
    uint32_t result = 0;
    const char *p = text;
    for (int group = 0; group < 4 && *p; group++) {
        uint32_t value = 0;
        while (*p && *p != '.' && *p != '\t' && *p != ' ' && *p != '\n')
            value = value * 10 + (uint32_t)(unsigned char)*p++ - (uint32_t)'0';
        result = (result << 8) + value;
        if (*p)
            p++;
    }
    uint8_t bytes[4] = {(uint8_t)(result >> 24), (uint8_t)(result >> 16), (uint8_t)(result >> 8),
                        (uint8_t)result};
    uint32_t network;
    memcpy(&network, bytes, 4);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: %s turned to 0x%x\n", "InetAddrStringToInt", text, network);
    return network;
}

// Follows the registry from the adapter's Connection key to its PnpInstanceID, and from there to
// the device's key under Enum, whose Service and instance number are joined. A Service of "netsvc"
// with a Driver ending in "\0007" gives "netsvc7".
uint32_t OvGetShortAdapterName(const char *name, char *out, uint32_t size)
{
    static const char kName[] = "OvGetShortAdapterName";
    if (!name || !out || size == 0)
        return OVDRV_STATUS_INVALID_PARAMETER;
    // The first seven characters are compared without regard to case, and a match is used as its
    // own short name without any registry read.
    if (strncasecmp(name, "NDISWAN", 7) == 0) {
        snprintf(out, size, "%s", name);
        return OVDRV_STATUS_SUCCESS;
    }
    char path[PATH_MAX_CHARS];
    char pnp[ND_CONFIG_STRING_MAX];
    if (snprintf(path, sizeof path, "%s\\%s\\Connection", OVDRV_REG_NETWORK, name) >=
            (int)sizeof path ||
        OvGetParamString(path, "PnpInstanceID", pnp, sizeof pnp) != OVDRV_STATUS_SUCCESS) {
        ovdebug_print("%s: can't retrieve PnpInstanceID for %s!\n", kName, name);
        return OVDRV_STATUS_OBJECT_NOT_FOUND;
    }
    char service[ND_CONFIG_STRING_MAX];
    char driver[ND_CONFIG_STRING_MAX];
    if (snprintf(path, sizeof path, "%s\\%s", OVDRV_REG_ENUM, pnp) >= (int)sizeof path ||
        OvGetParamString(path, "Service", service, sizeof service) != OVDRV_STATUS_SUCCESS) {
        ovdebug_print("%s: can't retrieve Service for %s!\n", kName, name);
        return OVDRV_STATUS_OBJECT_NOT_FOUND;
    }
    char number[16];
    // DrvInst is tried just when Driver cannot be read. A Driver that is present but belongs to
    // another class, or is too short, ends the search with a failure.
    if (OvGetParamString(path, "Driver", driver, sizeof driver) == OVDRV_STATUS_SUCCESS) {
        const size_t guid = strlen(OVDRV_NET_CLASS_GUID);
        if (strncasecmp(driver, OVDRV_NET_CLASS_GUID, guid) != 0) {
            ovdebug_print("%s: Driver for %s is not from class net!\n", kName, name);
            return OVDRV_STATUS_UNSUCCESSFUL;
        }
        // Five more characters are the backslash and the four digits that instance_number copies
        // without a check of its own.
        if (strlen(driver) < guid + 5) {
            ovdebug_print("%s: Driver name for %s too short!\n", kName, name);
            return OVDRV_STATUS_UNSUCCESSFUL;
        }
        instance_number(driver, number, sizeof number);
    } else {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: Driver value not found using DrvInst\n", kName);
        uint32_t instance = OvGetParamDword(path, "", "DrvInst");
        if (instance == 0) {
            ovdebug_print("%s: can't retrieve DrvInst for %s!\n", kName, name);
            return OVDRV_STATUS_UNSUCCESSFUL;
        }
        snprintf(number, sizeof number, "%u", instance);
    }
    char short_name[OVDRV_SHORT_NAME_BUFFER];
    size_t service_length = strlen(service);
    size_t number_length = strlen(number);
    // Equality is refused as well, because the terminator needs the last byte. The two memcpy
    // calls below depend on this test.
    if (service_length + number_length >= sizeof short_name) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: ShortNameBuffer for %s does not fit\n", kName, name);
        return OVDRV_STATUS_UNSUCCESSFUL;
    }
    memcpy(short_name, service, service_length);
    memcpy(short_name + service_length, number, number_length + 1);
    OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: ShortNameBuffer for %s is %s (added %s)\n", kName, name,
                short_name, number);
    // Cuts silently when out is smaller than the name. ov_add_adapter_nt and UpdateNetAddress both
    // pass OVDRV_SHORT_NAME_BUFFER bytes, the size of short_name itself, so their copies are
    // whole.
    snprintf(out, size, "%s", short_name);
    return OVDRV_STATUS_SUCCESS;
}

/* ---------------------------------------------------- interface table -- */

int ov_add_adapter(uint32_t binding, uint32_t ip, uint32_t netmask, const uint8_t *mac,
                   const char *short_name, const char *guid_name)
{
    static const char kName[] = "ov_add_adapter";
    ovdrv_ifotab_entry saved;
    ifotab_key(&saved, short_name);
    bool was_bound;
    {
        // Search and delete share one hold of the lock, so the saved settings are taken once. The
        // block ends before Iftab is locked, so the two locks are not held together.
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFOTAB));
        was_bound = ovdrv_tab_search(OVDRV_TAB_IFOTAB, &saved, &saved) == 0;
        if (was_bound)
            ovdrv_tab_delete(OVDRV_TAB_IFOTAB, &saved);
    }
    if (!was_bound) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER,
                    "%s: couldn't find the adapter %s in the disabled adapters table\n", kName,
                    short_name);
        // An adapter without saved settings starts as external and without a virtual gateway.
        // ovdrv_arp_filter passes over external interfaces, so no ARP is answered on it until its
        // settings change.
        saved.external = 1;
        saved.gateway = 0;
        saved.gateway_mask = 0;
    }

    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        /* a MAC stored by an address query before the bind ended stays */
        if (ovdrv_tab_search(OVDRV_TAB_IFTAB, &e, &e) != 0)
            memcpy(e.mac, mac, 6);
        e.binding = binding;
        // Unlike the MAC, an address already in the entry is replaced. At bind both values are 0,
        // and OvGetAdapterIPAddress fills them in afterwards.
        e.ip = ip;
        e.netmask = netmask;
        e.external = saved.external;
        copy_field(e.short_name, sizeof e.short_name, short_name);
        copy_field(e.guid_name, sizeof e.guid_name, guid_name);
        e.gateway = saved.gateway;
        e.gateway_mask = saved.gateway_mask;
        if (ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e) != 0) {
            OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: failed to add adapter %s handle 0x%x\n", kName,
                        short_name, binding);
            return -1;
        }
    }
    if (was_bound && saved.external == 0)
        ovdrv_gate_roles_known(); /* the role it had before (or kept over a restart) */
    // saved still carries the binding from before the unbind. The ARP-proxy records naming it are
    // moved to the new binding and enabled again. This comes after the Iftab put so that
    // ovdrv_reroute can find an interface for the binding the records now name.
    if (was_bound)
        ovdrv_arp_refresh(&saved, binding);
    return 0;
}

int ov_remove_adapter(uint32_t binding)
{
    static const char kName[] = "ov_remove_adapter";
    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        // The search copies out the role, gateway and name before the delete, which would
        // otherwise lose what Ifotab is to keep.
        if (ovdrv_tab_search(OVDRV_TAB_IFTAB, &e, &e) != 0) {
            OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: coudn't find adapter. Handle 0x%x\n", kName,
                        binding);
            return -1;
        }
        if (ovdrv_tab_delete(OVDRV_TAB_IFTAB, &e) != 0) {
            OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: failed to remove adapter. Handle 0x%x\n", kName,
                        binding);
            return -1;
        }
    }
    ovdrv_ifotab_entry saved;
    // One byte longer than the field, so the name is terminated for ifotab_key even if the field
    // is full.
    char name[sizeof e.short_name + 1];
    memcpy(name, e.short_name, sizeof e.short_name);
    name[sizeof e.short_name] = 0;
    ifotab_key(&saved, name);
    // The old binding is saved because the ARP-proxy records still name it; at the next bind
    // ovdrv_arp_refresh finds them by it.
    saved.binding = binding;
    saved.external = e.external;
    saved.gateway = e.gateway;
    saved.gateway_mask = e.gateway_mask;
    int put;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFOTAB));
        put = ovdrv_tab_put_copy(OVDRV_TAB_IFOTAB, &saved);
    }
    if (put != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: failed to save a disabled adapter. Handle 0x%x\n",
                    kName, binding);
        return -1;
    }
    // The records are disabled rather than removed, so that a later bind under the same short name
    // can enable them. Meanwhile ovdrv_reroute cancels any rerouting to them.
    ovdrv_arp_disable(binding);
    return 0;
}

void ov_add_adapter_nt(ov_adapter *adapter, const char *device_name)
{
    static const char kName[] = "ov_add_adapter_nt";
    // At least one character must follow the 8-character prefix: "\DEVICE\NDISWANIP" leaves
    // "NDISWANIP". A null or shorter name adds no adapter.
    if (!device_name || strlen(device_name) <= OVDRV_DEVICE_PREFIX_LENGTH)
        return;
    const char *name = device_name + OVDRV_DEVICE_PREFIX_LENGTH;
    char short_name[OVDRV_SHORT_NAME_BUFFER];
    if (OvGetShortAdapterName(name, short_name, sizeof short_name) != OVDRV_STATUS_SUCCESS)
        return;
    // UpdateNetAddress cuts at the same length. The two must stay alike, or an address
    // notification would no longer find the entry of an adapter with a long name.
    if (strlen(short_name) > OVDRV_SHORT_NAME_MAX) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: short name %s cut to %u characters\n", kName,
                    short_name, OVDRV_SHORT_NAME_MAX);
        short_name[OVDRV_SHORT_NAME_MAX] = 0;
    }
    // Counted with the prefix, so the name stored as guid_name has at most 39 characters. A braced
    // GUID has 38, which makes 46 with the prefix and passes.
    if (strlen(device_name) >= 48) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: device name %s is too long\n", kName, device_name);
        return;
    }
    // Stands for a MAC not yet known; OvMacCallback stores the real one.
    const uint8_t no_mac[6] = {0, 0, 0, 0, 0, 0};
    // Must come before OvGetAdapterIPAddress, because the registry callbacks update an existing
    // entry and fail when the binding has none.
    ov_add_adapter(adapter->binding.load(), 0, 0, no_mac, short_name, name);
    ovdrv_log("New adapter detected: %s", short_name);
    OvGetAdapterIPAddress(adapter, name);
}

uint32_t OvGetAdapterIPAddress(ov_adapter *adapter, const char *name)
{
    // This exact name, case included, gets neither registry addresses nor notification handlers,
    // and still counts as success.
    if (strcmp(name, "NDISWANIP") == 0)
        return OVDRV_STATUS_SUCCESS;
    char path[PATH_MAX_CHARS];
    if (snprintf(path, sizeof path, "%s%s%s", OVDRV_REG_SERVICES, OVDRV_REG_TCPIP_INTERFACES,
                 name) >= (int)sizeof path)
        return OVDRV_STATUS_UNSUCCESSFUL;
    uint32_t status = OVDRV_STATUS_SUCCESS;
    kr_key *key = nullptr;
    if (kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key) == KR_OK) {
        uint32_t binding = adapter->binding.load();
        for_each_string(key, "IPAddress", OvIpAddressCallback, binding);
        for_each_string(key, "SubnetMask", OvNetmaskCallback, binding);
        for_each_string(key, "DhcpIPAddress", OvIpAddressCallback, binding);
        for_each_string(key, "DhcpSubnetMask", OvNetmaskCallback, binding);
        kr_close_key(key);
    } else {
        // Not a reason to stop: the handlers are registered all the same, so an address can still
        // arrive by notification. The status returned tells how the registry part went, not the
        // registration.
        status = OVDRV_STATUS_OBJECT_NOT_FOUND;
    }
    tdi_client client = {2, 0, path, OvTdiAddAddress, OvTdiDelAddress, nullptr};
    tdi_register_pnp_handlers(&client, &adapter->tdi);
    return status;
}

// This and OvNetmaskCallback give set_address_field the two-argument form that for_each_string
// calls.
uint32_t OvIpAddressCallback(const char *value, uint32_t binding)
{
    return set_address_field(value, binding, false);
}

uint32_t OvNetmaskCallback(const char *value, uint32_t binding)
{
    return set_address_field(value, binding, true);
}

uint32_t OvMacCallback(uint32_t binding, const uint8_t *mac)
{
    static const char kName[] = "OvMacCallback";
    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    // Search and put stay under one hold, so a bind in progress either sees the MAC stored here or
    // has already put its entry, to which the MAC is then added.
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    if (ovdrv_tab_search(OVDRV_TAB_IFTAB, &e, &e) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: Couldn't find adapter. Making a new entry\n", kName);
        // An address query can complete before ov_add_adapter has put its entry. The new entry
        // then holds just the binding and the MAC, and ov_add_adapter keeps that MAC when it fills
        // in the rest.
        memset(&e, 0, sizeof e);
        e.binding = binding;
    }
    memcpy(e.mac, mac, 6);
    if (ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER,
                    "%s: Couldn't update the adapter entry with the new MAC address\n", kName);
        return OVDRV_STATUS_UNSUCCESSFUL;
    }
    return OVDRV_STATUS_SUCCESS;
}

/* ------------------------------------------------- address notifications -- */

void UpdateNetAddress(const tdi_address *address, const char *device_name, int add)
{
    static const char kName[] = "UpdateNetAddress";
    const size_t prefix = strlen(TDI_DEVICE_PREFIX);
    // Six bytes are the least that can hold an IP address here: two bytes come first and the four
    // address bytes follow, as the copy from offset 2 below needs.
    if (!address || address->type != TDI_ADDRESS_TYPE_IP || address->length < 6 || !device_name ||
        strlen(device_name) <= prefix)
        return;
    const char *name = device_name + prefix;
    char short_name[OVDRV_SHORT_NAME_BUFFER];
    if (OvGetShortAdapterName(name, short_name, sizeof short_name) != OVDRV_STATUS_SUCCESS)
        return;
    // Cut just as at bind, so that the comparison with the stored name can match.
    if (strlen(short_name) > OVDRV_SHORT_NAME_MAX)
        short_name[OVDRV_SHORT_NAME_MAX] = 0;

    uint32_t netmask = 0;
    char path[PATH_MAX_CHARS];
    char text[64];
    // The netmask is looked up for an added address alone. A path that does not fit skips the
    // lookup and leaves the mask 0.
    if (add && snprintf(path, sizeof path, "%s%s%s", OVDRV_REG_SERVICES, OVDRV_REG_TCPIP_INTERFACES,
                        name) < (int)sizeof path) {
        if (OvGetParamString(path, "SubnetMask", text, sizeof text) == OVDRV_STATUS_SUCCESS)
            netmask = InetAddrStringToInt(text);
        // The DHCP mask is a fallback for a static mask that is missing or 0. Here a nonzero
        // static mask wins, whereas the bind pass lets the DHCP value replace it.
        if (netmask == 0 &&
            OvGetParamString(path, "DhcpSubnetMask", text, sizeof text) == OVDRV_STATUS_SUCCESS)
            netmask = InetAddrStringToInt(text);
    }
    uint32_t ip;
    // Copied as bytes, so the address stays in network order like the values from
    // InetAddrStringToInt.
    memcpy(&ip, address->address + 2, 4);

    const uint32_t kMaxEntries = 32;
    ovdrv_iftab_entry entries[kMaxEntries];
    uint32_t count = 0, words = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    // Taken after the registry reads and held over the walk and the put, so that the copy written
    // back is not older than the entry it replaces.
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    if (ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &cursor, entries, kMaxEntries, &count, &words) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to iterate interfaces table\n", kName);
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        ovdrv_iftab_entry &e = entries[i];
        // A notification carries a device name and no binding, so the entry is found by short name
        // instead of by its key.
        if (strncmp(e.short_name, short_name, sizeof e.short_name) != 0)
            continue;
        // Removal clears both fields without comparing the removed address with the stored one.
        // The rest of the entry, such as MAC, role and gateway, is put back unchanged.
        e.ip = add ? ip : 0;
        e.netmask = add ? netmask : 0;
        if (ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e) != 0)
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to update adapter %s information\n", kName,
                        short_name);
        // The first entry with the name ends the walk. When none matches, nothing is changed.
        return;
    }
}

// This and OvTdiDelAddress are the handlers registered by OvGetAdapterIPAddress. They differ in
// the add flag alone and ignore the context.
void OvTdiAddAddress(const tdi_address *address, const char *device_name, void *)
{
    UpdateNetAddress(address, device_name, 1);
}

void OvTdiDelAddress(const tdi_address *address, const char *device_name, void *)
{
    UpdateNetAddress(address, device_name, 0);
}

uint32_t OvTdiDeregister(tdi_handle handle)
{
    // Handle 0 is refused here without calling the stack; for any other handle the caller gets the
    // stack's own status.
    if (handle == 0)
        return OVDRV_STATUS_UNSUCCESSFUL;
    return tdi_deregister_pnp_handlers(handle);
}
