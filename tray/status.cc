/*
 * status.cc - the status state machine and the three monitor threads that
 * drive it: the service's named events, the configuration event and the
 * 2-second poll of the service process and the driver.
 *
 * Every status change holds KivSvcMutex (the threads here, the start-up's
 * first events); the GUI thread reads `state` for the menu without it.  Each
 * thread also waits on the dialog's quit event, first of its objects, so
 * that Exit can end and join it.
 */
#include "tray/tray.h"

#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "platform/proc/proc.h"
#include "platform/wintime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The empty tip and TRAY_ICON_NONE match nothing the tray displays, so the first status event that
// finds an icon sets both tooltip and picture.
TrayStatusMemory trayStatus = {"", TRAY_ICON_NONE, {}, 0};
int TrayServiceEndWaitMs = TRAY_SERVICE_END_WAIT_MS;
int TrayPollMs = TRAY_POLL_MS;

namespace
{

/* The transition table, searched in order: for each state its new state
 * after events 0 to 8. */
const uint8_t transitions[TRAY_STATES][TRAY_EVENTS] = {
    {0, 1, 13, 0, 7, 0, 8, 0, 9},      {2, 1, 10, 5, 1, 3, 1, 6, 1},
    {2, 1, 10, 5, 2, 4, 2, 6, 2},      {4, 3, 12, 9, 3, 3, 1, 7, 3},
    {4, 3, 12, 9, 4, 4, 2, 7, 4},      {5, 1, 10, 5, 2, 9, 5, 8, 5},
    {6, 1, 11, 8, 6, 7, 6, 6, 2},      {7, 3, 13, 0, 7, 7, 6, 7, 4},
    {8, 1, 11, 8, 6, 0, 8, 8, 5},      {9, 3, 12, 9, 4, 9, 9, 0, 9},
    {10, 1, 10, 5, 2, 12, 10, 11, 10}, {11, 1, 11, 8, 2, 13, 11, 11, 10},
    {12, 1, 12, 9, 4, 12, 10, 13, 12}, {13, 1, 13, 0, 7, 13, 11, 13, 12},
};

const char *const state_texts[3] = {"Online", "Offline", "Connecting to Server"};
// State 0 reads Online, states 1, 3 and 8 Offline and the rest Connecting to Server. StatusIcon
// uses the same index, so text and picture cannot disagree.
const uint8_t state_text_index[TRAY_STATES] = {0, 1, 2, 1, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2};

// network must hold TRAY_NETWORK_SIZE bytes. A missing store or a failed read leaves an empty
// string, which lets the callers here ignore the result.
bool read_network(char *network)
{
    if (GlobalConfigDbs == nullptr ||
        !GlobalConfigDbs->ReadOption("", "Network", "", network, TRAY_NETWORK_SIZE)) {
        network[0] = 0;
        return false;
    }
    return true;
}

/* Whether the interface table can be read: the driver answers. */
bool driver_answers()
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return false;
    free(table);
    return true;
}

/* The tooltip: the network's line, then the status lines.  The icon's
 * tooltip holds UI_TIP_SIZE - 1 bytes: a long network name gives way,
 * shortened at a character boundary with an ellipsis, so that the status
 * and the user count always show. */
void format_tip(char *tip, const char *network, const char *status)
{
    static const char ellipsis[] = "\xe2\x80\xa6"; /* U+2026 */
    const size_t room = UI_TIP_SIZE - 1;
    const size_t fixed = strlen("Network: \n") + strlen(status);
    size_t length = strlen(network);
    // With no name, or no room for one, the status stands alone. This test also keeps room - fixed
    // below from wrapping, as both are unsigned.
    if (length == 0 || fixed >= room) {
        snprintf(tip, TRAY_TIP_SIZE, "%s", status);
        return;
    }
    if (fixed + length <= room) {
        snprintf(tip, TRAY_TIP_SIZE, "Network: %s\n%s", network, status);
        return;
    }
    // The ellipsis takes three bytes, its sizeof less the terminator: with 40 bytes left beside
    // the fixed text, the name keeps at most 37.
    size_t keep = room - fixed >= sizeof ellipsis - 1 ? room - fixed - (sizeof ellipsis - 1) : 0;
    keep = ui_utf8_fit(network, keep);
    snprintf(tip, TRAY_TIP_SIZE, "Network: %.*s%s\n%s", (int)keep, network, ellipsis, status);
}

