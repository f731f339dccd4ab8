/*
 * menu.cc - the notification-area icon, the menu built at each click, and
 * the commands: the network's pages, the help file, start and stop of the
 * gateway service, exit.  Everything here runs on the GUI thread, except
 * CTrayIcon's calls from the monitor threads, which the window framework
 * posts to the GUI thread.
 */
#include "tray/tray.h"

#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/service.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

/* ------------------------------------------------------------ the icon -- */

CTrayIcon::CTrayIcon(CTrayDlg *dialog, const ui_icon *const *iconHandles)
    : supported(false), icons(iconHandles)
{
    supported =
        ui_tray_add(
            icons[0], "Status: Offline",
            [](void *context, int mouse) { static_cast<CTrayDlg *>(context)->OnTrayNotify(mouse); },
            dialog) == 0;
}

CTrayIcon::~CTrayIcon()
{
    if (supported)
        ui_tray_remove();
}

void CTrayIcon::SetIcon(int index)
{
    if (supported && index >= 0 && index < TRAY_ICONS)
        ui_tray_modify(icons[index], nullptr);
}

void CTrayIcon::SetTip(const char *text)
{
    if (supported)
        ui_tray_modify(nullptr, text); /* cut to the tooltip at a character boundary */
}

void CTrayIcon::Refresh()
{
    ui_tray_refresh();
}

/* ------------------------------------------------------------ the menu -- */

void CTrayDlg::BuildMenu(ui_menu *menu)
{
    memset(menu, 0, sizeof *menu);
    ui_menu_insert(menu, 0, ID_JOIN_NETWORK, "Join network", 0);
    ui_menu_insert(menu, 1, ID_START_SERVICE, "Start", 0);
    ui_menu_insert(menu, 2, ID_NETWORK_CONNECTIONS, "Network connections", 0);
    ui_menu_insert(menu, 3, 0, "", UI_ITEM_SEPARATOR);
    ui_menu_insert(menu, 4, ID_HELP_FILE, "Help", 0);
    ui_menu_insert(menu, 5, 0, "", UI_ITEM_SEPARATOR);
    ui_menu_insert(menu, 6, ID_EXIT, "Exit", 0);

    bool serviceRuns = CountServiceProcesses() != 0;
    if (serviceRuns)
        ui_menu_modify(menu, 1, ID_STOP_SERVICE, "Stop");
    if (ServiceControlBusy.load() != 0)
        ui_menu_set_flags(menu, serviceRuns ? ID_STOP_SERVICE : ID_START_SERVICE, UI_ITEM_GRAYED,
                          true);

    char network[TRAY_NETWORK_SIZE] = "";
    bool haveNetwork = GlobalConfigDbs != nullptr &&
                       GlobalConfigDbs->ReadOption("", "Network", "", network, sizeof network) &&
                       network[0] != 0;
    if (haveNetwork)
        ui_menu_modify(menu, 0, ID_MANAGE_NETWORKS, "Manage networks");

    /* the menu cuts a longer line at a character boundary */
    char text[sizeof "Connected to network: " + TRAY_NETWORK_SIZE] = "";
    int now = state.load();
    if (now == TRAY_STATE_ONLINE) {
        if (haveNetwork)
            snprintf(text, sizeof text, "Connected to network: %s", network);
    } else {
        StatusText(now, text);
    }
    if (text[0] != 0) {
        ui_menu_insert(menu, 0, 0, "", UI_ITEM_SEPARATOR);
        ui_menu_insert(menu, 0, ID_STATUS_LINE, text, UI_ITEM_DISABLED);
        ui_menu_set_default(menu, 0);
    }
}

void CTrayDlg::OnTrayNotify(int mouseMessage)
{
    if (mouseMessage != UI_MOUSE_LEFT_DOWN && mouseMessage != UI_MOUSE_RIGHT_DOWN)
        return;
    ui_menu menu;
    BuildMenu(&menu);
    uint32_t id = ui_track_menu(&menu);
    if (id != 0)
        OnCommand(id);
}

void CTrayDlg::OnCommand(uint32_t id)
{
    switch (id) {
    case ID_JOIN_NETWORK:
        OnJoinNetwork();
        break;
    case ID_MANAGE_NETWORKS:
        OnManageNetworks();
        break;
    case ID_EXIT:
        OnExit();
        break;
    case ID_HELP_FILE:
        OnHelpFile();
        break;
    case ID_START_SERVICE:
        OnStartService();
        break;
    case ID_STOP_SERVICE:
        OnStopService();
        break;
    case ID_NETWORK_CONNECTIONS:
        OnNetworkConnections();
        break;
    default:
        break;
    }
}

/* ------------------------------------------------------------ commands -- */

void CTrayDlg::OpenUrlSetting(const char *name)
{
    char url[TRAY_URL_SIZE];
    if (GlobalConfigDbs == nullptr || !GlobalConfigDbs->ReadOption("", name, "", url, sizeof url))
        return;
    if (url[0] != 0)
        ui_shell_open(url);
}

void CTrayDlg::OnJoinNetwork()
{
    OpenUrlSetting("KivRegistrationUrl");
}

void CTrayDlg::OnManageNetworks()
{
    OpenUrlSetting("NetworkManageUrl");
}

