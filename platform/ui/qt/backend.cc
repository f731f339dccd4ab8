/*
 * backend.cc - the Qt 6 Widgets backend (ui_qt.h).  Every function here
 * but post runs on the GUI thread; post goes through a queued call on the
 * application object, which Qt allows from any thread and which never
 * waits.
 */
#include "platform/ui/qt/notifier.h"
#include "platform/ui/ui_backend.h"
#include "platform/ui/ui_qt.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVBoxLayout>

#include <map>

namespace
{

// Implements the ui_backend table with Qt widgets. ui_qt_install creates the application object
// and registers the table, which has to happen before the loop or any window is used. Tray clicks
// are passed on to ui_tray_mouse, while menus and dialogs run nested event loops and return the
// user's choice to the caller. The application, tray icon, notifier and icon cache are shared by
// the functions below; the tray icon and notifier are created on first use.
QApplication *app;
QSystemTrayIcon *trayIcon;
UiNotifier *notifier;
std::map<const ui_icon *, QIcon> icons; /* made once per icon */

// The first QImage merely borrows the caller's pixels, so copy() is needed for the result to
// outlive them. Rows are packed at 4 bytes per pixel: a width of 16 gives a stride of 64.
QImage to_image(const ui_image &image)
{
    QImage out(reinterpret_cast<const uchar *>(image.pixels), image.width, image.height,
               image.width * 4, QImage::Format_ARGB32);
    return out.copy();
}

// The cache key is the address, so the pixels are read on the first call only. An icon changed in
// place, or another one at the same address, would still show the first picture.
QIcon icon_of(const ui_icon *icon)
{
    auto it = icons.find(icon);
    if (it != icons.end())
        return it->second;
    QIcon out;
    for (int k = 0; k < icon->count && k < UI_ICON_MAX_IMAGES; k++)
        out.addPixmap(QPixmap::fromImage(to_image(icon->images[k])));
    icons[icon] = out;
    return out;
}

// Null becomes an empty string, so callers may pass optional texts straight through.
QString text_of(const char *s)
{
    return QString::fromUtf8(s != nullptr ? s : "");
}

int qt_run()
{
    return app->exec();
}

// Returns 0 once the call is queued, not when fn has run. arg must therefore stay valid until the
// GUI thread reaches it. Before the application object exists it returns -1 and fn is never
// called.
int qt_post(void (*fn)(void *), void *arg)
{
    if (app == nullptr)
        return -1;
    return QMetaObject::invokeMethod(
               app, [fn, arg] { fn(arg); }, Qt::QueuedConnection)
               ? 0
               : -1;
}

/* Closes the menus and dialogs shown (their loops end, each returns as
 * cancelled), then ends the application's loop. */
void quit_job(void *)
{
    // Nested exec() loops have to end too, or the functions waiting in them would not return to
    // the main loop.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible())
            continue;
        if (QDialog *d = qobject_cast<QDialog *>(w))
            d->done(QDialog::Rejected);
        else if (QMenu *m = qobject_cast<QMenu *>(w))
            m->close();
    }
    app->quit();
}

void qt_quit()
{
    // Queued rather than run directly, so that it may be called from any thread and is also picked
    // up by the nested loop of an open menu or dialog.
    qt_post(quit_job, nullptr);
}

bool qt_tray_available()
{
    /* once shown, the icon follows a panel that restarts: Qt watches the
     * notification area as it comes and goes */
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// Tests the tray before the clock, so a timeout of 0 still makes one check. The clock is read once
// per round of 100 ms or more: a timeout of 250 gives up after about 300 ms.
bool qt_tray_wait(int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            return true;
        if (waited.elapsed() >= timeoutMs || ui_quitting())
            return false;
        // Keeps queued calls running during the wait, including a posted quit. It returns at once
        // when nothing is pending, so the sleep below keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(100);
    }
}

