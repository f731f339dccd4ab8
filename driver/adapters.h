/*
 * adapters.h - discovery of bound adapters and the interface table: the
 * short name and addresses of each adapter from the registry, its MAC from
 * the first completed address query, address changes from the IP stack's
 * notifications, and the saved settings of unbound adapters (Ifotab).
 *
 * Bind and unbind call in on the control thread, the registry callbacks run
 * within the bind's query, notifications on the notifying thread and
 * request completions on any thread.  Iftab and Ifotab are changed only
 * under their locks, one at a time; registry reads and allocation happen
 * outside them.
 */
#ifndef DRIVER_ADAPTERS_H
#define DRIVER_ADAPTERS_H

#include "driver/binding.h"
#include "platform/tdi/tdi.h"

#include <cstdint>

#define OVDRV_NET_CLASS_GUID "{4D36E972-E325-11CE-BFC1-08002BE10318}"
#define OVDRV_REG_NETWORK "SYSTEM\\CurrentControlSet\\Control\\Network\\" OVDRV_NET_CLASS_GUID
#define OVDRV_REG_ENUM "SYSTEM\\CurrentControlSet\\Enum"
#define OVDRV_REG_SERVICES "SYSTEM\\CurrentControlSet\\Services"
#define OVDRV_REG_TCPIP_INTERFACES "\\TcpIp\\Parameters\\Interfaces\\"
#define OVDRV_DEVICE_PREFIX_LENGTH 8u /* "\DEVICE\" */
#define OVDRV_SHORT_NAME_MAX 33u
#define OVDRV_SHORT_NAME_BUFFER 128u

/* Status codes of the registry helpers. */
#define OVDRV_STATUS_INVALID_PARAMETER 0xC000000Du
#define OVDRV_STATUS_INSUFFICIENT_RESOURCES 0xC000009Au
#define OVDRV_STATUS_OBJECT_NOT_FOUND 0xC0000034u

/* At bind, once the lower adapter is open: the Iftab entry, the "New
 * adapter detected" record, the addresses and the notification handlers. */
void ov_add_adapter_nt(ov_adapter *adapter, const char *device_name);
int ov_add_adapter(uint32_t binding, uint32_t ip, uint32_t netmask, const uint8_t *mac,
                   const char *short_name, const char *guid_name);
/* At unbind: the entry goes to Ifotab, the binding's ARP-proxy entries are
 * disabled.  -1 when the binding has no entry. */
int ov_remove_adapter(uint32_t binding);

/* The short name of an adapter (its name after \DEVICE\) into out, of
 * capacity size.  OVDRV_STATUS_SUCCESS or the failure that stopped it. */
uint32_t OvGetShortAdapterName(const char *name, char *out, uint32_t size);
/* A string value under a key path of the registry store (first string of a
 * multi-string) into out, of capacity size. */
uint32_t OvGetParamString(const char *key_path, const char *value_name, char *out, uint32_t size);
/* The DWORD value under key_path + suffix; 0 when it cannot be read. */
uint32_t OvGetParamDword(const char *key_path, const char *suffix, const char *value_name);
/* The lenient dotted-address reader of the registry values; network order. */
uint32_t InetAddrStringToInt(const char *text);

uint32_t OvGetAdapterIPAddress(ov_adapter *adapter, const char *name);
uint32_t OvIpAddressCallback(const char *value, uint32_t binding);
uint32_t OvNetmaskCallback(const char *value, uint32_t binding);
uint32_t OvMacCallback(uint32_t binding, const uint8_t *mac);

void UpdateNetAddress(const tdi_address *address, const char *device_name, int add);
void OvTdiAddAddress(const tdi_address *address, const char *device_name, void *context);
void OvTdiDelAddress(const tdi_address *address, const char *device_name, void *context);
uint32_t OvTdiDeregister(tdi_handle handle);

#endif
