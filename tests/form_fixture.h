// A main window as at start-up, for tests that drive it.
#pragma once

#include "chase/chase_thread.h"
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

