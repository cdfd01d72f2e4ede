// Runs Vireluce (runVireluce, as main() does) inside the test machine and
// plays the user: Start, nine ticks, Stop, Quit. On the offscreen platform
// a port failure ends the run by itself, with status 1 and its line on
// stderr, which the host reads from the console; no message box is shown.
// The ticks are counted on the chase thread as they run; Stop, clicked on
// the GUI thread, may let one or two more through on a slow machine, and
// "ticks N" says how many there were in all.
//
// guest_chase paces: Start, nine ticks at 100 ms, + down to 10 ms, nine
// ticks there, Stop, Quit; "period N" says the period the clicks set.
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

#include <atomic>
#include <functional>
#include <map>

namespace {

// The host reads the lines marked so from the machine's console.
void say(const QString &line)
{
    ProgramDriver::say("@@ " + line);
}

std::atomic<int> ticks{0};
std::atomic<int> stopAt{0}; // the count at which Stop is clicked; 0: none set

// Once Stop returns no tick runs any more: the count is final.
void stopAndQuit(QWidget *form)
{
    ProgramDriver::click(form, "CmdStop");
    say(QString("ticks %1").arg(ticks.load()));
    QTimer::singleShot(300, form, [form] { ProgramDriver::click(form, "Command1"); });
}

// Counts the ticks on the chase thread, after each tick's own work, and
// has the action for a count run on the GUI thread, and Stop at stopAt.
void onTicks(QWidget *form, const std::map<int, std::function<void()>> &actions)
{
    ChaseTimer *timer = form->findChild<ChaseThread *>("Timer1")->timer();
    QObject::connect(timer, &ChaseTimer::timeout, timer, [form, actions] {
        const int count = ++ticks;
        if (const auto action = actions.find(count); action != actions.end())
            QMetaObject::invokeMethod(form, action->second, Qt::QueuedConnection);
        if (count == stopAt)
            QMetaObject::invokeMethod(form, [form] { stopAndQuit(form); }, Qt::QueuedConnection);
    }, Qt::DirectConnection);
}

void chase()
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    onTicks(form, {{9, [form] { stopAndQuit(form); }}});
    ProgramDriver::click(form, "Cmddem");
}

void paces()
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    // The GUI thread may come to the ninth tick late, after a few more: the
    // nine fast ones are counted from the clicks on.
    onTicks(form, {{9, [form] {
                        ProgramDriver::click(form, "Cmdplus", 9); // 100 ms down to 10 ms
                        const int slow = ticks.load();
                        stopAt = slow + 9;
                        say(QString("slow-ticks %1").arg(slow));
                        say(QString("period %1").arg(form->findChild<ChaseThread *>("Timer1")->period()));
                    }}});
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
