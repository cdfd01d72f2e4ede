// The choices behind the chase thread's real-time priority, as tables.
#include "chase/realtime_policy.h"

#include <QTest>

#include <optional>

using namespace realtime;

// QTest stores table values in QVariant, so the CpuLimit and Demotion columns below rely on these
// declarations. The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<realtime::CpuLimit>)
Q_DECLARE_METATYPE(realtime::CpuLimit)
Q_DECLARE_METATYPE(realtime::Demotion)

namespace {
// Turns a result into text, so that one QString column can hold both a pair and the absence of
// one, and a failed comparison prints readably. {100000, 200000} becomes "100000/200000", an empty
// optional "none".
QString show(std::optional<CpuLimit> limit)
{
    if (!limit)
        return "none";
    auto us = [](std::uint64_t v) { return v == Unlimited ? QString("unlimited") : QString::number(v); };
    return us(limit->soft) + "/" + us(limit->hard);
}
} // namespace

// QTest pairs the slots by name: it runs X_data first to fill the table, then X once for each row.
class TestRealtimePolicy : public QObject {
    Q_OBJECT
private slots:
    void direct_data();
    void direct();
    void realtimeKit_data();
    void realtimeKit();
    void nice_data();
    void nice();
    void limits_data();
    void limits();
    void retry_data();
    void retry();
};

// The expected priority is the smaller of the limit and WantedPriority, except at 0, which still
// expects WantedPriority since a privileged process is not bound by the limit.
void TestRealtimePolicy::direct_data()
{
    // QTest checks each value's type against its column, hence the quint64 casts in the rows.
    QTest::addColumn<quint64>("rtprioLimit");
    QTest::addColumn<int>("priority");
    QTest::newRow("no limit set: only privilege allows it") << quint64(0) << WantedPriority;
    QTest::newRow("limit 1") << quint64(1) << 1;
    QTest::newRow("limit just below the wanted") << quint64(WantedPriority - 1) << WantedPriority - 1;
    QTest::newRow("limit at the wanted") << quint64(WantedPriority) << WantedPriority;
    QTest::newRow("limits.d's 95 for audio") << quint64(95) << WantedPriority;
    QTest::newRow("unlimited") << quint64(Unlimited) << WantedPriority;
}

void TestRealtimePolicy::direct()
{
    QFETCH(quint64, rtprioLimit);
    QFETCH(int, priority);
    QCOMPARE(directPriority(rtprioLimit), priority);
}

void TestRealtimePolicy::realtimeKit_data()
{
    QTest::addColumn<qlonglong>("maxPriority");
    QTest::addColumn<int>("priority"); // 0: not asked
    QTest::newRow("RealtimeKit's default 20") << 20LL << WantedPriority;
    QTest::newRow("a tighter daemon, 5") << 5LL << 5;
    QTest::newRow("1") << 1LL << 1;
    QTest::newRow("0: no real-time for anyone") << 0LL << 0;
    QTest::newRow("nonsense below 0") << -3LL << 0;
    QTest::newRow("99") << 99LL << WantedPriority;
}

// An empty result reads as 0, the table's mark for a request that is not made.
void TestRealtimePolicy::realtimeKit()
{
    QFETCH(qlonglong, maxPriority);
    QFETCH(int, priority);
    QCOMPARE(realtimeKitPriority(maxPriority).value_or(0), priority);
}

// Lower nice values are stronger, so the expected value is the one nearer 0: a minimum of -20
// still gives WantedNice, while -5 gives -5. From 0 upwards nothing is asked.
void TestRealtimePolicy::nice_data()
{
    QTest::addColumn<qlonglong>("minNice");
    QTest::addColumn<int>("nice"); // 0: not asked
    QTest::newRow("RealtimeKit's default -15") << -15LL << WantedNice;
    QTest::newRow("-20") << -20LL << WantedNice;
    QTest::newRow("a tighter daemon, -5") << -5LL << -5;
    QTest::newRow("-1") << -1LL << -1;
    QTest::newRow("0: nothing above normal") << 0LL << 0;
    QTest::newRow("above normal only") << 5LL << 0;
}

void TestRealtimePolicy::nice()
{
    QFETCH(qlonglong, minNice);
    QFETCH(int, nice);
    QCOMPARE(realtimeKitNice(minNice).value_or(0), nice);
}

