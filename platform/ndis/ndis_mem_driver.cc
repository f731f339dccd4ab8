/*
 * ndis_mem_driver.cc - the in-memory backend's side of the driver's two
 * edges: registration, lower adapters and their bindings, virtual miniport
 * instances, frames injected from below and from above, requests, status
 * indications and PnP events.
 *
 * The backend plays both the system and its neighbours: the lower adapters
 * (which answer requests as the test programs them and hand frames over
 * as the test injects them) and the protocols above (which send frames and
 * requests and take what the driver indicates).  Bindings and miniport
 * handles are handles of the table in ndis_mem.cc, so sends, indications
 * and their completions go through the code the core's tests use.
 *
 * One mutex (drv_lock) guards the state below; no handler of the driver is
 * called with it held, so handlers may call back into the backend.  Pending
 * opens and closes complete on threads of their own, which ndm_bind,
 * ndm_unbind and ndm_reset join.
 */
#include "platform/ndis/ndis_mem.h"
#include "platform/ndis/ndis_mem_internal.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// The defaults double as the reset state: reset_driver_state assigns a fresh mode_setting to each
// entry, so a call that no test has programmed finishes at once with success.
struct mode_setting {
    ndm_mode mode = NDM_NOW;
    nd_status failure = ND_STATUS_FAILURE;
};

// A lower adapter, kept from ndm_add_adapter until the reset. Closing clears binding but leaves
// context as it was, so context means something only while binding is not 0; the lookups test
// binding first.
struct adapter {
    std::string name;
    nd_medium medium;
    std::string section;
    nd_handle binding = 0;   /* while open */
    void *context = nullptr; /* the protocol's binding context */
};

// An instance starts as INST_PENDING. run_init moves it to INST_RUNNING and then to INST_UP or
// INST_FAILED; a cancel takes a pending one, and a deinit a live one, to INST_GONE. Failed and
// gone entries stay in the deque until the reset.
enum instance_state { INST_PENDING, INST_RUNNING, INST_UP, INST_FAILED, INST_GONE };

struct instance {
    std::string name;
    void *device_context;
    instance_state state;
    nd_handle miniport = 0;
    void *context = nullptr; /* the miniport context of set_attributes */
    uint32_t attributes = 0;
};

// Lock order: the handle table's own mutex may be taken while this one is held, as nd_open_adapter
// does through open_handle, but not the other way round. The mutex is not recursive, so the
// helpers that return adapter or instance pointers expect the caller to hold it already.
std::mutex drv_lock; /* guards everything below */
mode_setting modes[NDM_CALLS];
bool have_wrapper;
void *driver_object;
void (*unload_routine)(void *);
bool miniport_registered;
nd_miniport_chars miniport_chars;
bool protocol_registered;
nd_protocol_chars protocol_chars;
std::string protocol_name;
bool associated;
std::deque<adapter> adapters;
std::deque<instance> instances;
// Threads that deliver pending open and close completions. Each must be joined before it is
// destroyed, since destroying a joinable std::thread ends the process.
std::vector<std::thread> completers;
size_t halts;
size_t reenumerations;

// Fixed values given out by the registration calls, not opened in the handle table. Functions here
// that receive them back leave the argument unnamed and do not check it.
const nd_handle kProtocolHandle = 0x70000001u;
const nd_handle kDriverHandle = 0x70000002u;
const nd_handle kWrapperHandle = 0x70000003u;

// Needs drv_lock held and a name that is not null, because std::string compares it as a C string.
// Names are unique, as ndm_add_adapter refuses duplicates, so the first match is the sole one.
adapter *adapter_named(const char *name)
{
    for (adapter &a : adapters)
        if (a.name == name)
            return &a;
    return nullptr;
}

adapter *adapter_of(nd_handle binding)
{
    // A closed adapter has binding 0, so without this test a lookup of 0 would find the first
    // adapter that is not open.
    if (binding == 0)
        return nullptr;
    for (adapter &a : adapters)
        if (a.binding == binding)
            return &a;
    return nullptr;
}

