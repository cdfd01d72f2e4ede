// Runs Vireluce (runVireluce, as main() does) inside the test machine and
// plays the user: Start, nine ticks, Stop, Quit. On the offscreen platform
// a port failure ends the run by itself, with status 1 and its line on
// stderr, which the host reads from the console; no message box is shown.
//
// guest_chase paces: Start, nine ticks at 100 ms, + down to 10 ms, nine
// ticks there, Stop, Quit.
//
// guest_chase lose CHASING LOST instead chases at 10 ms until the port
// fails: it creates the file CHASING after twenty ticks, and counts the
// ticks that passed without a message once the file LOST exists.
#include "chase/chase_thread.h"
#include "tests/program_driver.h"

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTimer>

namespace {

// The host reads the lines marked so from the machine's console.
void say(const QString &line)
{
    ProgramDriver::say("@@ " + line);
}

void chase()
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    auto *timer = form->findChild<ChaseThread *>("Timer1");
    auto *ticks = new int(0);
    // Told after the tick's write; ticks that came while this thread was
    // busy are told of once.
    QObject::connect(timer, &ChaseThread::stepped, form, [form, ticks] {
        if (++*ticks != 9)
            return;
        say(QString("ticks %1").arg(*ticks));
        ProgramDriver::click(form, "CmdStop");
        QTimer::singleShot(300, form, [form] { ProgramDriver::click(form, "Command1"); });
    });
    ProgramDriver::click(form, "Cmddem");
}

void paces()
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    auto *timer = form->findChild<ChaseThread *>("Timer1");
    auto *ticks = new int(0);
    QObject::connect(timer, &ChaseThread::stepped, form, [form, ticks] {
        ++*ticks;
        if (*ticks == 9) {
            say("slow-ticks 9");
            ProgramDriver::click(form, "Cmdplus", 9); // 100 ms down to 10 ms
        } else if (*ticks == 18) {
            say("ticks 18");
            ProgramDriver::click(form, "CmdStop");
            QTimer::singleShot(300, form, [form] { ProgramDriver::click(form, "Command1"); });
        }
    });
    ProgramDriver::click(form, "Cmddem");
}

int unreportedTicks = -1; // -1: not losing the port

void lose(const QString &chasing, const QString &lost)
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    unreportedTicks = 0;
    auto *timer = form->findChild<ChaseThread *>("Timer1");
    auto *ticks = new int(0);
    // Told after a tick that made its write without a message.
    QObject::connect(timer, &ChaseThread::stepped, form, [timer, chasing, lost, ticks] {
        // The tick whose write failed has stopped the timer, and ends the run.
        if (timer->period() == 0)
            return;
        if (++*ticks == 20)
            QFile(chasing).open(QIODevice::WriteOnly);
        if (QFile::exists(lost))
            ++unreportedTicks;
    });
    ProgramDriver::click(form, "Cmddem");
    ProgramDriver::click(form, "Cmdplus", 9); // 100 ms down to 10 ms
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc == 4 && QByteArray(argv[1]) == "lose") {
        const QString chasing = argv[2], lost = argv[3];
        const int status = ProgramDriver::runProgram(app, [chasing, lost] { lose(chasing, lost); }, 60);
        say(QString("unreported-ticks %1").arg(unreportedTicks));
        return status;
    }
    if (argc == 2 && QByteArray(argv[1]) == "paces")
        return ProgramDriver::runProgram(app, paces, 60);
    return ProgramDriver::runProgram(app, chase, 60);
}
