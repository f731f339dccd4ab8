/*
 * core.cc - the toolkit-neutral part of the window framework: menu
 * building, and the icon's and notifier's state, which any thread may change
 * and which the GUI thread hands to the backend.
 *
 * A change from any thread updates the state under state_lock and posts one
 * job (at most one is pending at a time) that gives the backend the state as
 * it stands when the job runs; so posting never waits and a burst of changes
 * costs one update.
 */
#include "platform/ui/ui_backend.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// Keeps the icon's and the notifier's state and passes everything else to the installed backend;
// without one, calls that need it fail or do nothing. A change to the icon, or a notifier show, is
// stored under state_lock and marked pending, and post_job queues a job after the lock is
// released. The job copies the state, clears the mark and calls the backend. No backend function
// is called with state_lock held, since it may come back into this code. Menu editing works on the
// caller's ui_menu without any lock.
std::atomic<const ui_backend *> backend{nullptr};
/* set by ui_quit: the loop, menus and dialogs end, later ones at once */
std::atomic<bool> quitting{false};

/* The backend for a menu or dialog: none once ui_quit was called, so that
 * it is not shown (and the caller's code takes it as closed). */
const ui_backend *showing_backend()
{
    return quitting.load() ? nullptr : backend.load();
}

/* state_lock guards everything below it. */
std::mutex state_lock;
// What the callers asked for, not what is on screen: it changes at once, while the backend follows
// when tray_job runs.
bool tray_present;
bool tray_job_pending;
// Only the pointer is kept, so the icon must stay valid as long as it is set here or a job may
// still show it.
const ui_icon *tray_icon;
char tray_tip[UI_TIP_SIZE];
ui_tray_callback tray_callback;
void *tray_context;

ui_notifier_settings notifier;
bool notifier_job_pending;
char notifier_text[512];
// In the order appear, stay, hide, in milliseconds.
uint32_t notifier_times[3];
int notifier_step;

/* Copies src into dst (size bytes), cut at a character boundary. */
void copy_text(char *dst, const char *src, size_t size)
{
    if (src == nullptr)
        src = "";
    // One byte is kept for the terminator, so size must be at least 1.
    size_t n = ui_utf8_fit(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

void tray_job(void *)
{
    const ui_backend *b = backend.load();
    bool present;
    const ui_icon *icon;
    char tip[UI_TIP_SIZE];
    {
        std::lock_guard<std::mutex> hold(state_lock);
        // Cleared in the same locked section that copies the state: a change made before it is in
        // the copy, and one made after it posts a new job, so none is lost.
        tray_job_pending = false;
        present = tray_present;
        icon = tray_icon;
        memcpy(tip, tray_tip, sizeof tip);
    }
    if (b == nullptr)
        return;
    // An add and a remove before the job runs end in tray_hide alone, so the backend must accept
    // tray_hide without an earlier tray_show.
    if (present)
        b->tray_show(icon, tip);
    else
        b->tray_hide();
}

/* Called with state_lock held: true when the caller is to post the job once
 * it has let go of the lock (a backend may run the job at once). */
bool need_tray_job_locked()
{
    // A pending job has not read the state yet and will pick up this change too.
    if (backend.load() == nullptr || tray_job_pending)
        return false;
    tray_job_pending = true;
    return true;
}

// Must be called without state_lock, which both the job and the failure path take. If posting
// fails, the mark is cleared so that the next change tries again; left set, it would block every
// later update. The stored state is kept.
void post_job(void (*job)(void *), bool *pending)
{
    const ui_backend *b = backend.load();
    if (b != nullptr && b->post(job, nullptr) == 0)
        return;
    std::lock_guard<std::mutex> hold(state_lock);
    *pending = false;
}

void notifier_job(void *)
{
    const ui_backend *b = backend.load();
    ui_notifier_settings settings;
    char text[sizeof notifier_text];
    uint32_t times[3];
    int step;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        notifier_job_pending = false;
        settings = notifier;
        memcpy(text, notifier_text, sizeof text);
        memcpy(times, notifier_times, sizeof times);
        step = notifier_step;
    }
    // created can be false here if a backend was installed after the job was posted, as that
    // resets the settings.
    if (b != nullptr && settings.created)
        b->notifier_show(&settings, text, times[0], times[1], times[2], step);
}

} // namespace

