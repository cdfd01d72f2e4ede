// The hardware port's rules: which of the kernel's ports is driven, how a
// failure is sorted, and what each failure says.
#include "vb32io/hardware/port_choice.h"

#include <QTest>

#include <cerrno>

Q_DECLARE_METATYPE(PortFault)
Q_DECLARE_METATYPE(std::optional<PortFault>)

namespace {

// "parport1=0x378" for each port.
std::vector<KernelPort> portsOf(const QStringList &texts)
{
    std::vector<KernelPort> ports;
    for (const QString &text : texts)
        ports.push_back({text.section('=', 0, 0).toStdString(), text.section('=', 1).toULong(nullptr, 16)});
    return ports;
}

std::vector<std::string> stringsOf(const QStringList &texts)
{
    std::vector<std::string> strings;
    for (const QString &text : texts)
        strings.push_back(text.toStdString());
    return strings;
}

} // namespace

class TestPortChoice : public QObject {
    Q_OBJECT
private slots:
    void readsBaseAddresses_data();
    void readsBaseAddresses();
    void readsPortNumbers_data();
    void readsPortNumbers();
    void choosesOnlyTheExactAddress_data();
    void choosesOnlyTheExactAddress();
    void namesTheHolder_data();
    void namesTheHolder();
    void sortsOpenFailures_data();
    void sortsOpenFailures();
    void sortsClaimFailures_data();
    void sortsClaimFailures();
    void messages_data();
    void messages();
};

void TestPortChoice::readsBaseAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qlonglong>("base"); // -1: none
    QTest::newRow("an SPP port") << "888\t0\n" << 888LL;
    QTest::newRow("with ECP registers") << "632\t1656\n" << 632LL;
    QTest::newRow("no line end") << "888" << 888LL;
    QTest::newRow("empty: no such file") << "" << -1LL;
    QTest::newRow("hexadecimal is not the kernel's") << "0x378\t0\n" << -1LL;
    QTest::newRow("a sign") << "-888\t0\n" << -1LL;
    QTest::newRow("junk after the number") << "888x\t0\n" << -1LL;
    QTest::newRow("words") << "none\n" << -1LL;
}

void TestPortChoice::readsBaseAddresses()
{
    QFETCH(QString, text);
    QFETCH(qlonglong, base);
    const std::string bytes = text.toStdString();
    const std::optional<unsigned long> read = parseBaseAddress(bytes);
    QCOMPARE(read ? static_cast<qlonglong>(*read) : -1LL, base);
}

void TestPortChoice::readsPortNumbers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("the first") << "parport0" << 0;
    QTest::newRow("the second") << "parport1" << 1;
    QTest::newRow("two digits") << "parport12" << 12;
    QTest::newRow("the defaults folder") << "default" << -1;
    QTest::newRow("no number") << "parport" << -1;
    QTest::newRow("not a number") << "parportx" << -1;
    QTest::newRow("a leading zero") << "parport01" << -1;
    QTest::newRow("trailing junk") << "parport1a" << -1;
    QTest::newRow("a holder's name") << "ppdev0" << -1;
}

void TestPortChoice::readsPortNumbers()
{
    QFETCH(QString, name);
    QFETCH(int, number);
    QCOMPARE(portNumber(name.toStdString()), number);
}

void TestPortChoice::choosesOnlyTheExactAddress_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<int>("chosen");
    QTest::newRow("none at all") << QStringList{} << -1;
    QTest::newRow("the first port") << QStringList{"parport0=378"} << 0;
    QTest::newRow("another address only") << QStringList{"parport0=278"} << -1;
    QTest::newRow("0x378 second") << QStringList{"parport0=278", "parport1=378"} << 1;
    QTest::newRow("a PCI card and the board's port") << QStringList{"parport0=d010", "parport1=378"} << 1;
    QTest::newRow("near misses") << QStringList{"parport0=377", "parport1=379", "parport2=3378", "parport3=78"} << -1;
}

void TestPortChoice::choosesOnlyTheExactAddress()
{
    QFETCH(QStringList, ports);
    QFETCH(int, chosen);
    QCOMPARE(choosePort(portsOf(ports), DrivenBase), chosen);
}

