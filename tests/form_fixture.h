// A main window as at start-up, for tests that drive it.
#pragma once

#include "main_window/chase_timer.h"
#include "main_window/form1.h"
#include "tests/port_record.h"
#include "main_window/text_box.h"

#include <QPushButton>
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
    QString speedText() { return widget<TextBox>("Text1")->text(); }
    QString patternField() { return widget<HiddenTextBox>("Text2")->text(); }
    ChaseTimer *timer() { return widget<ChaseTimer>("Timer1"); }

    Form1 form;
};

// Each tick as seen right after it: the value it wrote and the pattern field it left.
struct TickLog {
    explicit TickLog(ShownForm &shown)
    {
        QObject::connect(shown.timer(), &ChaseTimer::timeout, [this, &shown] {
            const QList<PortWrite> last = PortRecord::since(PortRecord::count() - 1);
            written << last.value(0);
            fields << shown.patternField();
        });
    }
    QList<PortWrite> written;
    QStringList fields;
};

inline QList<PortWrite> writesOf(std::initializer_list<short> values)
{
    QList<PortWrite> writes;
    for (short v : values)
        writes.append({888, v});
    return writes;
}

