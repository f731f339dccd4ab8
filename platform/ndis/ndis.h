/*
 * ndis.h - the network-driver interface the packet filter driver sits on.
 *
 * The driver is an intermediate driver with two edges: a protocol edge that
 * opens each lower adapter (a binding) and a miniport edge that offers one
 * virtual adapter per binding (a miniport handle) to the protocols above.
 * It registers both edges with their handler tables, and from then on the
 * backend calls those handlers: bind and unbind, receive indications from
 * below, sends from above, requests, status indications, PnP events.
 *
 * The driver moves frames as packet descriptors: a descriptor from a packet
 * pool with a chain of buffer descriptors, each describing memory the owner
 * of the packet allocated.  A descriptor carries a protocol area (the size
 * given to its pool, for the protocol edge that allocated it), a miniport
 * area, an out-of-band block, a per-packet information area and send flags.
 * Packets are sent down on a lower binding or indicated up on a virtual
 * adapter's miniport handle; their owner learns of the end of a send or of
 * the return of an indicated packet through its handlers.
 *
 * Pools, descriptors, chains, events and the protocol configuration (read
 * from the registry store) are the same for every backend (nd_core); the
 * rest is the backend's:
 *   - mem (ndis_mem.h): tests bind adapters, inject frames, capture what
 *     goes up or down, program answers, make calls pend or fail;
 *   - linux (ndis_linux.h): AF_PACKET lower adapters and veth upper devices.
 *
 * Handles that records keep in 32-bit fields (bindings, miniport handles)
 * are small integers with a generation, never pointers; 0 is never a handle.
 *
 * Completions: a call that returns ND_STATUS_PENDING finishes later through
 * the matching completion handler, on a backend thread or on the thread that
 * completes it (mem); a call that returns anything else has finished and no
 * completion follows.  A completion may run before the pending call returns.
 *
 * Thread safety: every call may be made from any thread at once.  One packet
 * is used by one thread at a time (its owner's).  Handlers are never called
 * with a lock of this layer held.
 */
#ifndef PLATFORM_NDIS_NDIS_H
#define PLATFORM_NDIS_NDIS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

typedef uint32_t nd_status;
#define ND_STATUS_SUCCESS 0x00000000u
#define ND_STATUS_PENDING 0x00000103u
#define ND_STATUS_FAILURE 0xC0000001u
#define ND_STATUS_RESOURCES 0xC000009Au
#define ND_STATUS_INVALID_LENGTH 0xC0010014u
#define ND_STATUS_INVALID_HANDLE 0xC0000008u
#define ND_STATUS_NOT_SUPPORTED 0xC00000BBu
#define ND_STATUS_UNSUPPORTED_MEDIA 0xC001001Eu
#define ND_STATUS_ADAPTER_NOT_FOUND 0xC0010006u
#define ND_STATUS_NOT_ACCEPTED 0x00010003u
#define ND_STATUS_CLOSING 0xC0010002u
#define ND_STATUS_BUFFER_TOO_SHORT 0xC0010016u
/* status indications */
#define ND_STATUS_MEDIA_CONNECT 0x4001000Bu
#define ND_STATUS_MEDIA_DISCONNECT 0x4001000Cu

#define ND_PENDING(s) ((s) == ND_STATUS_PENDING)

typedef uint32_t nd_handle; /* binding or miniport handle; 0 = none */

struct nd_packet;
struct nd_buffer;
struct nd_packet_pool;
struct nd_buffer_pool;

/* Offload state of a frame: what the IP stack or the lower interface left
 * to whoever handles the frame last.  With ND_OFFLOAD_CSUM_PARTIAL the
 * transport checksum field (csum_start + csum_offset bytes into the frame)
 * holds only the sum of the pseudo header, not complemented; whoever
 * finishes it sums the bytes from csum_start to the frame's end (the field
 * included) and stores the complement.  ND_OFFLOAD_CSUM_VALID: the checksums
 * were checked when the frame came in.  A super-frame (gso_type not
 * ND_GSO_NONE) is cut into segments of gso_size bytes of payload on its way
 * out, each behind a copy of the first hdr_len bytes (the headers). */