// Finds a live instance. INST_RUNNING counts as live so that the driver can call
// nd_miniport_set_attributes or nd_im_get_device_context from inside its initialize handler. The
// state test matters because an instance that is gone still carries its old handle number.
instance *instance_of(nd_handle miniport)
{
    if (miniport == 0)
        return nullptr;
    for (instance &i : instances)
        if (i.miniport == miniport && (i.state == INST_UP || i.state == INST_RUNNING))
            return &i;
    return nullptr;
}

void join_completers()
{
    std::vector<std::thread> done;
    {
        // The list is swapped out under the lock and joined after it is dropped. A completion
        // handler may call back into the backend and need drv_lock, so joining with it held could
        // deadlock.
        std::lock_guard<std::mutex> g(drv_lock);
        done.swap(completers);
    }
    for (std::thread &t : done)
        t.join();
}

/* Runs an initialisation: the miniport handle is made here, and given up
 * again when the driver's initialize handler fails. */
nd_status run_init(instance *inst)
{
    // A copy, because the handlers are called after the lock is dropped, when the shared table may
    // change.
    nd_miniport_chars chars;
    {
        std::lock_guard<std::mutex> g(drv_lock);
        chars = miniport_chars;
        inst->state = INST_RUNNING;
    }
    // A miniport handle only indicates, so it gets a return handler and no send completion. Its
    // context starts as null and is filled in by nd_miniport_set_attributes.
    nd_handle_ops ops = {nullptr, chars.return_packet};
    nd_handle miniport = ndm_internal::open_handle(&ops, nullptr);
    {
        std::lock_guard<std::mutex> g(drv_lock);
        // Stored before initialize runs, since the handler's calls with this handle are resolved
        // through instance_of, which compares this field.
        inst->miniport = miniport;
    }
    const nd_medium media[] = {ND_MEDIUM_802_3};
    nd_status open_error = 0;
    uint32_t selected = 0;
    nd_status status = chars.initialize
                           ? chars.initialize(&open_error, &selected, media, 1, miniport, nullptr)
                           : ND_STATUS_FAILURE;
    std::lock_guard<std::mutex> g(drv_lock);
    // One medium is offered, so 0 is the only valid index. A handler that reports success with
    // selected 1 is treated as failed: the handle is closed and the caller gets ND_STATUS_FAILURE
    // instead of success.
    if (status == ND_STATUS_SUCCESS && selected < 1) {
        inst->state = INST_UP;
        return status;
    }
    inst->state = INST_FAILED;
    inst->miniport = 0;
    ndm_internal::close_handle(miniport);
    return status == ND_STATUS_SUCCESS ? ND_STATUS_FAILURE : status;
}

} // namespace

/* ---------------------------------------------------------- internal -- */

ndm_internal::edges ndm_internal::current_edges()
{
    std::lock_guard<std::mutex> g(drv_lock);
    edges e;
    e.protocol = protocol_chars;
    e.miniport = miniport_chars;
    return e;
}

void *ndm_internal::binding_context(nd_handle binding)
{
    std::lock_guard<std::mutex> g(drv_lock);
    adapter *a = adapter_of(binding);
    return a ? a->context : nullptr;
}

// The return value tells a missing instance from one whose context is null; on false, *context is
// left untouched.
bool ndm_internal::miniport_context(nd_handle miniport, void **context)
{
    std::lock_guard<std::mutex> g(drv_lock);
    instance *i = instance_of(miniport);
    if (!i)
        return false;
    *context = i->context;
    return true;
}

/* ------------------------------------------------------------- modes -- */

ndm_mode ndm_internal::mode_of(ndm_call call, nd_status *failure)
{
    // Indexes modes without a range check, so call must be a real ndm_call below NDM_CALLS. Pass a
    // null failure when only the mode matters.
    std::lock_guard<std::mutex> g(drv_lock);
    if (failure)
        *failure = modes[call].failure;
    return modes[call].mode;
}

