// The chase timer on its own: every setting restarts the countdown and
// cancels a tick that is due, the first tick comes a full period after the
// setting, and 0 or less leaves it idle; ticks come on the timer's own
// thread, never inside one another; a setting returns only once the tick
// in flight has finished; work handed to the thread runs between ticks.
// Times are the timer's own clock (steady_clock is CLOCK_MONOTONIC); a busy
// machine may tick late, so only lower bounds are checked: nothing may come
// early.
#include "chase/chase_timer.h"

#include <QTest>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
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

// The time of each tick, taken on the timer's thread as it runs, and of the
// end of the last one; a tick may be made to take a while.
class Ticks {
public:
    explicit Ticks(ChaseTimer &timer, int takesMs = 0)
    {
        QObject::connect(&timer, &ChaseTimer::timeout, &timer, [this, takesMs] {
            const qint64 at = now();
            m_running = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(takesMs));
            const std::lock_guard lock(m_lock);
            m_times.push_back(at);
            m_threads.push_back(gettid());
            m_lastEnd = now();
            m_running = false;
        }, Qt::DirectConnection);
    }
    bool waitFor(std::size_t n, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return times().size() >= n; }, timeoutMs);
    }
    std::vector<qint64> times() const
    {
        const std::lock_guard lock(m_lock);
        return m_times;
    }
    std::vector<pid_t> threads() const
    {
        const std::lock_guard lock(m_lock);
        return m_threads;
    }
    bool running() const { return m_running; }
    qint64 lastEnd() const
    {
        const std::lock_guard lock(m_lock);
        return m_lastEnd;
    }

private:
    mutable std::mutex m_lock;
    std::vector<qint64> m_times;
    std::vector<pid_t> m_threads;
    qint64 m_lastEnd = 0;
    std::atomic<bool> m_running = false;
};

// "no tick came" if none, else when each came after since.
QByteArray late(const std::vector<qint64> &times, qint64 since)
{
    QByteArray text = times.empty() ? "no tick came" : "ticks at ";
    for (qint64 t : times)
        text += QByteArray::number(double(t - since) / Ms, 'f', 3) + " ms ";
    return text;
}

// Tick k of times comes no earlier than k full periods after since.
bool noneEarly(const std::vector<qint64> &times, qint64 since, int period)
{
    for (std::size_t k = 0; k < times.size(); ++k)
        if (times[k] < since + qint64(k + 1) * period * Ms)
            return false;
    return true;
}

} // namespace

class TestChaseTimer : public QObject {
    Q_OBJECT
private slots:
    void startsIdle();
    void firstTickAFullPeriodLater_data();
    void firstTickAFullPeriodLater();
    void ticksOnItsOwnThread();
    void settingRestartsTheCountdown_data();
    void settingRestartsTheCountdown();
    void settingWaitsForTheTickAndCancelsTheDueOne_data();
    void settingWaitsForTheTickAndCancelsTheDueOne();
    void zeroOrLessDisarms_data();
    void zeroOrLessDisarms();
    void slowTicksAreMergedNeverNested();
    void workRunsOnTheThreadBetweenTicks();
};

void TestChaseTimer::startsIdle()
{
    ChaseTimer timer;
    Ticks ticks(timer);
    QCOMPARE(timer.period(), 0);
    QTest::qWait(200);
    QCOMPARE(ticks.times().size(), std::size_t(0));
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
    QVERIFY(!timer.setPeriod(0));
    QVERIFY2(noneEarly(ticks.times(), set, period), late(ticks.times(), set));
}

void TestChaseTimer::ticksOnItsOwnThread()
{
    ChaseTimer timer;
    Ticks ticks(timer);
    QVERIFY(!timer.setPeriod(10));
    QVERIFY(ticks.waitFor(5, 10000));
    QVERIFY(!timer.setPeriod(0));
    QVERIFY(timer.threadId() != gettid());
    for (pid_t thread : ticks.threads())
        QCOMPARE(thread, timer.threadId());
}

