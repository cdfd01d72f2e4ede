// The program as the real-time test drives it: runVireluce, exactly as
// main() runs it, on the recording port, with a driver that starts the chase
// at once and reads commands on stdin, one a line:
//   fork   the chase thread forks a child at its next write; the child says
//          its scheduling policy, then ends
//   quit   clicks Quit
// With --stall MS AT, the write number AT to the port (0 is the load step's)
// spins MS milliseconds on the CPU inside the tick, through the recording
// library's hook: a tick that ran away.
// After the stall, the first tick at real-time priority again goes on
// working 20 ms on the CPU, well inside the limit.
// Says on stdout: "gui-thread TID", "chase-thread TID", "stall-begin",
// "stall-end", "child-policy N nice M" (sched_getscheduler's answer and the
// nice level in the child).
#include "chase/chase_thread.h"
#include "main_window/vireluce.h"
#include "tests/port_record.h"

#include <QApplication>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long stallMs = 0;
long stallAt = -1;

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void spin(long ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
    }
}

bool isRealtime()
{
    return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR;
}

void forkChild()
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "child-policy %d nice %d\n", sched_getscheduler(0),
                                    getpriority(PRIO_PROCESS, 0));
        (void)!write(STDOUT_FILENO, line, std::size_t(n));
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

std::atomic<bool> forkWanted{false};

// In every write, on the chase thread.
void duringWrite()
{
    static bool stalled = false;
    static bool droppedSinceStall = false;
    static bool workedAfterRegrant = false;
    if (forkWanted.exchange(false))
        forkChild();
    if (PortRecord::count() == stallAt + 1) {
        say("stall-begin");
        spin(stallMs);
        stalled = true;
        say("stall-end");
    } else if (!isRealtime()) {
        droppedSinceStall = stalled;
    } else if (droppedSinceStall && !workedAfterRegrant) {
        workedAfterRegrant = true;
        spin(20);
    }
}

QWidget *mainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "Form1")
            return w;
    return nullptr;
}

void command(const QByteArray &line)
{
    if (line == "fork")
        forkWanted = true;
    else if (line == "quit")
        if (QWidget *form = mainWindow())
            QTest::mouseClick(form->findChild<QPushButton *>("Command1"), Qt::LeftButton);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--stall") == 0) {
        stallMs = std::atol(argv[2]);
        stallAt = std::atol(argv[3]);
    }
    PortRecord::duringWrite(duringWrite);
    std::printf("gui-thread %d\n", int(gettid()));
    std::fflush(stdout);
    QTimer::singleShot(0, [] {
        QWidget *form = mainWindow();
        if (!form)
            return;
        std::printf("chase-thread %d\n", int(form->findChild<ChaseThread *>("Timer1")->threadId()));
        std::fflush(stdout);
        QTest::mouseClick(form->findChild<QPushButton *>("Cmddem"), Qt::LeftButton);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            command(pending.left(end).trimmed());
    });
    return runVireluce(app);
}
