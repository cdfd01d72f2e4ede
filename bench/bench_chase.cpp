// Measurements of Vireluce for scripts/bench, one mode per run:
//   bench_chase series KIND PERIOD N [ABOUT STOP SERVER]
//                                the times of N+1 ticks at PERIOD ms, as
//                                JSON (CLOCK_MONOTONIC, ns), of one KIND:
//                                vireluce (the real chase, driven by clicks),
//                                vireluce-rt (the same with the program's
//                                real-time request granted or refused first),
//                                floor (a bare timerfd loop: the machine's own),
//                                floor-rr (the same at the program's real-time
//                                priority, SCHED_RR, where the system allows it),
//                                qt-loop (a timerfd read from Qt's event loop
//                                through a QSocketNotifier: any Qt program's floor),
//                                qtimer-precise or qtimer-coarse (bare QTimers);
//                                the chase disturbed (see Disturbance): About
//                                opened every ABOUT ms, the X server (process
//                                SERVER) stopped STOP ms before each opening
//   bench_chase cost N           CPU time of one tick and of one port call
//   bench_chase startup          prints CLOCK_MONOTONIC at the first paint of the main window
//   bench_chase bare             the same for a bare Qt window of the same size
//   bench_chase bare-text        the same for a bare Qt window with one line of text
//   bench_chase idle | chase10   the program left idle, or chasing at 10 ms, until killed
// The recording port library must be on the loader path.
#include "chase/chase_thread.h"
#include "main_window/form1.h"
#include "chase/realtime_policy.h"
#include "chase/realtime_priority.h"
#include "port/port_output.h"
#include "tests/port_record.h"
#include "tests/program_driver.h"
#include "vb32io/recording/vb32io_recording.h"
#include "main_window/vireluce.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <functional>
#include <thread>
#include <vector>

namespace {

using ProgramDriver::click;

qint64 now(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// One series as JSON: its figures, the tick times (CLOCK_MONOTONIC, ns) and,
// where known, grid: each tick's place on the ideal grid, which skips the
// expirations merged into a late tick.
void printSeries(QJsonObject series, const std::vector<qint64> &times, const std::vector<qint64> &grid = {})
{
    const auto array = [](const std::vector<qint64> &values) {
        QJsonArray numbers;
        for (qint64 v : values)
            numbers.append(v);
        return numbers;
    };
    series["times_ns"] = array(times);
    if (!grid.empty())
        series["slots"] = array(grid);
    std::printf("%s\n", QJsonDocument(series).toJson(QJsonDocument::Compact).constData());
}

// The figures of a series at a priority: its name, and whether it is real-time.
QJsonObject atPriority(const QString &name, bool realtime = false, QJsonObject figures = {})
{
    figures["priority"] = name;
    figures["realtime"] = realtime;
    return figures;
}

// Times of the next n port writes of the chase, taken by the recording
// library. The record is looked at from a slow timer of its own, not from
// the tick: the writes need not come from this thread.
std::vector<qint64> chaseWrites(int n)
{
    const qint64 first = PortRecord::count();
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (PortRecord::count() - first >= n)
            loop.quit();
    });
    look.start(100); // ms
    loop.exec();
    std::vector<qint64> times;
    for (const PortWrite &w : PortRecord::since(first).first(n))
        times.push_back(w.nanoseconds);
    return times;
}

std::vector<qint64> qtimerTicks(Qt::TimerType type, int periodMs, int n)
{
    QTimer timer;
    timer.setTimerType(type);
    std::vector<qint64> times;
    QEventLoop loop;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        times.push_back(now());
        if (int(times.size()) == n)
            loop.quit();
    });
    timer.start(periodMs);
    loop.exec();
    return times;
}

// What disturbs the window while the chase is measured: About opened every
// aboutMs and closed AboutOpenMs later; with stopServerMs, the X server
// (process server) stopped that long just before each opening, so that About
// is made while the server answers nothing. The window's moves come from
// outside, through the window manager (scripts/bench), and are only counted.
struct Disturbance {
    int aboutMs = 0;
    int stopServerMs = 0;
    pid_t server = 0;
};

// How long About stays open each time: long enough to be drawn.
constexpr int AboutOpenMs = 100;

class Disturber : public QObject {
public:
    Disturber(QWidget *form, Disturbance how)
        : m_form(form)
        , m_how(how)
    {
        form->installEventFilter(this);
        connect(&m_every, &QTimer::timeout, this, &Disturber::openAbout);
        if (how.aboutMs > 0)
            m_every.start(how.aboutMs);
    }

    void stop()
    {
        m_every.stop();
        m_form->removeEventFilter(this);
        if (m_resume.joinable())
            m_resume.join();
    }

    // What it did and saw, for the series' figures.
    QJsonObject seen() const { return {{"abouts", m_abouts}, {"moves", m_moves}}; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Move)
            ++m_moves;
        return false;
    }

