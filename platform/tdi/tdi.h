/*
 * tdi.h - address notifications of the IP stack.
 *
 * A client registers a pair of handlers and is told of every IPv4 address
 * that is added to or removed from an interface of the IP stack, with the
 * device name of the transport's binding to that interface
 * ("\Device\Tcpip_" followed by the adapter's name).  Every registration
 * receives every notification.
 *
 * The core (tdi.cc) keeps the registrations and delivers notifications to
 * them; a backend feeds it: tdi_linux.h watches rtnetlink address events on
 * the interfaces it is told of, and tests call tdi_deliver themselves.
 *
 * Thread safety: every call may be made from any thread.  Handlers run on
 * the delivering thread, without any lock of this layer held, so a handler
 * may deregister (itself or another client); a client that deregisters is
 * not called again once tdi_deregister_pnp_handlers has returned.
 */
#ifndef PLATFORM_TDI_TDI_H
#define PLATFORM_TDI_TDI_H

#include <cstdint>

#define TDI_ADDRESS_TYPE_IP 2u
#define TDI_ADDRESS_LENGTH_IP 14u
#define TDI_DEVICE_PREFIX "\\Device\\Tcpip_" /* 14 characters */

#define TDI_STATUS_SUCCESS 0x00000000u
#define TDI_STATUS_UNSUCCESSFUL 0xC0000001u

/* One transport address.  For TDI_ADDRESS_TYPE_IP: the port (2 bytes,
 * network order, 0), the IPv4 address (4 bytes, network order), 8 zeros. */
struct tdi_address {
    uint16_t length; /* bytes of address used */
    uint16_t type;   /* TDI_ADDRESS_TYPE_* */
    uint8_t address[TDI_ADDRESS_LENGTH_IP];
};

typedef void (*tdi_address_handler)(const tdi_address *address, const char *device_name,
                                    void *context);

struct tdi_client {
    uint16_t major_version;  /* 2 */
    uint16_t minor_version;  /* 0 */
    const char *client_name; /* copied */
    tdi_address_handler add_address;
    tdi_address_handler del_address;
    void *context; /* given to the handlers */
};

typedef uint32_t tdi_handle; /* 0 is never a registration */

/* Registers the client's handlers.  TDI_STATUS_SUCCESS and *handle, or
 * TDI_STATUS_UNSUCCESSFUL with *handle 0 (no handler, or the table of 64
 * registrations is full). */
uint32_t tdi_register_pnp_handlers(const tdi_client *client, tdi_handle *handle);
/* Removes a registration; TDI_STATUS_UNSUCCESSFUL for 0 or one not
 * registered.  Waits for a handler of it that runs on another thread. */
uint32_t tdi_deregister_pnp_handlers(tdi_handle handle);

/* Delivers one notification to every registration (backends and tests). */
void tdi_deliver(const tdi_address *address, const char *device_name, bool add);
/* Builds an IP address record (ip in network order). */
void tdi_make_ip_address(tdi_address *address, uint32_t ip);

#endif
