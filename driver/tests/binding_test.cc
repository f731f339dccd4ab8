/*
 * binding_test.cc - load and unload, bind and unbind, the virtual
 * miniport's initialisation and halt, and the control device that lives
 * from the first virtual miniport to the last.
 */
#include "driver/adapters.h"
#include "driver/binding.h"
#include "driver/paths.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/frames.h"
#include "driver/tests/host_fixture.h"
#include "platform/ctldev/ctldev.h"
#include "platform/kernel/kernel.h"

#include <sys/stat.h>

#include <cstring>
#include <thread>

namespace
{

class BindTest : public HostTest
{
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // Points the user-mode side at the same socket path that the tests look at. It comes after
        // the base class SetUp, which has to run before control_path is used.
        setenv(CTLDEV_PATH_ENV, control_path.c_str(), 1);
    }
    void TearDown() override
    {
        ctldev_close();
        unsetenv(CTLDEV_PATH_ENV);
        HostTest::TearDown();
    }

    bool socket_exists() const
    {
        struct stat st;
        // A plain file left at the path does not count; it has to be a socket.
        return stat(control_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }

    /* A request through the control device, as user mode makes it. */
    bool device_answers()
    {
        uint32_t tick = 0;
        // The length goes in as the room in the buffer and comes back as the size of the answer,
        // which must be the four bytes of the tick.
        uint32_t length = sizeof tick;
        int r = ctldev_request(OVDRV_CTL_GET_TIME, nullptr, 0, &tick, &length, 0);
        // Closing after each request makes the next call connect anew, so an old connection cannot
        // make a removed device look alive.
        ctldev_close();
        return r == 0 && length == 4;
    }
};

TEST_F(BindTest, LoadRegistersBothEdgesAndStartsTheCore)
{
    EXPECT_TRUE(ndm_protocol_registered());
    EXPECT_TRUE(ndm_miniport_registered());
    EXPECT_TRUE(ndm_associated());
    std::vector<std::string> texts = log_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "Tellurix driver initialized successfully");
    EXPECT_FALSE(ovdrv_control_device_up()) << "no device before an adapter is bound";
}

TEST_F(BindTest, FailedRegistrationFailsTheLoadAndLeavesNothing)
{
    const ndm_call calls[] = {NDM_REGISTER_MINIPORT, NDM_REGISTER_PROTOCOL};
    for (ndm_call call : calls) {
        SCOPED_TRACE(call);
        // The fixture has already loaded the driver, so each round unloads it first. The loaded
        // flag follows every step, so it is right even when an assertion ends the test early.
        ndm_unload();
        loaded = false;
        ndm_reset();
        // The status is an arbitrary failure code. DriverEntry must hand it on unchanged,
        // whichever of the two registrations failed.
        ndm_set_mode(call, NDM_FAIL, 0xC0001234u);
        EXPECT_EQ(DriverEntry(nullptr, "x"), 0xC0001234u);
        EXPECT_FALSE(ndm_protocol_registered());
        EXPECT_FALSE(ndm_miniport_registered());
        // The core starts before the registrations, so a failed load has to release it again; the
        // number of live blocks must be back at its starting value.
        EXPECT_EQ(kn_alloc_live_blocks(), live_blocks_at_start) << "the core was not released";
        ndm_reset();
        // Loading again shows that the failure left nothing in the way, and gives the next round a
        // driver to unload.
        ASSERT_EQ(DriverEntry(nullptr, "x"), OVDRV_STATUS_SUCCESS);
        loaded = true;
    }
}

TEST_F(BindTest, LoadWithoutMemoryFailsBeforeAnyRegistration)
{
    ndm_unload();
    loaded = false;
    ndm_reset();
    // With every allocation failing, the core cannot start. The load must then stop before it
    // registers either edge, so there is nothing to take back.
    kn_alloc_fail_all(true);
    EXPECT_EQ(DriverEntry(nullptr, "x"), OVDRV_STATUS_UNSUCCESSFUL);
    kn_alloc_fail_all(false);
    EXPECT_FALSE(ndm_protocol_registered());
    EXPECT_FALSE(ndm_miniport_registered());
    ASSERT_EQ(DriverEntry(nullptr, "x"), OVDRV_STATUS_SUCCESS);
    loaded = true;
}