void apply_driver_status(CTrayDlg *dialog, bool answered)
{
    if (answered) {
        CTrayDlg::ApplyStatusEvent(dialog, TRAY_EV_DRIVER_OK);
    } else {
        LogPrintf(LOG_SERVICE, "Failed to query Tellurix driver\n");
        CTrayDlg::ApplyStatusEvent(dialog, TRAY_EV_DRIVER_FAIL);
    }
}

} // namespace

// Different orders of the same events can meet in one state: from state 1, events 0, 5, 7, 3 lead
// through 2, 4 and 7 to 0, while 3, 5, 7 lead through 5 and 9 to 0. An unknown state or event
// changes nothing.
int LookupStatusTransition(int state, int event)
{
    if (state < 0 || state >= TRAY_STATES || event < 0 || event >= TRAY_EVENTS)
        return state;
    return transitions[state][event];
}

// out comes without a size: the longest text, Connecting to Server, needs 21 bytes with its
// terminator.
void StatusText(int state, char *out)
{
    if (state < 0 || state >= TRAY_STATES)
        strcpy(out, "Unrecognized state");
    else
        strcpy(out, state_texts[state_text_index[state]]);
}

int StatusIcon(int state)
{
    if (state < 0 || state >= TRAY_STATES)
        return TRAY_ICON_OFFLINE;
    static const int icons[3] = {TRAY_ICON_ONLINE, TRAY_ICON_OFFLINE, TRAY_ICON_CONNECTING};
    return icons[state_text_index[state]];
}

int CountServiceProcesses()
{
    return TrayHooks.findServiceProcess(nullptr);
}

int CountTrayProcesses()
{
    return TrayHooks.countTrayProcesses();
}

// Runs one event through the table and brings registry, driver bypass, tooltip and icon into line
// with the result. The caller must hold KivSvcMutex, because the load and store of the state and
// the use of trayStatus have to stay one unit among the monitor threads.
void CTrayDlg::ApplyStatusEvent(CTrayDlg *dialog, int event)
{
    char network[TRAY_NETWORK_SIZE];
    read_network(network);

    int old = dialog->state.load();
    int next = LookupStatusTransition(old, event);
    if (traySettings.debugLevel >= 9)
        LogPrintf(LOG_SERVICE, "KIV GUI: Old state - %d, Event - %d, New state - %d\n", old, event,
                  next);
    dialog->state.store(next);

    if (next != old && GlobalConfigDbs != nullptr) {
        GlobalConfigDbs->WriteOption("", "KivState", next);
        int flags = 0;
        // Flags is read again at each change of state, so an edited setting counts from the next
        // one. With bit 8 set, the driver gets bypass 0 when online and 1 in every other state.
        if (GlobalConfigDbs->ReadOption("", "Flags", 0, &flags) && (flags & 8) != 0) {
            uint32_t bypass = next != TRAY_STATE_ONLINE ? 1 : 0;
            DriverIoctl(OVDRV_CTL_BYPASS, &bypass, sizeof bypass, nullptr, nullptr);
        }
    }

    char tip[TRAY_TIP_SIZE];
    char text[32];
    StatusText(next, text);
    char status[96];
    int n = snprintf(status, sizeof status, "Status: %s", text);
    // CheckNewUsers runs for each event that ends online, not just on a change, so the poll also
    // announces new sign-ins.
    if (next == TRAY_STATE_ONLINE)
        snprintf(status + n, sizeof status - (size_t)n, "\nConnected users: %d",
                 CheckNewUsers(dialog));
    format_tip(tip, network, status);

    TrayStatusMemory &memory = trayStatus;
    // The tip is remembered only once an icon has displayed it. An event that arrives before the
    // constructor has made the icon leaves the tip to a later event.
    if (strcmp(tip, memory.lastTip) != 0 && dialog->trayIcon != nullptr) {
        dialog->trayIcon->SetTip(tip);
        if (traySettings.debugLevel >= 9) {
            char line[TRAY_TIP_SIZE];
            snprintf(line, sizeof line, "%s", tip);
            for (char *p = line; *p != 0; p++)
                if (*p == '\n')
                    *p = '|';
            LogPrintf(LOG_SERVICE, "KIV GUI: Tip - %s\n", line);
        }
        snprintf(memory.lastTip, sizeof memory.lastTip, "%s", tip);
    }
    int index = StatusIcon(next);
    if (index != memory.lastIconIndex && dialog->trayIcon != nullptr) {
        dialog->trayIcon->SetIcon(index);
        memory.lastIconIndex = index;
    }
}