void TestPortChoice::namesTheHolder_data()
{
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<std::optional<PortFault>>("fault");
    QTest::newRow("nobody") << QStringList{} << std::optional<PortFault>();
    QTest::newRow("the printer driver") << QStringList{"lp"} << std::optional(PortFault::HeldByLp);
    QTest::newRow("a program") << QStringList{"ppdev1"} << std::optional(PortFault::HeldByProgram);
    QTest::newRow("two programs") << QStringList{"ppdev0", "ppdev0"} << std::optional(PortFault::HeldByProgram);
    QTest::newRow("lp beside a program") << QStringList{"lp", "ppdev0"} << std::optional(PortFault::HeldByLp);
    QTest::newRow("another driver") << QStringList{"plip"} << std::optional(PortFault::HeldByDriver);
    QTest::newRow("a driver beside a program") << QStringList{"ppa", "ppdev1"} << std::optional(PortFault::HeldByDriver);
}

void TestPortChoice::namesTheHolder()
{
    QFETCH(QStringList, holders);
    QFETCH(std::optional<PortFault>, fault);
    QCOMPARE(holderFault(stringsOf(holders)), fault);
}

void TestPortChoice::sortsOpenFailures_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<PortFault>("fault");
    QTest::newRow("no rights") << EACCES << PortFault::PermissionDenied;
    QTest::newRow("not permitted") << EPERM << PortFault::PermissionDenied;
    QTest::newRow("no device file") << ENOENT << PortFault::NoDevice;
    QTest::newRow("no driver behind the file") << ENXIO << PortFault::NoDevice;
    QTest::newRow("no such device") << ENODEV << PortFault::NoDevice;
    QTest::newRow("anything else") << EIO << PortFault::Other;
}

void TestPortChoice::sortsOpenFailures()
{
    QFETCH(int, error);
    QFETCH(PortFault, fault);
    QCOMPARE(openFault(error), fault);
}

void TestPortChoice::sortsClaimFailures_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<PortFault>("fault");
    QTest::newRow("a program came first") << ENXIO << QStringList{"ppdev1"} << PortFault::HeldByProgram;
    QTest::newRow("lp came first") << ENXIO << QStringList{"lp"} << PortFault::HeldByLp;
    QTest::newRow("a driver came first") << ENXIO << QStringList{"ppa"} << PortFault::HeldByDriver;
    QTest::newRow("nobody there: the port went") << ENXIO << QStringList{} << PortFault::Lost;
    QTest::newRow("no such device") << ENODEV << QStringList{} << PortFault::Lost;
    QTest::newRow("anything else") << EIO << QStringList{"ppdev1"} << PortFault::Other;
}

void TestPortChoice::sortsClaimFailures()
{
    QFETCH(int, error);
    QFETCH(QStringList, holders);
    QFETCH(PortFault, fault);
    QCOMPARE(claimFault(error, stringsOf(holders)), fault);
}