void ndm_set_mode(ndm_call call, ndm_mode mode, nd_status failure)
{
    if (call < 0 || call >= NDM_CALLS)
        return;
    std::lock_guard<std::mutex> g(drv_lock);
    modes[call].mode = mode;
    modes[call].failure = failure;
}

void ndm_internal::reset_driver_state()
{
    // Must come before drv_lock is taken: join_completers locks it itself, and the handlers still
    // running may need it. Once the threads have ended, no pending completion can run against the
    // cleared state.
    join_completers();
    reset_io_state();
    std::lock_guard<std::mutex> g(drv_lock);
    for (mode_setting &m : modes)
        m = mode_setting();
    have_wrapper = false;
    driver_object = nullptr;
    unload_routine = nullptr;
    miniport_registered = false;
    protocol_registered = false;
    // Zeroed so that the null tests before handler calls hold again; clearing the registered flags
    // alone would leave the old pointers in place.
    memset(&miniport_chars, 0, sizeof miniport_chars);
    memset(&protocol_chars, 0, sizeof protocol_chars);
    associated = false;
    adapters.clear();
    instances.clear();
    halts = 0;
    reenumerations = 0;
}

/* ------------------------------------------------------ registration -- */

void nd_wrapper_init(nd_handle *wrapper, void *object, const char *)
{
    std::lock_guard<std::mutex> g(drv_lock);
    have_wrapper = true;
    driver_object = object;
    *wrapper = kWrapperHandle;
}

void nd_wrapper_terminate(nd_handle)
{
    std::lock_guard<std::mutex> g(drv_lock);
    have_wrapper = false;
}

nd_status nd_im_register_layered_miniport(nd_handle, const nd_miniport_chars *chars,
                                          nd_handle *driver)
{
    std::lock_guard<std::mutex> g(drv_lock);
    *driver = 0;
    // Only NDM_FAIL has an effect here; with the pending modes the registration goes through as
    // usual. A failed one leaves *driver at 0 and the previous table unchanged.
    if (modes[NDM_REGISTER_MINIPORT].mode == NDM_FAIL)
        return modes[NDM_REGISTER_MINIPORT].failure;
    miniport_chars = *chars;
    miniport_registered = true;
    *driver = kDriverHandle;
    return ND_STATUS_SUCCESS;
}

void nd_im_deregister_layered_miniport(nd_handle)
{
    std::lock_guard<std::mutex> g(drv_lock);
    miniport_registered = false;
}

void nd_miniport_register_unload(nd_handle, void (*unload)(void *))
{
    std::lock_guard<std::mutex> g(drv_lock);
    unload_routine = unload;
}

void nd_protocol_register(nd_status *status, nd_handle *protocol, const nd_protocol_chars *chars)
{
    std::lock_guard<std::mutex> g(drv_lock);
    *protocol = 0;
    if (modes[NDM_REGISTER_PROTOCOL].mode == NDM_FAIL) {
        *status = modes[NDM_REGISTER_PROTOCOL].failure;
        return;
    }
    protocol_chars = *chars;
    // The table is copied shallowly, so its name would still point into the caller's memory. The
    // text is copied into protocol_name and the pointer redirected there; a null name becomes an
    // empty one.
    protocol_name = chars->name ? chars->name : "";
    protocol_chars.name = protocol_name.c_str();
    protocol_registered = true;
    *protocol = kProtocolHandle;
    *status = ND_STATUS_SUCCESS;
}

void nd_protocol_deregister(nd_status *status, nd_handle)
{
    std::lock_guard<std::mutex> g(drv_lock);
    // The handler table is kept. ndm_bind refuses from here on because it tests this flag, while
    // ndm_unbind tests only the handler, so bindings still open can be taken down.
    protocol_registered = false;
    *status = ND_STATUS_SUCCESS;
}

void nd_im_associate_miniport(nd_handle, nd_handle)
{
    std::lock_guard<std::mutex> g(drv_lock);
    associated = true;
}

void nd_reenumerate_protocol_bindings(nd_handle)
{
    std::lock_guard<std::mutex> g(drv_lock);
    // The request is only counted; no bind handler is called in response.
    reenumerations++;
}

