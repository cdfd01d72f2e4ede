// Measurements of Vireluce for scripts/bench, one mode per run:
//   bench_chase ticks N10 N100   tick timing of the real chase at 10 ms and
//                                100 ms, then of bare QTimers, as JSON
//   bench_chase cost N           CPU time of one tick and of one port call
//   bench_chase startup          prints CLOCK_MONOTONIC at the first paint of the main window
//   bench_chase bare             the same for a bare Qt window of the same size
//   bench_chase bare-text        the same for a bare Qt window with one line of text
//   bench_chase idle | chase10   the program left idle, or chasing at 10 ms, until killed
// The recording port library must be on the loader path.
#include "main_window/chase_timer.h"
#include "main_window/form1.h"
#include "port/port_output.h"
#include "tests/port_record.h"
#include "tests/program_driver.h"
#include "vb32io/recording/vb32io_recording.h"
#include "main_window/vireluce.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace {

using ProgramDriver::click;

qint64 now(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// Gap figures of a series of tick times, against the period set.
QString gapFigures(const char *name, const std::vector<qint64> &times, int periodMs)
{
    std::vector<double> gaps, errors;
    for (std::size_t i = 1; i < times.size(); ++i) {
        gaps.push_back((times[i] - times[i - 1]) / 1e6);
        errors.push_back(std::fabs(gaps.back() - periodMs));
    }
    const double mean = (times.back() - times.front()) / 1e6 / double(gaps.size());
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    std::sort(errors.begin(), errors.end());
    const double drift = (times.back() - times.front()) / 1e6 - double(gaps.size()) * periodMs;
    return QString("\"%1\": {\"period_ms\": %2, \"ticks\": %3, \"mean_ms\": %4, \"median_ms\": %5, "
                   "\"p99_error_ms\": %6, \"max_error_ms\": %7, \"drift_ms\": %8}")
        .arg(name).arg(periodMs).arg(gaps.size())
        .arg(mean, 0, 'f', 5).arg(sorted[sorted.size() / 2], 0, 'f', 4)
        .arg(errors[std::min(errors.size() - 1, errors.size() * 99 / 100)], 0, 'f', 4)
        .arg(errors.back(), 0, 'f', 4).arg(drift, 0, 'f', 4);
}

// Times of the next n port writes of the chase, taken by the recording library.
std::vector<qint64> chaseWrites(ChaseTimer *timer, int n)
{
    const qint64 first = PortRecord::count();
    QEventLoop loop;
    int seen = 0;
    const auto connection = QObject::connect(timer, &ChaseTimer::timeout, [&] {
        if (++seen == n)
            loop.quit();
    });
    loop.exec();
    QObject::disconnect(connection);
    std::vector<qint64> times;
    for (const PortWrite &w : PortRecord::since(first))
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

int ticks(int n10, int n100)
{
    Form1 form;
    form.load();
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    auto *timer = form.findChild<ChaseTimer *>("Timer1");
    // As a user would: Start, then "+" nine times down to 10 ms.
    click(&form, "Cmddem");
    click(&form, "Cmdplus", 9);
    chaseWrites(timer, 2); // settle
    QStringList figures;
    figures << gapFigures("vireluce_10ms", chaseWrites(timer, n10 + 1), 10);
    click(&form, "Cmddem");
    chaseWrites(timer, 1);
    figures << gapFigures("vireluce_100ms", chaseWrites(timer, n100 + 1), 100);
    click(&form, "CmdStop");
    figures << gapFigures("qtimer_precise_10ms", qtimerTicks(Qt::PreciseTimer, 10, n10 + 1), 10);
    figures << gapFigures("qtimer_precise_100ms", qtimerTicks(Qt::PreciseTimer, 100, n100 + 1), 100);
    figures << gapFigures("qtimer_default_10ms", qtimerTicks(Qt::CoarseTimer, 10, n10 + 1), 10);
    figures << gapFigures("qtimer_default_100ms", qtimerTicks(Qt::CoarseTimer, 100, n100 + 1), 100);
    std::printf("{%s}\n", qPrintable(figures.join(", ")));
    return 0;
}

double cpuNanosecondsEach(long n, const std::function<void(long)> &body)
{
    const qint64 start = now(CLOCK_PROCESS_CPUTIME_ID);
    for (long i = 0; i < n; ++i)
        body(i);
    return double(now(CLOCK_PROCESS_CPUTIME_ID) - start) / double(n);
}

int cost(long n)
{
    Form1 form;
    form.load();
    auto *timer = form.findChild<ChaseTimer *>("Timer1");
    const double tick = cpuNanosecondsEach(n, [timer](long) { emit timer->timeout(); });
    const double bound = cpuNanosecondsEach(n, [](long i) { portWrite(DataPort, short(1 << (i % 8))); });
    const double direct = cpuNanosecondsEach(n, [](long i) { Out32(DataPort, short(1 << (i % 8))); });
    std::printf("{\"tick_ns\": %.1f, \"port_write_late_bound_ns\": %.1f, \"port_write_direct_ns\": %.1f}\n",
                tick, bound, direct);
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
    QApplication app(argc, argv);
    if (std::strcmp(mode, "ticks") == 0 && argc == 4)
        return ticks(std::atoi(argv[2]), std::atoi(argv[3]));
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
    std::fprintf(stderr, "usage: bench_chase ticks N10 N100 | cost N | startup | bare | bare-text | idle | chase10 | bare-idle | bare-text-idle\n");
    return 2;
}
