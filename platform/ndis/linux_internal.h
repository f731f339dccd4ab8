/*
 * linux_internal.h - what the files of the Linux backend share: the
 * adapters, their handles, the batches of frames to send, the system calls.
 * Not for use outside the backend.
 *
 * An adapter's binding fields change only on the host's thread, under the
 * adapter's io lock held exclusively; senders and the backend's threads
 * read them under it held shared.  Its miniport fields are set on the
 * host's thread before the upper device is watched and cleared after it no
 * longer is.
 */
#ifndef PLATFORM_NDIS_LINUX_INTERNAL_H
#define PLATFORM_NDIS_LINUX_INTERNAL_H

#include "platform/ndis/ndis_linux.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <thread>

namespace ndl
{

/* Receive queues of an adapter's lower interface and of its upper device:
 * one for each receive lane, of which the first `queues` are used
 * (ndl_set_receive_queues). */
const int kQueues = (int)ND_RECEIVE_LANES;
static_assert(kQueues == 8, "the queue arrays below start with eight entries");
extern int queues;
/* Threads serving the sources (ndl_set_workers); 0: as the queues ask. */
extern int workers;

/* A packet socket's receive ring (linux_ring.cc). */
struct rx_ring {
    uint8_t *map = nullptr;
    size_t map_size = 0;
    uint32_t slot_size = 0;
    uint32_t per_block = 0;
    uint32_t slots = 0;
    uint32_t next = 0; /* the slot to look at next */
};

struct adapter {
    int index; /* in the table */
    std::string lower, upper, device_name, config_section, instance;

    /* binding */
    std::shared_mutex io_lock;
    std::atomic<nd_handle> binding{0};
    void *context = nullptr; /* the protocol's binding context */
    /* AF_PACKET sockets bound to the lower interface, one for each receive
     * queue, a flow's frames always to the same one (a fanout group); the
     * first always there while it is open, and sends go on it */
    int packet_fds[kQueues] = {-1, -1, -1, -1, -1, -1, -1, -1};
    rx_ring lower_rings[kQueues];
    int ioctl_fd = -1; /* datagram socket in the lower namespace */
    int link_fd = -1;  /* rtnetlink link events of the lower namespace */
    int ifindex = 0;
    uint32_t mtu = 1500;
    bool vnet = false; /* the packet socket passes virtio-net headers */
    bool link_up = false;
    std::atomic<uint32_t> outstanding{0}; /* sends not yet completed */
    std::atomic<uint64_t> rx_frames{0}, tx_frames{0};

