/*
 * startup.cc - the tray's start: the command line's modes, the single
 * instance rule, the hidden main dialog that owns log, store, icon, notifier
 * and status, and its end.
 */
#include "tray/tray.h"

#include "common/configdbs.h"
#include "common/logger.h"
#include "common/service.h"
#include "platform/proc/proc.h"
#include "platform/registry/registry.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

TraySettings traySettings;
SyncHandle KivSvcMutex;
int TrayAreaWaitMs = TRAY_AREA_WAIT_MS;

namespace
{

/* The gateway service's processes: those named kivsvc.exe that serve this
 * machine's network, not a gateway of another network namespace (a
 * container, a test). */
int find_service(uint32_t *pid)
{
    return FindProcess("kivsvc.exe", pid, FIND_SAME_NETWORK);
}

/* One tray per user and network namespace: another user's desktop, or a
 * gateway of another namespace, has a tray of its own. */
int count_trays()
{
    return FindProcess("Tellurix.exe", nullptr, FIND_SAME_USER | FIND_SAME_NETWORK);
}

void start_thread(void (*routine)(void *), void *arg)
{
    std::thread(routine, arg).detach();
}

/* The DHCP server's configuration (root's file), the routes and the
 * server's port are root's. */
bool runs_dhcp_server()
{
    return geteuid() == 0;
}

} // namespace

TraySystem DefaultTrayHooks = {find_service, count_trays, IsConnectionShared, RunServiceControl,
                               start_thread, ".",         runs_dhcp_server,   SendServiceControl};
TraySystem TrayHooks = DefaultTrayHooks;

int ParseDhcpNetStart(const char *text, uint32_t *network, int *prefix)
{
    const char *slash = strchr(text, '/');
    if (text[0] == 0 || slash == nullptr)
        return -1;
    int length = atoi(slash + 1);
    char address[TRAY_DHCP_NET_SIZE];
    snprintf(address, sizeof address, "%.*s", (int)(slash - text), text);
    uint32_t value = ntohl(inet_addr(address));
    if (length < 1 || length > 30)
        return -1;
    uint32_t hostBits = 0xFFFFFFFFu >> length;
    if ((value & hostBits) != 0) {
        LogPrintf(LOG_SERVICE, "%s is an invalid network address", address);
        return -2;
    }
    *network = value;
    *prefix = length;
    return 0;
}

CTrayDlg::CTrayDlg(bool createWindow)
    : configured(false), trayIcon(nullptr), state(TRAY_STATE_INITIAL), secondInstance(false),
      quitEvent(nullptr), configEvent(nullptr), serviceEvents(), timer(nullptr), monitorsRunning(0),
      released(false)
{
    startError[0] = 0;
    LoadTrayPictures();
    SetGlobalLog(new Logger(TRAY_REGISTRY_KEY, true, "Logs", 1, true));
    GlobalConfigDbs = new ConfigDbsReg(KR_ROOT_MACHINE, TRAY_REGISTRY_KEY);

    char text[TRAY_DHCP_NET_SIZE];
    if (!GlobalConfigDbs->ReadOption("", "DhcpNetStart", "", text, sizeof text)) {
        snprintf(startError, sizeof startError,
                 "cannot read its settings: the registry store %s is readable only by root and "
                 "the operator group",
                 kr_root_dir());
        return;
    }
    TraySettings *t = &traySettings;
    int parsed = ParseDhcpNetStart(text, &t->dhcpNetAddress, &t->dhcpPrefixLength);
    if (parsed != 0) {
        if (text[0] == 0)
            snprintf(startError, sizeof startError, "the setting DhcpNetStart is not set");
        else
            snprintf(startError, sizeof startError, "the setting DhcpNetStart \"%s\" is not %s",
                     text,
                     parsed == -2 ? "a network address (host bits are set)"
                                  : "a network address with a prefix length of 1 to 30");
        return;
    }
    if (!GlobalConfigDbs->ReadOption("", "InstallDir", "", t->installDir, sizeof t->installDir) ||
        t->installDir[0] == 0) {
        snprintf(startError, sizeof startError, "the setting InstallDir is not set");
        return;
    }
    configured = true;
    if (!createWindow)
        return;
    if (CountTrayProcesses() > 1) {
        secondInstance = true;
        OnInitDialog();
        return;
    }
    /* Never a tray nobody can see: a notification area that comes up with
     * the desktop is waited for a while, then the start fails. */
    if (!ui_tray_wait(TrayAreaWaitMs)) {
        snprintf(startError, sizeof startError,
                 "the desktop has no notification area (none appeared within %d s)",
                 TrayAreaWaitMs / 1000);
        return;
    }

    /* read before the first events, so that they are logged too */
    t->debugLevel = 0;
    GlobalConfigDbs->ReadOption("", "DebugLevel", 0, &t->debugLevel);
    ClearSavedUsers();
    trayStatus.lastTip[0] = 0;
    trayStatus.lastIconIndex = TRAY_ICON_NONE;
    state = TRAY_STATE_INITIAL;
    OnInitDialog();
    trayIcon = new CTrayIcon(this, trayIcons);
    if (!trayIcon->supported) {
        snprintf(startError, sizeof startError, "the notification area refused the icon");
        return;
    }

    if (KivSvcMutex != nullptr && SyncWait(KivSvcMutex, SYNC_INFINITE) != SYNC_WAIT_FAILED) {
        ApplyStatusEvent(this,
                         CountServiceProcesses() != 0 ? TRAY_EV_SERVICE_UP : TRAY_EV_SERVICE_DOWN);
        char network[TRAY_NETWORK_SIZE];
        if (GlobalConfigDbs->ReadOption("", "Network", "", network, sizeof network) &&
            network[0] != 0)
            ApplyStatusEvent(this, TRAY_EV_NETWORK);
        SyncReleaseMutex(KivSvcMutex);
    }
}

