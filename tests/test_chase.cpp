// The chase on its own thread, driven through the window: every port call
// comes from that one thread, one at a time; the chase goes on while the GUI
// thread is busy; the pattern may be read while it runs; and a handler that
// stops it returns only once the tick in flight has finished, without
// letting the ticks due meanwhile go first, and nothing is written after.
#include "tests/form_fixture.h"

#include <QSet>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace {

// A port whose writes take 300 ms each, as a slow bus might; once the
// count of slow writes left runs out, the writes are quick again.
struct SlowPort {
    static inline std::atomic<bool> writing = false;
    static inline std::atomic<int> slowLeft = 0;
    SlowPort()
    {
        slowLeft = INT_MAX;
        PortRecord::duringWrite([] {
            if (slowLeft-- <= 0)
                return;
            writing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            writing = false;
        });
    }
    ~SlowPort() { PortRecord::duringWrite(nullptr); }
};

// The GUI thread and the chase thread each on a core of its own, where
// this process may use two: the kernel, waking a thread that waits for a
// lock on the core of the one that let it go, may let it run first there,
// and so hide which of the two a lock favours.
struct SeparateCores {
    explicit SeparateCores(pid_t chaseThread)
        : m_chase(chaseThread)
    {
        if (sched_getaffinity(0, sizeof m_allowed, &m_allowed) != 0 || CPU_COUNT(&m_allowed) < 2)
            return;
        int cores[2] = {-1, -1};
        for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
            if (CPU_ISSET(cpu, &m_allowed))
                cores[found++] = cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cores[0], &one);
        sched_setaffinity(0, sizeof one, &one);
        CPU_ZERO(&one);
        CPU_SET(cores[1], &one);
        sched_setaffinity(m_chase, sizeof one, &one);
        m_pinned = true;
    }
    ~SeparateCores()
    {
        if (!m_pinned)
            return;
        sched_setaffinity(0, sizeof m_allowed, &m_allowed);
        sched_setaffinity(m_chase, sizeof m_allowed, &m_allowed);
    }
    pid_t m_chase;
    cpu_set_t m_allowed;
    bool m_pinned = false;
};

} // namespace

class TestChase : public QObject {
    Q_OBJECT
private slots:
    void portCallsComeFromTheChaseThreadOneAtATime();
    void chaseGoesOnWhileTheGuiThreadIsBusy();
    void patternReadsWhileTheChaseRuns();
    void stoppingWaitsForTheTickInFlight_data();
    void stoppingWaitsForTheTickInFlight();
};

void TestChase::portCallsComeFromTheChaseThreadOneAtATime()
{
    const qint64 first = PortRecord::count();
    ShownForm shown;
    shown.chaseAt10ms();
    QCOMPARE(shown.timer()->period(), 10);
    QTRY_VERIFY_WITH_TIMEOUT(PortRecord::count() - first >= 20, 10000);
    shown.click("CmdStop");
    const QList<PortWrite> writes = PortRecord::since(first);
    // The load step's write first, then the ticks', in order.
    QCOMPARE(describe(writes.mid(0, 5)), describe(writesOf({0, 1, 2, 4, 8})));
    const int chaseThread = shown.timer()->threadId();
    QVERIFY(chaseThread != gettid());
    for (const PortWrite &write : writes) {
        QCOMPARE(write.thread, chaseThread);
        QVERIFY(!write.overlapped);
    }
}

void TestChase::chaseGoesOnWhileTheGuiThreadIsBusy()
{
    ShownForm shown;
    shown.chaseAt10ms();
    QCOMPARE(shown.timer()->period(), 10);
    const qint64 started = PortRecord::count();
    QTRY_VERIFY_WITH_TIMEOUT(PortRecord::count() > started, 5000);
    const qint64 before = PortRecord::count();
    // The GUI thread does nothing at all until a tick has come, as when the
    // X server keeps it waiting; a slow machine may take its time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (PortRecord::count() == before && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QVERIFY2(PortRecord::count() > before, "no tick came while the GUI thread was busy");
    // Once it is free again, the pattern field catches up with the chase.
    shown.click("CmdStop");
    QCOMPARE(shown.patternField(), shown.timer()->pattern());
}

// The GUI thread reads the pattern while the chase thread moves it on, with
// no event between them: each read is a whole lamp's text. A read that
// does not hold the pattern's lock, or a tick that writes it without, is a
// data race, which the ThreadSanitizer build reports even when no read
// comes out torn.
void TestChase::patternReadsWhileTheChaseRuns()
{
    const QStringList lamps = {"1", "2", "4", "8", "16", "32", "64", "128"};
    ShownForm shown;
    shown.chaseAt10ms();
    QCOMPARE(shown.timer()->period(), 10);
    const qint64 started = PortRecord::count();
    QSet<QString> read;
    // Until the chase has ticked 20 times and three lamps have been read,
    // for at most 10 s: a slow machine may take its time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((PortRecord::count() - started < 20 || read.size() < 3)
           && std::chrono::steady_clock::now() < giveUp)
        read << shown.timer()->pattern();
    shown.click("CmdStop");
    for (const QString &text : read)
        QVERIFY2(lamps.contains(text), qPrintable("read \"" + text + "\" while the chase ran"));
    QVERIFY2(read.size() >= 3, "the pattern was not seen to move on while it was read");
}

void TestChase::stoppingWaitsForTheTickInFlight_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Stop") << "CmdStop";
    QTest::newRow("faster from 10 ms to 0") << "Cmdplus";
    QTest::newRow("closing the window") << "close";
}

// Each write takes 300 ms, thirty periods: once one ends the next tick is
// already due. A setting that waits for the lock goes before it, so the
// handler returns after the tick in flight; a click that comes late on a
// busy machine, once that write has ended, may let one more begin, not a
// run of them. From the click on, the writes are slow for two more and
// then quick, so that a run of ticks let through ends soon.
void TestChase::stoppingWaitsForTheTickInFlight()
{
    QFETCH(QString, how);
    ShownForm shown;
    const SlowPort slow;
    const SeparateCores cores(shown.timer()->threadId());
    shown.chaseAt10ms();
    QCOMPARE(shown.timer()->period(), 10);
    QTRY_VERIFY_WITH_TIMEOUT(SlowPort::writing.load(), 5000);
    const qint64 atClick = PortRecord::count(); // the write in flight counted
    SlowPort::slowLeft = 2;
    if (how == "close")
        shown.form.close();
    else
        shown.click(how);
    QCOMPARE(shown.timer()->period(), 0);
    QVERIFY2(!SlowPort::writing, "the handler returned while a tick was still writing");
    const qint64 stoppedAt = PortRecord::count();
    QVERIFY2(stoppedAt - atClick <= 1,
             qPrintable(QString("%1 ticks began while the setting waited").arg(stoppedAt - atClick)));
    QTest::qWait(300);
    QCOMPARE(PortRecord::count(), stoppedAt); // no tick started after it
    QCOMPARE(shown.patternField(), shown.timer()->pattern());
}

QTEST_MAIN(TestChase)
#include "test_chase.moc"