/* ---------------------------------------------------------------- texts -- */

size_t ui_utf8_fit(const char *text, size_t maxBytes)
{
    // Looks at no more than maxBytes + 1 bytes, enough to tell whether the text fits.
    size_t n = strnlen(text, maxBytes + 1);
    if (n <= maxBytes)
        return n;
    // text[n] is the first byte cut off. For "abé" (61 62 C3 A9) and maxBytes 3, text[3] is A9, a
    // continuation byte, so n drops to 2; text[2] is C3, which starts a character, so the result
    // is "ab".
    n = maxBytes;
    /* back over the continuation bytes (10xxxxxx) of a cut character */
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
        n--;
    return n;
}

/* ---------------------------------------------------------------- menus -- */

int ui_menu_insert(ui_menu *menu, int pos, uint32_t id, const char *text, uint32_t flags)
{
    // pos equal to count appends.
    if (menu->count >= UI_MENU_MAX_ITEMS || pos < 0 || pos > menu->count)
        return -1;
    // The ranges overlap, hence memmove. With count 3 and pos 1, items 1 and 2 move to 2 and 3.
    memmove(&menu->items[pos + 1], &menu->items[pos],
            (size_t)(menu->count - pos) * sizeof menu->items[0]);
    ui_menu_item *item = &menu->items[pos];
    item->id = id;
    item->flags = flags;
    copy_text(item->text, text, sizeof item->text);
    menu->count++;
    return 0;
}

int ui_menu_modify(ui_menu *menu, int pos, uint32_t id, const char *text)
{
    if (pos < 0 || pos >= menu->count)
        return -1;
    // The flags stay as they were, so a checked or default item remains so under its new id.
    menu->items[pos].id = id;
    copy_text(menu->items[pos].text, text, sizeof menu->items[pos].text);
    return 0;
}

int ui_menu_find(const ui_menu *menu, uint32_t id)
{
    // The first match wins. Separators are passed over, so their id may equal that of a real item.
    for (int k = 0; k < menu->count; k++)
        if (!(menu->items[k].flags & UI_ITEM_SEPARATOR) && menu->items[k].id == id)
            return k;
    return -1;
}

int ui_menu_set_flags(ui_menu *menu, uint32_t id, uint32_t flags, bool on)
{
    int pos = ui_menu_find(menu, id);
    if (pos < 0)
        return -1;
    // Other bits are left alone. Setting UI_ITEM_DEFAULT this way does not take it from another
    // item; ui_menu_set_default does.
    if (on)
        menu->items[pos].flags |= flags;
    else
        menu->items[pos].flags &= ~flags;
    return 0;
}

int ui_menu_set_default(ui_menu *menu, int pos)
{
    if (pos < 0 || pos >= menu->count)
        return -1;
    for (int k = 0; k < menu->count; k++)
        menu->items[k].flags &= ~UI_ITEM_DEFAULT;
    menu->items[pos].flags |= UI_ITEM_DEFAULT;
    return 0;
}

/* ------------------------------------------------------------- backend -- */

void ui_install_backend(const ui_backend *b)
{
    std::lock_guard<std::mutex> hold(state_lock);
    backend.store(b);
    // Installing a backend undoes an earlier ui_quit, so the loop and dialogs work again.
    quitting.store(false);
    tray_present = false;
    // Jobs queued with a former backend are not waited for. A mark left set for one that never
    // runs would keep the new backend from getting any update.
    tray_job_pending = false;
    tray_icon = nullptr;
    tray_tip[0] = 0;
    tray_callback = nullptr;
    tray_context = nullptr;
    memset(&notifier, 0, sizeof notifier);
    notifier_job_pending = false;
    notifier_text[0] = 0;
}

const ui_backend *ui_current_backend()
{
    return backend.load();
}

int ui_run()
{
    const ui_backend *b = backend.load();
    if (b == nullptr)
        return -1;
    // A ui_quit that came before the loop is honoured: the loop is not entered and the result is
    // 0.
    return quitting.load() ? 0 : b->run();
}