void CTrayDlg::OnInitDialog()
{
    const ui_image *skin = NotifierSkin();
    ui_notifier_create();
    ui_notifier_load_skin(skin, -1, -1, -1);
    ui_notifier_set_fonts("Tahoma", 85, 0, UI_FONT_UNDERLINE);
    ui_notifier_set_text_colors(0x000000, 0x0000C8);
    ui_notifier_set_text_area(10, 35, skin->width - 10, skin->height - 5);

    if (!secondInstance) {
        if (KivSvcMutex == nullptr)
            KivSvcMutex = SyncCreateMutex("KivSvcMutex", false);
        StartMonitors();
        return;
    }
    SyncHandle config = SyncOpenEvent("KIVConfig");
    if (config != nullptr) {
        SyncSetEvent(config);
        SyncClose(config);
    }
}

void CTrayDlg::ReleaseResources()
{
    if (released)
        return;
    released = true;
    /* The monitor threads use the icon, the log and the store: they end
     * first. */
    StopMonitors();
    delete trayIcon;
    trayIcon = nullptr;
    CloseGlobalLog();
    delete GlobalConfigDbs; /* its destructor clears the pointer */
    GlobalConfigDbs = nullptr;
}

void CTrayDlg::OnExit()
{
    ReleaseResources();
    ui_quit();
}

void CTrayDlg::OnClose()
{
    ReleaseResources();
    ui_quit();
}

CTrayDlg::~CTrayDlg()
{
    ReleaseResources();
    if (KivSvcMutex != nullptr) {
        SyncClose(KivSvcMutex);
        KivSvcMutex = nullptr;
    }
}

void CTrayDlg::ShowSecondInstance()
{
    const ui_icon *icon = trayIcons[0];
    const ui_image *picture = &icon->images[icon->count - 1];
    ui_picture_window("               Manage Tellurix from the system tray", 0x0060C4, picture, 240,
                      80);
}

int TrayMain(const char *arguments)
{
    char mode = arguments != nullptr ? arguments[0] : 0;
    if (mode == 's') {
        /* The kept copy counts as this user's tray in this network
         * namespace until it is ended (SIGTERM, which it leaves at its
         * default action): say which process it is. */
        char self[1024];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            uint32_t pid = 0;
            const char *args[] = {self, "p", nullptr};
            if (pr_create_process(args, nullptr, &pid) == 0)
                printf("tellurix: kept copy %u runs until it is ended: kill %u\n", (unsigned)pid,
                       (unsigned)pid);
        }
        return 0;
    }
    if (mode == 'p') {
        for (;;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    if (mode == 'n') {
        CTrayDlg *dialog = new CTrayDlg(false);
        int rc = dialog->configured ? 0 : ReportStartFailure(dialog->startError);
        if (rc == 0)
            dialog->OnNetworkConnections();
        delete dialog;
        return rc;
    }
    CTrayDlg *dialog = new CTrayDlg(true);
    if (dialog->startError[0] != 0) {
        /* a process that cannot show the tray ends, so that it does not
         * count as a running tray */
        int rc = ReportStartFailure(dialog->startError);
        delete dialog;
        return rc;
    }
    if (dialog->secondInstance)
        dialog->ShowSecondInstance();
    else
        ui_run();
    delete dialog;
    return 0;
}

int ReportStartFailure(const char *reason)
{
    fprintf(stderr, "tellurix: the tray cannot start: %s\n", reason);
    LogPrintf(LOG_SERVICE, "The tray cannot start: %s", reason);
    char text[TRAY_START_ERROR_SIZE + 64];
    snprintf(text, sizeof text, "The tray cannot start: %s.", reason);
    ui_message_box("Tellurix", text); /* nothing without a display */
    return 1;
}
