// Runs Vireluce (runVireluce, as main() does) inside the test machine and
// plays the user: Start, nine ticks, Stop, Quit. Message boxes are answered
// and their text printed, so that a port failure ends the run with its status.
#include "main_window/chase_timer.h"
#include "tests/program_driver.h"

#include <QApplication>
#include <QMessageBox>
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
    auto *timer = form->findChild<ChaseTimer *>("Timer1");
    auto *ticks = new int(0);
    // Connected after the window's own tick, so it runs once the write is made.
    QObject::connect(timer, &ChaseTimer::timeout, form, [form, ticks] {
        if (++*ticks != 9)
            return;
        say(QString("ticks %1").arg(*ticks));
        ProgramDriver::click(form, "CmdStop");
        QTimer::singleShot(300, form, [form] { ProgramDriver::click(form, "Command1"); });
    });
    ProgramDriver::click(form, "Cmddem");
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ProgramDriver::answerMessageBoxes(0, [](QMessageBox *box) { say("message-box " + box->text()); });
    return ProgramDriver::runProgram(app, chase, 60);
}