int CTrayDlg::QueryDriverStatus(CTrayDlg *dialog)
{
    bool answered = driver_answers();
    apply_driver_status(dialog, answered);
    return answered ? 0 : 1;
}

// True means the caller owns KivSvcMutex and must release it; a mutex abandoned by its last owner
// counts as taken. Waiting on the quit event too lets a thread leave while another holds the
// mutex.
bool CTrayDlg::TakeMutex()
{
    SyncHandle objects[2] = {quitEvent, KivSvcMutex};
    uint32_t r = SyncWaitMultiple(2, objects, false, SYNC_INFINITE);
    return r == SYNC_WAIT_OBJECT_0 + 1 || r == SYNC_WAIT_ABANDONED_0 + 1;
}

// One turn of the configuration thread; false ends its loop. A second tray instance sets this same
// event, so starting the program again makes the running tray reread its network.
bool CTrayDlg::ConfigEventRound()
{
    SyncHandle objects[2] = {quitEvent, configEvent};
    if (SyncWaitMultiple(2, objects, false, SYNC_INFINITE) != SYNC_WAIT_OBJECT_0 + 1)
        return false;
    if (!TakeMutex())
        return false;
    /* Reset before reading: a configuration pushed after the read sets the
     * event again and is handled by the next round. */
    SyncResetEvent(configEvent);
    char network[TRAY_NETWORK_SIZE];
    read_network(network);
    ApplyStatusEvent(this, network[0] != 0 ? TRAY_EV_NETWORK : TRAY_EV_NO_NETWORK);
    if (trayIcon != nullptr)
        trayIcon->Refresh();
    SyncReleaseMutex(KivSvcMutex);
    return true;
}

/* Waits, at most TrayServiceEndWaitMs, for the service process running now
 * to end; a service started again meanwhile is not waited for. */
static void wait_service_end(SyncHandle quitEvent)
{
    uint32_t pid = 0;
    if (TrayHooks.findServiceProcess(&pid) <= 0 || pid == 0)
        return;
    pr_process *process = nullptr;
    if (pr_open_process(pid, &process) != 0)
        return;
    // The wait goes in slices of 100 ms so that Exit is noticed between them. A limit of 250 ms
    // gives three slices, about 300 ms.
    for (int waited = 0; waited < TrayServiceEndWaitMs; waited += 100) {
        if (pr_wait_process(process, 100) != 1)
            break;
        if (SyncWait(quitEvent, 0) == SYNC_WAIT_OBJECT_0)
            break;
    }
    pr_close_process(process);
}

bool CTrayDlg::ServiceEventRound()
{
    SyncHandle objects[6] = {quitEvent};
    // The five events land in slots 1 to 5, so r picks both the handle and the case below; their
    // order is that of names in StartMonitors.
    memcpy(objects + 1, serviceEvents, sizeof serviceEvents);
    uint32_t r = SyncWaitMultiple(6, objects, false, SYNC_INFINITE);
    if (r < SYNC_WAIT_OBJECT_0 + 1 || r > SYNC_WAIT_OBJECT_0 + 5)
        return false;
    if (!TakeMutex())
        return false;
    SyncHandle event = objects[r];
    switch (r) {
    case 1: { /* KIVsvcdown */
        SyncHandle stop = SyncOpenEvent("KIVsvcstop");
        if (stop != nullptr) {
            SyncSetEvent(stop);
            SyncClose(stop);
        }
        ApplyStatusEvent(this, TRAY_EV_SERVICE_DOWN);
        // The mutex stays held through this wait, which keeps the poll from finding the old
        // process and reporting the service up again. The reset comes afterwards, so a down signal
        // repeated in that time is dropped.
        wait_service_end(quitEvent);
        SyncResetEvent(event);
        break;
    }
    case 2: /* KIVsvcup */
        ApplyStatusEvent(this, TRAY_EV_SERVICE_UP);
        ApplyStatusEvent(this, TRAY_EV_HELLO_OK);
        SyncResetEvent(event);
        QueryDriverStatus(this);
        break;
    case 3: /* KIVHelloFail */
        ApplyStatusEvent(this, TRAY_EV_HELLO_FAIL);
        SyncResetEvent(event);
        break;
    case 4: /* KIVConnectFail */
        ApplyStatusEvent(this, TRAY_EV_CONNECT_FAIL);
        SyncResetEvent(event);
        break;
    default: /* KIVHelloSuccess */
        ApplyStatusEvent(this, TRAY_EV_HELLO_OK);
        SyncResetEvent(event);
        break;
    }
    SyncReleaseMutex(KivSvcMutex);
    return true;
}

