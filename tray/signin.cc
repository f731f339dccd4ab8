/*
 * signin.cc - sign-in notes: the driver's Sessions table compared with the
 * sessions seen at the last check, a sound and a popup for each new one.
 *
 * Only the monitor threads call CheckNewUsers, under KivSvcMutex, so the
 * saved list (trayStatus, tray.h) needs no lock of its own.
 */
#include "tray/tray.h"

#include "common/driverctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void ClearSavedUsers()
{
    memset(trayStatus.savedUsers, 0, sizeof trayStatus.savedUsers);
    trayStatus.savedUserCount = 0;
}

static bool seen_before(const uint8_t *key)
{
    for (int k = 0; k < trayStatus.savedUserCount; k++)
        if (memcmp(trayStatus.savedUsers[k].key, key, sizeof trayStatus.savedUsers[k].key) == 0)
            return true;
    return false;
}

int CheckNewUsers(CTrayDlg *)
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_SESSIONS, &table, &length) != 0)
        return 0;
    int count = (int)(length / sizeof(ovdrv_session_entry));
    if (count > TRAY_SAVED_USERS)
        count = TRAY_SAVED_USERS;
    const uint8_t *bytes = (const uint8_t *)table;

    char sound[512];
    snprintf(sound, sizeof sound, "%s/%s", TrayHooks.resourceDir, TRAY_SOUND_FILE);
    for (int k = 0; k < count; k++) {
        ovdrv_session_entry entry;
        memcpy(&entry, bytes + (size_t)k * sizeof entry, sizeof entry);
        if (seen_before(bytes + (size_t)k * sizeof entry))
            continue;
        /* the name fills its field without a terminator at 32 characters */
        char text[64];
        snprintf(text, sizeof text, "\n\nUser %.*s signed in", (int)sizeof entry.user_name,
                 entry.user_name);
        ui_play_sound(sound);
        ui_notifier_show(text, 500, 3000, 500, 3);
    }

    ClearSavedUsers();
    for (int k = 0; k < count; k++) {
        ovdrv_session_entry entry;
        memcpy(&entry, bytes + (size_t)k * sizeof entry, sizeof entry);
        memcpy(trayStatus.savedUsers[k].key, bytes + (size_t)k * sizeof entry,
               sizeof trayStatus.savedUsers[k].key);
        snprintf(trayStatus.savedUsers[k].name, sizeof trayStatus.savedUsers[k].name, "%.*s",
                 (int)sizeof entry.user_name, entry.user_name);
    }
    trayStatus.savedUserCount = count;
    free(table);
    return count;
}
