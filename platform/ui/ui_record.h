/*
 * ui_record.h - the recording backend of the window framework, for unit
 * tests.  Every call that reaches the backend becomes a record; menus and
 * dialogs answer from a script the test sets beforehand.  Posted work runs at
 * once on the posting thread, so records come in the order of the calls.
 *
 * Threads: records are kept under a lock; any thread may call.
 */
#ifndef PLATFORM_UI_UI_RECORD_H
#define PLATFORM_UI_UI_RECORD_H

#include "platform/ui/ui.h"

#include <string>
#include <vector>

enum ui_record_kind {
    UI_REC_TRAY_SHOW, /* icon = the icon's name, text = the tooltip */
    UI_REC_TRAY_HIDE,
    UI_REC_MENU,         /* menu = the menu shown, value = the id answered */
    UI_REC_CHECK_DIALOG, /* text = the question, value = the answer */
    UI_REC_MESSAGE,      /* text = the message */
    UI_REC_LIST_DIALOG,  /* lines, value = the answer, selected = line on entry */
    UI_REC_PICTURE,      /* text = the caption */
    UI_REC_NOTIFIER,     /* text = the popup's text */
    UI_REC_SHELL_OPEN,   /* text = the target */
    UI_REC_SOUND,        /* text = the file */
};

struct ui_record {
    ui_record_kind kind;
    std::string icon;
    std::string text;
    int value;
    int selected;
    ui_menu menu;
    std::vector<std::string> lines;
    uint32_t times[3]; /* notifier: appear, stay, hide */
};

/* Installs the recording backend with an empty record and script. */
void ui_record_install();
/* The records so far; take also forgets them. */
std::vector<ui_record> ui_record_get();
std::vector<ui_record> ui_record_take();
/* Only the records of one kind. */
std::vector<ui_record> ui_record_of(ui_record_kind kind);

/* Script: the next menu answers id (0: nothing chosen; the default). */
void ui_record_answer_menu(uint32_t id);
/* Script: the next check dialog answers result with the box set to checked. */
void ui_record_answer_check(int result, bool checked);
/* Script: the next list dialog picks line (-1: leaves the selection as it
 * is; each pick is reported through its callback) and answers result. */
void ui_record_answer_list(int result, int line);
/* Whether the desktop has a notification area (default true). */
void ui_record_set_tray_available(bool available);
/* Called after a record of the kind is made, on the calling thread. */
void ui_record_set_hook(ui_record_kind kind, void (*hook)(const ui_record *));

#endif