void ui_quit()
{
    // Set before the backend is told, so that code running as its loop ends can no longer open a
    // menu or dialog.
    quitting.store(true);
    const ui_backend *b = backend.load();
    if (b != nullptr)
        b->quit();
}

bool ui_quitting()
{
    return quitting.load();
}

int ui_post(void (*fn)(void *), void *arg)
{
    const ui_backend *b = backend.load();
    // quitting is not looked at, so jobs still reach the backend after ui_quit. Without a backend
    // fn is not called and arg stays the caller's to release.
    return b != nullptr ? b->post(fn, arg) : -1;
}

/* ------------------------------------------------------------ the icon -- */

int ui_tray_add(const ui_icon *icon, const char *tip, ui_tray_callback callback, void *context)
{
    const ui_backend *b = backend.load();
    if (b == nullptr || !b->tray_available())
        return -1;
    std::unique_lock<std::mutex> hold(state_lock);
    // There is one icon at a time; a second add fails and leaves the first one's icon, tip and
    // callback unchanged.
    if (tray_present)
        return -1;
    tray_present = true;
    tray_icon = icon;
    copy_text(tray_tip, tip, sizeof tray_tip);
    tray_callback = callback;
    tray_context = context;
    bool post = need_tray_job_locked();
    hold.unlock();
    if (post)
        post_job(tray_job, &tray_job_pending);
    // Success means the icon is recorded; a failed post is not reported here.
    return 0;
}

bool ui_tray_wait(int timeoutMs)
{
    const ui_backend *b = showing_backend();
    // A negative time-out counts as 0, so it cannot be used to wait without limit.
    return b != nullptr && b->tray_wait(timeoutMs < 0 ? 0 : timeoutMs);
}

void ui_tray_modify(const ui_icon *icon, const char *tip)
{
    std::unique_lock<std::mutex> hold(state_lock);
    if (!tray_present)
        return;
    // Null keeps the present value; to clear the tip, pass an empty string.
    if (icon != nullptr)
        tray_icon = icon;
    if (tip != nullptr)
        copy_text(tray_tip, tip, sizeof tray_tip);
    bool post = need_tray_job_locked();
    hold.unlock();
    if (post)
        post_job(tray_job, &tray_job_pending);
}

void ui_tray_refresh()
{
    // Changes nothing but still posts a job, which makes the backend show the stored icon and tip
    // again.
    ui_tray_modify(nullptr, nullptr);
}

void ui_tray_remove()
{
    std::unique_lock<std::mutex> hold(state_lock);
    if (!tray_present)
        return;
    tray_present = false;
    // Mouse messages that arrive from now on find no callback and are dropped.
    tray_callback = nullptr;
    tray_context = nullptr;
    bool post = need_tray_job_locked();
    hold.unlock();
    if (post)
        post_job(tray_job, &tray_job_pending);
}

bool ui_tray_present()
{
    std::lock_guard<std::mutex> hold(state_lock);
    return tray_present;
}

void ui_tray_mouse(int mouseMessage)
{
    ui_tray_callback callback;
    void *context;
    {
        // The pair is copied under the lock, so a callback never gets another one's context. The
        // call itself runs unlocked and may use the ui_tray functions. It may still be running
        // when ui_tray_remove returns on another thread, so the context must outlive it.
        std::lock_guard<std::mutex> hold(state_lock);
        callback = tray_callback;
        context = tray_context;
    }
    if (callback != nullptr)
        callback(context, mouseMessage);
}

/* ------------------------------------------------------ menus, dialogs -- */

uint32_t ui_track_menu(const ui_menu *menu)
{
    const ui_backend *b = showing_backend();
    return b != nullptr ? b->track_menu(menu) : 0;
}

int ui_check_dialog(const char *caption, const char *text, const char *checkText, bool *checked)
{
    const ui_backend *b = showing_backend();
    // When nothing is shown, *checked is not written, so the caller should set it beforehand.
    return b != nullptr ? b->check_dialog(caption, text, checkText, checked) : UI_ID_CANCEL;
}