// Where limits are expected, hard is the smallest of the current hard limit, allowedMax and
// RuntimeMaxUs, and soft is half of it: a hard limit of 80000 with 200000 allowed gives
// 40000/80000.
void TestRealtimePolicy::limits_data()
{
    QTest::addColumn<CpuLimit>("current");
    QTest::addColumn<qlonglong>("allowedMax");
    QTest::addColumn<QString>("limits"); // soft/hard in µs, or none
    const CpuLimit unlimited{Unlimited, Unlimited};
    QTest::newRow("unlimited, RealtimeKit's 200 ms") << unlimited << 200'000LL << "100000/200000";
    QTest::newRow("unlimited, directly") << unlimited << qlonglong(RuntimeMaxUs) << "100000/200000";
    QTest::newRow("a daemon that allows more keeps ours") << unlimited << 2'000'000LL << "100000/200000";
    QTest::newRow("a tighter daemon, 50 ms") << unlimited << 50'000LL << "25000/50000";
    QTest::newRow("a hard limit already lower stays") << CpuLimit{Unlimited, 80'000} << 200'000LL << "40000/80000";
    // The kernel raises the soft limit by a second at each SIGXCPU.
    QTest::newRow("soft raised above hard after a SIGXCPU") << CpuLimit{1'100'000, 200'000} << 200'000LL
                                                            << "100000/200000";
    QTest::newRow("soft at hard") << CpuLimit{200'000, 200'000} << 200'000LL << "100000/200000";
    QTest::newRow("hard at the smallest allowed") << CpuLimit{Unlimited, RuntimeMinUs} << 200'000LL << "10000/20000";
    QTest::newRow("hard just too tight") << CpuLimit{Unlimited, RuntimeMinUs - 1} << 200'000LL << "none";
    QTest::newRow("daemon allows too little") << unlimited << 5'000LL << "none";
    QTest::newRow("daemon gives no limit") << unlimited << 0LL << "none";
    // The column is signed so that a negative answer can be tested; converted to unsigned it would
    // pass for a huge allowance.
    QTest::newRow("daemon gives nonsense") << unlimited << -1LL << "none";
    QTest::newRow("hard 0") << CpuLimit{0, 0} << 200'000LL << "none";
}

void TestRealtimePolicy::limits()
{
    QFETCH(CpuLimit, current);
    QFETCH(qlonglong, allowedMax);
    QFETCH(QString, limits);
    const auto chosen = runawayLimits(current, allowedMax);
    QCOMPARE(show(chosen), limits);
    // These rules hold for any limits chosen, whatever the row. Soft stays below hard so that
    // SIGXCPU comes before the kernel kills the process, and hard never rises, which would need
    // privilege.
    if (chosen) {
        QVERIFY(chosen->soft < chosen->hard);
        QVERIFY(chosen->hard <= current.hard);
        QVERIFY(chosen->hard <= std::uint64_t(allowedMax));
    }
}

// The delay doubles with each earlier demotion up to a cap: runaways go from 10 s to 10 * 2^6 =
// 640, silent ones from 310 s to 310 * 2^3 = 2480.
void TestRealtimePolicy::retry_data()
{
    QTest::addColumn<Demotion>("why");
    QTest::addColumn<int>("earlier");
    QTest::addColumn<int>("seconds");
    QTest::newRow("first runaway") << Demotion::Runaway << 0 << 10;
    QTest::newRow("second runaway") << Demotion::Runaway << 1 << 20;
    QTest::newRow("fourth runaway") << Demotion::Runaway << 3 << 80;
    QTest::newRow("runaways level off") << Demotion::Runaway << 6 << 640;
    // A count this large would overflow if the doubling were not capped first.
    QTest::newRow("many runaways") << Demotion::Runaway << 1000 << 640;
    // A negative count is treated as 0.
    QTest::newRow("negative count") << Demotion::Runaway << -1 << 10;
    // Past RealtimeKit's five minutes of refusals.
    QTest::newRow("first watchdog demotion") << Demotion::Silent << 0 << 310;
    QTest::newRow("watchdog after a runaway") << Demotion::Silent << 1 << 620;
    QTest::newRow("watchdogs level off") << Demotion::Silent << 3 << 2480;
    QTest::newRow("many watchdogs") << Demotion::Silent << 50 << 2480;
}

void TestRealtimePolicy::retry()
{
    QFETCH(Demotion, why);
    QFETCH(int, earlier);
    QFETCH(int, seconds);
    QCOMPARE(retryDelay(why, earlier).count(), seconds);
}

// No application object is created, as these tests need no event loop.
QTEST_APPLESS_MAIN(TestRealtimePolicy)
#include "test_realtime_policy.moc"
