// A million ticks through the real tick and the real late binding, driven
// directly on the chase thread rather than by the clock: every write
// checked, memory steady.
#include "tests/address_sanitizer.h"
#include "tests/form_fixture.h"

#include <QFile>

#include <unistd.h>

namespace {

// Resident memory of this process, in KiB.
qint64 residentKiB()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

class TestSoak : public QObject {
    Q_OBJECT
private slots:
    void millionTicks();
};

void TestSoak::millionTicks()
{
    constexpr qint64 Ticks = 1'000'000;
    ShownForm shown;
    ChaseThread *chase = shown.timer();
    QCOMPARE(chase->period(), 0); // idle: only the ticks sent here run
    const qint64 first = PortRecord::count();
    qint64 wrong = 0;
    qint64 firstWrong = -1;
    qint64 afterThousand = 0;
    // On the chase thread, where ticks run; the window hears of them after.
    chase->timer()->runOnThread([&] {
        for (qint64 i = 0; i < Ticks; ++i) {
            emit chase->timer()->timeout();
            const QList<PortWrite> last = PortRecord::since(first + i);
            const short expected = short(1 << (i % 8));
            if (last.size() != 1 || last[0].port != 888 || last[0].value != expected) {
                if (wrong++ == 0)
                    firstWrong = i;
            }
            if (i == 999)
                afterThousand = residentKiB();
        }
    });
    const qint64 atEnd = residentKiB();
    qInfo("resident memory: %lld KiB after 1000 ticks, %lld KiB after %lld", afterThousand, atEnd, Ticks);
    QCOMPARE(firstWrong, -1);
    QCOMPARE(wrong, 0);
    QCOMPARE(PortRecord::count() - first, Ticks);
    QCOMPARE(chase->pattern(), QString("1")); // a million is a whole number of rounds
    QTRY_COMPARE(shown.patternField(), QString("1"));
#ifdef VIRELUCE_ADDRESS_SANITIZER
    // AddressSanitizer holds freed memory back in quarantine, so resident
    // memory grows here by design; its leak check runs at exit instead.
    qInfo("memory is not compared under AddressSanitizer");
#elif defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps a history of each thread's memory accesses,
    // which grows with them by design.
    qInfo("memory is not compared under ThreadSanitizer");
#else
    QVERIFY2(atEnd - afterThousand <= 64, "memory grew during the soak");
#endif
}

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