bool ndm_protocol_registered()
{
    std::lock_guard<std::mutex> g(drv_lock);
    return protocol_registered;
}

bool ndm_miniport_registered()
{
    std::lock_guard<std::mutex> g(drv_lock);
    return miniport_registered;
}

bool ndm_associated()
{
    std::lock_guard<std::mutex> g(drv_lock);
    return associated;
}

uint32_t ndm_attribute_flags(nd_handle miniport)
{
    std::lock_guard<std::mutex> g(drv_lock);
    instance *i = instance_of(miniport);
    // Gives 0 both for a handle without a live instance and for one whose flags are 0.
    return i ? i->attributes : 0;
}

void ndm_unload()
{
    // Routine and object are copied out first, because an unload routine is expected to
    // deregister, and those calls take drv_lock.
    void (*routine)(void *);
    void *object;
    {
        std::lock_guard<std::mutex> g(drv_lock);
        routine = unload_routine;
        object = driver_object;
    }
    if (routine)
        routine(object);
}

size_t ndm_halts()
{
    std::lock_guard<std::mutex> g(drv_lock);
    return halts;
}

size_t ndm_reenumerations()
{
    std::lock_guard<std::mutex> g(drv_lock);
    return reenumerations;
}

/* ---------------------------------------------------- lower adapters -- */

int ndm_add_adapter(const char *device_name, nd_medium medium, const char *config_section)
{
    std::lock_guard<std::mutex> g(drv_lock);
    if (!device_name || adapter_named(device_name))
        return -1;
    adapter a;
    a.name = device_name;
    a.medium = medium;
    a.section = config_section ? config_section : "";
    adapters.push_back(a);
    return 0;
}

nd_status ndm_bind(const char *device_name)
{
    nd_protocol_chars chars;
    std::string section;
    {
        std::lock_guard<std::mutex> g(drv_lock);
        adapter *a = adapter_named(device_name);
        if (!a || !protocol_registered || !protocol_chars.bind_adapter)
            return ND_STATUS_ADAPTER_NOT_FOUND;
        chars = protocol_chars;
        section = a->section;
    }
    // Starts as failure, so a handler that writes nothing reports a failed bind. The join comes
    // before status is read, so a value stored by the open's completion thread still counts.
    nd_status status = ND_STATUS_FAILURE;
    chars.bind_adapter(&status, nullptr, device_name, section.c_str(), nullptr);
    join_completers();
    return status;
}

nd_status ndm_unbind(const char *device_name)
{
    nd_protocol_chars chars;
    void *context;
    {
        std::lock_guard<std::mutex> g(drv_lock);
        adapter *a = adapter_named(device_name);
        if (!a || !a->binding || !protocol_chars.unbind_adapter)
            return ND_STATUS_ADAPTER_NOT_FOUND;
        chars = protocol_chars;
        // Read before the handler runs. The adapter's pointer is not used after the lock is
        // dropped, since the handler is expected to close the binding.
        context = a->context;
    }
    nd_status status = ND_STATUS_FAILURE;
    chars.unbind_adapter(&status, context, nullptr);
    join_completers();
    return status;
}

nd_handle ndm_binding(const char *device_name)
{
    std::lock_guard<std::mutex> g(drv_lock);
    adapter *a = adapter_named(device_name);
    return a ? a->binding : 0;
}

void *ndm_binding_context(nd_handle binding)
{
    return ndm_internal::binding_context(binding);
}

nd_handle ndm_miniport(const char *device_name)
{
    std::lock_guard<std::mutex> g(drv_lock);
    adapter *a = adapter_named(device_name);
    if (!a || !a->binding)
        return 0;
    // The link between binding and virtual adapter is the pointer itself: the driver must pass the
    // same context to nd_open_adapter and nd_im_init_device_instance. An instance still
    // initialising is not reported.
    for (instance &i : instances)
        if (i.device_context == a->context && i.state == INST_UP)
            return i.miniport;
    return 0;
}