private:
    void openAbout()
    {
        if (m_how.stopServerMs > 0) {
            kill(m_how.server, SIGSTOP);
            // From a thread of its own: this one may be waiting for the server.
            m_resume = std::jthread([server = m_how.server, ms = m_how.stopServerMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                kill(server, SIGCONT);
            });
        }
        // The click returns only once About is closed: its closing is set first.
        QTimer::singleShot(AboutOpenMs, [] {
            if (QWidget *about = QApplication::activeModalWidget())
                about->close();
        });
        ++m_abouts;
        click(m_form, "Command3");
    }

    QWidget *m_form;
    Disturbance m_how;
    QTimer m_every;
    int m_abouts = 0;
    int m_moves = 0;
    std::jthread m_resume; // last, so that it is joined first
};

// The main window shown and chasing at periodMs, as a user sets it: Start,
// then "+" down to the period; disturbed while measured.
int vireluceSeries(int periodMs, int n, bool realtime, Disturbance how)
{
    Form1 form;
    form.load();
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    RealtimePriority priority;
    auto *chase = form.findChild<ChaseThread *>("Timer1");
    if (realtime) {
        QObject::connect(chase, &ChaseThread::stepped, &priority, &RealtimePriority::watch);
        priority.request(chase->threadId());
        if (!QTest::qWaitFor([&] { return priority.route() != RealtimePriority::Route::Asking; }, 10000))
            return 1;
    }
    // Granted as the chase starts; a later demotion shows in the outcome.
    const bool granted = priority.route() == RealtimePriority::Route::Direct
                         || priority.route() == RealtimePriority::Route::RealtimeKit;
    click(&form, "Cmddem");
    click(&form, "Cmdplus", (100 - periodMs) / 10);
    chaseWrites(2); // settle
    Disturber disturber(&form, how);
    const std::vector<qint64> times = chaseWrites(n + 1);
    disturber.stop();
    click(&form, "CmdStop");
    printSeries(atPriority(realtime ? priority.outcome() : QString("not asked"), granted, disturber.seen()), times);
    return 0;
}

// A bare timerfd at periodMs, read as soon as it expires; with realtime, at
// the program's own real-time priority where the system grants it.
int floorSeries(int periodMs, int n, bool realtime)
{
    QJsonObject priority = atPriority("normal priority");
    if (realtime) {
        const sched_param param{realtime::WantedPriority};
        priority = sched_setscheduler(0, SCHED_RR, &param) == 0
                       ? atPriority(QString("SCHED_RR priority %1").arg(param.sched_priority), true)
                       : atPriority(QString("normal priority (SCHED_RR refused: %1)").arg(std::strerror(errno)));
    }
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const timespec period{periodMs / 1000, (periodMs % 1000) * 1'000'000L};
    const itimerspec setting{period, period};
    timerfd_settime(fd, 0, &setting, nullptr);
    std::vector<qint64> times, grid;
    std::uint64_t expirations = 0;
    qint64 place = -1;
    while (int(times.size()) < n + 1 && ::read(fd, &expirations, sizeof expirations) == sizeof expirations) {
        times.push_back(now());
        place += qint64(expirations);
        grid.push_back(place);
    }
    ::close(fd);
    const qint64 first = grid.empty() ? 0 : grid.front();
    for (qint64 &p : grid)
        p -= first;
    printSeries(priority, times, grid);
    return 0;
}

// The same timerfd, read where Qt's event loop says it is readable, as the
// chase timer does, with nothing else done per tick.
int qtLoopSeries(int periodMs, int n)
{
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const timespec period{periodMs / 1000, (periodMs % 1000) * 1'000'000L};
    const itimerspec setting{period, period};
    std::vector<qint64> times, grid;
    qint64 place = -1;
    QEventLoop loop;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        std::uint64_t expirations = 0;
        if (::read(fd, &expirations, sizeof expirations) != sizeof expirations)
            return;
        times.push_back(now());
        place += qint64(expirations);
        grid.push_back(place);
        if (int(times.size()) == n + 1)
            loop.quit();
    });
    timerfd_settime(fd, 0, &setting, nullptr);
    loop.exec();
    ::close(fd);
    const qint64 first = grid.front();
    for (qint64 &p : grid)
        p -= first;
    printSeries(atPriority("normal priority"), times, grid);
    return 0;
}

int series(const char *kind, int periodMs, int n, Disturbance how)
{
    if (std::strcmp(kind, "qt-loop") == 0)
        return qtLoopSeries(periodMs, n);
    if (std::strcmp(kind, "vireluce") == 0 || std::strcmp(kind, "vireluce-rt") == 0)
        return vireluceSeries(periodMs, n, std::strcmp(kind, "vireluce-rt") == 0, how);
    if (std::strcmp(kind, "qtimer-precise") == 0 || std::strcmp(kind, "qtimer-coarse") == 0) {
        const Qt::TimerType type = kind[7] == 'p' ? Qt::PreciseTimer : Qt::CoarseTimer;
        printSeries(atPriority("normal priority"), qtimerTicks(type, periodMs, n + 1));
        return 0;
    }
    return 2;
}

