/*
 * recording.cc - the recording backend (ui_record.h).
 */
#include "platform/ui/ui_backend.h"
#include "platform/ui/ui_record.h"

#include <cstring>
#include <mutex>

namespace
{

/* lock guards everything below it; hooks are called without it. */
std::mutex lock;
std::vector<ui_record> records;
// Taken by the next menu only: rec_track_menu puts it back to 0, the id for nothing chosen, so an
// answer set for one menu never reaches a later one.
uint32_t menu_answer;
int check_result = UI_ID_CANCEL;
bool check_checked;
int list_result = UI_ID_CANCEL;
int list_line = -1;
bool tray_available = true;
// Indexed by record kind, so UI_REC_SOUND has to stay the highest kind; a higher one would index
// past the end.
void (*hooks[UI_REC_SOUND + 1])(const ui_record *);

// The record is stored before its hook runs, so a hook that calls ui_record_get finds it there.
// The hook pointer is copied under the lock but called after its release: std::mutex is not
// recursive, and a hook that scripts the next answer would otherwise block itself.
void add(const ui_record &r)
{
    void (*hook)(const ui_record *);
    {
        std::lock_guard<std::mutex> hold(lock);
        records.push_back(r);
        hook = hooks[r.kind];
    }
    if (hook != nullptr)
        hook(&r);
}

// Fields are cleared one by one because a record also has members that own memory, such as lines,
// which a memset over the whole struct would corrupt.
ui_record blank(ui_record_kind kind)
{
    ui_record r;
    r.kind = kind;
    r.value = 0;
    r.selected = -1;
    memset(&r.menu, 0, sizeof r.menu);
    memset(r.times, 0, sizeof r.times);
    return r;
}

int rec_run()
{
    return 0;
}

void rec_quit() {}

// fn runs on the calling thread before this returns, so what it records is there at once; the
// caller must hold no lock that fn takes.
int rec_post(void (*fn)(void *), void *arg)
{
    fn(arg);
    return 0;
}

bool rec_tray_available();

// The timeout is ignored and the scripted flag returned at once, so tests never sleep here.
bool rec_tray_wait(int)
{
    return rec_tray_available();
}

bool rec_tray_available()
{
    std::lock_guard<std::mutex> hold(lock);
    return tray_available;
}

void rec_tray_show(const ui_icon *icon, const char *tip)
{
    ui_record r = blank(UI_REC_TRAY_SHOW);
    r.icon = icon != nullptr && icon->name != nullptr ? icon->name : "";
    r.text = tip;
    add(r);
}

void rec_tray_hide()
{
    add(blank(UI_REC_TRAY_HIDE));
}

uint32_t rec_track_menu(const ui_menu *menu)
{
    ui_record r = blank(UI_REC_MENU);
    r.menu = *menu;
    {
        std::lock_guard<std::mutex> hold(lock);
        // The answer is taken before add runs the hook, so an answer set by a menu hook serves the
        // next menu, not this one.
        r.value = (int)menu_answer;
        menu_answer = 0;
    }
    add(r);
    return (uint32_t)r.value;
}

int rec_check_dialog(const char *, const char *text, const char *, bool *checked)
{
    ui_record r = blank(UI_REC_CHECK_DIALOG);
    r.text = text;
    {
        std::lock_guard<std::mutex> hold(lock);
        r.value = check_result;
        *checked = check_checked;
        // Back to Cancel and unchecked, so a dialog without a script of its own counts as closed.
        check_result = UI_ID_CANCEL;
        check_checked = false;
    }
    add(r);
    return r.value;
}

int rec_message_box(const char *, const char *text)
{
    ui_record r = blank(UI_REC_MESSAGE);
    r.text = text;
    add(r);
    return UI_ID_OK;
}

int rec_list_dialog(const char *, const char *, const char *const *lines, int count, int *selected,
                    ui_select_callback onSelect, void *context)
{
    ui_record r = blank(UI_REC_LIST_DIALOG);
    for (int k = 0; k < count; k++)
        r.lines.push_back(lines[k]);
    // Records the selection on entry; the scripted line may overwrite *selected below.
    r.selected = *selected;
    int line;
    {
        std::lock_guard<std::mutex> hold(lock);
        r.value = list_result;
        line = list_line;
        list_result = UI_ID_CANCEL;
        list_line = -1;
    }
    if (line >= 0 && line < count) {
        *selected = line;
        // Called whatever the result, Cancel included, and before add, so records made by the
        // callback come ahead of the dialog's own.
        if (onSelect != nullptr)
            onSelect(context, line);
    }
    add(r);
    return r.value;
}

int rec_picture_window(const char *caption, uint32_t, const ui_image *, int, int)
{
    ui_record r = blank(UI_REC_PICTURE);
    r.text = caption;
    add(r);
    return 0;
}

void rec_notifier_show(const ui_notifier_settings *, const char *text, uint32_t appearMs,
                       uint32_t stayMs, uint32_t hideMs, int step)
{
    ui_record r = blank(UI_REC_NOTIFIER);
    r.text = text;
    r.times[0] = appearMs;
    r.times[1] = stayMs;
    r.times[2] = hideMs;
    r.value = step;
    add(r);
}

int rec_shell_open(const char *target)
{
    ui_record r = blank(UI_REC_SHELL_OPEN);
    r.text = target;
    add(r);
    return 0;
}

int rec_play_sound(const char *path)
{
    ui_record r = blank(UI_REC_SOUND);
    r.text = path;
    add(r);
    return 0;
}

// Initialised by position: the entries must keep the order of the fields in ui_backend.
const ui_backend recording_backend = {
    "recording",        rec_run,           rec_quit,        rec_post,
    rec_tray_available, rec_tray_wait,     rec_tray_show,   rec_tray_hide,
    rec_track_menu,     rec_check_dialog,  rec_message_box, rec_list_dialog,
    rec_picture_window, rec_notifier_show, rec_shell_open,  rec_play_sound,
};

} // namespace

