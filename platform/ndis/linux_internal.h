/*
 * linux_internal.h - what the files of the Linux backend share: the
 * adapters, their handles, the batches of frames to send, the system calls.
 * Not for use outside the backend.
 *
 * An adapter's binding fields change only on the host's thread, under the
 * adapter's io lock held exclusively; senders and the backend's threads
 * read them under it held shared.  Its miniport fields are set on the
 * host's thread before the TAP is watched and cleared after it no longer is.
 */
#ifndef PLATFORM_NDIS_LINUX_INTERNAL_H
#define PLATFORM_NDIS_LINUX_INTERNAL_H

#include "platform/ndis/ndis_linux.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace ndl
{

/* Receive and TAP queues of an adapter: one for each receive lane, of
 * which the first `queues` are used (ndl_set_receive_queues). */
const int kQueues = (int)ND_RECEIVE_LANES;
static_assert(kQueues == 4, "the queue arrays below start with four entries");
extern int queues;

struct adapter {
    int index; /* in the table */
    std::string lower, tap, device_name, config_section, instance;

    /* binding */
    std::shared_mutex io_lock;
    std::atomic<nd_handle> binding{0};
    void *context = nullptr; /* the protocol's binding context */
    /* AF_PACKET sockets bound to the lower interface, one for each receive
     * queue, a flow's frames always to the same one (a fanout group); the
     * first always there while it is open, and sends go on it */
    int packet_fds[kQueues] = {-1, -1, -1, -1};
    int ioctl_fd = -1;       /* datagram socket in the lower namespace */
    int link_fd = -1;        /* rtnetlink link events of the lower namespace */
    int ifindex = 0;
    uint32_t mtu = 1500;
    uint32_t slot_size = 2048; /* receive buffer per frame */
    bool vnet = false;         /* the packet socket passes virtio-net headers */
    bool link_up = false;
    std::atomic<uint32_t> outstanding{0}; /* sends not yet completed */
    std::atomic<uint64_t> rx_frames{0}, tx_frames{0};

    /* virtual miniport */
    nd_handle miniport = 0;
    void *mp_context = nullptr;
    void *device_context = nullptr;
    bool instance_pending = false;
    bool up = false;
    /* the TAP's queues, the first always there while it is open (more with
     * a multi-queue TAP: the stack sends a flow's frames on the queue its
     * frames were last written on) */
    int tap_fds[kQueues] = {-1, -1, -1, -1};
    bool tap_vnet = false;   /* the TAP passes virtio-net headers (offloads on) */
    std::mutex request_lock; /* guards the three below */
    std::condition_variable request_done_cond;
    bool request_done = false;
    nd_status request_status = 0;
    bool bound = false; /* the bind handler succeeded */
};

/* The driver's registrations (ndis_linux.cc). */
const nd_protocol_chars &protocol();
const nd_miniport_chars &miniport_chars();

/* Adapters by handle; nullptr for a handle that is not open.  The table is
 * fixed once the driver is loaded. */
adapter *by_binding(nd_handle binding);
adapter *by_miniport(nd_handle miniport);
adapter *at(int index);
int count();

/* Batches (linux_io.cc).  A backend thread opens a batch around each burst
 * of handler calls; sends made in it are written when it ends, and their
 * completions run then.  Sends outside a batch are written at once. */
void batch_begin();
void batch_end();
/* Queues one packet to send on the adapter (its binding checked by the
 * caller); completes it with failure when the binding has gone by the
 * time it is written. */
void queue_send(adapter *a, nd_packet *packet);
/* Receiving from the lower interface and reading the TAP device: their
 * sources are watched by the workers from start to stop. */
void start_receiver(adapter *a);
void stop_receiver(adapter *a);
void start_tap_reader(adapter *a);
void stop_tap_reader(adapter *a);
/* One turn of a source, run by a worker: takes what is waiting (up to a
 * batch) and hands it on; returns the work done, in frames, a super-frame
 * counted as the full-sized frames it carries; *full tells that a whole
 * batch was taken (more may be waiting). */
uint32_t serve_lower(adapter *a, int queue, bool *full);
void serve_link(adapter *a);
uint32_t serve_tap(adapter *a, int queue, bool *full);

/* The workers (linux_workers.cc).  A watched source is served by one worker
 * at a time whenever its descriptor is readable; when unwatch returns, no
 * worker serves it and none will.  Neither is called from a worker. */
enum source_kind { kSourceLower = 0, kSourceLink = 1, kSourceTap = 2, kSourceKinds = 3 };
bool watch(adapter *a, source_kind kind, int queue, int fd);
void unwatch(adapter *a, source_kind kind, int queue);
void write_up(adapter *a, nd_packet *packet);
/* Writes the super-frame being joined on this thread, if any (at a
 * batch's end). */
void end_up_batch();
void free_upper_packet(nd_packet *packet);
void count_rx_drop();
/* The virtio-net header that the packet sockets (PACKET_VNET_HDR) and the
 * TAP devices (IFF_VNET_HDR) put in front of every frame, in the host's
 * byte order.  Its offload types are those of nd_offload. */
struct vnet_header {
    uint8_t flags; /* kVnetNeedsCsum, kVnetDataValid */
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(vnet_header) == 10, "virtio-net header");
const uint8_t kVnetNeedsCsum = 1;
const uint8_t kVnetDataValid = 2;
/* Largest frame either side may hand over with virtio-net headers: a
 * super-frame of 64 KB of IPv4 behind its MAC header. */
const uint32_t kSuperFrameMax = 65536 + 64;

/* A super-frame being joined from the frames written up (linux_join.cc). */
struct joined {
    adapter *a = nullptr;  /* the TAP it goes to; nullptr: nothing pending */
    uint32_t length = 0;   /* bytes in frame */
    uint32_t segments = 0; /* joined so far; 0: none */
    uint32_t mss = 0;      /* payload of the first segment */
    uint32_t header = 0;   /* MAC + IPv4 + TCP header bytes */
    uint32_t next_seq = 0;
    bool closed = false; /* a short segment or a push came: nothing more */
    uint8_t frame[kSuperFrameMax];
};
/* Starts a super-frame with a flat frame; false when the frame is not one
 * to join (not an IPv4 TCP segment with data and no IP options or
 * fragments, flags other than ACK and PSH, a checksum that does not hold,
 * offload state of its own). */
bool join_start(joined *j, const uint8_t *frame, uint32_t length, const nd_offload &offload);
/* Adds the frame when it continues the super-frame; false otherwise. */
bool join_more(joined *j, const uint8_t *frame, uint32_t length, const nd_offload &offload);
/* Makes the super-frame's headers (lengths, IPv4 checksum, partial TCP
 * checksum) and the virtio-net header it is written with; one segment
 * stays as it came, with an empty header.  The state is empty afterwards. */
void join_finish(joined *j, vnet_header *h);
void stats(ndl_stats *out);

/* System calls (linux_sys.cc). */
int set_lower_namespace(const char *path);
/* Opens the packet, ioctl and link sockets of the adapter's lower interface
 * in the lower namespace and reads its index, MTU and link state. */
int open_lower(adapter *a);
void close_lower(adapter *a);
int lower_mac(adapter *a, uint8_t *mac);
int lower_flags(adapter *a, short *flags);
/* Link speed in Mbit/s, 0 when unknown. */
uint32_t lower_speed(adapter *a);
/* Reads the link events waiting on link_fd; *running gets the lower
 * interface's state when an event about it came (returns 1), else 0. */
int read_link_events(adapter *a, bool *running);
int open_tap(adapter *a);
void close_tap(adapter *a);
int tap_set_mac(adapter *a, const uint8_t *mac);
int tap_set_mtu(adapter *a, uint32_t mtu);
int tap_set_up(adapter *a);
int tap_set_carrier(adapter *a, bool on);
int add_address(const char *ifname, uint32_t ip, int prefix);
int make_eventfd();
void signal_eventfd(int fd);

} // namespace ndl

#endif