TEST_F(BindTest, ControlDeviceIsCreatedWithTheFirstMiniportAndRemovedWithTheLast)
{
    test_adapter a = make_adapter(1), b = make_adapter(2);
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    EXPECT_TRUE(socket_exists());
    EXPECT_TRUE(device_answers());
    ASSERT_EQ(bind(b), ND_STATUS_SUCCESS);
    // The device is counted once for each miniport, and the second bind shares the one that the
    // first created.
    EXPECT_EQ(ovdrv_control_device_refs(), 2u);
    EXPECT_EQ(ndm_attribute_flags(miniport(a)), 0x73u);

    // The adapter that brought the device up goes first, which shows that the device belongs to
    // the count and not to its creator.
    EXPECT_EQ(unbind(a), ND_STATUS_SUCCESS);
    EXPECT_TRUE(socket_exists()) << "removed while a miniport is left";
    EXPECT_TRUE(device_answers());
    EXPECT_EQ(unbind(b), ND_STATUS_SUCCESS);
    EXPECT_FALSE(socket_exists());
    EXPECT_FALSE(ovdrv_control_device_up());
    EXPECT_EQ(ovdrv_control_device_refs(), 0u);
    EXPECT_EQ(ndm_halts(), 2u);
}

TEST_F(BindTest, RebindAfterTheLastUnbindCreatesTheDeviceAgain)
{
    test_adapter a = make_adapter(1);
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
    // Binds again by device name alone, on the description that the first bind left behind.
    ASSERT_EQ(ndm_bind(device(a).c_str()), ND_STATUS_SUCCESS);
    EXPECT_TRUE(socket_exists());
    EXPECT_TRUE(device_answers());
}

TEST_F(BindTest, FailedDeviceCreationStillBringsTheMiniportUp)
{
    /* a path whose directory is a file: the socket cannot be made */
    std::string blocker = registry_dir + "-file";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string path = blocker + "/control";
    // The path has to be changed before the bind, because the device is created while the miniport
    // comes up.
    ovdrv_set_control_path(path.c_str());
    test_adapter a = make_adapter(1);
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    EXPECT_NE(miniport(a), 0u);
    EXPECT_FALSE(ovdrv_control_device_up());
    // Unbinding must also work when there is no device to release.
    EXPECT_EQ(unbind(a), ND_STATUS_SUCCESS);
    ovdrv_set_control_path(control_path.c_str());
}

struct medium_case {
    nd_medium medium;
    nd_status bind_status;
    const char *what;
};

TEST_F(BindTest, MediumDecidesWhetherTheBindingComesUp)
{
    // The last two rows end in the same status by different ways: FDDI is opened below and fails
    // when the miniport initialises, so the open adapter must be closed again, while ATM already
    // fails at the open.
    const medium_case cases[] = {
        {ND_MEDIUM_802_3, ND_STATUS_SUCCESS, "Ethernet"},
        {ND_MEDIUM_WAN, ND_STATUS_SUCCESS, "WAN, offered upward as Ethernet"},
        {ND_MEDIUM_FDDI, ND_STATUS_UNSUPPORTED_MEDIA, "opened, refused above"},
        {ND_MEDIUM_ATM, ND_STATUS_UNSUPPORTED_MEDIA, "not offered at open"},
    };
    int n = 1;
    for (const medium_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case takes a new adapter number, so nothing saved for an earlier adapter can affect
        // it.
        test_adapter a = make_adapter(n++);
        a.medium = c.medium;
        EXPECT_EQ(bind(a), c.bind_status);
        ovdrv_iftab_entry e;
        if (c.bind_status == ND_STATUS_SUCCESS) {
            EXPECT_NE(miniport(a), 0u);
            EXPECT_TRUE(iface(binding(a), &e));
            ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(binding(a), 0u) << "the lower adapter stays open";
            EXPECT_EQ(ovdrv_adapter_count(), 0u);
            EXPECT_FALSE(ovdrv_control_device_up());
        }
    }
    // Counts the log texts that begin with the announcement. Two of the four media come up, so
    // there must be two.
    uint32_t detected = 0;
    for (const std::string &t : log_texts())
        detected += t.rfind("New adapter detected: ", 0) == 0;
    EXPECT_EQ(detected, 2u) << "only bindings that came up are announced";
}

struct open_case {
    ndm_mode mode;
    nd_status expected;
};

