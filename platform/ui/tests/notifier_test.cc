/*
 * notifier_test.cc - the Qt backend's popup notifier lays its text out to
 * fit the skin's text area: a long user name is shortened with an ellipsis
 * instead of being cut off on both sides.  Runs on Qt's offscreen platform,
 * so that it needs no display.
 */
#include "platform/ui/qt/notifier.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{

/* As the tray sets the notifier up: Tahoma 8.5 points, normal and
 * underlined, a text area 140 pixels wide. */
ui_notifier_settings TraySettings()
{
    ui_notifier_settings s;
    memset(&s, 0, sizeof s);
    snprintf(s.face, sizeof s.face, "%s", "Tahoma");
    s.size = 85;
    s.hoverStyle = UI_FONT_UNDERLINE;
    s.area[0] = 10;
    s.area[1] = 35;
    s.area[2] = 150;
    s.area[3] = 115;
    return s;
}

struct Note {
    const char *name;
    const char *user;
    bool shortened; /* the name comes with an ellipsis */
};

TEST(NotifierText, EveryLineFitsAndLongNamesAreShortened)
{
    const Note notes[] = {
        {"ShortName", "ann", false},
        {"NameOf32Characters", "alexandra.konstantinopoulou.long", true},
        {"NameWithBlanks", "Anna Maria Konstantinopoulou", false},
    };
    ui_notifier_settings s = TraySettings();
    int width = s.area[2] - s.area[0];
    for (const Note &n : notes) {
        SCOPED_TRACE(n.name);
        for (int style : {s.normalStyle, s.hoverStyle}) {
            QFontMetrics metrics(UiNotifierFont(s, style));
            QString text = QString("\n\nUser %1 signed in").arg(n.user);
            QStringList lines = UiNotifierLines(metrics, width, text);
            ASSERT_GE(lines.size(), 3);
            EXPECT_TRUE(lines[0].isEmpty() && lines[1].isEmpty()) << "the two line feeds";
            bool ellipsis = false;
            for (const QString &line : lines) {
                EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
                ellipsis = ellipsis || line.contains(QChar(0x2026));
            }
            EXPECT_EQ(ellipsis, n.shortened);
            QString joined = lines.mid(2).join(' ');
            EXPECT_TRUE(joined.startsWith("User ")) << joined.toStdString();
            EXPECT_TRUE(joined.endsWith(" signed in")) << joined.toStdString();
            /* what shows of the name is its start */
            EXPECT_TRUE(joined.contains(QString(n.user).left(4))) << joined.toStdString();
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