// The CPU time of a usleep(200) itself, taken out of the figures.
qint64 usleepCpuNs()
{
    static const qint64 each = [] {
        const qint64 start = now(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < 50; ++i)
            usleep(200);
        return (now(CLOCK_THREAD_CPUTIME_ID) - start) / 50;
    }();
    return each;
}

// In bursts with a short sleep between, as a real-time thread runs: a burst
// of CPU time longer than the soft RLIMIT_RTTIME would drop it.
double cpuNanosecondsEach(long n, const std::function<void(long)> &body)
{
    constexpr long Burst = 5000;
    const qint64 start = now(CLOCK_THREAD_CPUTIME_ID);
    for (long i = 0; i < n; ++i) {
        body(i);
        if (i % Burst == Burst - 1)
            usleep(200);
    }
    return double(now(CLOCK_THREAD_CPUTIME_ID) - start - (n / Burst) * usleepCpuNs()) / double(n);
}

int cost(long n)
{
    Form1 form;
    form.load();
    auto *chase = form.findChild<ChaseThread *>("Timer1");
    // The tick as the program runs it, on the chase thread, at real-time
    // priority where it can be had.
    RealtimePriority priority;
    priority.request(chase->threadId());
    if (!QTest::qWaitFor([&] { return priority.route() != RealtimePriority::Route::Asking; }, 10000))
        return 1;
    double tick = 0, bound = 0, direct = 0;
    chase->timer()->runOnThread([&] {
        ChaseTimer *timer = chase->timer();
        tick = cpuNanosecondsEach(n, [timer](long) { emit timer->timeout(); });
        bound = cpuNanosecondsEach(n, [](long i) { portWrite(DataPort, short(1 << (i % 8))); });
        direct = cpuNanosecondsEach(n, [](long i) { Out32(DataPort, short(1 << (i % 8))); });
    });
    std::printf("{\"tick_ns\": %.1f, \"port_write_late_bound_ns\": %.1f, \"port_write_direct_ns\": %.1f, "
                "\"cost_priority\": \"%s\"}\n", tick, bound, direct, qPrintable(priority.outcome()));
    return 0;
}

// Prints the time of the first paint of the widget named Form1, then ends.
class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->objectName() == "Form1") {
            std::printf("%lld\n", now());
            std::fflush(stdout);
            std::_Exit(0);
        }
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    // The floor has no Qt at all.
    if (std::strcmp(mode, "series") == 0 && argc == 5) {
        const bool rr = std::strcmp(argv[2], "floor-rr") == 0;
        if (rr || std::strcmp(argv[2], "floor") == 0)
            return floorSeries(std::atoi(argv[3]), std::atoi(argv[4]), rr);
    }
    QApplication app(argc, argv);
    if (std::strcmp(mode, "series") == 0 && (argc == 5 || argc == 8)) {
        const Disturbance how = argc == 8 ? Disturbance{std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7])}
                                          : Disturbance{};
        // kill(0) would stop this process's whole group.
        if (how.stopServerMs > 0 && how.server <= 0)
            return 2;
        return series(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), how);
    }
    if (std::strcmp(mode, "cost") == 0 && argc == 3)
        return cost(std::atol(argv[2]));
    FirstPaint firstPaint;
    if (std::strcmp(mode, "startup") == 0) {
        app.installEventFilter(&firstPaint);
        return runVireluce(app);
    }
    if (std::strcmp(mode, "bare") == 0 || std::strcmp(mode, "bare-text") == 0) {
        app.installEventFilter(&firstPaint);
        QWidget window;
        window.setObjectName("Form1");
        window.setFixedSize(298, 105);
        // Any text at all brings in the font database.
        if (std::strcmp(mode, "bare-text") == 0)
            new QLabel("Vireluce", &window);
        window.show();
        return app.exec();
    }
    if (std::strcmp(mode, "idle") == 0)
        return runVireluce(app);
    if (std::strcmp(mode, "chase10") == 0) {
        QTimer::singleShot(0, [] {
            if (QWidget *form = ProgramDriver::mainWindow()) {
                click(form, "Cmddem");
                click(form, "Cmdplus", 9);
            }
        });
        return runVireluce(app);
    }
    if (std::strcmp(mode, "bare-idle") == 0 || std::strcmp(mode, "bare-text-idle") == 0) {
        QWidget window;
        window.setFixedSize(298, 105);
        if (std::strcmp(mode, "bare-text-idle") == 0)
            new QLabel("Vireluce", &window);
        window.show();
        return app.exec();
    }
    std::fprintf(stderr, "usage: bench_chase series KIND PERIOD N [ABOUT STOP SERVER] | cost N | startup | bare | "
                         "bare-text | idle | chase10 | bare-idle | bare-text-idle\n");
    return 2;
}
