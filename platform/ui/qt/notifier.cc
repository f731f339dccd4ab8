/*
 * notifier.cc - the taskbar popup notifier of the Qt backend: the skin as
 * background, the text in the skin's text area, the slide animation.
 */
#include "platform/ui/qt/notifier.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace
{

QImage to_image(const ui_image *image)
{
    if (image == nullptr || image->pixels == nullptr)
        return QImage();
    QImage out(reinterpret_cast<const uchar *>(image->pixels), image->width, image->height,
               image->width * 4, QImage::Format_ARGB32);
    return out.copy(); /* own the pixels */
}

QColor rgb(uint32_t c)
{
    return QColor((int)(c >> 16 & 0xFF), (int)(c >> 8 & 0xFF), (int)(c & 0xFF));
}

} // namespace

QFont UiNotifierFont(const ui_notifier_settings &s, int style)
{
    QFont font(QString::fromUtf8(s.face));
    font.setPointSizeF(s.size > 0 ? s.size / 10.0 : 8.5);
    font.setBold(style & UI_FONT_BOLD);
    font.setItalic(style & UI_FONT_ITALIC);
    font.setUnderline(style & UI_FONT_UNDERLINE);
    return font;
}

QStringList UiNotifierLines(const QFontMetrics &metrics, int width, const QString &text)
{
    QStringList lines;
    for (const QString &paragraph : text.split('\n')) {
        QString line;
        for (const QString &word : paragraph.split(' ', Qt::SkipEmptyParts)) {
            QString fitted = metrics.horizontalAdvance(word) > width
                                 ? metrics.elidedText(word, Qt::ElideRight, width)
                                 : word;
            QString longer = line.isEmpty() ? fitted : line + ' ' + fitted;
            if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
                lines << line;
                line = fitted;
            } else {
                line = longer;
            }
        }
        lines << line;
    }
    return lines;
}

UiNotifier::UiNotifier()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName("tellurix-notifier");
    setWindowTitle("Tellurix notifier"); /* how desktop tools find it */
    QObject::connect(&timer, &QTimer::timeout, this, [this] { Step(); });
}

void UiNotifier::Place()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    int w = skin.width();
    int left = area.right() - w + 1;
    int bottom = area.bottom();
    /* without a window manager the panel is inside the available area:
     * rise from above the icon rather than cover it */
    if (avoid.isValid() && avoid.top() <= bottom && avoid.right() >= left &&
        avoid.top() > area.top() + skin.height())
        bottom = avoid.top() - 1;
    /* the window shows only the part above the edge: its top rises */
    setGeometry(left, bottom + 1 - shown, w, shown > 0 ? shown : 1);
}

void UiNotifier::Show(const ui_notifier_settings &s, const QString &newText, uint32_t appearMs,
                      uint32_t stayMs, uint32_t hideMs, int newStep, const QRect &iconArea)
{
    avoid = iconArea;
    settings = s;
    skin = to_image(s.skin);
    if (skin.isNull())
        return;
    text = newText;
    step = newStep > 0 ? newStep : 1;
    times[0] = appearMs;
    times[1] = stayMs;
    times[2] = hideMs;
    int steps = skin.height() / step;
    if (phase == Staying || phase == Appearing) {
        update();
        if (phase == Staying)
            timer.start((int)times[1]);
        return;
    }
    phase = Appearing;
    Place();
    show();
    raise();
    timer.start(steps > 0 ? (int)(appearMs / (uint32_t)steps) : 10);
}

void UiNotifier::Step()
{
    int steps = skin.height() / step;
    switch (phase) {
    case Appearing:
        shown = std::min(skin.height(), shown + step);
        Place();
        if (shown >= skin.height()) {
            phase = Staying;
            timer.start((int)times[1]);
        }
        break;
    case Staying:
        if (hover) /* stays while the pointer is on it */
            return;
        phase = Hiding;
        timer.start(steps > 0 ? (int)(times[2] / (uint32_t)steps) : 10);
        break;
    case Hiding:
        shown = std::max(0, shown - step);
        Place();
        if (shown == 0) {
            phase = Hidden;
            timer.stop();
            hide();
        }
        break;
    case Hidden:
        timer.stop();
        break;
    }
    update();
}

void UiNotifier::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    /* the skin's top edge at the window's top: the popup shows its upper
     * part first, as it rises */
    p.drawImage(0, 0, skin);
    QRect area(settings.area[0], settings.area[1], settings.area[2] - settings.area[0],
               settings.area[3] - settings.area[1]);
    QFont font = UiNotifierFont(settings, hover ? settings.hoverStyle : settings.normalStyle);
    p.setFont(font);
    p.setPen(rgb(hover ? settings.hoverColor : settings.normalColor));
    /* laid out here rather than by the painter's word wrap, which lets a
     * word wider than the area (a long user name) spill over both sides */
    QFontMetrics metrics(font);
    p.setClipRect(area);
    int y = area.top();
    for (const QString &line : UiNotifierLines(metrics, area.width(), text)) {
        p.drawText(QRect(area.left(), y, area.width(), metrics.height()), Qt::AlignHCenter, line);
        y += metrics.lineSpacing();
    }
}

void UiNotifier::enterEvent(QEnterEvent *)
{
    hover = true;
    update();
}

void UiNotifier::leaveEvent(QEvent *)
{
    hover = false;
    update();
    if (phase == Staying)
        timer.start((int)times[1]);
}
