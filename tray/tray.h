/*
 * tray.h - the tray manager: the hidden main dialog that owns the log, the
 * settings store, the notification-area icon, the notifier popup and the
 * gateway's status state; the status machine and its three monitor threads;
 * the menu and its commands; the adapter choice; sign-in notes.
 *
 * Threads: the GUI thread (platform/ui) builds the dialog, runs the menu and
 * every command.  The monitor threads (config events, service events, the
 * status poll) apply status events under KivSvcMutex, which the start-up's
 * first events take too.  Exit and close tell the monitor threads to end
 * and join them before the store, the log and the icon are released.
 */
#ifndef TRAY_TRAY_H
#define TRAY_TRAY_H

#include "platform/sync/sync.h"
#include "platform/ui/ui.h"

#include <atomic>
#include <cstdint>
#include <thread>

struct ServiceControlRequest;

#define TRAY_REGISTRY_KEY "SOFTWARE\\Tellurix\\1.4"
#define TRAY_NETWORK_CLASS_KEY                                                                     \
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}"
#define TRAY_SERVICE_NAME "Tellurixsvc"
#define TRAY_SOUND_FILE "Tovi.wav"
#define TRAY_HELP_FILE "Tellurix.chm"
/* Where the package installs its documentation (Debian's layout, whatever
 * the build's prefix): Help opens the README there when InstallDir holds
 * no help file. */
#ifndef TRAY_DOC_DIR
#define TRAY_DOC_DIR "/usr/share/doc/tellurix"
#endif
/* The READMEs Help looks for there, in this order, and the directory as
 * used (tests change it). */
#define TRAY_README_NAMES                                                                          \
    {                                                                                              \
        "README.html", "README.md", "README.txt", "README"                                         \
    }
extern const char *TrayDocDir;

/* Command ids of the menu. */
#define ID_JOIN_NETWORK 32771
#define ID_MANAGE_NETWORKS 32772
#define ID_STATUS_LINE 32773
#define ID_EXIT 32774
#define ID_HELP_FILE 32776
#define ID_NETWORK_CONNECTIONS 32777
#define ID_START_SERVICE 32779
#define ID_STOP_SERVICE 32780

/* Status events. */
#define TRAY_EV_SERVICE_UP 0
#define TRAY_EV_SERVICE_DOWN 1
#define TRAY_EV_NO_NETWORK 2
#define TRAY_EV_NETWORK 3
#define TRAY_EV_CONNECT_FAIL 4
#define TRAY_EV_DRIVER_OK 5
#define TRAY_EV_DRIVER_FAIL 6
#define TRAY_EV_HELLO_OK 7
#define TRAY_EV_HELLO_FAIL 8
#define TRAY_STATES 14
#define TRAY_EVENTS 9
#define TRAY_STATE_ONLINE 0
#define TRAY_STATE_INITIAL 1

/* Sizes of the settings as the tray reads them, terminator included. */
#define TRAY_NETWORK_SIZE 128
#define TRAY_URL_SIZE 128
#define TRAY_INSTALL_DIR_SIZE 128
#define TRAY_DHCP_NET_SIZE 32
#define TRAY_ADAPTERS_SIZE 512
#define TRAY_TIP_SIZE 256
#define TRAY_CONNECTION_NAME_SIZE 128

#define TRAY_SAVED_USERS 1000
#define TRAY_USER_NAME 32 /* 31 characters and a terminator */

#define TRAY_POLL_MS 2000
/* How long the service-down handling waits for the service process seen
 * then to end, holding KivSvcMutex. */
#define TRAY_SERVICE_END_WAIT_MS 20000
/* The two above as used; tests change them. */
extern int TrayPollMs;
extern int TrayServiceEndWaitMs;

/* How long a first instance waits for the desktop's notification area (it
 * may come up after the tray at login) before it gives up; tests change
 * it. */
#define TRAY_AREA_WAIT_MS 30000
extern int TrayAreaWaitMs;
#define TRAY_START_ERROR_SIZE 256

/* Runs a Start or Stop request of the menu (on a thread of its own): a
 * refusal is logged and shown to the operator with its reason; a stop
 * switches the driver's filtering off only once the service process has
 * ended, and a service still running TrayServiceEndWaitMs after the stop
 * was taken is reported as not stopped, the filtering left on. */
