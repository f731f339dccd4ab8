/*
 * ui.h - the window framework of the tray: the notification-area icon, popup
 * menus, the few dialogs, the taskbar popup notifier, the shell's open
 * action and sound playback, over a backend chosen once at start-up.
 *
 * Backends: the recording backend (ui_record.h) keeps every call as a record
 * and answers menus and dialogs from a script, for unit tests; the Qt backend
 * (ui_qt.h) shows them on the desktop.  Nothing above this layer includes a
 * toolkit header.
 *
 * Threads: the backend has one GUI thread, the one that calls ui_run.  The
 * icon and notifier calls may be made from any thread: from another thread
 * they store their arguments and post the work to the GUI thread, never
 * waiting for it (so a thread holding a lock that the GUI thread also takes
 * cannot dead-lock here).  Menus and dialogs run only on the GUI thread, and
 * return when the operator has chosen.  Shell open and sound playback run on
 * the calling thread.
 *
 * Results: int calls return 0 or -1; dialogs return UI_ID_OK or
 * UI_ID_CANCEL.  Texts are UTF-8; a text cut to a size is cut at a
 * character boundary (ui_utf8_fit), never inside a character.  Texts are
 * copied; callers keep nothing alive for the layer
 * but the pixels of images they pass (which must live until the layer is
 * shut down: the tray's pictures are static).
 */
#ifndef PLATFORM_UI_UI_H
#define PLATFORM_UI_UI_H

#include <cstddef>
#include <cstdint>

/* ------------------------------------------------------------ pictures -- */

/* Pixels are 0xAARRGGBB words, rows from the top, no padding. */
struct ui_image {
    int width;
    int height;
    const uint32_t *pixels;
};

#define UI_ICON_MAX_IMAGES 3

/* One icon in several sizes; name tells icons apart in records. */
struct ui_icon {
    const char *name;
    int count; /* images in use, 1..UI_ICON_MAX_IMAGES */
    ui_image images[UI_ICON_MAX_IMAGES];
};

/* --------------------------------------------------------------- texts -- */

/* The length in bytes of the longest start of text, at most maxBytes long,
 * that ends at a character boundary of UTF-8 (a byte that is not a
 * continuation byte begins a character). */
size_t ui_utf8_fit(const char *text, size_t maxBytes);

/* --------------------------------------------------------------- menus -- */

#define UI_MENU_MAX_ITEMS 24
#define UI_MENU_TEXT 128 /* bytes of an item's text, terminator included */

#define UI_ITEM_SEPARATOR 0x1 /* a line; id and text unused */
#define UI_ITEM_GRAYED 0x2    /* shown gray, cannot be chosen */
#define UI_ITEM_DISABLED 0x4  /* cannot be chosen, drawn as usual */
#define UI_ITEM_DEFAULT 0x8   /* the default item, drawn bold */

struct ui_menu_item {
    uint32_t id;
    uint32_t flags; /* UI_ITEM_ */
    char text[UI_MENU_TEXT];
};

/* A popup menu, built by the caller before it is shown. */
struct ui_menu {
    int count;
    ui_menu_item items[UI_MENU_MAX_ITEMS];
};

/* Inserts an item before position pos (pos == count appends); a longer text
 * is cut to UI_MENU_TEXT - 1 bytes at most.  -1 when the menu is full or pos is out
 * of range. */
int ui_menu_insert(ui_menu *menu, int pos, uint32_t id, const char *text, uint32_t flags);
/* Replaces id and text of the item at pos (its flags stay).  -1 for a pos
 * out of range. */
int ui_menu_modify(ui_menu *menu, int pos, uint32_t id, const char *text);
/* Sets (on) or clears the flags of the item with that id.  -1 without one. */
int ui_menu_set_flags(ui_menu *menu, uint32_t id, uint32_t flags, bool on);
/* Makes the item at pos the only default item.  -1 for a pos out of range. */
int ui_menu_set_default(ui_menu *menu, int pos);
/* Position of the item with that id, or -1. */
int ui_menu_find(const ui_menu *menu, uint32_t id);

/* ------------------------------------------------------------ the loop -- */

/* Runs the GUI thread's loop until ui_quit.  0, or -1 when no backend is
 * installed. */
int ui_run();
/* Ends ui_run (from any thread), and every menu and dialog shown, which
 * return as closed; from then on ui_run returns at once, menus and dialogs
 * are not shown (as closed) and ui_tray_wait says false, until a backend
 * is installed again. */
void ui_quit();
/* ui_quit has been called. */
bool ui_quitting();
/* Runs fn(arg) on the GUI thread, later; never waits.  -1 when no backend
 * is installed (fn is not run). */
int ui_post(void (*fn)(void *), void *arg);

/* ------------------------------------------------------ the tray icon -- */

/* Mouse messages of the icon's callback. */
#define UI_MOUSE_LEFT_DOWN 1
#define UI_MOUSE_RIGHT_DOWN 2
#define UI_MOUSE_OTHER 3

/* Called on the GUI thread for every mouse message on the icon. */
typedef void (*ui_tray_callback)(void *context, int mouseMessage);

