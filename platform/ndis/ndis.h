/*
 * ndis.h - the network-driver interface the packet filter driver sits on.
 *
 * The driver moves frames as packet descriptors: a descriptor from a packet
 * pool with a chain of buffer descriptors, each describing memory the owner
 * of the packet allocated.  A descriptor carries a protocol area (the size
 * given to its pool, for the protocol edge that allocated it), a miniport
 * area, an out-of-band block, a per-packet information area and send flags.
 * Packets are sent down on a lower binding or indicated up on a virtual
 * adapter's miniport handle; their owner learns of the end of a send or of
 * the return of an indicated packet through the handlers registered with the
 * handle (nd_handle_ops).
 *
 * Pools, descriptors and chains are the same for every backend (nd_core);
 * what happens to sent and indicated packets is the backend's:
 *   - mem (ndis_mem.h): records them for tests, completes on request;
 *   - linux (a later backend): AF_PACKET lower adapters and TAP devices.
 *
 * Handles that records keep in 32-bit fields (bindings, miniport handles)
 * are small integers with a generation, never pointers; 0 is never a handle.
 *
 * Thread safety: pools, allocation and freeing may be used from any thread at
 * once.  One packet is used by one thread at a time (its owner's).
 */
#ifndef PLATFORM_NDIS_NDIS_H
#define PLATFORM_NDIS_NDIS_H

#include <cstddef>
#include <cstdint>

typedef uint32_t nd_status;
#define ND_STATUS_SUCCESS 0x00000000u
#define ND_STATUS_PENDING 0x00000103u
#define ND_STATUS_FAILURE 0xC0000001u
#define ND_STATUS_RESOURCES 0xC000009Au
#define ND_STATUS_INVALID_LENGTH 0xC0010014u
#define ND_STATUS_INVALID_HANDLE 0xC0000008u

typedef uint32_t nd_handle; /* binding or miniport handle; 0 = none */

struct nd_packet;
struct nd_buffer;
struct nd_packet_pool;
struct nd_buffer_pool;

/* Out-of-band block of a packet. */
struct nd_oob {
    uint32_t header_size;     /* MAC header length of the frame */
    nd_status status;         /* status of an indicated packet, or of a send */
    const void *media_info;   /* media-specific information, or nullptr */
    uint32_t media_info_size; /* its size in bytes */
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
nd_buffer *nd_buffer_alloc(nd_buffer_pool *pool, nd_status *status, void *address,
                           uint32_t length);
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

#endif