TEST_F(BindTest, PendingOpenIsAwaitedAndItsStatusTaken)
{
    // The open can finish later with success, finish later with failure, or fail at once. A bind
    // that returned the pending status itself would fail the first two rows.
    const open_case cases[] = {
        {NDM_PEND, ND_STATUS_SUCCESS},
        {NDM_PEND_FAIL, 0xC0004321u},
        {NDM_FAIL, 0xC0004321u},
    };
    int n = 1;
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.mode);
        ndm_set_mode(NDM_OPEN, c.mode, 0xC0004321u);
        test_adapter a = make_adapter(n++);
        EXPECT_EQ(bind(a), c.expected);
        EXPECT_EQ(ovdrv_adapter_count(), c.expected == ND_STATUS_SUCCESS ? 1u : 0u);
        // The close is made to pend as well, so the unbind of the successful case has to wait for
        // it before the adapter is gone.
        ndm_set_mode(NDM_CLOSE, NDM_PEND);
        if (binding(a)) {
            EXPECT_EQ(unbind(a), ND_STATUS_SUCCESS);
        }
        EXPECT_EQ(ovdrv_adapter_count(), 0u);
        ndm_set_mode(NDM_CLOSE, NDM_NOW);
    }
}

TEST_F(BindTest, BindWithoutUpperBindingsFailsAndLeavesNothing)
{
    test_adapter a = make_adapter(1);
    a.upper.clear();
    EXPECT_NE(bind(a), ND_STATUS_SUCCESS);
    EXPECT_EQ(binding(a), 0u);
    EXPECT_EQ(ovdrv_adapter_count(), 0u);
}

TEST_F(BindTest, BindWithoutMemoryFailsAndLeavesNothing)
{
    test_adapter a = make_adapter(1);
    // The adapter is described before allocations start to fail, so that the failures hit the bind
    // alone.
    describe(a);
    // Each round lets n allocations succeed before the failures begin, which moves the failure one
    // step further into the bind.
    for (long n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        kn_alloc_fail_after(n);
        nd_status st = ndm_bind(device(a).c_str());
        // Failures are switched off at once, so the checks and the unbind run with memory
        // available.
        kn_alloc_fail_after(-1);
        // Success is allowed as well, since a round may reach past the allocations the bind
        // depends on. The adapter is then unbound, so the next round starts without it.
        if (st == ND_STATUS_SUCCESS) {
            ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
            continue;
        }
        EXPECT_EQ(binding(a), 0u);
        EXPECT_EQ(ovdrv_adapter_count(), 0u);
    }
}

TEST_F(BindTest, FailedInstanceRequestClosesTheAdapter)
{
    ndm_set_mode(NDM_INIT_INSTANCE, NDM_FAIL);
    test_adapter a = make_adapter(1);
    EXPECT_NE(bind(a), ND_STATUS_SUCCESS);
    EXPECT_EQ(binding(a), 0u);
    EXPECT_EQ(ovdrv_adapter_count(), 0u);
    ovdrv_iftab_entry e;
    EXPECT_EQ(ovdrv_tab_entry_size(OVDRV_TAB_IFTAB), sizeof e);
    // The failed bind leaves no binding number to look up, so the table itself is walked. Room for
    // one entry is enough, because any entry at all is an error.
    uint32_t count = 0, words = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &cursor, &e, 1, &count, &words);
    EXPECT_EQ(count, 0u) << "no interface entry for a binding that failed";
}

TEST_F(BindTest, UnbindCancelsAPendingInitialisation)
{
    ndm_set_mode(NDM_INIT_INSTANCE, NDM_PEND);
    test_adapter a = make_adapter(1);
    // A pending initialisation does not hold up the bind: it succeeds with the lower adapter open
    // and no miniport yet.
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    EXPECT_EQ(miniport(a), 0u);
    EXPECT_EQ(ndm_pending_inits(), 1u);
    EXPECT_FALSE(ovdrv_control_device_up());
    // The number is kept because binding(a) is 0 after the unbind, and the interface table is
    // searched by it.
    uint32_t b = binding(a);

    EXPECT_EQ(unbind(a), ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_pending_inits(), 0u) << "the initialisation was not cancelled";
    EXPECT_EQ(ndm_run_pending_inits(), 0u);
    EXPECT_EQ(binding(a), 0u);
    // No halt is expected, because the miniport never came up. The unbind has to close the lower
    // adapter itself.
    EXPECT_EQ(ndm_halts(), 0u);
    ovdrv_iftab_entry e;
    EXPECT_FALSE(iface(b, &e));
    ovdrv_ifotab_entry saved;
    EXPECT_TRUE(saved_iface("E100B1", &saved));
}

