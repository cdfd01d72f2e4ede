// The hardware port's rules: which port is driven, and what each failure says.
#include "vb32io/hardware/port_choice.h"

#include <QTest>

#include <cerrno>

Q_DECLARE_METATYPE(PortFault)

namespace {

using Ports = std::vector<FoundPort>;

} // namespace

class TestPortChoice : public QObject {
    Q_OBJECT
private slots:
    void choosesOnlyTheExactAddress_data();
    void choosesOnlyTheExactAddress();
    void classifiesFailures_data();
    void classifiesFailures();
    void messages_data();
    void messages();
};

void TestPortChoice::choosesOnlyTheExactAddress_data()
{
    QTest::addColumn<QList<unsigned long>>("bases");
    QTest::addColumn<int>("chosen");
    QTest::newRow("none at all") << QList<unsigned long>{} << -1;
    QTest::newRow("the first port") << QList<unsigned long>{0x378} << 0;
    QTest::newRow("another address only") << QList<unsigned long>{0x278} << -1;
    QTest::newRow("libieee1284's guesses") << QList<unsigned long>{0x278, 0x378, 0x3bc} << 1;
    QTest::newRow("a PCI card and the board's port") << QList<unsigned long>{0xd010, 0x378} << 1;
    QTest::newRow("near misses") << QList<unsigned long>{0x377, 0x379, 0x3378, 0x78} << -1;
}

void TestPortChoice::choosesOnlyTheExactAddress()
{
    QFETCH(QList<unsigned long>, bases);
    QFETCH(int, chosen);
    Ports ports;
    for (unsigned long base : bases)
        ports.push_back({base, ""});
    QCOMPARE(choosePort(ports, 0x378), chosen);
}

void TestPortChoice::classifiesFailures_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("accessError");
    QTest::addColumn<bool>("claiming");
    QTest::addColumn<PortFault>("fault");
    QTest::newRow("no rights on the device") << EIO << EACCES << false << PortFault::PermissionDenied;
    QTest::newRow("open refused") << EACCES << 0 << false << PortFault::PermissionDenied;
    QTest::newRow("no device file") << ENOENT << ENOENT << false << PortFault::NoDevice;
    QTest::newRow("driver gone") << ENXIO << 0 << false << PortFault::NoDevice;
    QTest::newRow("busy") << EBUSY << 0 << false << PortFault::Busy;
    QTest::newRow("exclusive use refused at claim") << ENXIO << 0 << true << PortFault::Busy;
    QTest::newRow("anything else") << EIO << 0 << true << PortFault::Other;
}

void TestPortChoice::classifiesFailures()
{
    QFETCH(int, error);
    QFETCH(int, accessError);
    QFETCH(bool, claiming);
    QFETCH(PortFault, fault);
    QCOMPARE(classifyFault(error, accessError, claiming), fault);
}

void TestPortChoice::messages_data()
{
    QTest::addColumn<PortFault>("fault");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QList<unsigned long>>("found");
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<QString>("message");

    QTest::newRow("no port anywhere")
        << PortFault::NotFound << "" << QList<unsigned long>{} << QStringList{}
        << "no parallel port at 0x378 (no parallel port found at all)";
    QTest::newRow("a port elsewhere only")
        << PortFault::NotFound << "" << QList<unsigned long>{0x278} << QStringList{}
        << "no parallel port at 0x378 (ports found: 0x278 (/dev/parport0))";
    QTest::newRow("a guess the kernel does not know")
        << PortFault::NoDevice << "" << QList<unsigned long>{} << QStringList{}
        << "no parallel port at 0x378 (the kernel knows none there: load the parport_pc and ppdev modules)";
    QTest::newRow("permission")
        << PortFault::PermissionDenied << "/dev/parport0" << QList<unsigned long>{} << QStringList{}
        << "permission denied on /dev/parport0: add the user to group lp, then log in again";
    QTest::newRow("printer driver")
        << PortFault::Busy << "/dev/parport0" << QList<unsigned long>{} << QStringList{"lp"}
        << "/dev/parport0 (0x378) is held by the kernel's printer driver lp: unload it (modprobe -r lp) "
           "and keep it from loading at boot";
    QTest::newRow("another program")
        << PortFault::Busy << "/dev/parport0" << QList<unsigned long>{} << QStringList{"ppdev0"}
        << "/dev/parport0 (0x378) is in use by another program (ppdev0): close it, then start again";
    QTest::newRow("the system's reason")
        << PortFault::Other << "/dev/parport0" << QList<unsigned long>{} << QStringList{}
        << "cannot open the parallel port at 0x378 on /dev/parport0: ieee1284_claim failed";
}

void TestPortChoice::messages()
{
    QFETCH(PortFault, fault);
    QFETCH(QString, device);
    QFETCH(QList<unsigned long>, found);
    QFETCH(QStringList, holders);
    QFETCH(QString, message);
    Ports ports;
    for (unsigned long base : found)
        ports.push_back({base, "/dev/parport0"});
    std::vector<std::string> names;
    for (const QString &holder : holders)
        names.push_back(holder.toStdString());
    QCOMPARE(QString::fromStdString(describeFault(fault, 0x378, device.toStdString(), ports, names,
                                                  "ieee1284_claim failed")),
             message);
}

QTEST_APPLESS_MAIN(TestPortChoice)
#include "test_port_choice.moc"