void TestPortChoice::messages_data()
{
    QTest::addColumn<PortFault>("fault");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QString>("message");

    QTest::newRow("/proc not mounted")
        << PortFault::ProcMissing << "" << QStringList{} << QStringList{} << QStringList{}
        << "/proc is not mounted, so the kernel's parallel ports cannot be looked up: "
           "mount it (sudo mount -t proc proc /proc), then start again";
    QTest::newRow("no driver loaded")
        << PortFault::NoDriver << "" << QStringList{} << QStringList{} << QStringList{}
        << "no parallel port at 0x378: the kernel's parallel-port driver is not loaded; load it "
           "(sudo modprobe parport_pc ppdev), and if the port is still missing, enable it in the BIOS setup at 0x378. "
           "To try Vireluce without a port, start vireluce-simulated";
    QTest::newRow("no port at all")
        << PortFault::NotFound << "" << QStringList{} << QStringList{} << QStringList{}
        << "no parallel port at 0x378: the kernel's driver found no parallel port at all; enable the port "
           "in the BIOS setup at 0x378, then load the driver again (sudo modprobe -r parport_pc; sudo modprobe parport_pc). "
           "To try Vireluce without a port, start vireluce-simulated";
    QTest::newRow("ports elsewhere only")
        << PortFault::NotFound << "" << QStringList{"parport0=278", "parport1=3bc"} << QStringList{} << QStringList{}
        << "no parallel port at 0x378: the kernel knows only parport0 at 0x278, parport1 at 0x3bc; "
           "set the port to 0x378 in the BIOS setup (Vireluce drives no other address). "
           "To try Vireluce without a port, start vireluce-simulated";
    QTest::newRow("ppdev not loaded")
        << PortFault::NoDevice << "parport1" << QStringList{} << QStringList{} << QStringList{}
        << "the port at 0x378 is parport1, but /dev/parport1 is missing: load the ppdev module (sudo modprobe ppdev)";
    QTest::newRow("a device file of something else")
        << PortFault::NotPpdev << "parport1" << QStringList{} << QStringList{} << QStringList{}
        << "/dev/parport1 is not the kernel's ppdev device of parport1 (the port at 0x378): remove it and reload "
           "the ppdev module (sudo modprobe -r ppdev; sudo modprobe ppdev)";
    QTest::newRow("no rights")
        << PortFault::PermissionDenied << "parport0" << QStringList{} << QStringList{} << QStringList{}
        << "permission denied on /dev/parport0 (the port at 0x378): add the user to group lp "
           "(sudo adduser \"$USER\" lp), then log out and in again";
    QTest::newRow("the printer driver")
        << PortFault::HeldByLp << "parport0" << QStringList{} << QStringList{"lp"} << QStringList{}
        << "/dev/parport0 (the port at 0x378) is held by the kernel's printer driver lp: unload it "
           "(sudo modprobe -r lp) and keep it from loading at boot: take lp out of /etc/modules and "
           "/etc/modules-load.d/cups-filters.conf, or add the line \"blacklist lp\" to /etc/modprobe.d/vireluce.conf";
    QTest::newRow("another driver")
        << PortFault::HeldByDriver << "parport0" << QStringList{} << QStringList{"plip", "ppdev0"} << QStringList{}
        << "/dev/parport0 (the port at 0x378) is held by the kernel's driver plip: unload it "
           "(sudo modprobe -r plip), then start again";
    QTest::newRow("a program, found")
        << PortFault::HeldByProgram << "parport1" << QStringList{} << QStringList{"ppdev1"}
        << QStringList{"lampctl (pid 812)", "lampctl (pid 813)"}
        << "/dev/parport1 (the port at 0x378) is in use by another program: lampctl (pid 812), lampctl (pid 813); "
           "close it, then start again";
    QTest::newRow("a program out of sight")
        << PortFault::HeldByProgram << "parport1" << QStringList{} << QStringList{"ppdev1"} << QStringList{}
        << "/dev/parport1 (the port at 0x378) is in use by another program through ppdev (the kernel lists it "
           "as ppdev1); find it with \"sudo fuser -v /dev/parport1\", close it, then start again";
    QTest::newRow("lost in mid-run")
        << PortFault::Lost << "parport1" << QStringList{} << QStringList{} << QStringList{}
        << "the parallel port at 0x378 (parport1) has gone away: its driver was unbound or the card removed, "
           "and nothing more is written; reconnect it or reload its driver (sudo modprobe parport_pc), then start again";
    QTest::newRow("lost before the claim")
        << PortFault::Lost << "" << QStringList{} << QStringList{} << QStringList{}
        << "the parallel port at 0x378 has gone away: its driver was unbound or the card removed, "
           "and nothing more is written; reconnect it or reload its driver (sudo modprobe parport_pc), then start again";
    QTest::newRow("another address")
        << PortFault::OtherAddress << "parport0" << QStringList{} << QStringList{} << QStringList{}
        << "refused a write to 0x37a: this port library drives only the data register of the parallel port at 0x378";
    QTest::newRow("the system's reason")
        << PortFault::Other << "parport0" << QStringList{} << QStringList{} << QStringList{}
        << "cannot use the parallel port at 0x378 through /dev/parport0: PPCLAIM failed: Input/output error; "
           "the kernel's log may say more (sudo dmesg)";
}

void TestPortChoice::messages()
{
    QFETCH(PortFault, fault);
    QFETCH(QString, port);
    QFETCH(QStringList, ports);
    QFETCH(QStringList, holders);
    QFETCH(QStringList, programs);
    QFETCH(QString, message);
    PortProblem problem;
    problem.fault = fault;
    problem.port = port.toStdString();
    problem.ports = portsOf(ports);
    problem.holders = stringsOf(holders);
    problem.programs = stringsOf(programs);
    problem.address = 0x37a;
    problem.reason = "PPCLAIM failed: Input/output error";
    QCOMPARE(QString::fromStdString(describeFault(problem)), message);
}

QTEST_APPLESS_MAIN(TestPortChoice)
#include "test_port_choice.moc"