void TestChaseTimer::settingRestartsTheCountdown_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("after");  // ms from the first setting to the second
    QTest::addColumn<int>("second");
    // Start twice: the display keeps "100 ms" and only the setting restarts.
    // The first period is long enough that even a slow machine sets the
    // second before the first tick.
    QTest::newRow("the same period again") << 1000 << 100 << 1000;
    QTest::newRow("a shorter period") << 1000 << 100 << 800;
    QTest::newRow("a longer period") << 1000 << 100 << 1200;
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
    QVERIFY2(ticks.times().empty(), "the machine was too busy: a tick came before the second setting");
    QVERIFY(!timer.setPeriod(second));
    QVERIFY(ticks.waitFor(2, 2 * second + 10000));
    QVERIFY(!timer.setPeriod(0));
    QVERIFY2(noneEarly(ticks.times(), set, second), late(ticks.times(), set));
}

void TestChaseTimer::settingWaitsForTheTickAndCancelsTheDueOne_data()
{
    QTest::addColumn<int>("newPeriod");
    QTest::newRow("idle") << 0;
    QTest::newRow("a longer period") << 200;
    QTest::newRow("the same period") << 20;
}

// Each tick takes 100 ms, five periods of 20 ms: while one runs the next
// falls due. A setting made meanwhile returns once the running tick has
// finished, and the tick that fell due does not come.
void TestChaseTimer::settingWaitsForTheTickAndCancelsTheDueOne()
{
    QFETCH(int, newPeriod);
    ChaseTimer timer;
    Ticks ticks(timer, 100);
    QVERIFY(!timer.setPeriod(20));
    QVERIFY(QTest::qWaitFor([&] { return ticks.running(); }, 10000));
    QVERIFY(!timer.setPeriod(newPeriod));
    // The setting takes effect once the running tick has ended, and before
    // it returns: the new countdown starts no earlier than that end.
    const qint64 set = ticks.lastEnd();
    QVERIFY2(!ticks.running(), "the setting returned while a tick was running");
    const std::size_t seen = ticks.times().size();
    if (newPeriod > 0)
        QVERIFY(ticks.waitFor(seen + 1, 2 * newPeriod + 10000));
    else
        QTest::qWait(300);
    QVERIFY(!timer.setPeriod(0));
    const std::vector<qint64> all = ticks.times();
    const std::vector<qint64> after(all.begin() + qsizetype(seen), all.end());
    QVERIFY2(newPeriod > 0 || after.empty(), late(after, set));
    QVERIFY2(noneEarly(after, set, newPeriod), late(after, set));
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
    QCOMPARE(timer.period(), 0);
    const std::size_t seen = ticks.times().size();
    QTest::qWait(300);
    QCOMPARE(ticks.times().size(), seen);
    // And it starts again from idle.
    const qint64 set = now();
    QVERIFY(!timer.setPeriod(30));
    QVERIFY(ticks.waitFor(seen + 1, 10000));
    QVERIFY(!timer.setPeriod(0));
    QVERIFY2(ticks.times()[seen] >= set + 30 * Ms, late(ticks.times(), set));
}

// Ticks that take three periods each: those that fall due meanwhile are
// merged into the next, and none starts while another runs.
void TestChaseTimer::slowTicksAreMergedNeverNested()
{
    ChaseTimer timer;
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<int> count = 0;
    QObject::connect(&timer, &ChaseTimer::timeout, &timer, [&] {
        most = std::max(most.load(), ++running);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++count;
        --running;
    }, Qt::DirectConnection);
    const qint64 set = now();
    QVERIFY(!timer.setPeriod(10));
    QVERIFY(QTest::qWaitFor([&] { return count >= 5; }, 10000));
    QVERIFY(!timer.setPeriod(0));
    const qint64 stopped = now();
    QCOMPARE(most.load(), 1);
    // At most one tick for each 30 ms spent, not one for each period.
    QVERIFY(count <= (stopped - set) / (30 * Ms) + 1);
}

void TestChaseTimer::workRunsOnTheThreadBetweenTicks()
{
    ChaseTimer timer;
    Ticks ticks(timer, 20);
    QVERIFY(!timer.setPeriod(10));
    QVERIFY(QTest::qWaitFor([&] { return ticks.running(); }, 10000));
    pid_t ranOn = 0;
    bool duringTick = true;
    timer.runOnThread([&] {
        ranOn = gettid();
        duringTick = ticks.running();
    });
    QVERIFY(!timer.setPeriod(0));
    QCOMPARE(ranOn, timer.threadId());
    QVERIFY(!duringTick);
}

QTEST_GUILESS_MAIN(TestChaseTimer)
#include "test_chase_timer.moc"