bool CTrayDlg::StatusTimerRound()
{
    SyncHandle objects[2] = {quitEvent, timer};
    if (SyncWaitMultiple(2, objects, false, SYNC_INFINITE) != SYNC_WAIT_OBJECT_0 + 1)
        return false;
    if (!TakeMutex())
        return false;
    ApplyStatusEvent(this,
                     CountServiceProcesses() != 0 ? TRAY_EV_SERVICE_UP : TRAY_EV_SERVICE_DOWN);
    apply_driver_status(this, driver_answers());
    SyncReleaseMutex(KivSvcMutex);
    // A negative due time counts from now, and period 0 makes the timer fire once. Arming it after
    // the work means a slow round delays the next poll instead of overlapping it; the cast keeps
    // the product in 64 bits.
    SyncSetWaitableTimer(timer, -(int64_t)TrayPollMs * WINTIME_UNITS_PER_MS, 0);
    return true;
}

void CTrayDlg::StartMonitors()
{
    quitEvent = nullptr;
    char name[SYNC_MAX_NAME + 1];
    // The pid gives each tray process a quit event of its own, whereas the other events are shared
    // by name between processes.
    snprintf(name, sizeof name, "KIVtrayquit.%d", (int)getpid());
    quitEvent = SyncCreateEvent(name, true, false);
    if (quitEvent == nullptr)
        return; /* without it the threads could not be ended: none is started */
    SyncResetEvent(quitEvent);

    configEvent = SyncCreateEvent("KIVConfig", true, false);
    if (configEvent != nullptr) {
        // Counted before the thread starts, so that the thread's own decrement cannot come first.
        monitorsRunning++;
        monitors[0] = std::thread([this] {
            while (ConfigEventRound()) {
            }
            monitorsRunning--;
        });
    }

    static const char *const names[5] = {"KIVsvcdown", "KIVsvcup", "KIVHelloFail", "KIVConnectFail",
                                         "KIVHelloSuccess"};
    bool all = true;
    for (int k = 0; k < 5; k++) {
        // After one failure the rest stay null and no service thread starts, since its wait needs
        // all five handles. The other two threads do not depend on this.
        serviceEvents[k] = all ? SyncCreateEvent(names[k], true, false) : nullptr;
        all = all && serviceEvents[k] != nullptr;
    }
    if (all) {
        monitorsRunning++;
        monitors[1] = std::thread([this] {
            while (ServiceEventRound()) {
            }
            monitorsRunning--;
        });
    }

    timer = SyncCreateWaitableTimer("KIVsvcTimer", true);
    if (timer != nullptr) {
        SyncSetWaitableTimer(timer, -(int64_t)TrayPollMs * WINTIME_UNITS_PER_MS, 0);
        monitorsRunning++;
        monitors[2] = std::thread([this] {
            while (StatusTimerRound()) {
            }
            monitorsRunning--;
        });
    }
}

// Must not run on a monitor thread, which would then join itself. A thread blocked on its event or
// on the mutex wakes through the quit event, so the joins end after the round in progress.
void CTrayDlg::StopMonitors()
{
    if (quitEvent != nullptr)
        SyncSetEvent(quitEvent);
    for (std::thread &t : monitors)
        if (t.joinable())
            t.join();
    // Closed only now that no monitor thread can be waiting on them, the quit event last.
    SyncClose(configEvent);
    configEvent = nullptr;
    for (SyncHandle &h : serviceEvents) {
        SyncClose(h);
        h = nullptr;
    }
    SyncClose(timer);
    timer = nullptr;
    SyncClose(quitEvent);
    quitEvent = nullptr;
}
