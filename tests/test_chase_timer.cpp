// The chase timer on its own: every setting restarts the countdown and
// cancels a tick that is due, the first tick comes a full period after the
// setting, and 0 or less leaves it idle. Times are CLOCK_MONOTONIC, the
// timer's own clock; a busy machine may tick late, so only lower bounds are
// checked: nothing may come early.
#include "main_window/chase_timer.h"

#include <QSocketNotifier>
#include <QTest>

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>
#include <vector>

namespace {

qint64 now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

constexpr qint64 Ms = 1'000'000;

// The time of each tick, taken as it arrives.
struct Ticks {
    explicit Ticks(ChaseTimer &timer)
    {
        QObject::connect(&timer, &ChaseTimer::timeout, [this] { times.push_back(now()); });
    }
    bool waitFor(std::size_t n, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return times.size() >= n; }, timeoutMs);
    }
    // Ticks that came before the time given.
    std::vector<qint64> before(qint64 limit) const
    {
        std::vector<qint64> early;
        for (qint64 t : times)
            if (t < limit)
                early.push_back(t);
        return early;
    }
    std::vector<qint64> times;
};

QByteArray late(const std::vector<qint64> &times, qint64 since)
{
    QByteArray text;
    for (qint64 t : times)
        text += QByteArray::number(double(t - since) / Ms, 'f', 3) + " ms ";
    return text;
}

} // namespace

class TestChaseTimer : public QObject {
    Q_OBJECT
private slots:
    void startsIdle();
    void firstTickAFullPeriodLater_data();
    void firstTickAFullPeriodLater();
    void settingRestartsTheCountdown_data();
    void settingRestartsTheCountdown();
    void settingCancelsADueTick_data();
    void settingCancelsADueTick();
    void zeroOrLessDisarms_data();
    void zeroOrLessDisarms();
};

void TestChaseTimer::startsIdle()
{
    ChaseTimer timer;
    Ticks ticks(timer);
    QCOMPARE(timer.period(), 0);
    QTest::qWait(200);
    QCOMPARE(ticks.times.size(), std::size_t(0));
}

void TestChaseTimer::firstTickAFullPeriodLater_data()
{
    QTest::addColumn<int>("period");
    QTest::newRow("10 ms, the fastest chase") << 10;
    QTest::newRow("30 ms") << 30;
    QTest::newRow("100 ms, Start's") << 100;
    QTest::newRow("250 ms") << 250;
}

void TestChaseTimer::firstTickAFullPeriodLater()
{
    QFETCH(int, period);
    ChaseTimer timer;
    Ticks ticks(timer);
    const qint64 set = now();
    timer.setPeriod(period);
    QCOMPARE(timer.period(), period);
    QVERIFY(ticks.waitFor(4, 4 * period + 10000));
    // Tick k comes no earlier than k full periods after the setting.
    for (std::size_t k = 0; k < ticks.times.size(); ++k)
        QVERIFY2(ticks.times[k] >= set + qint64(k + 1) * period * Ms, late(ticks.times, set));
}

void TestChaseTimer::settingRestartsTheCountdown_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("after");  // ms from the first setting to the second
    QTest::addColumn<int>("second");
    // Start twice: the display keeps "100 ms" and only the setting restarts.
    QTest::newRow("the same period again") << 300 << 100 << 300;
    QTest::newRow("a shorter period") << 300 << 100 << 250;
    QTest::newRow("a longer period") << 300 << 100 << 400;
}

void TestChaseTimer::settingRestartsTheCountdown()
{
    QFETCH(int, first);
    QFETCH(int, after);
    QFETCH(int, second);
    ChaseTimer timer;
    Ticks ticks(timer);
    timer.setPeriod(first);
    QTest::qWait(after);
    const qint64 set = now();
    QVERIFY2(ticks.times.empty(), "the machine was too busy: a tick came before the second setting");
    timer.setPeriod(second);
    QVERIFY(ticks.waitFor(2, 2 * second + 10000));
    for (std::size_t k = 0; k < ticks.times.size(); ++k)
        QVERIFY2(ticks.times[k] >= set + qint64(k + 1) * second * Ms, late(ticks.times, set));
}

void TestChaseTimer::settingCancelsADueTick_data()
{
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("newPeriod");
    QTest::newRow("a longer period") << 20 << 200;
    QTest::newRow("the same period") << 20 << 20;
    QTest::newRow("a shorter period") << 60 << 20;
    QTest::newRow("idle") << 20 << 0;
}

// The tick fell due while the thread was busy, then the period is set
// before the timer was read. The event loop may have seen the timer readable
// in the same round and still hand that on, after the setting: the tick
// that was due must not come. Which notifier a loop serves first varies, so
// that hand-over is made here as the loop makes it.
void TestChaseTimer::settingCancelsADueTick()
{
    QFETCH(int, period);
    QFETCH(int, newPeriod);
    ChaseTimer timer;
    Ticks ticks(timer);
    auto *notifier = timer.findChild<QSocketNotifier *>();
    QVERIFY(notifier);
    timer.setPeriod(period);
    std::this_thread::sleep_for(std::chrono::milliseconds(period * 5 / 2));
    const qint64 set = now();
    timer.setPeriod(newPeriod);
    QEvent readable(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &readable);
    if (newPeriod > 0)
        QVERIFY(ticks.waitFor(2, 2 * newPeriod + 10000));
    else
        QTest::qWait(300);
    for (std::size_t k = 0; k < ticks.times.size(); ++k)
        QVERIFY2(newPeriod > 0 && ticks.times[k] >= set + qint64(k + 1) * newPeriod * Ms,
                 late(ticks.times, set));
}

void TestChaseTimer::zeroOrLessDisarms_data()
{
    QTest::addColumn<int>("period");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    QTest::newRow("the least 32-bit number") << INT_MIN;
}

void TestChaseTimer::zeroOrLessDisarms()
{
    QFETCH(int, period);
    ChaseTimer timer;
    Ticks ticks(timer);
    timer.setPeriod(20);
    QVERIFY(ticks.waitFor(2, 10000));
    timer.setPeriod(period);
    const std::size_t seen = ticks.times.size();
    QTest::qWait(300);
    QCOMPARE(ticks.times.size(), seen);
    // And it starts again from idle.
    const qint64 set = now();
    timer.setPeriod(30);
    QVERIFY(ticks.waitFor(seen + 1, 10000));
    QVERIFY2(ticks.times[seen] >= set + 30 * Ms, late(ticks.times, set));
}

QTEST_GUILESS_MAIN(TestChaseTimer)
#include "test_chase_timer.moc"
