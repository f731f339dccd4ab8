/*
 * ui_qt.h - the Qt 6 Widgets backend of the window framework: the icon is a
 * QSystemTrayIcon, menus are QMenus built at each click, the dialogs
 * QDialogs, the notifier a frameless always-on-top widget that slides in
 * and out at the bottom-right corner of the screen.  Work posted from other
 * threads goes through Qt's queued calls, which never wait.
 */
#ifndef PLATFORM_UI_UI_QT_H
#define PLATFORM_UI_UI_QT_H

/* Creates the application object on the calling thread, which becomes the
 * GUI thread, and installs the backend.  argc and argv must live as long as
 * the process.  0, or -1 when there is no display. */
int ui_qt_install(int *argc, char **argv);

/* Saves a picture of the whole screen as a PNG file (for tests and
 * demonstrations); 0 or -1.  GUI thread only. */
int ui_qt_grab_screen(const char *path);

#endif
