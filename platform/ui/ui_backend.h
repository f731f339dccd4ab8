/*
 * ui_backend.h - what a backend of the window framework provides.  The core
 * (core.cc) keeps the icon's and the notifier's state and calls the backend
 * on the GUI thread only, except for post, shell_open and play_sound.
 */
#ifndef PLATFORM_UI_UI_BACKEND_H
#define PLATFORM_UI_UI_BACKEND_H

#include "platform/ui/ui.h"

struct ui_backend {
    const char *name;
    int (*run)();
    void (*quit)();
    /* runs fn(arg) on the GUI thread later; must not wait for it */
    int (*post)(void (*fn)(void *), void *arg);
    /* true when the desktop has a notification area */
    bool (*tray_available)();
    /* true when it has one, or one appears within timeoutMs */
    bool (*tray_wait)(int timeoutMs);
    /* shows the icon, or updates it, with this picture and tooltip */
    void (*tray_show)(const ui_icon *icon, const char *tip);
    void (*tray_hide)();
    uint32_t (*track_menu)(const ui_menu *menu);
    int (*check_dialog)(const char *caption, const char *text, const char *checkText,
                        bool *checked);
    int (*message_box)(const char *caption, const char *text);
    int (*list_dialog)(const char *caption, const char *prompt, const char *const *lines, int count,
                       int *selected, ui_select_callback onSelect, void *context);
    int (*picture_window)(const char *caption, uint32_t background, const ui_image *picture, int x,
                          int y);
    void (*notifier_show)(const ui_notifier_settings *settings, const char *text, uint32_t appearMs,
                          uint32_t stayMs, uint32_t hideMs, int step);
    int (*shell_open)(const char *target);
    int (*play_sound)(const char *path);
};

/* Installs the backend (before any other call; null uninstalls).  The core's
 * icon and notifier state is reset. */
void ui_install_backend(const ui_backend *backend);
const ui_backend *ui_current_backend();

/* The backend reports a mouse message on the icon (GUI thread). */
void ui_tray_mouse(int mouseMessage);

/* The Linux implementations that both backends of the desktop use. */
int ui_linux_shell_open(const char *target);
int ui_linux_play_sound(const char *path);

#endif