void ServiceControlThread(void *request);

/* What the tray asks of the system, as hooks so that tests can stand in for
 * processes and the service manager. */
struct TraySystem {
    /* Running kivsvc.exe processes; *pid the last one found (may be null). */
    int (*findServiceProcess)(uint32_t *pid);
    /* Running Tellurix.exe processes, the caller included. */
    int (*countTrayProcesses)();
    /* 1 shared, 0 not, -1 unknown (IsConnectionShared). */
    int (*isConnectionShared)();
    /* RunServiceControl: 1 when the manager took the control, else 0 with
     * the reason in the request's message. */
    uint32_t (*runServiceControl)(ServiceControlRequest *request);
    /* Runs routine(arg) on a thread of its own, without waiting for it. */
    void (*startThread)(void (*routine)(void *), void *arg);
    /* The directory of the tray's sound file, terminator included. */
    const char *resourceDir;
    /* Whether the tray may rewrite the DHCP server's configuration and run
     * the server itself (root); else the gateway service does it. */
    bool (*runsDhcpServer)();
    /* SendServiceControl: 1 when delivered, else 0 with the reason. */
    uint32_t (*sendServiceControl)(const char *name, uint32_t control, char *message);
};
extern TraySystem TrayHooks;
extern TraySystem DefaultTrayHooks; /* the system's own */

class CTrayIcon;

/* One slot of the sessions seen at the last check. */
struct TraySavedUser {
    uint8_t key[8];
    char name[TRAY_USER_NAME];
};

class CTrayDlg
{
  public:
    /* Reads the settings and, with createWindow in the first instance, adds
     * the icon, starts the monitor threads and applies the first events. */
    CTrayDlg(bool createWindow);
    ~CTrayDlg();
    CTrayDlg(const CTrayDlg &) = delete;
    CTrayDlg &operator=(const CTrayDlg &) = delete;

    /* True when the settings were read (DhcpNetStart, InstallDir). */
    bool configured;
    /* Why the tray cannot start (settings, notification area), or empty. */
    char startError[TRAY_START_ERROR_SIZE];
    CTrayIcon *trayIcon;
    std::atomic<int> state;
    bool secondInstance;

    /* The status machine: callers hold KivSvcMutex. */
    static void ApplyStatusEvent(CTrayDlg *dialog, int event);
    /* Reads the interface table: event 5 and 0, or event 6 and 1. */
    static int QueryDriverStatus(CTrayDlg *dialog);

    /* One round of each monitor thread (the thread routines loop on them):
     * false when the thread is to end. */
    bool ConfigEventRound();
    bool ServiceEventRound();
    bool StatusTimerRound();
    /* The monitor threads running now. */
    int MonitorsRunning() const { return monitorsRunning.load(); }

    /* The menu on a mouse message of the icon, and the commands. */
    void OnTrayNotify(int mouseMessage);
    void BuildMenu(ui_menu *menu);
    void OnCommand(uint32_t id);
    void OnJoinNetwork();
    void OnManageNetworks();
    void OnHelpFile();
    void OnStartService();
    void OnStopService();
    void OnNetworkConnections();
    /* Exit and close: monitors ended and joined, then icon, log and store
     * released, then the loop ends.  Safe to call twice. */
    void OnExit();
    void OnClose();
    /* The second instance's window. */
    void ShowSecondInstance();

    /* Ends and joins the monitor threads. */
    void StopMonitors();

  private:
    void OnInitDialog();
    void StartMonitors();
    bool TakeMutex();
    void ReleaseResources();
    void OpenUrlSetting(const char *name);

    SyncHandle quitEvent;
    SyncHandle configEvent;
    SyncHandle serviceEvents[5]; /* down, up, hello fail, connect fail, hello ok */
    SyncHandle timer;
    std::thread monitors[3];
    std::atomic<int> monitorsRunning;
    bool released;
};