void nd_open_adapter(nd_status *status, nd_status *open_error, nd_handle *binding,
                     uint32_t *selected_medium, const nd_medium *media, uint32_t media_count,
                     nd_handle, void *context, const char *device_name)
{
    *binding = 0;
    if (open_error)
        *open_error = 0;
    std::lock_guard<std::mutex> g(drv_lock);
    adapter *a = device_name ? adapter_named(device_name) : nullptr;
    // An adapter has at most one binding, so opening it a second time fails like an unknown name.
    if (!a || a->binding) {
        *status = ND_STATUS_ADAPTER_NOT_FOUND;
        return;
    }
    // media_count stands for "not found", being one past the last index. With two media offered
    // and the adapter's medium second, index ends as 1; with none offered it stays 0, equals
    // media_count, and the open fails as unsupported.
    uint32_t index = media_count;
    for (uint32_t i = 0; i < media_count; i++)
        if (media[i] == a->medium) {
            index = i;
            break;
        }
    if (index == media_count) {
        *status = ND_STATUS_UNSUPPORTED_MEDIA;
        return;
    }
    const mode_setting m = modes[NDM_OPEN];
    if (m.mode == NDM_FAIL) {
        *status = m.failure;
        return;
    }
    // The mirror of a miniport handle: a binding carries the send completion and no return
    // handler. The handle's context is the protocol's own, so completions get it directly.
    nd_handle_ops ops = {protocol_chars.send_complete, nullptr};
    nd_handle h = ndm_internal::open_handle(&ops, context);
    if (!h) {
        *status = ND_STATUS_RESOURCES;
        return;
    }
    *selected_medium = index;
    *binding = h;
    // Recorded before the pending case is decided, so under NDM_PEND the binding is already usable
    // when the completion runs.
    a->binding = h;
    a->context = context;
    if (m.mode == NDM_NOW) {
        *status = ND_STATUS_SUCCESS;
        return;
    }
    void (*complete)(void *, nd_status, nd_status) = protocol_chars.open_adapter_complete;
    nd_status result = ND_STATUS_SUCCESS;
    if (m.mode == NDM_PEND_FAIL) {
        /* a failed open leaves no binding behind */
        result = m.failure;
        a->binding = 0;
        ndm_internal::close_handle(h);
    }
    // The lambda captures copies, as the thread outlives this call. The handler may start before
    // nd_open_adapter returns, but anything in it that needs drv_lock waits until this function
    // lets go.
    completers.emplace_back([complete, context, result] {
        if (complete)
            complete(context, result, 0);
    });
    *status = ND_STATUS_PENDING;
}

void nd_close_adapter(nd_status *status, nd_handle binding)
{
    std::lock_guard<std::mutex> g(drv_lock);
    adapter *a = adapter_of(binding);
    if (!a) {
        *status = ND_STATUS_INVALID_HANDLE;
        return;
    }
    const mode_setting m = modes[NDM_CLOSE];
    // Refused before anything changes: the binding stays open and can be closed again later.
    if (m.mode == NDM_FAIL) {
        *status = m.failure;
        return;
    }
    void *context = a->context;
    // The binding goes away at once even when the completion pends, and also under NDM_PEND_FAIL,
    // where only the reported status is a failure. Sends still outstanding keep their own copy of
    // handler and context.
    a->binding = 0;
    ndm_internal::close_handle(binding);
    if (m.mode == NDM_NOW) {
        *status = ND_STATUS_SUCCESS;
        return;
    }
    void (*complete)(void *, nd_status) = protocol_chars.close_adapter_complete;
    nd_status result = m.mode == NDM_PEND_FAIL ? m.failure : ND_STATUS_SUCCESS;
    completers.emplace_back([complete, context, result] {
        if (complete)
            complete(context, result);
    });
    *status = ND_STATUS_PENDING;
}

/* ------------------------------------------------- virtual miniports -- */