int ui_message_box(const char *caption, const char *text)
{
    const ui_backend *b = showing_backend();
    return b != nullptr ? b->message_box(caption, text) : -1;
}

int ui_list_dialog(const char *caption, const char *prompt, const char *const *lines, int count,
                   int *selected, ui_select_callback onSelect, void *context)
{
    const ui_backend *b = showing_backend();
    // On this path *selected is untouched and onSelect is not called. A count of 0 is passed on to
    // the backend.
    if (b == nullptr || count < 0)
        return UI_ID_CANCEL;
    return b->list_dialog(caption, prompt, lines, count, selected, onSelect, context);
}

int ui_picture_window(const char *caption, uint32_t background, const ui_image *picture, int x,
                      int y)
{
    const ui_backend *b = showing_backend();
    return b != nullptr ? b->picture_window(caption, background, picture, x, y) : -1;
}

/* ------------------------------------------------------------ notifier -- */

int ui_notifier_create()
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (backend.load() == nullptr)
        return -1;
    notifier.created = true;
    // Creating again resets these but keeps the skin, fonts and colours, so call this before
    // ui_notifier_load_skin, which sets them.
    notifier.transparent[0] = notifier.transparent[1] = notifier.transparent[2] = -1;
    return 0;
}

int ui_notifier_load_skin(const ui_image *skin, int red, int green, int blue)
{
    // Checked before anything is stored, so a refused skin leaves the former one in use.
    if (skin == nullptr || skin->width <= 0 || skin->height <= 0 || skin->pixels == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(state_lock);
    // Kept by pointer: the image must outlive its use by the notifier and by any copy of the
    // settings.
    notifier.skin = skin;
    notifier.transparent[0] = red;
    notifier.transparent[1] = green;
    notifier.transparent[2] = blue;
    return 0;
}

void ui_notifier_set_fonts(const char *face, int size, int normalStyle, int hoverStyle)
{
    // Like the other setters this posts no job; the change shows with the next ui_notifier_show or
    // with one still pending.
    std::lock_guard<std::mutex> hold(state_lock);
    copy_text(notifier.face, face, sizeof notifier.face);
    notifier.size = size;
    notifier.normalStyle = normalStyle;
    notifier.hoverStyle = hoverStyle;
}

void ui_notifier_set_text_colors(uint32_t normal, uint32_t hover)
{
    std::lock_guard<std::mutex> hold(state_lock);
    notifier.normalColor = normal;
    notifier.hoverColor = hover;
}

void ui_notifier_set_text_area(int left, int top, int right, int bottom)
{
    std::lock_guard<std::mutex> hold(state_lock);
    notifier.area[0] = left;
    notifier.area[1] = top;
    notifier.area[2] = right;
    notifier.area[3] = bottom;
}

void ui_notifier_show(const char *text, uint32_t appearMs, uint32_t stayMs, uint32_t hideMs,
                      int step)
{
    std::unique_lock<std::mutex> hold(state_lock);
    if (backend.load() == nullptr || !notifier.created)
        return;
    // Text, times and step are replaced together under the lock, so a job never mixes two calls.
    // Of two shows made before the job runs, only the second is seen.
    copy_text(notifier_text, text, sizeof notifier_text);
    notifier_times[0] = appearMs;
    notifier_times[1] = stayMs;
    notifier_times[2] = hideMs;
    notifier_step = step;
    if (notifier_job_pending)
        return;
    notifier_job_pending = true;
    hold.unlock();
    post_job(notifier_job, &notifier_job_pending);
}

void ui_notifier_get_settings(ui_notifier_settings *out)
{
    std::lock_guard<std::mutex> hold(state_lock);
    *out = notifier;
}

/* ------------------------------------------------------ shell and sound -- */

int ui_shell_open(const char *target)
{
    const ui_backend *b = backend.load();
    if (b == nullptr || target == nullptr || target[0] == 0)
        return -1;
    return b->shell_open(target);
}

int ui_play_sound(const char *path)
{
    const ui_backend *b = backend.load();
    // Unlike ui_shell_open this refuses only null; an empty path goes to the backend.
    if (b == nullptr || path == nullptr)
        return -1;
    return b->play_sound(path);
}
