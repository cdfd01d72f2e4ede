// A main window as at start-up, for tests that drive it.
#pragma once

#include "chase/chase_thread.h"
#include "main_window/form1.h"
#include "tests/port_record.h"
#include "main_window/text_box.h"

#include <QApplication>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

// A fresh main window, loaded and shown as at start-up.
struct ShownForm {
    ShownForm()
    {
        if (!form.load())
            qFatal("the load step failed");
        form.show();
        if (!QTest::qWaitForWindowActive(&form))
            qFatal("the main window did not become active");
    }
    template <typename T> T *widget(const char *name) { return form.findChild<T *>(name); }
    QPushButton *button(const char *name) { return widget<QPushButton>(name); }
    void click(const QString &name) { QTest::mouseClick(button(qPrintable(name)), Qt::LeftButton); }
    // Start, then "+" down to the fastest chase, 10 ms.
    void chaseAt10ms()
    {
        click("Cmddem");
        for (int i = 0; i < 9; ++i)
            click("Cmdplus");
    }
    QString speedText() { return widget<TextBox>("Text1")->text(); }
    QString patternField() { return widget<HiddenTextBox>("Text2")->text(); }
    ChaseThread *timer() { return form.findChild<ChaseThread *>("Timer1"); }

    Form1 form;
};

// The chase's writes from now on, and the pattern field as the window
// showed it after each tick.
struct TickLog {
    explicit TickLog(ShownForm &shown)
        : first(PortRecord::count())
    {
        // Queued to the GUI thread, after the window's own handler.
        QObject::connect(shown.timer(), &ChaseThread::stepped, &shown.form,
                         [this, &shown] { fields << shown.patternField(); });
    }
    QList<PortWrite> written() const { return PortRecord::since(first); }
    qint64 first;
    QStringList fields;
};

inline QList<PortWrite> writesOf(std::initializer_list<short> values)
{
    QList<PortWrite> writes;
    for (short v : values)
        writes.append({888, v});
    return writes;
}

// The lamp the chase writes after value: the next line up, D7 round to D0.
inline short lampAfter(short value) { return value == 128 ? 1 : short(value * 2); }

// The pattern field after these ticks of a chase from start-up.
inline QString lampAfter(const QList<PortWrite> &writes)
{
    return QString::number(writes.isEmpty() ? 1 : lampAfter(writes.last().value));
}

// Ticks of a chase from start-up: the data port, each line in turn from D0.
inline bool runsOnUnbroken(const QList<PortWrite> &writes)
{
    short expected = 1;
    for (const PortWrite &write : writes) {
        if (write.port != 888 || write.value != expected)
            return false;
        expected = lampAfter(expected);
    }
    return true;
}

// The pattern field's text after each of these ticks.
inline QStringList lampsAfterEach(const QList<PortWrite> &writes)
{
    QStringList fields;
    for (const PortWrite &write : writes)
        fields << QString::number(lampAfter(write.value));
    return fields;
}

// The desktops' own fonts, as their platform themes hand them to Qt for
// the application (GNOME's through the GTK theme, the others through
// qt6ct or their own), and larger ones: a "desktop" column for a _data
// function. A face missing here is stood in for, at the same size.
inline void addDesktopFontRows()
{
    QTest::addColumn<QFont>("desktop");
    const QList<std::pair<const char *, QFont>> fonts = {
        {"GNOME, Cantarell 11", QFont("Cantarell", 11)},     {"KDE, Noto Sans 10", QFont("Noto Sans", 10)},
        {"Xfce, DejaVu Sans 10", QFont("DejaVu Sans", 10)},  {"Liberation Sans 11", QFont("Liberation Sans", 11)},
        {"DejaVu Sans 14", QFont("DejaVu Sans", 14)},        {"Noto Sans 16", QFont("Noto Sans", 16)},
        {"Cantarell Bold 16", QFont("Cantarell", 16, QFont::Bold)}};
    for (const auto &[row, font] : fonts)
        QTest::newRow(row) << font;
}

// The application's font set, as a desktop's platform theme sets it, for
// as long as this lives.
struct DesktopFont {
    explicit DesktopFont(const QFont &font) { QApplication::setFont(font); }
    ~DesktopFont() { QApplication::setFont(before); }
    QFont before = QApplication::font();
};

// How many pixels of the button's room for its caption the caption leaves
// free on each side, the room being its contents inside its frame, where
// the style draws and clips the caption.
inline int captionMargin(QPushButton *button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const int caption = button->fontMetrics().size(Qt::TextShowMnemonic, button->text()).width();
    return (room.width() - caption) / 2;
}

// Whether part holds some of whole's items, in whole's order.
inline bool isInOrderWithin(const QStringList &part, const QStringList &whole)
{
    qsizetype at = 0;
    for (const QString &item : part) {
        while (at < whole.size() && whole[at] != item)
            ++at;
        if (at++ == whole.size())
            return false;
    }
    return true;
}
