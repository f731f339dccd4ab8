/*
 * ndis_linux.h - the Linux backend of the network-driver interface, as the
 * driver host sets it up.
 *
 * Each lower adapter is a real interface, read through AF_PACKET sockets
 * with receive rings and written in batches (sendmmsg), possibly in another
 * network namespace than the host's; each virtual miniport is the host's
 * end of a veth pair in the host's namespace, with the lower adapter's MAC
 * and MTU, which the Linux IP stack uses as the adapter; its other end lies
 * in a namespace of the backend's own, where it is read and written the
 * same way, so that the pair goes with the process.  Requests to a lower
 * adapter are answered from its interface (address, MTU, link speed, media
 * status, counters); its carrier changes become status indications, and
 * the upper device's carrier follows what the driver indicates.
 *
 * The host describes its adapters (ndl_add_adapter), loads the driver,
 * offers the adapters to it (ndl_bind_all), and at the end unbinds them
 * (ndl_unbind_all) and unloads the driver (ndl_unload).  The driver's
 * handlers run on the backend's workers, which serve every receive queue
 * of every open lower adapter (frames, then one receive completion per
 * batch, on the queue's own receive lane; link events) and every queue of
 * every upper device (sends from above, in batches), each by one worker at a time
 * and in order, and on the host's thread for bind, unbind, unload and
 * bring-up.
 *
 * Offloads: whatever the lower interfaces' offload settings, super-frames
 * (GRO, segmentation offload) and partial checksums cross whole, with a
 * virtio-net header on both sides that becomes the packets' offload state
 * (nd_oob.offload); segments written up in one batch are joined into
 * super-frames where they continue one another.
 *
 * Results: 0 or -1 with a message on stderr, unless stated.
 */
#ifndef PLATFORM_NDIS_NDIS_LINUX_H
#define PLATFORM_NDIS_NDIS_LINUX_H

#include "platform/ndis/ndis.h"

#include <cstdint>

#define NDL_MAX_ADAPTERS 32
#define NDL_BATCH 64 /* frames per read or write call */
#define NDL_MAX_WORKERS 16

struct ndl_adapter_config {
    const char *lower;          /* the lower interface (in the lower namespace) */
    const char *upper;          /* the upper device to make (in the host's namespace) */
    const char *device_name;    /* what the bind receives: \DEVICE\{...} */
    const char *config_section; /* registry key of the protocol's configuration */
    const char *instance;       /* the UpperBindings value that names the upper device */
};

/* The namespace of the lower interfaces: a path such as /run/netns/NAME, or
 * nullptr for the host's own.  Before ndl_add_adapter. */
int ndl_set_lower_namespace(const char *path);
/* How many receive queues each lower interface gets, 1 to
 * ND_RECEIVE_LANES (by default half the CPUs rounded up, within those bounds): its
 * frames are spread over them by flow (addresses and ports), the queues are
 * served side by side, each in order on its own receive lane, and each
 * upper device gets as many queues, spread by flow the same way.  Before
 * ndl_add_adapter. */
int ndl_set_receive_queues(int count);
/* How many threads serve the queues, 1 to NDL_MAX_WORKERS; by default two
 * for each queue of each interface and one to lead, but no more than the
 * CPUs.  Before ndl_bind_all. */
int ndl_set_workers(int count);
/* Describes one adapter (copied).  Before the driver is loaded. */
int ndl_add_adapter(const ndl_adapter_config *config);
/* Offers every adapter to the protocol's bind handler and brings up the
 * virtual adapter of each that bound.  Returns how many bound. */
int ndl_bind_all();
/* Calls the unbind handler of every bound adapter. */
void ndl_unbind_all();
/* Calls the driver's unload routine. */
void ndl_unload();
/* Adds an IPv4 address (network order) with its prefix length to an upper
 * device, as an operator would. */
int ndl_upper_add_address(const char *upper, uint32_t ip, int prefix);

/* A socket filter (an eBPF program's descriptor) that every receive socket
 * of the lower interfaces gets when it is opened; -1 for none.  Before
 * ndl_bind_all. */
void ndl_set_lower_filter(int program_fd);
/* Runs fn on a thread of its own inside the lower interfaces' namespace;
 * its result, or -1 when the namespace cannot be entered. */
int ndl_in_lower_namespace(int (*fn)(void *), void *arg);

struct ndl_stats {
    uint64_t rx_frames;  /* read from lower adapters */
    uint64_t rx_dropped; /* cut short or refused on the way in */
    uint64_t tx_frames;  /* written to lower adapters */
    uint64_t tx_failed;
    uint64_t up_frames;   /* written to upper devices */
    uint64_t down_frames; /* read from upper devices */
};
void ndl_get_stats(ndl_stats *out);

#endif
