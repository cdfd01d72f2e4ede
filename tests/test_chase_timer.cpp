// The chase timer on its own: every setting restarts the countdown and
// cancels a tick that is due, the first tick comes a full period after the
// setting, and 0 or less leaves it idle; set from another thread, a setting
// returns only once the tick in flight has finished; and a tick never runs
// inside another. Times are the timer's own clock (steady_clock is
// CLOCK_MONOTONIC); a busy machine may tick late, so only lower bounds are
// checked: nothing may come early.
#include "chase/chase_timer.h"

#include <QSocketNotifier>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace {

qint64 now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    void settingFromAnotherThreadWaitsForTheTick_data();
    void settingFromAnotherThreadWaitsForTheTick();
    void tickNeverRunsInsideATick();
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
    QTest::newRow("1 s") << 1000;
    QTest::newRow("1.01 s, seconds and milliseconds") << 1010;
}

void TestChaseTimer::firstTickAFullPeriodLater()
{
    QFETCH(int, period);
    ChaseTimer timer;
    Ticks ticks(timer);
    const qint64 set = now();
    QVERIFY(!timer.setPeriod(period));
    QCOMPARE(timer.period(), period);
    const std::size_t n = period < 1000 ? 4 : 1;
    QVERIFY(ticks.waitFor(n, int(n) * period + 10000));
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
    QVERIFY(!timer.setPeriod(first));
    QTest::qWait(after);
    const qint64 set = now();
    QVERIFY2(ticks.times.empty(), "the machine was too busy: a tick came before the second setting");
    QVERIFY(!timer.setPeriod(second));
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
    QVERIFY(!timer.setPeriod(period));
    std::this_thread::sleep_for(std::chrono::milliseconds(period * 5 / 2));
    const qint64 set = now();
    QVERIFY(!timer.setPeriod(newPeriod));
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
    QVERIFY(!timer.setPeriod(20));
    QVERIFY(ticks.waitFor(2, 10000));
    QVERIFY(!timer.setPeriod(period));
    const std::size_t seen = ticks.times.size();
    QTest::qWait(300);
    QCOMPARE(ticks.times.size(), seen);
    // And it starts again from idle.
    const qint64 set = now();
    QVERIFY(!timer.setPeriod(30));
    QVERIFY(ticks.waitFor(seen + 1, 10000));
    QVERIFY2(ticks.times[seen] >= set + 30 * Ms, late(ticks.times, set));
}

void TestChaseTimer::settingFromAnotherThreadWaitsForTheTick_data()
{
    QTest::addColumn<int>("newPeriod");
    QTest::newRow("stopped") << 0;
    QTest::newRow("set anew") << 150;
}

// The timer on a thread of its own, its ticks taking 100 ms each; set from
// this thread while a tick runs.
void TestChaseTimer::settingFromAnotherThreadWaitsForTheTick()
{
    QFETCH(int, newPeriod);
    QThread thread;
    auto *timer = new ChaseTimer;
    timer->moveToThread(&thread);
    std::atomic<bool> ticking = false;
    std::atomic<int> count = 0;
    std::atomic<qint64> lastTick = 0;
    QObject::connect(timer, &ChaseTimer::timeout, timer, [&] {
        ticking = true;
        lastTick = now();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++count;
        ticking = false;
    }, Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, timer, &QObject::deleteLater);
    thread.start();
    QVERIFY(!timer->setPeriod(10));
    QTRY_VERIFY_WITH_TIMEOUT(ticking.load(), 10000);
    QVERIFY(!timer->setPeriod(newPeriod));
    const qint64 set = now();
    QVERIFY2(!ticking, "the setting returned while a tick was running");
    const int seen = count;
    QTest::qWait(newPeriod > 0 ? 2 * newPeriod + 100 : 300);
    if (newPeriod == 0)
        QCOMPARE(count.load(), seen);
    else
        QVERIFY2(count > seen && lastTick >= set + newPeriod * Ms, "no tick, or one early, after the setting");
    QVERIFY(!timer->setPeriod(0));
    thread.quit();
    thread.wait();
}

// A handler that runs the event loop for three periods, as a port library
// waiting for its hardware might: the ticks that fall due meanwhile are
// merged, never run inside it.
void TestChaseTimer::tickNeverRunsInsideATick()
{
    ChaseTimer timer;
    int depth = 0;
    int deepest = 0;
    int ticks = 0;
    QObject::connect(&timer, &ChaseTimer::timeout, [&] {
        deepest = std::max(deepest, ++depth);
        ++ticks;
        QTest::qWait(30);
        --depth;
    });
    QVERIFY(!timer.setPeriod(10));
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, 10000);
    QVERIFY(!timer.setPeriod(0));
    QCOMPARE(deepest, 1);
}

QTEST_GUILESS_MAIN(TestChaseTimer)
#include "test_chase_timer.moc"