nd_status nd_im_init_device_instance(nd_handle, const char *name, void *device_context)
{
    instance *inst;
    {
        std::lock_guard<std::mutex> g(drv_lock);
        const mode_setting m = modes[NDM_INIT_INSTANCE];
        // NDM_FAIL gives the programmed status even when no miniport is registered; the other two
        // cases give plain ND_STATUS_FAILURE.
        if (m.mode == NDM_FAIL || m.mode == NDM_PEND_FAIL || !miniport_registered)
            return m.mode == NDM_FAIL ? m.failure : ND_STATUS_FAILURE;
        instance i;
        i.name = name ? name : "";
        i.device_context = device_context;
        i.state = INST_PENDING;
        instances.push_back(i);
        inst = &instances.back(); /* deque: stays where it is */
        // Reports success, not pending: the instance waits as INST_PENDING and the driver learns
        // the outcome when its initialize handler is called.
        if (m.mode == NDM_PEND)
            return ND_STATUS_SUCCESS;
    }
    // Called outside the block above because run_init takes drv_lock itself and calls the driver.
    return run_init(inst);
}

nd_status nd_im_cancel_init_device_instance(nd_handle, const char *name)
{
    std::lock_guard<std::mutex> g(drv_lock);
    if (modes[NDM_CANCEL_INIT].mode != NDM_NOW)
        return ND_STATUS_FAILURE;
    // Takes the first pending instance of that name. One that is running or up is not matched, so
    // a cancel that comes too late fails. A null name matches the empty name stored for it at
    // init.
    for (instance &i : instances)
        if (i.state == INST_PENDING && i.name == (name ? name : "")) {
            i.state = INST_GONE;
            return ND_STATUS_SUCCESS;
        }
    return ND_STATUS_FAILURE;
}

size_t ndm_pending_inits()
{
    std::lock_guard<std::mutex> g(drv_lock);
    size_t n = 0;
    for (instance &i : instances)
        n += i.state == INST_PENDING;
    return n;
}

size_t ndm_run_pending_inits()
{
    size_t ran = 0;
    // The search restarts after each run because the lock is dropped in between and a handler may
    // queue or cancel instances. run_init moves its instance out of INST_PENDING, so none runs
    // twice; failed ones count as well.
    for (;;) {
        instance *next = nullptr;
        {
            std::lock_guard<std::mutex> g(drv_lock);
            for (instance &i : instances)
                if (i.state == INST_PENDING) {
                    next = &i;
                    break;
                }
        }
        if (!next)
            return ran;
        run_init(next);
        ran++;
    }
}

nd_status nd_im_deinit_device_instance(nd_handle miniport)
{
    void (*halt)(void *);
    void *context;
    {
        std::lock_guard<std::mutex> g(drv_lock);
        instance *i = instance_of(miniport);
        if (!i)
            return ND_STATUS_FAILURE;
        // Any mode but NDM_NOW, the pending ones included, returns the failure status and leaves
        // the instance up.
        if (modes[NDM_DEINIT].mode != NDM_NOW)
            return modes[NDM_DEINIT].failure;
        // Set before halt is called, so a second deinit of the handle fails instead of halting
        // twice. During halt, lookups through instance_of no longer find the instance.
        i->state = INST_GONE;
        halt = miniport_chars.halt;
        context = i->context;
        halts++;
    }
    if (halt)
        halt(context);
    // Closed after halt, so the handle is still open in the table while the driver shuts down.
    // Packets indicated earlier and not yet returned can still go back.
    ndm_internal::close_handle(miniport);
    return ND_STATUS_SUCCESS;
}

void *nd_im_get_device_context(nd_handle miniport)
{
    std::lock_guard<std::mutex> g(drv_lock);
    instance *i = instance_of(miniport);
    return i ? i->device_context : nullptr;
}

void nd_miniport_set_attributes(nd_handle miniport, void *context, uint32_t, uint32_t flags)
{
    {
        std::lock_guard<std::mutex> g(drv_lock);
        instance *i = instance_of(miniport);
        if (!i)
            return;
        // The context is kept twice: here for halt and miniport_context, and in the handle table
        // for return_packet. Both must change together. Packets already outstanding keep the
        // context they were taken with.
        i->context = context;
        i->attributes = flags;
    }
    ndm_internal::set_handle_context(miniport, context);
}
