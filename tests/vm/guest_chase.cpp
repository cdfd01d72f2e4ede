// Runs Vireluce (runVireluce, as main() does) inside the test machine and
// plays the user: Start, nine ticks, Stop, Quit. Message boxes are answered
// and their text printed, so that a port failure ends the run with its status.
#include "main_window/chase_timer.h"
#include "main_window/vireluce.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::printf("@@ %s\n", qPrintable(line));
    std::fflush(stdout);
}

QWidget *mainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "Form1")
            return w;
    return nullptr;
}

void chase()
{
    QWidget *form = mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    auto *timer = form->findChild<ChaseTimer *>("Timer1");
    auto *ticks = new int(0);
    // Connected after the window's own tick, so it runs once the write is made.
    QObject::connect(timer, &ChaseTimer::timeout, form, [form, ticks] {
        if (++*ticks != 9)
            return;
        say(QString("ticks %1").arg(*ticks));
        QTest::mouseClick(form->findChild<QPushButton *>("CmdStop"), Qt::LeftButton);
        QTimer::singleShot(300, form, [form] {
            QTest::mouseClick(form->findChild<QPushButton *>("Command1"), Qt::LeftButton);
        });
    });
    QTest::mouseClick(form->findChild<QPushButton *>("Cmddem"), Qt::LeftButton);
}

void answerMessageBoxes()
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            say("message-box " + box->text());
            box->accept();
        }
    });
    poll->start(20);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    answerMessageBoxes();
    QTimer::singleShot(0, chase);
    QTimer::singleShot(60000, [] { say("gave up"); std::_Exit(99); });
    return runVireluce(app);
}