/* Process-wide data of the tray.  Its threads: the GUI thread; the three
 * monitor threads of the status machine, started by the dialog and joined
 * by Exit and close; a thread for each Start or Stop of the menu (it touches
 * none of what follows); and main's signal thread, which only ends the GUI
 * loop (ui_quit).
 *
 * TraySettings: written by the dialog's constructor on the GUI thread
 * before it starts the monitor threads, read-only afterwards (no lock).
 * TrayStatusMemory: what the status machine keeps from one event to the
 * next; read and written only under KivSvcMutex (the monitor threads and
 * the start-up's first events), reset by the constructor before the
 * monitors start.  KivSvcMutex itself is made by the constructor before the
 * monitors start and closed once they are joined.  The knobs further up
 * (TrayHooks, TrayPollMs, TrayServiceEndWaitMs, TrayAreaWaitMs, TrayDocDir)
 * are set before the dialog is built (main, tests) and only read after. */
struct TraySettings {
    char installDir[TRAY_INSTALL_DIR_SIZE];
    uint32_t dhcpNetAddress; /* host order */
    int dhcpPrefixLength;
    int debugLevel;
};
extern TraySettings traySettings;

struct TrayStatusMemory {
    char lastTip[TRAY_TIP_SIZE];
    int lastIconIndex;
    TraySavedUser savedUsers[TRAY_SAVED_USERS];
    int savedUserCount;
};
extern TrayStatusMemory trayStatus;
extern SyncHandle KivSvcMutex;

/* The icons: index 0 online (134), 1 offline (135), 2 connecting to the
 * server (a picture of its own: the gateway runs but is not online yet);
 * the notifier's skin (157, 160 x 120); all drawn by artwork.cc. */
#define TRAY_ICON_ONLINE 0
#define TRAY_ICON_OFFLINE 1
#define TRAY_ICON_CONNECTING 2
#define TRAY_ICONS 3
#define TRAY_ICON_NONE -1 /* lastIconIndex before the first icon is set */
extern const ui_icon *trayIcons[TRAY_ICONS];
void LoadTrayPictures();
const ui_image *NotifierSkin();
/* Writes the sign-in sound as a WAV file; 0 or -1. */
int WriteSignInSound(const char *path);

int LookupStatusTransition(int state, int event);
/* The state's text into out (at least 32 bytes). */
void StatusText(int state, char *out);
/* The icon of a state, as its text goes: TRAY_ICON_. */
int StatusIcon(int state);
int CountServiceProcesses();
int CountTrayProcesses();

/* Counts the driver's sessions and announces those not seen at the last
 * check; 0 when the table cannot be read (the saved list stays). */
int CheckNewUsers(CTrayDlg *dialog);
/* Clears the saved list. */
void ClearSavedUsers();

/* Parses "a.b.c.d/n": 0 with the network (host order) and prefix, -1 when
 * malformed, -2 when host bits are set (logged). */
int ParseDhcpNetStart(const char *text, uint32_t *network, int *prefix);

/* The notification-area icon of the dialog. */
class CTrayIcon
{
  public:
    CTrayIcon(CTrayDlg *dialog, const ui_icon *const *icons);
    ~CTrayIcon();
    CTrayIcon(const CTrayIcon &) = delete;
    CTrayIcon &operator=(const CTrayIcon &) = delete;
    void SetIcon(int index);
    void SetTip(const char *text);
    void Refresh();
    bool supported;

  private:
    const ui_icon *const *icons;
};

/* The adapter choice dialog. */
class CAdapterSelectDlg
{
  public:
    CAdapterSelectDlg();
    /* Builds the lines and rewrites Adapters (see adapters.cc). */
    bool OnInitDialog();
    /* Runs the dialog: UI_ID_OK or UI_ID_CANCEL. */
    int DoModal();
    int selectedIndex;
    bool tableRead; /* the interface table was read */
    int lineCount;
    char lines[32][TRAY_CONNECTION_NAME_SIZE + 20];
};

/* The tray's start: the command line's mode and the run; the exit code.
 * A tray that cannot start says why (ReportStartFailure) and ends with 1. */
int TrayMain(const char *arguments);
/* Tells why the tray cannot start: on standard error, in the log and in a
 * message box (where there is a display); returns the exit code, 1. */
int ReportStartFailure(const char *reason);

#endif