struct nd_offload {
    uint8_t flags;    /* ND_OFFLOAD_* */
    uint8_t gso_type; /* ND_GSO_*, with ND_GSO_ECN */
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
#define ND_OFFLOAD_CSUM_PARTIAL 0x1u
#define ND_OFFLOAD_CSUM_VALID 0x2u
#define ND_GSO_NONE 0u
#define ND_GSO_TCPV4 1u
#define ND_GSO_UDP 3u
#define ND_GSO_TCPV6 4u
#define ND_GSO_UDP_L4 5u
#define ND_GSO_ECN 0x80u

/* Out-of-band block of a packet. */
struct nd_oob {
    uint32_t header_size;     /* MAC header length of the frame */
    nd_status status;         /* status of an indicated packet, or of a send */
    const void *media_info;   /* media-specific information, or nullptr */
    uint32_t media_info_size; /* its size in bytes */
    nd_offload offload;       /* all zero for a frame with nothing left to do */
};

#define ND_PACKET_INFO_SLOTS 8 /* per-packet information slots */
#define ND_MINIPORT_AREA_WORDS 4

/* Send flags of a packet. */
#define ND_FLAG_DONT_LOOPBACK 0x1 /* not to be looped back to local protocols */

/* ---------------------------------------------------------------- pools -- */

/* Creates a pool of count descriptors that can grow by overflow more, each
 * with a protocol area of proto_area_size bytes (at most 64, rounded up to a
 * multiple of 4; zeroed at allocation).  Returns ND_STATUS_SUCCESS and the
 * pool, or ND_STATUS_RESOURCES and nullptr. */
nd_status nd_packet_pool_create(nd_packet_pool **pool, uint32_t count, uint32_t overflow,
                                uint32_t proto_area_size);
/* Frees the pool.  Descriptors still out are reported on stderr and leaked
 * (their memory stays valid). */
void nd_packet_pool_free(nd_packet_pool *pool);
/* Descriptors of the pool now allocated. */
uint32_t nd_packet_pool_in_use(const nd_packet_pool *pool);

/* Creates a pool of count buffer descriptors (no overflow). */
nd_status nd_buffer_pool_create(nd_buffer_pool **pool, uint32_t count);
void nd_buffer_pool_free(nd_buffer_pool *pool);
uint32_t nd_buffer_pool_in_use(const nd_buffer_pool *pool);

/* ---------------------------------------------------------- descriptors -- */

/* Takes a descriptor: empty chain, zeroed protocol and miniport areas, OOB
 * block and information area, no flags.  On failure returns nullptr and
 * *status = ND_STATUS_RESOURCES (pool and overflow exhausted). */
nd_packet *nd_packet_alloc(nd_packet_pool *pool, nd_status *status);
/* Gives the descriptor back to its pool.  The buffers still chained are not
 * freed (their owner frees them first). */
void nd_packet_free(nd_packet *packet);
/* Clears the chain, flags and OOB block of a descriptor for reuse. */
void nd_packet_reinit(nd_packet *packet);
/* The pool a descriptor came from. */
nd_packet_pool *nd_packet_pool_of(const nd_packet *packet);

/* Areas of a descriptor; the pointers stay valid while it is allocated. */
uint32_t *nd_packet_proto_area(nd_packet *packet);
uint32_t *nd_packet_miniport_area(nd_packet *packet); /* ND_MINIPORT_AREA_WORDS */
nd_oob *nd_packet_oob(nd_packet *packet);
void **nd_packet_info(nd_packet *packet); /* ND_PACKET_INFO_SLOTS slots */
void nd_packet_clear_info(nd_packet *packet);
uint32_t nd_packet_flags(const nd_packet *packet);
void nd_packet_set_flags(nd_packet *packet, uint32_t flags);

/* Buffer descriptors over memory that the caller owns.  On failure nullptr
 * and *status = ND_STATUS_RESOURCES. */
nd_buffer *nd_buffer_alloc(nd_buffer_pool *pool, nd_status *status, void *address, uint32_t length);
/* Gives the descriptor back; the memory under it stays the caller's. */
void nd_buffer_free(nd_buffer *buffer);
/* Address and length of the memory described. */
void nd_buffer_query(const nd_buffer *buffer, void **address, uint32_t *length);
nd_buffer *nd_buffer_next(const nd_buffer *buffer);

/* Buffer chains.  Chaining or unchaining marks the packet's counts invalid. */
void nd_packet_chain_back(nd_packet *packet, nd_buffer *buffer);
void nd_packet_chain_front(nd_packet *packet, nd_buffer *buffer);
/* Unchains and returns the first buffer, nullptr for an empty chain. */
nd_buffer *nd_packet_unchain_front(nd_packet *packet);
nd_buffer *nd_packet_first_buffer(const nd_packet *packet);
/* Buffer count and total length of the chain, computed when not valid and
 * kept until the chain changes.  Either pointer may be nullptr. */
void nd_packet_query(nd_packet *packet, uint32_t *buffer_count, uint32_t *total_length);
bool nd_packet_counts_valid(const nd_packet *packet);

/* Copies up to count bytes from src (from src_offset) to dst (from
 * dst_offset), across buffer boundaries on both sides, no further than either
 * chain reaches.  Returns the number of bytes copied. */
uint32_t nd_copy_packet_to_packet(nd_packet *dst, uint32_t dst_offset, uint32_t count,
                                  nd_packet *src, uint32_t src_offset);

/* Makes dst describe src's buffer chain without taking the buffers over:
 * they stay chained to src, and dst must be reinitialised (nd_packet_reinit)
 * or freed before src's owner changes or frees the chain.  A repackaged
 * pass-through send is made this way. */
void nd_packet_share_chain(nd_packet *dst, nd_packet *src);
/* Copies the per-packet information slots of src into dst. */
void nd_packet_copy_info(nd_packet *dst, nd_packet *src);

/* -------------------------------------------------------------- handles -- */

/* Handlers of a binding or miniport handle, called by the backend on one of
 * its threads or, in the mem backend, on the thread that completes. */
struct nd_handle_ops {
    /* a packet sent on a binding is done with; it is the sender's again */
    void (*send_complete)(void *context, nd_packet *packet, nd_status status);
    /* a packet indicated on a miniport handle has been returned */
    void (*return_packet)(void *context, nd_packet *packet);
};

/* ------------------------------------------------------ send, indicate -- */

/* Sends count packets down on a lower binding.  Returns how many were taken:
 * all of them, or 0 when the binding is not open, in which case every packet
 * stays the caller's with ND_STATUS_INVALID_HANDLE in its OOB status.  Each
 * packet taken comes back through the binding's send_complete with its
 * status. */
uint32_t nd_send_packets(nd_handle binding, nd_packet **packets, uint32_t count);
/* Indicates count packets up on a miniport handle, as received frames, each
 * with the status in its OOB block.  Returns how many were taken, as above;
 * each packet taken comes back through the handle's return_packet. */
uint32_t nd_indicate_receive(nd_handle miniport, nd_packet **packets, uint32_t count);

/* Sends one packet down on a lower binding.  ND_STATUS_PENDING: it comes
 * back through the binding's send_complete.  Any other status: the send is
 * over and the packet is the caller's again (no completion follows). */
void nd_send(nd_status *status, nd_handle binding, nd_packet *packet);

/* ---------------------------------------------------- media and power -- */

typedef uint32_t nd_medium;
#define ND_MEDIUM_802_3 0u
#define ND_MEDIUM_802_5 1u
#define ND_MEDIUM_FDDI 2u
#define ND_MEDIUM_WAN 3u
#define ND_MEDIUM_LOCALTALK 4u
#define ND_MEDIUM_ATM 7u

/* Device power states. */
#define ND_DEVICE_UNSPECIFIED 0u
#define ND_DEVICE_D0 1u /* working */
#define ND_DEVICE_D1 2u
#define ND_DEVICE_D2 3u
#define ND_DEVICE_D3 4u

/* --------------------------------------------------------------- requests -- */

/* Object identifiers the driver and the backends use. */
#define ND_OID_GEN_SUPPORTED_LIST 0x00010101u
#define ND_OID_GEN_MEDIA_SUPPORTED 0x00010103u
#define ND_OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106u /* 4 bytes: MTU without header */
#define ND_OID_GEN_LINK_SPEED 0x00010107u         /* 4 bytes: units of 100 bit/s */
#define ND_OID_GEN_CURRENT_PACKET_FILTER 0x0001010Eu
#define ND_OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111u
#define ND_OID_GEN_MAC_OPTIONS 0x00010113u          /* 4 bytes: ND_MAC_OPTION_* */
#define ND_OID_GEN_MEDIA_CONNECT_STATUS 0x00010114u /* 4 bytes: 0 connected, 1 not */
#define ND_OID_GEN_SUPPORTED_GUIDS 0x00010117u
#define ND_OID_GEN_XMIT_OK 0x00020101u /* 4 or 8 bytes: frames sent */
#define ND_OID_GEN_RCV_OK 0x00020102u  /* 4 or 8 bytes: frames received */
#define ND_OID_802_3_PERMANENT_ADDRESS 0x01010101u
#define ND_OID_802_3_CURRENT_ADDRESS 0x01010102u /* 6 bytes */
#define ND_OID_802_3_MULTICAST_LIST 0x01010103u
#define ND_OID_PNP_CAPABILITIES 0xFD010100u
#define ND_OID_PNP_SET_POWER 0xFD010101u   /* 4 bytes: ND_DEVICE_* */
#define ND_OID_PNP_QUERY_POWER 0xFD010102u /* 4 bytes: ND_DEVICE_* */
#define ND_OID_TCP_TASK_OFFLOAD 0xFC010201u

#define ND_MAC_OPTION_COPY_LOOKAHEAD 0x1u
#define ND_MAC_OPTION_RECEIVE_SERIALIZED 0x2u
#define ND_MAC_OPTION_TRANSFERS_NOT_PEND 0x4u
#define ND_MAC_OPTION_NO_LOOPBACK 0x8u

#define ND_MEDIA_STATE_CONNECTED 0u
#define ND_MEDIA_STATE_DISCONNECTED 1u

/* Answer to ND_OID_PNP_CAPABILITIES: 16 bytes. */
struct nd_pnp_capabilities {
    uint32_t flags;
    uint32_t min_magic_packet_wake_up; /* ND_DEVICE_* */
    uint32_t min_pattern_wake_up;
    uint32_t min_link_change_wake_up;
};
static_assert(sizeof(nd_pnp_capabilities) == 16, "nd_pnp_capabilities");

#define ND_REQUEST_QUERY 0u
#define ND_REQUEST_SET 1u

/* A query or set request passed to a lower binding.  The buffer is the
 * caller's and must stay valid until the request has finished. */
struct nd_request {
    uint32_t type; /* ND_REQUEST_* */
    uint32_t oid;
    void *buffer;
    uint32_t length;
    uint32_t bytes_done;   /* out: bytes written (query) or read (set) */
    uint32_t bytes_needed; /* out: bytes the answer needs, when too short */
};

/* Passes a request to the lower adapter.  ND_STATUS_PENDING: it finishes
 * through the binding's request_complete. */
void nd_send_request(nd_status *status, nd_handle binding, nd_request *request);

/* -------------------------------------------------------------- PnP -- */

#define ND_NET_EVENT_SET_POWER 0u   /* buffer: 4 bytes, the new ND_DEVICE_* */
#define ND_NET_EVENT_QUERY_POWER 1u /* buffer: 4 bytes */
#define ND_NET_EVENT_QUERY_REMOVE 2u
#define ND_NET_EVENT_CANCEL_REMOVE 3u
#define ND_NET_EVENT_RECONFIGURE 4u
#define ND_NET_EVENT_BIND_LIST 5u
#define ND_NET_EVENT_BINDS_COMPLETE 6u

struct nd_pnp_event {
    uint32_t code; /* ND_NET_EVENT_* */
    void *buffer;
    uint32_t length;
};

/* --------------------------------------------------------- handler tables -- */

/* The protocol edge.  context is the binding context given at open (the
 * driver's adapter block). */
struct nd_protocol_chars {
    uint8_t major_version;
    uint8_t minor_version;
    const char *name;
    void (*open_adapter_complete)(void *context, nd_status status, nd_status open_error);
    void (*close_adapter_complete)(void *context, nd_status status);
    void (*send_complete)(void *context, nd_packet *packet, nd_status status);
    void (*transfer_data_complete)(void *context, nd_packet *packet, nd_status status,
                                   uint32_t bytes_transferred);
    void (*reset_complete)(void *context, nd_status status);
    void (*request_complete)(void *context, nd_request *request, nd_status status);
    /* A frame: header_length bytes of MAC header, then lookahead_length of
     * the packet_size bytes behind it.  Both pointers are valid during the
     * call only; the rest comes with nd_transfer_data(receive_context). */
    nd_status (*receive)(void *context, void *receive_context, const uint8_t *header,
                         uint32_t header_length, const uint8_t *lookahead,
                         uint32_t lookahead_length, uint32_t packet_size);
    void (*receive_complete)(void *context);
    void (*status)(void *context, nd_status status, const void *buffer, uint32_t size);
    void (*status_complete)(void *context);
    /* A whole packet, the backend's; valid during the call.  Returns how
     * many references the protocol keeps (the driver keeps none: 0). */
    int (*receive_packet)(void *context, nd_packet *packet);
    /* config_section: the protocol's configuration of this adapter, for
     * nd_open_protocol_configuration. */
    void (*bind_adapter)(nd_status *status, void *bind_context, const char *device_name,
                         const void *config_section, const void *system_specific);
    void (*unbind_adapter)(nd_status *status, void *context, void *unbind_context);
    /* context is nullptr for an event that concerns no binding */
    nd_status (*pnp_event)(void *context, nd_pnp_event *event);
    void (*unload)();
};

/* The miniport edge.  context is the miniport context given with
 * nd_miniport_set_attributes (the driver's adapter block). */
struct nd_miniport_chars {
    uint8_t major_version;
    uint8_t minor_version;
    nd_status (*initialize)(nd_status *open_error, uint32_t *selected_medium,
                            const nd_medium *media, uint32_t media_count, nd_handle miniport,
                            void *config_context);
    nd_status (*query_information)(void *context, uint32_t oid, void *buffer, uint32_t length,
                                   uint32_t *bytes_written, uint32_t *bytes_needed);
    nd_status (*set_information)(void *context, uint32_t oid, void *buffer, uint32_t length,
                                 uint32_t *bytes_read, uint32_t *bytes_needed);
    nd_status (*reset)(int *addressing_reset, void *context);
    nd_status (*transfer_data)(nd_packet *packet, uint32_t *bytes_transferred, void *context,
                               void *receive_context, uint32_t offset, uint32_t count);
    void (*halt)(void *context);
    void (*return_packet)(void *context, nd_packet *packet);
    void (*send_packets)(void *context, nd_packet **packets, uint32_t count);
};

/* Miniport attribute flags. */
#define ND_ATTR_IGNORE_PACKET_TIMEOUT 0x01u
#define ND_ATTR_IGNORE_REQUEST_TIMEOUT 0x02u
#define ND_ATTR_INTERMEDIATE_DRIVER 0x10u
#define ND_ATTR_DESERIALIZE 0x20u
#define ND_ATTR_NO_HALT_ON_SUSPEND 0x40u

/* ------------------------------------------------------------ registration -- */

/* The wrapper: the driver's link to the backend.  One per process. */
void nd_wrapper_init(nd_handle *wrapper, void *driver_object, const char *registry_path);
void nd_wrapper_terminate(nd_handle wrapper);
/* Registers the miniport edge of an intermediate driver; *driver is its
 * handle.  ND_STATUS_SUCCESS or a failure with *driver 0. */
nd_status nd_im_register_layered_miniport(nd_handle wrapper, const nd_miniport_chars *chars,
                                          nd_handle *driver);
void nd_im_deregister_layered_miniport(nd_handle driver);
/* The routine the backend calls to unload the driver. */
void nd_miniport_register_unload(nd_handle wrapper, void (*unload)(void *driver_object));
/* Registers the protocol edge; the backend may call bind_adapter from here
 * on.  *protocol is 0 on failure. */
void nd_protocol_register(nd_status *status, nd_handle *protocol, const nd_protocol_chars *chars);
void nd_protocol_deregister(nd_status *status, nd_handle protocol);
void nd_im_associate_miniport(nd_handle driver, nd_handle protocol);
/* Asks the backend to offer every adapter to the protocol's bind handler
 * again (those bound already are not offered twice). */
void nd_reenumerate_protocol_bindings(nd_handle protocol);

/* ------------------------------------------------------ configuration -- */

/* The protocol's configuration of an adapter: a key of the registry store
 * (config_section is its path, a string).  Strings read from it are at
 * most ND_CONFIG_STRING_MAX bytes with the terminator. */
#define ND_CONFIG_STRING_MAX 512u
void nd_open_protocol_configuration(nd_status *status, nd_handle *config,
                                    const void *config_section);
/* Reads a string value (the first string of a multi-string) into out, of
 * capacity size.  ND_STATUS_SUCCESS, ND_STATUS_FAILURE when the value is
 * missing or not a string, ND_STATUS_BUFFER_TOO_SHORT when it does not fit
 * (out is then unchanged). */
nd_status nd_read_configuration_string(nd_handle config, const char *name, char *out,
                                       uint32_t size);
void nd_close_configuration(nd_handle config);

/* ---------------------------------------------------- lower adapters -- */

/* Opens the lower adapter device_name with the first medium of media that it
 * supports; *selected_medium is its index.  ND_STATUS_PENDING: *binding is
 * set and the open finishes through open_adapter_complete; a failure there
 * leaves the binding unusable.  ND_STATUS_UNSUPPORTED_MEDIA when none of
 * media fits; ND_STATUS_ADAPTER_NOT_FOUND for an unknown device. */
void nd_open_adapter(nd_status *status, nd_status *open_error, nd_handle *binding,
                     uint32_t *selected_medium, const nd_medium *media, uint32_t media_count,
                     nd_handle protocol, void *context, const char *device_name);
/* Closes a binding; after it has finished (here, or in
 * close_adapter_complete) no handler of it is called again. */
void nd_close_adapter(nd_status *status, nd_handle binding);

/* The packet that the lower adapter indicated with this receive, when it
 * indicated one; nullptr when the frame is only a lookahead. */
nd_packet *nd_get_received_packet(nd_handle binding, void *receive_context);
/* Copies count bytes of the frame being received, from offset (counted
 * after the MAC header), into packet's chain.  ND_STATUS_PENDING: it
 * finishes through transfer_data_complete. */
void nd_transfer_data(nd_status *status, nd_handle binding, void *receive_context, uint32_t offset,
                      uint32_t count, nd_packet *packet, uint32_t *bytes_transferred);

/* A lower adapter may receive on several lanes side by side.  All frames of
 * one flow come on the same lane, and a lane's receive indications and its
 * receive_complete come on one thread at a time, in order; what a protocol
 * keeps from a receive until receive_complete it keeps by lane, so that
 * the lanes never take each other's frames and each stays in order.
 * nd_receive_lane gives the calling thread's lane: below ND_RECEIVE_LANES,
 * 0 outside a receive. */
#define ND_RECEIVE_LANES 8u
uint32_t nd_receive_lane(void);

/* ------------------------------------------------- virtual miniports -- */

/* Asks the backend to bring up the virtual miniport of the device instance
 * (the protocol's UpperBindings name) with device_context; its initialize
 * handler runs here or later.  A failure status means it will not run. */
nd_status nd_im_init_device_instance(nd_handle driver, const char *instance, void *device_context);
/* Cancels an initialisation that has not run yet; ND_STATUS_FAILURE when it
 * runs or has run. */
nd_status nd_im_cancel_init_device_instance(nd_handle driver, const char *instance);
/* Removes a virtual miniport: its halt handler runs before this returns. */
nd_status nd_im_deinit_device_instance(nd_handle miniport);
/* The device context of the instance a miniport handle belongs to. */
void *nd_im_get_device_context(nd_handle miniport);
void nd_miniport_set_attributes(nd_handle miniport, void *context, uint32_t hang_check_seconds,
                                uint32_t flags);

/* Completions and indications of the miniport edge, towards the protocols
 * above. */
void nd_m_send_complete(nd_handle miniport, nd_packet *packet, nd_status status);
void nd_m_transfer_data_complete(nd_handle miniport, nd_packet *packet, nd_status status,
                                 uint32_t bytes_transferred);
void nd_m_query_information_complete(nd_handle miniport, nd_status status);
void nd_m_set_information_complete(nd_handle miniport, nd_status status);
void nd_m_indicate_status(nd_handle miniport, nd_status status, const void *buffer, uint32_t size);
void nd_m_indicate_status_complete(nd_handle miniport);

/* ---------------------------------------------------------- waiting -- */

/* A manual-reset event. */
struct nd_event {
    std::mutex lock;
    std::condition_variable cond;
    bool signalled = false;
};
void nd_event_init(nd_event *event); /* not signalled */
void nd_event_set(nd_event *event);
void nd_event_reset(nd_event *event);
/* Waits until the event is signalled, at most timeout_ms (0: for ever).
 * True when it was signalled. */
bool nd_event_wait(nd_event *event, uint32_t timeout_ms);
/* Sleeps at least the given microseconds. */
void nd_sleep_us(uint32_t microseconds);

#endif