const char *TrayDocDir = TRAY_DOC_DIR;

void CTrayDlg::OnHelpFile()
{
    char dir[TRAY_INSTALL_DIR_SIZE];
    if (GlobalConfigDbs == nullptr ||
        !GlobalConfigDbs->ReadOption("", "InstallDir", "", dir, sizeof dir) || dir[0] == 0)
        return;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", dir, TRAY_HELP_FILE);
    if (access(path, R_OK) == 0) {
        ui_shell_open(path);
        return;
    }
    /* No help file: the README the package ships. */
    static const char *const readmes[] = TRAY_README_NAMES;
    for (const char *name : readmes) {
        snprintf(path, sizeof path, "%s/%s", TrayDocDir, name);
        if (access(path, R_OK) == 0) {
            ui_shell_open(path);
            return;
        }
    }
    char text[2 * PATH_MAX];
    snprintf(text, sizeof text, "No help is installed: neither %s/%s nor a README in %s.", dir,
             TRAY_HELP_FILE, TrayDocDir);
    ui_message_box("Tellurix", text);
}

static ServiceControlRequest *new_request(int start)
{
    ServiceControlRequest *request =
        static_cast<ServiceControlRequest *>(calloc(1, sizeof(ServiceControlRequest)));
    char *name = static_cast<char *>(calloc(1, 64));
    char *message = static_cast<char *>(calloc(1, SERVICE_MESSAGE_SIZE));
    if (request == nullptr || name == nullptr || message == nullptr) {
        free(request);
        free(name);
        free(message);
        return nullptr;
    }
    snprintf(name, 64, "%s", TRAY_SERVICE_NAME);
    request->start = start;
    request->fixStartType = 0;
    request->serviceName = name;
    request->message = message;
    request->freeWhenDone = 1;
    return request;
}

/* Shown on the GUI thread; the text came from malloc. */
static void show_message(void *arg)
{
    char *text = static_cast<char *>(arg);
    ui_message_box("Tellurix", text);
    free(text);
}

/* Logs the text and shows it to the operator, without waiting for the box
 * (the caller is not the GUI thread). */
static void tell_operator(const char *text)
{
    LogWrite(2, text);
    char *copy = strdup(text);
    if (copy != nullptr && ui_post(show_message, copy) != 0)
        free(copy);
}

/* Whether the service processes are gone within TrayServiceEndWaitMs. */
static bool service_ended()
{
    for (int waited = 0;; waited += 100) {
        if (CountServiceProcesses() == 0)
            return true;
        if (waited >= TrayServiceEndWaitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ServiceControlThread(void *arg)
{
    ServiceControlRequest *request = static_cast<ServiceControlRequest *>(arg);
    char *message = request->message;
    int start = request->start;
    /* Start and Stop stay grayed until the service has gone, not only
     * while the request runs */
    ServiceControlBusy++;
    uint32_t ok = TrayHooks.runServiceControl(request); /* frees the request and the name */
    char text[SERVICE_MESSAGE_SIZE + 64];
    if (ok == 0) {
        snprintf(text, sizeof text, "The service could not be %s: %s",
                 start ? "started" : "stopped", message[0] != 0 ? message : "no reason given");
        tell_operator(text);
    } else if (!start) {
        /* Clients pass unfiltered only once no gateway serves them any
         * more: a stop that did not end the service leaves the gate as it
         * stands, and the status follows the service as it is. */
        if (service_ended()) {
            uint32_t bypass = 1;
            DriverIoctl(OVDRV_CTL_BYPASS, &bypass, sizeof bypass, nullptr, nullptr);
        } else {
            snprintf(text, sizeof text,
                     "The service could not be stopped: it still runs %d s after the stop "
                     "control; the gateway keeps filtering",
                     TrayServiceEndWaitMs / 1000);
            tell_operator(text);
        }
    }
    ServiceControlBusy--;
    free(message);
}

void CTrayDlg::OnStartService()
{
    ServiceControlRequest *request = new_request(1);
    if (request == nullptr)
        return;
    TrayHooks.startThread(ServiceControlThread, request);
    uint32_t bypass = 0;
    DriverIoctl(OVDRV_CTL_BYPASS, &bypass, sizeof bypass, nullptr, nullptr);
}

void CTrayDlg::OnStopService()
{
    ServiceControlRequest *request = new_request(0);
    if (request == nullptr)
        return;
    int warn = 0;
    if (GlobalConfigDbs != nullptr && GlobalConfigDbs->ReadOption("", "WarnOnStop", 0, &warn) &&
        warn != 0) {
        bool dontShowAgain = false;
        int answer = ui_check_dialog(
            "Warning",
            "Are you sure you want to stop Tellurix service? Stopping it will cease control over "
            "Internet access.",
            "Do not show me this warning again", &dontShowAgain);
        if (answer == UI_ID_CANCEL) {
            free(request->serviceName);
            free(request->message);
            free(request);
            return;
        }
        GlobalConfigDbs->WriteOption("", "WarnOnStop", dontShowAgain ? 0 : 1);
    }
    /* the bypass follows from the request's thread once the service ended */
    TrayHooks.startThread(ServiceControlThread, request);
}
