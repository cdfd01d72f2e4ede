// The program as the real-time test drives it: runVireluce, exactly as
// main() runs it, on the recording port, with a driver that starts the chase
// at once and reads commands on stdin, one a line:
//   fork   forks a child that says its scheduling policy, then ends
//   quit   clicks Quit
// With --stall MS AT, the write number AT to the port (0 is the load step's)
// spins MS milliseconds on the CPU inside the tick, through the recording
// library's hook: a tick that ran away.
// After the stall, the tick in which the program takes real-time priority
// back goes on working 20 ms on the CPU, well inside the limit.
// Says on stdout: "thread TID" (the GUI thread), "stall-begin", "stall-end",
// "child-policy N nice M" (sched_getscheduler's answer and the nice level
// in the child).
#include "main_window/chase_timer.h"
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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long stallMs = 0;
long stallAt = -1;

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

long long monotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1'000'000;
}

bool stalled = false;

void spin(long ms)
{
    const long long end = monotonicMs() + ms;
    while (monotonicMs() < end) {
    }
}

void stallOnce()
{
    if (PortRecord::count() != stallAt + 1)
        return;
    say("stall-begin");
    spin(stallMs);
    stalled = true;
    say("stall-end");
}

// Connected after the program's own handlers of the tick, so it runs in the
// same tick as a request made there.
void workAfterRegrant()
{
    static bool droppedSinceStall = false;
    static bool done = false;
    const bool realtime = (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR;
    if (!realtime) {
        droppedSinceStall = stalled;
    } else if (droppedSinceStall && !done) {
        done = true;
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

void command(const QByteArray &line)
{
    if (line == "fork")
        forkChild();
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
        PortRecord::duringWrite(stallOnce);
    }
    std::printf("thread %d\n", int(gettid()));
    std::fflush(stdout);
    QTimer::singleShot(0, [] {
        QWidget *form = mainWindow();
        if (!form)
            return;
        if (stallAt >= 0)
            QObject::connect(form->findChild<ChaseTimer *>("Timer1"), &ChaseTimer::timeout, workAfterRegrant);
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