    /* virtual miniport */
    nd_handle miniport = 0;
    void *mp_context = nullptr;
    void *device_context = nullptr;
    bool instance_pending = false;
    bool up = false;
    /* The upper device: the host's end of a veth pair, named `upper`, in
     * the host's namespace; the driver's end, of the same name, in the
     * backend's own namespace, read and written through packet sockets
     * with receive rings, one for each queue (a fanout group by flow), the
     * first always there while it is open. */
    int upper_fds[kQueues] = {-1, -1, -1, -1, -1, -1, -1, -1};
    rx_ring upper_rings[kQueues];
    int upper_index = 0;     /* of the driver's end, in the backend's namespace */
    bool upper_vnet = false; /* its sockets pass virtio-net headers */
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
/* Receiving from the lower interface and from the upper device: their
 * sources are watched by the workers from start to stop. */
void start_receiver(adapter *a);
void stop_receiver(adapter *a);
void start_upper_reader(adapter *a);
void stop_upper_reader(adapter *a);
/* One turn of a source, run by a worker: takes what is waiting (up to a
 * batch) and hands it on; returns the work done, in frames, a super-frame
 * counted as the full-sized frames it carries; *full tells that a whole
 * batch was taken (more may be waiting). */
uint32_t serve_lower(adapter *a, int queue, bool *full);
void serve_link(adapter *a);
uint32_t serve_upper(adapter *a, int queue, bool *full);

/* The workers (linux_workers.cc).  A watched source is served by one worker
 * at a time whenever its descriptor is readable; when unwatch returns, no
 * worker serves it and none will.  Neither is called from a worker. */
enum source_kind { kSourceLower = 0, kSourceLink = 1, kSourceUpper = 2, kSourceKinds = 3 };
bool watch(adapter *a, source_kind kind, int queue, int fd);
void unwatch(adapter *a, source_kind kind, int queue);
void write_up(adapter *a, nd_packet *packet);
/* Writes the super-frame being joined on this thread, if any (at a
 * batch's end). */
void end_up_batch();
void free_upper_packet(nd_packet *packet);
void count_rx_drop();
/* A frame longer than its slot: counted, and reported the first time. */
void too_long(const std::string &where, uint32_t slot);
/* The thread's receive lane while it serves a queue (else 0), and whether
 * it has a batch open. */
extern thread_local int lane;
bool in_batch();
extern std::atomic<uint64_t> up_frames, down_frames;
/* A turn's work is counted in frames, a super-frame as the full-sized
 * frames it carries. */
const uint32_t kFullFrame = 1514;
/* The packet's chain as an I/O vector; 0 when it has more than max pieces. */
uint32_t gather(nd_packet *packet, struct iovec *iov, uint32_t max);
/* Sends n messages on the packet socket fd, a message with no pieces
 * skipped; ok[i] is cleared for each that did not go.  Returns n. */
uint32_t send_all(int fd, struct mmsghdr *msgs, uint32_t n, bool *ok);
/* The virtio-net header that the packet sockets (PACKET_VNET_HDR) put in
 * front of every frame, in the host's byte order.  Its offload types are
 * those of nd_offload. */
struct vnet_header {
    uint8_t flags; /* kVnetNeedsCsum, kVnetDataValid */
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(vnet_header) == 10, "virtio-net header");
const uint32_t kHeader = sizeof(vnet_header);
/* The virtio-net header as the packet's offload state, and back. */
void offload_of(const vnet_header &h, nd_offload *o);
/* The header that sends a packet on with its offload state; what was
 * checked on the way in is checked again by whoever gets it. */
void header_of(nd_packet *packet, vnet_header *h);
const uint8_t kVnetNeedsCsum = 1;
const uint8_t kVnetDataValid = 2;
/* Largest frame either side may hand over with virtio-net headers: a
 * super-frame of 64 KB of IPv4 behind its MAC header. */
const uint32_t kSuperFrameMax = 65536 + 64;

/* A super-frame being joined from the frames written up (linux_join.cc). */
struct joined {
    adapter *a = nullptr;  /* the upper device it goes to; nullptr: nothing pending */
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

/* Receive rings (linux_ring.cc). */
struct ring_frame {
    void *slot;      /* goes back with ring_release */
    uint8_t *frame;  /* the frame's MAC header */
    uint8_t *header; /* its virtio-net header (with PACKET_VNET_HDR) */
    uint32_t length; /* bytes of it in the slot */
    bool whole;      /* all of it is in the slot */
    bool queued;     /* cut short: it waits whole on the socket's queue */
    bool outgoing;   /* sent by the interface, not received */
};
/* The slot size for frames of the MTU (with a MAC header, VLAN tag and
 * virtio-net header). */
uint32_t ring_slot_size(uint32_t mtu);
/* Gives the packet socket (not yet bound) a receive ring of about `bytes`
 * and maps it; -1 with errno. */
int ring_open(int fd, rx_ring *r, uint32_t mtu, size_t bytes);
void ring_close(rx_ring *r);
/* The next frame the kernel has handed over, if any; its slot is the
 * caller's until ring_release. */
bool ring_take(rx_ring *r, ring_frame *f);
void ring_release(void *slot);
/* Whether the kernel has handed over the next frame (a look, no system
 * call; the caller serves the ring). */
bool ring_ready(const rx_ring *r);
/* Clears an error the socket holds (such as its interface going down),
 * which would otherwise keep it readable for the workers. */
void clear_error(int fd);
/* Reads the whole frame of a slot that was cut short; its length, -1
 * when none waits, -2 when it does not fit. */
ssize_t ring_read_queued(int fd, vnet_header *header, uint8_t *buffer, uint32_t size, bool vnet);
/* The receive space of one ring: a share of what all rings may take. */
size_t ring_bytes();

/* System calls (linux_sys.cc). */
/* Runs fn on a short-lived thread inside the namespace of ns_fd (on the
 * calling thread for -1); fn's result, or -1 when it cannot be entered.
 * Sockets made in fn belong to that namespace for good. */
int in_namespace(int ns_fd, const std::function<int()> &fn);
int set_lower_namespace(const char *path);
/* Opens the packet, ioctl and link sockets of the adapter's lower interface
 * in the lower namespace and reads its index, MTU and link state. */
int open_lower(adapter *a);
void set_lower_filter(int program_fd);
int run_in_lower_namespace(int (*fn)(void *), void *arg);
void close_lower(adapter *a);
int lower_mac(adapter *a, uint8_t *mac);
int lower_flags(adapter *a, short *flags);
/* Link speed in Mbit/s, 0 when unknown. */
uint32_t lower_speed(adapter *a);
/* Reads the link events waiting on link_fd; *running gets the lower
 * interface's state when an event about it came (returns 1), else 0. */
int read_link_events(adapter *a, bool *running);
/* Makes a socket as socket(2) does, in some namespace. */
typedef int (*socket_maker)(int domain, int type, int protocol);
/* A packet socket made by make, bound to interface ifindex (of the
 * namespace the socket is made in) with a receive ring for frames of mtu;
 * *vnet tells whether it passes virtio-net headers.  -1 with a message
 * naming `name`. */
int open_packet_socket(socket_maker make, int ifindex, const std::string &name, uint32_t mtu,
                       bool promiscuous, rx_ring *ring, bool *vnet);
/* Opens the other queues' sockets (queues > 1) with open_one, in one fanout
 * group with fds[0], each flow to one of them. */
void open_more_queues(int *fds, rx_ring *rings, const std::string &name,
                      int (*open_one)(adapter *, rx_ring *), adapter *a);
void close_queues(int *fds, rx_ring *rings);
int add_address(const char *ifname, uint32_t ip, int prefix);

/* The backend's own namespace (linux_own_ns.cc), on the host's thread:
 * made once by own_ns_open, which gives its fd, a datagram and an
 * rtnetlink socket in it; own_ns_socket makes a socket there.  -1 (with a
 * message, or errno) when they cannot be made. */
int own_ns_open(int *ns_fd, int *ioctl_fd, int *link_fd);
int own_ns_socket(int domain, int type, int protocol);

/* The upper device (linux_upper.cc), all on the host's thread.  open_upper
 * makes the veth pair, its host's end down, and the driver's end's
 * sockets; close_upper removes both ends. */
int open_upper(adapter *a);
void close_upper(adapter *a);
int upper_set_mac(adapter *a, const uint8_t *mac);
int upper_set_mtu(adapter *a, uint32_t mtu);
/* The host's end up (served) or down. */
int upper_set_up(adapter *a, bool up);
/* The host's end's carrier: the driver's end up or down. */
int upper_set_carrier(adapter *a, bool on);
int make_eventfd();
void signal_eventfd(int fd);

} // namespace ndl

#endif