void ui_record_install()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        records.clear();
        menu_answer = 0;
        check_result = UI_ID_CANCEL;
        check_checked = false;
        list_result = UI_ID_CANCEL;
        list_line = -1;
        tray_available = true;
        memset(hooks, 0, sizeof hooks);
    }
    ui_install_backend(&recording_backend);
}

std::vector<ui_record> ui_record_get()
{
    std::lock_guard<std::mutex> hold(lock);
    return records;
}

std::vector<ui_record> ui_record_take()
{
    std::lock_guard<std::mutex> hold(lock);
    std::vector<ui_record> out;
    // Copying and emptying happen under one lock, so a record added by another thread lands either
    // in this result or in the next, never in both or neither.
    out.swap(records);
    return out;
}

std::vector<ui_record> ui_record_of(ui_record_kind kind)
{
    std::lock_guard<std::mutex> hold(lock);
    std::vector<ui_record> out;
    for (const ui_record &r : records)
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

void ui_record_answer_menu(uint32_t id)
{
    std::lock_guard<std::mutex> hold(lock);
    menu_answer = id;
}

void ui_record_answer_check(int result, bool checked)
{
    std::lock_guard<std::mutex> hold(lock);
    check_result = result;
    check_checked = checked;
}

void ui_record_answer_list(int result, int line)
{
    std::lock_guard<std::mutex> hold(lock);
    list_result = result;
    list_line = line;
}

void ui_record_set_tray_available(bool available)
{
    std::lock_guard<std::mutex> hold(lock);
    tray_available = available;
}

// One hook per kind: a new one replaces the last, and null removes it. It runs on the thread whose
// call made the record.
void ui_record_set_hook(ui_record_kind kind, void (*hook)(const ui_record *))
{
    std::lock_guard<std::mutex> hold(lock);
    hooks[kind] = hook;
}
