// The chase on its own thread, driven through the window: every port call
// comes from that one thread, one at a time; the chase goes on while the GUI
// thread is busy; the pattern may be read while it runs; and a handler that
// stops it returns only once the tick in flight has finished, after which
// nothing more is written.
#include "tests/form_fixture.h"

#include <QSet>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A port whose every write takes 100 ms, as a slow bus might.
struct SlowPort {
    static inline std::atomic<bool> writing = false;
    SlowPort()
    {
        PortRecord::duringWrite([] {
            writing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            writing = false;
        });
    }
    ~SlowPort() { PortRecord::duringWrite(nullptr); }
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

void TestChase::stoppingWaitsForTheTickInFlight()
{
    QFETCH(QString, how);
    ShownForm shown;
    const SlowPort slow;
    shown.chaseAt10ms();
    QCOMPARE(shown.timer()->period(), 10);
    QTRY_VERIFY_WITH_TIMEOUT(SlowPort::writing.load(), 5000);
    if (how == "close")
        shown.form.close();
    else
        shown.click(how);
    QCOMPARE(shown.timer()->period(), 0);
    QVERIFY2(!SlowPort::writing, "the handler returned while a tick was still writing");
    const qint64 stoppedAt = PortRecord::count();
    QTest::qWait(300);
    QCOMPARE(PortRecord::count(), stoppedAt); // no tick started after it
    QCOMPARE(shown.patternField(), shown.timer()->pattern());
}

QTEST_MAIN(TestChase)
#include "test_chase.moc"
