/*
 * notifier.h - the taskbar popup notifier of the Qt backend.
 */
#ifndef PLATFORM_UI_QT_NOTIFIER_H
#define PLATFORM_UI_QT_NOTIFIER_H

#include "platform/ui/ui.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

/* The font of the popup's text in a style (UI_FONT_ bits). */
QFont UiNotifierFont(const ui_notifier_settings &settings, int style);

/* The lines of text as the popup draws them, width pixels wide: each line
 * of the text wraps at blanks, and a word wider than the whole width (a
 * long user name) is shortened with an ellipsis to fit. */
QStringList UiNotifierLines(const QFontMetrics &metrics, int width, const QString &text);

/* A frameless window the size of the skin that rises from the bottom edge
 * of the available screen, stays, and sinks back.  A new text while it is
 * shown replaces the text and starts the stay again. */
class UiNotifier : public QWidget
{
  public:
    UiNotifier();
    /* avoid: the notification area's icon, which the popup rises above
     * when the screen's edge holds the panel (null: none known) */
    void Show(const ui_notifier_settings &settings, const QString &text, uint32_t appearMs,
              uint32_t stayMs, uint32_t hideMs, int step, const QRect &avoid);

  protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

  private:
    void Step();
    void Place();

    enum Phase { Hidden, Appearing, Staying, Hiding };
    Phase phase = Hidden;
    ui_notifier_settings settings{};
    QImage skin;
    QString text;
    bool hover = false;
    int shown = 0; /* pixels of the height above the screen's edge */
    int step = 3;
    uint32_t times[3] = {500, 3000, 500};
    QTimer timer;
    QRect avoid;
};

#endif
