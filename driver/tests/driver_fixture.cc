/*
 * driver_fixture.cc - bring-up and tear-down of the driver core for tests.
 */
#include "driver/tests/driver_fixture.h"

#include "driver/gate.h"
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/pipeline.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

// The packet is freed when its send completes, whatever status comes with it. Without this the
// packets of completed sends would count as leaked blocks in TearDown.
void destroy_sent(void *, nd_packet *packet, nd_status)
{
    OvDestroyPacket(packet);
}
void destroy_returned(void *, nd_packet *packet)
{
    OvDestroyPacket(packet);
}
const nd_handle_ops kDestroyOps = {destroy_sent, destroy_returned};

} // namespace

int run_stage(std::vector<uint8_t> &frame, const std::function<int(ovdrv_packet_context *)> &stage)
{
    std::unique_ptr<uint8_t[]> data(new uint8_t[frame.size()]);
    memcpy(data.get(), frame.data(), frame.size());
    // The context describes the heap copy, so it is usable only while data lives.
    ovdrv_packet_context ctx;
    // Starts at -1 so that a prepare step that leaves it unset fails the comparison with 0.
    int bypass = -1;
    nd_status s = ovdrv_prepare_frame(data.get(), (uint32_t)frame.size(), &ctx, &bypass);
    EXPECT_EQ(s, ND_STATUS_SUCCESS);
    EXPECT_EQ(bypass, 0);
    // The expectations above record a failure but do not leave the function, so this keeps the
    // stage from running on an unusable context. -2 lies apart from the verdicts 0 and -1.
    if (s != ND_STATUS_SUCCESS || bypass != 0)
        return -2;
    int result = stage(&ctx);
    memcpy(frame.data(), data.get(), frame.size());
    return result;
}

void DriverTest::SetUp()
{
    kn_alloc_fail_after(-1);
    kn_alloc_fail_all(false);
    kn_vclock_enable(FIXTURE_START_TIME);
    ndm_reset();
    // Taken before the pools and the core start, so whatever they allocate must be given back by
    // the end of TearDown.
    live_blocks_at_start = kn_alloc_live_blocks();
    ASSERT_EQ(ovdrv_pools_init(), 0);
    ASSERT_EQ(ovdrv_init(), 0);
    ovdrv_gate_reset();
}

void DriverTest::TearDown()
{
    // Sends still pending are completed while their handles are open, so destroy_sent can free the
    // packets before the handles and the pools go.
    ndm_complete_all(ND_STATUS_SUCCESS);
    for (nd_handle h : handles)
        ndm_close(h);
    ovdebug_fini();
    ovdrv_fini();
    ovdrv_pools_fini();
    ndm_reset();
    kn_alloc_fail_after(-1);
    kn_alloc_fail_all(false);
    kn_vclock_disable();
    EXPECT_EQ(kn_alloc_live_blocks(), live_blocks_at_start) << "driver memory leaked";
}

void DriverTest::tick(unsigned n)
{
    // Widened before the multiplication, so a large n does not overflow 32 bits.
    kn_vclock_advance((uint64_t)n * OVDRV_TICK_100NS);
}

void DriverTest::debug_on(uint32_t mask)
{
    ovdrv_debug_request r = {OVDRV_DEBUG_READ, mask, {0, 0}};
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    uint32_t n = 0;
    ASSERT_EQ(ovdebug_ioctl(&r, out.data(), (uint32_t)out.size(), &n), 0);
}

std::string DriverTest::debug_text()
{
    ovdrv_debug_request r = {OVDRV_DEBUG_READ, 0, {0, 0}};
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    uint32_t n = 0;
    EXPECT_EQ(ovdebug_ioctl(&r, out.data(), (uint32_t)out.size(), &n), 0);
    // Built from the byte count, so the text needs no terminating zero.
    return std::string(reinterpret_cast<char *>(out.data()), n);
}

std::vector<std::string> DriverTest::log_texts()
{
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    uint32_t n = 0;
    EXPECT_EQ(ovlog_ioctl(out.data(), (uint32_t)out.size(), &n), 0);
    std::vector<std::string> texts;
    for (uint32_t at = 0; at + sizeof(ovdrv_log_record) <= n;) {
        ovdrv_log_record head;
        memcpy(&head, out.data() + at, sizeof head);
        EXPECT_EQ(head.kind, OVDRV_LOG_TEXT);
        EXPECT_GE(head.size, OVDRV_LOG_RECORD_SIZE(0));
        // A record's size covers its header, so a smaller one would stall the walk (a size of 0
        // would loop forever), and one reaching past n would read bytes that were not returned.
        if (head.size < OVDRV_LOG_RECORD_SIZE(0) || at + head.size > n)
            break;
        texts.emplace_back(reinterpret_cast<char *>(out.data()) + at + sizeof head);
        at += head.size;
    }
    return texts;
}

nd_handle DriverTest::open_binding()
{
    nd_handle h = ndm_open(&kDestroyOps, nullptr);
    EXPECT_NE(h, 0u);
    // Kept so that TearDown closes the binding; tests do not close it themselves.
    handles.push_back(h);
    return h;
}

void DriverTest::add_iface(uint32_t binding, const char *short_name, uint32_t ip, uint32_t external,
                           uint32_t gateway, uint32_t gateway_mask)
{
    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    e.ip = ip;
    e.external = external;
    e.gateway = gateway;
    e.gateway_mask = gateway_mask;
    // One byte is left out of the copy and the entry was zeroed, so a name that is too long is cut
    // but still terminated.
    strncpy(e.short_name, short_name, sizeof e.short_name - 1);
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e), 0);
    }
    /* a client-side interface is what a configuration of the roles makes */
    if (external == 0)
        ovdrv_gate_roles_known();
}

EventLogFile::EventLogFile()
{
    snprintf(path, sizeof path, "/tmp/ovdrv-errlog-%d-XXXXXX", (int)getpid());
    int fd = mkstemp(path);
    if (fd < 0) {
        // An empty path makes ok() false and keeps the destructor from unlinking anything.
        path[0] = 0;
        return;
    }
    close(fd);
    kn_errlog_set_path(path);
}

EventLogFile::~EventLogFile()
{
    // The log is turned away first, so no later text is meant for the path being unlinked.
    kn_errlog_set_path(nullptr);
    if (path[0])
        unlink(path);
}