void qt_tray_show(const ui_icon *icon, const char *tip)
{
    // The click handler is connected together with the creation, so later calls that change the
    // icon or tip do not connect it twice.
    if (trayIcon == nullptr) {
        trayIcon = new QSystemTrayIcon();
        QObject::connect(trayIcon, &QSystemTrayIcon::activated,
                         [](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger)
                                 ui_tray_mouse(UI_MOUSE_LEFT_DOWN);
                             else if (reason == QSystemTrayIcon::Context)
                                 ui_tray_mouse(UI_MOUSE_RIGHT_DOWN);
                             else
                                 ui_tray_mouse(UI_MOUSE_OTHER);
                         });
    }
    // A null icon keeps the current picture and updates just the tip.
    if (icon != nullptr)
        trayIcon->setIcon(icon_of(icon));
    trayIcon->setToolTip(text_of(tip));
    trayIcon->show();
}

void qt_tray_hide()
{
    if (trayIcon != nullptr) {
        trayIcon->hide();
        delete trayIcon;
        // Cleared so that the next qt_tray_show builds a new icon and qt_notifier_show does not
        // ask a deleted one for its position.
        trayIcon = nullptr;
    }
}

// Blocks until the menu closes and returns the chosen item's id, or 0 when it was dismissed. An
// item whose own id is 0 cannot be told from a dismissal.
uint32_t qt_track_menu(const ui_menu *menu)
{
    QMenu popup;
    popup.setObjectName("tellurix-menu");
    popup.setWindowTitle("Tellurix menu"); /* how desktop tools find it */
    for (int k = 0; k < menu->count && k < UI_MENU_MAX_ITEMS; k++) {
        const ui_menu_item &item = menu->items[k];
        if (item.flags & UI_ITEM_SEPARATOR) {
            popup.addSeparator();
            continue;
        }
        QAction *action = popup.addAction(text_of(item.text));
        action->setData(QVariant((uint)item.id));
        if (item.flags & UI_ITEM_GRAYED)
            action->setEnabled(false);
        if (item.flags & UI_ITEM_DEFAULT) {
            QFont font = action->font();
            font.setBold(true);
            action->setFont(font);
        }
        // Must follow the setData above, which it overrides. The item stays clickable, but one
        // with id 7 then returns 0, just like a dismissed menu.
        if (item.flags & UI_ITEM_DISABLED) /* drawn as usual, never chosen */
            action->setData(QVariant(0u));
    }
    QAction *chosen = popup.exec(QCursor::pos());
    return chosen != nullptr ? chosen->data().toUInt() : 0;
}