#define UI_TIP_SIZE 64 /* bytes of a tooltip, terminator included */

/* Adds the icon to the notification area with a tooltip (cut to
 * UI_TIP_SIZE - 1 bytes at most).  -1 when there is no notification area or an icon
 * is shown already. */
int ui_tray_add(const ui_icon *icon, const char *tip, ui_tray_callback callback, void *context);
/* True when the desktop has a notification area, or one appears within
 * timeoutMs (a panel that starts after the caller at login).  GUI thread
 * only; false without a backend. */
bool ui_tray_wait(int timeoutMs);
/* Changes the icon (null keeps it) and the tooltip (null keeps it). */
void ui_tray_modify(const ui_icon *icon, const char *tip);
/* Shows the icon again as it stands (after the notification area came
 * back). */
void ui_tray_refresh();
/* Removes the icon; later modify and refresh calls do nothing. */
void ui_tray_remove();
/* True while an icon is shown. */
bool ui_tray_present();

/* ----------------------------------------------------- menus, dialogs -- */

/* Shows the menu at the mouse cursor and returns the id chosen, or 0 when
 * none was. */
uint32_t ui_track_menu(const ui_menu *menu);

#define UI_ID_OK 1
#define UI_ID_CANCEL 2

/* A question with a check box below the text and the buttons "Ok" and
 * "Cancel"; *checked is the box's state on entry and on return.  Closing
 * the window counts as Cancel. */
int ui_check_dialog(const char *caption, const char *text, const char *checkText, bool *checked);

/* Called on the GUI thread whenever the operator picks another line. */
typedef void (*ui_select_callback)(void *context, int line);

/* A message with one "OK" button; returns when the operator has read it. */
int ui_message_box(const char *caption, const char *text);

/* A drop-down list of count lines under a prompt, with "OK" and "Cancel";
 * *selected is the line shown selected on entry (-1 none) and the line
 * selected on return. */
int ui_list_dialog(const char *caption, const char *prompt, const char *const *lines, int count,
                   int *selected, ui_select_callback onSelect, void *context);

/* A window without controls, a background colour (0xRRGGBB) and an
 * optional picture at (x, y); returns when the operator closes it (the
 * Escape key or the window's close key). */
int ui_picture_window(const char *caption, uint32_t background, const ui_image *picture, int x,
                      int y);

/* ---------------------------------------------------------- notifier -- */

#define UI_FONT_BOLD 1
#define UI_FONT_ITALIC 2
#define UI_FONT_UNDERLINE 4

/* The taskbar popup notifier: a borderless window with a skin picture as
 * background that slides out at the desktop's bottom-right corner, stays,
 * and slides back.  Set it up once, then show texts. */
int ui_notifier_create();
/* The skin gives the window its size; a transparent colour of -1 parts
 * means none. */
int ui_notifier_load_skin(const ui_image *skin, int red, int green, int blue);
/* size in tenths of a point; styles are UI_FONT_ bits. */
void ui_notifier_set_fonts(const char *face, int size, int normalStyle, int hoverStyle);
/* Colours 0xRRGGBB. */
void ui_notifier_set_text_colors(uint32_t normal, uint32_t hover);
/* The rectangle of the skin where the text is drawn. */
void ui_notifier_set_text_area(int left, int top, int right, int bottom);
/* Shows text (a new call replaces the text shown): appearMs to slide out,
 * stayMs shown, hideMs to slide back, step pixels per animation step. */
void ui_notifier_show(const char *text, uint32_t appearMs, uint32_t stayMs, uint32_t hideMs,
                      int step);

/* The notifier's settings as last set (for backends and tests). */
struct ui_notifier_settings {
    bool created;
    const ui_image *skin;
    int transparent[3];
    char face[64];
    int size;
    int normalStyle;
    int hoverStyle;
    uint32_t normalColor;
    uint32_t hoverColor;
    int area[4]; /* left, top, right, bottom */
};
void ui_notifier_get_settings(ui_notifier_settings *out);

/* ----------------------------------------------------- shell and sound -- */

/* Opens a URL or a file with the desktop's default program (xdg-open,
 * detached).  0 when the program was started. */
int ui_shell_open(const char *target);

/* Plays a WAV file (PCM, 8 or 16 bits, 1 or 2 channels) and returns when it
 * has ended.  Without a sound device it waits the file's duration and plays
 * nothing.  -1 when the file is missing or not a WAV file it can play. */
int ui_play_sound(const char *path);

/* The parts of a WAV file that playback needs. */
struct ui_wave_format {
    uint16_t channels;
    uint32_t rate; /* frames per second */
    uint16_t bits; /* 8 or 16 */
    uint32_t dataOffset;
    uint32_t dataLength; /* bytes, a whole number of frames */
};
/* Reads the header of a WAV file held in data.  0, or -1 with a reason in
 * error (128 bytes) when it is malformed or not PCM of 8 or 16 bits. */
int ui_parse_wave(const uint8_t *data, uint32_t length, ui_wave_format *out, char *error);
/* Milliseconds that the data of a parsed file lasts. */
uint32_t ui_wave_duration_ms(const ui_wave_format *format);

#endif