TEST_F(BindTest, UnbindAwaitsAnInitialisationItCannotCancel)
{
    ndm_set_mode(NDM_INIT_INSTANCE, NDM_PEND);
    ndm_set_mode(NDM_CANCEL_INIT, NDM_FAIL);
    test_adapter a = make_adapter(1);
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    // Starts as a value that the final check does not accept, so an unbind that stored nothing
    // cannot pass.
    nd_status unbound = ND_STATUS_PENDING;
    // The unbind needs its own thread: it blocks until the initialisation has run, and this thread
    // is the one that runs it.
    std::thread unbinder([&] { unbound = unbind(a); });
    /* whether the unbind waits already or not, the initialisation it waits
     * for runs now, and the unbind then halts what came up */
    EXPECT_EQ(ndm_run_pending_inits(), 1u);
    // The result may be read only after the join, which ends the other thread's write to it.
    unbinder.join();
    EXPECT_EQ(unbound, ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_halts(), 1u);
    EXPECT_FALSE(ovdrv_control_device_up());
    EXPECT_EQ(binding(a), 0u);
}

TEST_F(BindTest, InitialisationThatFailsLaterLeavesUnbindToCloseTheAdapter)
{
    ndm_set_mode(NDM_INIT_INSTANCE, NDM_PEND);
    test_adapter a = make_adapter(1);
    a.medium = ND_MEDIUM_FDDI; /* opened below, refused above */
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    // The return value counts initialisations that were run, not those that succeeded: this one
    // runs and is refused because of its medium.
    EXPECT_EQ(ndm_run_pending_inits(), 1u);
    EXPECT_EQ(miniport(a), 0u);
    EXPECT_FALSE(ovdrv_control_device_up());
    EXPECT_EQ(unbind(a), ND_STATUS_SUCCESS);
    // A miniport that failed to initialise is not halted, so the adapter can only have been closed
    // by the unbind.
    EXPECT_EQ(ndm_halts(), 0u);
    EXPECT_EQ(ovdrv_adapter_count(), 0u);
}

TEST_F(BindTest, UnbindRemovesTheAdaptersEntriesBeforeItsBlockGoes)
{
    test_adapter a = make_adapter(1);
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    uint32_t b = binding(a);
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    r.ip = frames::ip("10.0.1.20");
    r.binding = b;
    // The expiry lies far ahead, so that only the unbind can be the reason for the entry being
    // disabled.
    r.expiry = 100000;
    r.enabled = 1;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_ARPROXY, &r), 0);
    }
    ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);

    ovdrv_iftab_entry e;
    EXPECT_FALSE(iface(b, &e));
    ovdrv_ifotab_entry saved;
    ASSERT_TRUE(saved_iface("E100B1", &saved));
    EXPECT_EQ(saved.binding, b) << "the saved binding was read from a freed block";
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        // The same record serves as key and result. The entry must still be in the table after the
        // unbind, with its enabled field cleared.
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_ARPROXY, &r, &r), 0);
    }
    EXPECT_EQ(r.enabled, 0u) << "the ARP-proxy entry outlived its adapter";
}

TEST_F(BindTest, PendingCloseAtHaltIsAwaited)
{
    test_adapter a = make_adapter(1);
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    // Set only after the bind, so that it is the close during the unbind that pends. The unbind
    // may report success only once that close has completed.
    ndm_set_mode(NDM_CLOSE, NDM_PEND);
    EXPECT_EQ(unbind(a), ND_STATUS_SUCCESS);
    EXPECT_EQ(binding(a), 0u);
    EXPECT_EQ(ovdrv_adapter_count(), 0u);
}

TEST_F(BindTest, FailedRemovalOfTheMiniportFailsTheUnbind)
{
    test_adapter a = make_adapter(1);
    ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
    ndm_set_mode(NDM_DEINIT, NDM_FAIL);
    // When the miniport cannot be removed, the adapter stays bound and the failure goes back to
    // the caller.
    EXPECT_EQ(unbind(a), ND_STATUS_FAILURE);
    // The failure has to be lifted first, or the removal below would fail in the same way.
    ndm_set_mode(NDM_DEINIT, NDM_NOW);
    /* the system removes it later after all */
    EXPECT_EQ(nd_im_deinit_device_instance(miniport(a)), ND_STATUS_SUCCESS);
    // The later removal alone must release the adapter, without a second unbind.
    EXPECT_EQ(ovdrv_adapter_count(), 0u);
}

} // namespace