int qt_check_dialog(const char *caption, const char *text, const char *checkText, bool *checked)
{
    // The dialog is declared before its widgets so that they are destroyed first. In the other
    // order it would, as their parent, try to delete objects that live on the stack.
    QDialog dialog;
    dialog.setWindowTitle(text_of(caption));
    QVBoxLayout layout(&dialog);
    QLabel label(text_of(text));
    label.setWordWrap(true);
    QCheckBox box(text_of(checkText));
    box.setChecked(*checked);
    QDialogButtonBox buttons;
    buttons.addButton("Ok", QDialogButtonBox::AcceptRole);
    buttons.addButton("Cancel", QDialogButtonBox::RejectRole);
    QObject::connect(&buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(&buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout.addWidget(&label);
    layout.addWidget(&box);
    layout.addWidget(&buttons);
    // The box is read back after either button, so a caller that ignores changes on Cancel has to
    // test the result.
    int result = dialog.exec() == QDialog::Accepted ? UI_ID_OK : UI_ID_CANCEL;
    *checked = box.isChecked();
    return result;
}

int qt_message_box(const char *caption, const char *text)
{
    // Blocks until the box is closed; however that happens, the result is UI_ID_OK.
    QMessageBox::warning(nullptr, text_of(caption), text_of(text));
    return UI_ID_OK;
}

int qt_list_dialog(const char *caption, const char *prompt, const char *const *lines, int count,
                   int *selected, ui_select_callback onSelect, void *context)
{
    QDialog dialog;
    dialog.setWindowTitle(text_of(caption));
    QVBoxLayout layout(&dialog);
    QLabel label(text_of(prompt));
    QComboBox combo;
    for (int k = 0; k < count; k++)
        combo.addItem(text_of(lines[k]));
    // Adding the first line to an empty combo box selects it, so an out-of-range *selected has to
    // be turned into -1 explicitly to show no choice.
    combo.setCurrentIndex(*selected >= 0 && *selected < count ? *selected : -1);
    // Connected after the initial selection, so onSelect reports just later changes. *selected is
    // updated with each change, before the dialog is confirmed, and keeps the last line on Cancel
    // too. The captures by reference hold because exec() below returns before they go out of
    // scope.
    QObject::connect(&combo, QOverload<int>::of(&QComboBox::currentIndexChanged), [&](int line) {
        *selected = line;
        if (onSelect != nullptr && line >= 0)
            onSelect(context, line);
    });
    QDialogButtonBox buttons;
    QPushButton *ok = buttons.addButton("OK", QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    buttons.addButton("Cancel", QDialogButtonBox::RejectRole);
    QObject::connect(&buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(&buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout.addWidget(&label);
    layout.addWidget(&combo);
    layout.addWidget(&buttons);
    return dialog.exec() == QDialog::Accepted ? UI_ID_OK : UI_ID_CANCEL;
}

/* The second instance's window: a plain colour and a picture. */
class PictureWindow : public QDialog
{
  public:
    // Set these before exec(): paintEvent fills the window with the background, then draws the
    // picture with its top left corner at this point. A null picture leaves the plain colour.
    QColor background;
    QImage picture;
    QPoint at;

  protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), background);
        if (!picture.isNull())
            p.drawImage(at, picture);
    }
};

int qt_picture_window(const char *caption, uint32_t background, const ui_image *picture, int x,
                      int y)
{
    PictureWindow window;
    window.setWindowTitle(text_of(caption));
    // Asks for a title bar without the usual system menu and buttons.
    window.setWindowFlags(Qt::Window | Qt::WindowTitleHint);
    // The colour is packed as 0xRRGGBB: 0x336699 gives 51, 102, 153.
    window.background = QColor((int)(background >> 16 & 0xFF), (int)(background >> 8 & 0xFF),
                               (int)(background & 0xFF));
    if (picture != nullptr)
        window.picture = to_image(*picture);
    window.at = QPoint(x, y);
    window.resize(410, 250);
    // Being a QDialog, the window is also closed by quit_job, which ends this loop.
    window.exec();
    return 0;
}

void qt_notifier_show(const ui_notifier_settings *settings, const char *text, uint32_t appearMs,
                      uint32_t stayMs, uint32_t hideMs, int step)
{
    if (notifier == nullptr)
        notifier = new UiNotifier();
    // Without a tray icon the rectangle is null, and UiNotifier::Place skips its adjustment for an
    // invalid one.
    QRect avoid = trayIcon != nullptr ? trayIcon->geometry() : QRect();
    notifier->Show(*settings, text_of(text), appearMs, stayMs, hideMs, step, avoid);
}

// The entries are matched by position, so they must keep the order of the ui_backend fields. Some
// share a signature, such as qt_quit and qt_tray_hide, and swapping those would still compile.
const ui_backend qt_backend = {
    "qt",
    qt_run,
    qt_quit,
    qt_post,
    qt_tray_available,
    qt_tray_wait,
    qt_tray_show,
    qt_tray_hide,
    qt_track_menu,
    qt_check_dialog,
    qt_message_box,
    qt_list_dialog,
    qt_picture_window,
    qt_notifier_show,
    ui_linux_shell_open,
    ui_linux_play_sound,
};

} // namespace

// May be called again: the application object is kept and the table is registered anew. argc and
// argv must live as long as the application, since QApplication keeps referring to them.
int ui_qt_install(int *argc, char **argv)
{
    if (app == nullptr) {
        // QApplication aborts the process when it cannot reach a display, so this is tested first
        // and -1 lets the caller carry on. QT_QPA_PLATFORM counts as well, because it can select a
        // platform that needs no display.
        if (getenv("DISPLAY") == nullptr && getenv("WAYLAND_DISPLAY") == nullptr &&
            getenv("QT_QPA_PLATFORM") == nullptr)
            return -1;
        app = new QApplication(*argc, argv);
        // Otherwise closing the last dialog could end the loop while the program lives on in the
        // tray.
        app->setQuitOnLastWindowClosed(false);
    }
    ui_install_backend(&qt_backend);
    return 0;
}

int ui_qt_grab_screen(const char *path)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return -1;
    // Window 0 stands for the whole screen. A failed save gives -1, like a missing screen.
    return screen->grabWindow(0).save(QString::fromUtf8(path), "PNG") ? 0 : -1;
}
