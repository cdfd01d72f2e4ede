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
// guest_chase hold SECONDS: Start, nine ticks, Stop, and Quit only SECONDS
// (4.5, say) later: the program runs on with the last lamp lit.
//
// guest_chase lose CHASING LOST instead chases at 10 ms until the port
// fails: it creates the file CHASING after twenty ticks, and counts the
// ticks that began once the file LOST existed and wrote without a message.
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

// How long the program runs on after Stop before Quit, but for hold.
constexpr int QuitAfterMs = 300;

// Once Stop returns no tick runs any more: the count is final.
void stopAndQuit(QWidget *form, int quitAfterMs = QuitAfterMs)
{
    ProgramDriver::click(form, "CmdStop");
    say(QString("ticks %1").arg(ticks.load()));
    // Precise: a coarse timer may come 5% early, 175 ms of hold 3.5.
    QTimer::singleShot(quitAfterMs, Qt::PreciseTimer, form, [form] { ProgramDriver::click(form, "Command1"); });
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

void chase(int quitAfterMs)
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    onTicks(form, {{9, [form, quitAfterMs] { stopAndQuit(form, quitAfterMs); }}});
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

// Ticks that wrote without a message although the port had gone before
// they began; -1: not losing the port.
std::atomic<int> unreportedTicks{-1};

void lose(const QString &chasing, const QString &lost)
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowExposed(form))
        return;
    unreportedTicks = 0;
    auto *thread = form->findChild<ChaseThread *>("Timer1");
    QObject::connect(thread, &ChaseThread::stepped, form, [chasing, steps = 0]() mutable {
        // The host waits for CHASING: a file it cannot make is said at once.
        if (++steps == 20 && !QFile(chasing).open(QIODevice::WriteOnly))
            say("could not make " + chasing);
    });
    // Judged on the chase thread, right after each tick's own work, not on
    // the GUI thread, which may hear of a tick from before the loss only
    // after LOST exists. LOST is made once the port has gone, so a tick
    // that follows one that saw it began after the loss. A tick whose write
    // failed has stopped the timer.
    ChaseTimer *timer = thread->timer();
    QObject::connect(timer, &ChaseTimer::timeout, timer, [timer, lost, lostBefore = false]() mutable {
        if (lostBefore && timer->period() != 0)
            ++unreportedTicks;
        lostBefore = QFile::exists(lost);
    }, Qt::DirectConnection);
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
        say(QString("unreported-ticks %1").arg(unreportedTicks.load()));
        return status;
    }
    if (argc == 2 && QByteArray(argv[1]) == "paces")
        return ProgramDriver::runProgram(app, paces, 60);
    if (argc == 3 && QByteArray(argv[1]) == "hold") {
        const int quitAfterMs = qRound(QByteArray(argv[2]).toDouble() * 1000);
        return ProgramDriver::runProgram(app, [quitAfterMs] { chase(quitAfterMs); }, 60);
    }
    return ProgramDriver::runProgram(app, [] { chase(QuitAfterMs); }, 60);
}
