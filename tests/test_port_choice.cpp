// The hardware port's rules: the configuration, which of the kernel's ports
// is driven, how a failure is sorted and what each failure says; and the
// port itself, over a system whose answers each test sets.
#include "vb32io/hardware/parport_config.h"
#include "vb32io/hardware/parport_faults.h"
#include "vb32io/hardware/ppdev_port.h"
#include "tests/written_config.h"

#include <QTest>

#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <map>
#include <numeric>

Q_DECLARE_METATYPE(PortFault)
Q_DECLARE_METATYPE(std::optional<PortFault>)
Q_DECLARE_METATYPE(RootWay)

namespace {

const std::string ConfigPath = "/home/lamp/.config/vireluce/parport.conf";
const ConfigSource FromVariable{"VB32IO_PARPORT", true, ConfigPath};
const ConfigSource FromFile{"VB32IO_PARPORT", false, ConfigPath};
const QString HowTo = ". Name the port in the variable VB32IO_PARPORT or in the file " + QString::fromStdString(ConfigPath)
                      + ", by device or by base address; for example: port=parport1, or port=0xd010";

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

// "parport1=378" for each port, with "=what" behind for what sysfs says.
std::vector<KernelPort> portsOf(const QStringList &texts)
{
    std::vector<KernelPort> ports;
    for (const QString &entry : texts)
        ports.push_back({entry.section('=', 0, 0).toStdString(), entry.section('=', 1, 1).toULong(nullptr, 16),
                         entry.section('=', 2).toStdString()});
    return ports;
}

// "lp:lp" (name:module), "plip0:plip", "ppa:" (unknown module), "ppa:!" (built in).
std::vector<PortHolder> holdersOf(const QStringList &texts)
{
    std::vector<PortHolder> holders;
    for (const QString &entry : texts) {
        const QString module = entry.section(':', 1);
        holders.push_back({entry.section(':', 0, 0).toStdString(), module == "!" ? "" : module.toStdString(),
                           module == "!"});
    }
    return holders;
}

// The system as a test sets it: each answer a field, each device call
// noted in order.
class FakeSystem final : public PortSystem {
public:
    LibraryConfig config{FromFile, {std::nullopt, true, {}}};
    bool proc = true;
    bool sys = true;
    std::optional<std::vector<KernelPort>> kernelPorts = std::vector<KernelPort>{{"parport0", 0x378, {}}};
    bool pcDriver = true;
    bool ppdev = true;
    std::map<std::string, std::vector<PortHolder>> registered;
    std::vector<PortHolder> registeredAtClaim; // who shows up between the look and the claim
    std::vector<std::string> users;
    PortDevice device{"pnp", "00:05", "parport_pc", "parport_pc"};
    LostHow lostHow = LostHow::Unbound;
    int statError = 0;
    bool charDevice = true;
    dev_t number = makedev(99, 0);
    int accessError = 0;
    int openError = 0;
    std::map<unsigned long, int> ioctlErrors; // request: errno
    long long clock = 1'000'000'000;
    std::vector<std::string> calls;
    std::vector<int> written;
    std::vector<std::string> notes;

    LibraryConfig configuration() override { return config; }
    void note(const std::string &line) override { notes.push_back(line); }
    bool procMounted() override { return proc; }
    bool sysMounted() override { return sys; }
    std::optional<std::vector<KernelPort>> ports() override { return kernelPorts; }
    bool pcDriverLoaded() override { return pcDriver; }
    bool ppdevLoaded() override { return ppdev; }
    std::vector<PortHolder> holders(const std::string &port) override { return registered[port]; }
    std::vector<std::string> programsUsing(dev_t) override { return users; }
    std::optional<PortDevice> deviceOf(const std::string &) override { return device; }
    LostHow whatBecameOf(const PortDevice &) override { return lostHow; }
    DeviceRights rightsOn(const std::string &) override { return {"/dev/parport0", "lp", 0660, "guest", false, false}; }
    RootWay rootWay() override { return RootWay::Sudo; }
    int statDevice(const std::string &path, bool &isChar, dev_t &found) override
    {
        calls.push_back("stat " + path);
        isChar = charDevice;
        found = number;
        return statError;
    }
    int mayReadAndWrite(const std::string &) override { return accessError; }
    int open(const std::string &path, int &fd) override
    {
        calls.push_back("open " + path);
        fd = openError ? -1 : 7;
        return openError;
    }
    int ioctl(int, unsigned long request, void *argument) override
    {
        const std::map<unsigned long, std::string> names{{PPEXCL, "PPEXCL"}, {PPCLAIM, "PPCLAIM"},
                                                         {PPWDATA, "PPWDATA"}, {PPGETMODES, "PPGETMODES"},
                                                         {PPRELEASE, "PPRELEASE"}};
        calls.push_back(names.at(request));
        const int err = ioctlErrors.count(request) ? ioctlErrors[request] : 0;
        if (request == PPCLAIM && err)
            registered["parport0"] = registeredAtClaim;
        if (request == PPWDATA && !err)
            written.push_back(*static_cast<unsigned char *>(argument));
        return err;
    }
    void close(int) override { calls.push_back("close"); }
    long long coarseNow() override { return clock; }
};

QString errorOf(const PpdevPort &port)
{
    return port.error() ? QString::fromUtf8(port.error()) : QString();
}

} // namespace

class TestPortChoice : public QObject {
    Q_OBJECT
private slots:
    void escapedConfigPath();
    void readsBaseAddresses_data();
    void readsBaseAddresses();
    void readsPortNumbers_data();
    void readsPortNumbers();
    void goodConfigurations_data();
    void goodConfigurations();
    void badConfigurations_data();
    void badConfigurations();
    void spellings_data();
    void spellings();
    void choosesAPort_data();
    void choosesAPort();
    void sortsHoldersAndFailures_data();
    void sortsHoldersAndFailures();
    void messages_data();
    void messages();
    void messagesWithoutSudo_data();
    void messagesWithoutSudo();
    void opensInOrderAndChases();
    void refusesBeforeTouchingTheDevice_data();
    void refusesBeforeTouchingTheDevice();
    void claimAnswers_data();
    void claimAnswers();
    void noticesALostPort();
    void asksOncePerInterval();
    void notesTheOnlyPort();
    void refusesAnotherAddress();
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
    const std::optional<unsigned long> read = parseBaseAddress(text.toStdString());
    QCOMPARE(read ? static_cast<qlonglong>(*read) : -1LL, base);
}

void TestPortChoice::readsPortNumbers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("the first") << "parport0" << 0;
    QTest::newRow("two digits") << "parport12" << 12;
    QTest::newRow("the defaults folder") << "default" << -1;
    QTest::newRow("no number") << "parport" << -1;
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

void TestPortChoice::goodConfigurations_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("name"); // empty: by address
    QTest::addColumn<qlonglong>("base");
    QTest::newRow("a device") << "port=/dev/parport1" << "parport1" << -1LL;
    QTest::newRow("a port's name") << "port = parport12" << "parport12" << -1LL;
    QTest::newRow("a card's address") << "port=0xd010" << "" << 0xd010LL;
    QTest::newRow("capital hex") << "port=0XE0A0" << "" << 0xe0a0LL;
    QTest::newRow("decimal, as base-addr shows it") << "port=632" << "" << 632LL;
    QTest::newRow("a file with comments")
        << "# the card in the lower slot\nport = 0x3000   # its base\n\n" << "" << 0x3000LL;
}

void TestPortChoice::goodConfigurations()
{
    QFETCH(QString, config);
    QFETCH(QString, name);
    QFETCH(qlonglong, base);
    const ParportConfig read = readParportConfig(config.toStdString(), FromFile);
    QVERIFY2(read.wish, read.error.c_str());
    QCOMPARE(text(read.wish->name), name);
    QCOMPARE(read.wish->base ? static_cast<qlonglong>(*read.wish->base) : -1LL, base);
}

void TestPortChoice::badConfigurations_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("problem"); // the message is problem + the how-to
    const QString file = QString::fromStdString(ConfigPath);
    QTest::newRow("an unknown key") << true << "prot=parport0\n"
        << file + ", line 1: unknown setting \"prot\" (the only setting is port)";
    QTest::newRow("an empty value") << false << "port=" << "VB32IO_PARPORT: \"port\" is empty";
    QTest::newRow("set twice") << false << "port=parport0; port=parport1" << "VB32IO_PARPORT: \"port\" is set twice";
    QTest::newRow("a malformed address") << false << "port=0xd01g"
        << "VB32IO_PARPORT: \"port\" is \"0xd01g\", which is neither a port (parport1, /dev/parport1) nor a base "
           "address (0xd010)";
    QTest::newRow("hex without digits") << false << "port=0x"
        << "VB32IO_PARPORT: \"port\" is \"0x\", which is neither a port (parport1, /dev/parport1) nor a base "
           "address (0xd010)";
    QTest::newRow("an address past any port") << false << "port=0x1ffffffffffffffff"
        << "VB32IO_PARPORT: \"port\" is \"0x1ffffffffffffffff\", an address too large for any port";
    QTest::newRow("another device") << false << "port=/dev/ttyS0"
        << "VB32IO_PARPORT: \"port\" is \"/dev/ttyS0\", which is neither a port (parport1, /dev/parport1) nor a base "
           "address (0xd010)";
    QTest::newRow("a USB printer cable") << false << "port=/dev/usb/lp0"
        << "VB32IO_PARPORT: \"port\" is \"/dev/usb/lp0\", a printer's device: it takes print jobs and has no data "
           "lines to drive. Name a parallel port (parport0, or its base address)";
    QTest::newRow("nothing but comments") << true << "# later\n" << file + " names no port";
    QTest::newRow("a line that is no setting, escaped") << true << "port=parport0\n\x1b[2Jparport1\n"
        << file + ", line 2: \"\\e[2Jparport1\" is not a setting of the form key=value";
}

void TestPortChoice::escapedConfigPath()
{
    // The file is named shown, in the refusal and in its how-to alike.
    const ConfigSource escaped{"VB32IO_PARPORT", false, "/tmp/a\x1b[8m/vireluce/parport.conf"};
    const ParportConfig read = readParportConfig("# later\n", escaped);
    const QString shown = "\"/tmp/a\\e[8m/vireluce/parport.conf\"";
    QCOMPARE(text(read.error), shown + " names no port. Name the port in the variable VB32IO_PARPORT or in the file "
                                   + shown + ", by device or by base address; for example: port=parport1, or "
                                   "port=0xd010");
}

void TestPortChoice::badConfigurations()
{
    QFETCH(bool, fromFile);
    QFETCH(QString, config);
    QFETCH(QString, problem);
    const ParportConfig read = readParportConfig(config.toStdString(), fromFile ? FromFile : FromVariable);
    QVERIFY(!read.wish);
    QCOMPARE(text(read.error), problem + HowTo);
}

// How the port may be written, read as the port reads it: from the
// variable or from a file, then its one setting. "%1" is the file's path.
void TestPortChoice::spellings_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("read"); // the port's name or base address, or the refusal before the how-to
    QTest::newRow("tabs around the equals sign") << true << QByteArray("port\t=\tparport1\t\n") << "parport1";
    QTest::newRow("tabs and a comment") << true << QByteArray("\tport=0xd010\t# the card\n") << "0xd010";
    QTest::newRow("CR LF ends") << true << QByteArray("# the card\r\nport = /dev/parport1\r\n") << "parport1";
    QTest::newRow("CR LF in the variable") << false << QByteArray("port=parport2\r\n") << "parport2";
    QTest::newRow("a byte-order mark first") << true << QByteArray("\xef\xbb\xbfport=0x278\n") << "0x278";
    QTest::newRow("hex digits in capitals") << false << QByteArray("port=0XD0A0") << "0xd0a0";
    QTest::newRow("a leading zero in hex") << false << QByteArray("port=0x0378") << "0x378";
    QTest::newRow("a leading zero is no octal") << false << QByteArray("port=0378") << "0x17a";
    QTest::newRow("a semicolon at the end") << false << QByteArray("port=parport0;") << "parport0";
    QTest::newRow("a byte-order mark in the variable") << false << QByteArray("\xef\xbb\xbfport=parport0")
        << "VB32IO_PARPORT: unknown setting \"\\u{FEFF}port\" (the only setting is port)";
    QTest::newRow("the key in capitals") << true << QByteArray("PORT=parport0\n")
        << "%1, line 1: unknown setting \"PORT\" (the only setting is port)";
    QTest::newRow("the port's name in capitals") << false << QByteArray("port=Parport0")
        << "VB32IO_PARPORT: \"port\" is \"Parport0\", which is neither a port (parport1, /dev/parport1) nor a base "
           "address (0xd010)";
    QTest::newRow("a tab inside the name") << false << QByteArray("port=parport\t1")
        << "VB32IO_PARPORT: \"port\" is \"parport\\t1\", which is neither a port (parport1, /dev/parport1) nor a "
           "base address (0xd010)";
    QTest::newRow("two ports on one line") << true << QByteArray("port=parport0 parport1\n")
        << "%1: \"port\" is \"parport0 parport1\", which is neither a port (parport1, /dev/parport1) nor a base "
           "address (0xd010)";
    QTest::newRow("a sign") << false << QByteArray("port=+888")
        << "VB32IO_PARPORT: \"port\" is \"+888\", which is neither a port (parport1, /dev/parport1) nor a base "
           "address (0xd010)";
    QTest::newRow("the same port twice") << true << QByteArray("port=parport0\nport=parport0\n")
        << "%1, line 2: \"port\" is set twice";
    QTest::newRow("a vertical tab") << true << QByteArray("port=parport0\v\n")
        << "%1 holds the control byte \\x0b on line 1, so it is not a text file: it is not read";
}

void TestPortChoice::spellings()
{
    QFETCH(bool, fromFile);
    QFETCH(QByteArray, config);
    QFETCH(QString, read);
    const WrittenConfig written(ParportConfigVariable, "parport.conf", fromFile, config);
    ParportConfig got{std::nullopt, written.text.error};
    if (written.text.text)
        got = readParportConfig(*written.text.text, written.source);
    const QString howTo = ". " + text(parportConfigHowTo(written.source.path));
    if (!got.wish)
        QCOMPARE(text(got.error), read.arg(written.path()) + (written.text.text ? howTo : QString()));
    else if (got.wish->base)
        QCOMPARE("0x" + QString::number(*got.wish->base, 16), read);
    else
        QCOMPARE(text(got.wish->name), read);
}

void TestPortChoice::choosesAPort_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("config"); // empty: none
    QTest::addColumn<int>("chosen");
    QTest::addColumn<int>("by");
    const int configured = int(ChosenBy::Configuration), standard = int(ChosenBy::Standard),
              only = int(ChosenBy::OnlyPort);
    const QStringList two{"parport0=278", "parport1=d000"};
    QTest::newRow("none at all") << QStringList{} << "" << -1 << standard;
    QTest::newRow("the board's port") << QStringList{"parport0=378"} << "" << 0 << standard;
    QTest::newRow("0x378 second") << QStringList{"parport0=278", "parport1=378"} << "" << 1 << standard;
    QTest::newRow("a card beside 0x378") << QStringList{"parport0=d010", "parport1=378"} << "" << 1 << standard;
    QTest::newRow("a card alone") << QStringList{"parport0=d010"} << "" << 0 << only;
    QTest::newRow("two, neither at 0x378") << two << "" << -1 << standard;
    QTest::newRow("near misses") << QStringList{"parport0=377", "parport1=379"} << "" << -1 << standard;
    QTest::newRow("named by device") << two << "port=/dev/parport1" << 1 << configured;
    QTest::newRow("named by address") << two << "port=0x278" << 0 << configured;
    QTest::newRow("named over 0x378") << QStringList{"parport0=378", "parport1=d000"} << "port=0xd000" << 1 << configured;
    QTest::newRow("named, absent") << two << "port=parport2" << -1 << configured;
    QTest::newRow("an address that is none") << QStringList{"parport0=378"} << "port=0x3bc" << -1 << configured;
}

void TestPortChoice::choosesAPort()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, config);
    QFETCH(int, chosen);
    QFETCH(int, by);
    std::optional<PortWish> wish;
    if (!config.isEmpty())
        wish = readParportConfig(config.toStdString(), FromVariable).wish;
    QVERIFY(config.isEmpty() || wish);
    const PortChoice choice = choosePort(portsOf(ports), wish);
    QCOMPARE(choice.index, chosen);
    QCOMPARE(int(choice.by), by);
}

void TestPortChoice::sortsHoldersAndFailures_data()
{
    QTest::addColumn<QString>("call"); // holders, open or claim
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<std::optional<PortFault>>("fault");
    const auto fault = [](PortFault f) { return std::optional(f); };
    QTest::newRow("nobody") << "holders" << 0 << QStringList{} << std::optional<PortFault>();
    QTest::newRow("the printer driver") << "holders" << 0 << QStringList{"lp:lp"} << fault(PortFault::HeldByDriver);
    QTest::newRow("a program") << "holders" << 0 << QStringList{"ppdev1:ppdev"} << fault(PortFault::HeldByProgram);
    QTest::newRow("a driver beside a program")
        << "holders" << 0 << QStringList{"plip0:plip", "ppdev1:ppdev"} << fault(PortFault::HeldByDriver);
    QTest::newRow("open: no rights") << "open" << EACCES << QStringList{} << fault(PortFault::PermissionDenied);
    QTest::newRow("open: no device file") << "open" << ENOENT << QStringList{} << fault(PortFault::NoDevice);
    QTest::newRow("open: no driver behind the file") << "open" << ENXIO << QStringList{} << fault(PortFault::NoDevice);
    QTest::newRow("open: anything else") << "open" << EIO << QStringList{} << fault(PortFault::Other);
    QTest::newRow("claim: a program came first") << "claim" << ENXIO << QStringList{"ppdev1:ppdev"} << fault(PortFault::HeldByProgram);
    QTest::newRow("claim: lp came first") << "claim" << ENXIO << QStringList{"lp:lp"} << fault(PortFault::HeldByDriver);
    QTest::newRow("claim: nobody, so the port went") << "claim" << ENXIO << QStringList{} << fault(PortFault::Lost);
    QTest::newRow("claim: no such device") << "claim" << ENODEV << QStringList{} << fault(PortFault::Lost);
    QTest::newRow("claim: anything else") << "claim" << EIO << QStringList{"ppdev1:ppdev"} << fault(PortFault::Other);
}

void TestPortChoice::sortsHoldersAndFailures()
{
    QFETCH(QString, call);
    QFETCH(int, error);
    QFETCH(QStringList, holders);
    QFETCH(std::optional<PortFault>, fault);
    if (call == "holders")
        QCOMPARE(holderFault(holdersOf(holders)), fault);
    else if (call == "open")
        QCOMPARE(std::optional(openFault(error)), fault);
    else
        QCOMPARE(std::optional(claimFault(error, holdersOf(holders))), fault);
}

void TestPortChoice::messages_data()
{
    QTest::addColumn<PortFault>("fault");
    QTest::addColumn<QStringList>("ports");   // the first is the port driven
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<int>("lost");
    QTest::addColumn<QString>("message");
    const QStringList board{"parport0=378"};
    const QStringList card{"parport1=d000=PCI card 0000:03:00.0, 1415:c118"};
    const QString without = ". To try Vireluce without a port, start vireluce-simulated";
    const int unknown = int(LostHow::Unknown);

    QTest::newRow("/proc not mounted") << PortFault::ProcMissing << QStringList{} << QStringList{} << QStringList{} << unknown
        << "/proc is not mounted, so the kernel's parallel ports cannot be looked up: mount it "
           "(sudo mount -t proc proc /proc), then start again";
    QTest::newRow("/sys not mounted") << PortFault::SysMissing << QStringList{} << QStringList{} << QStringList{} << unknown
        << "/sys is not mounted, so the kernel's parallel ports cannot be told apart: mount it "
           "(sudo mount -t sysfs sysfs /sys), then start again";
    QTest::newRow("no driver at all") << PortFault::NoDriver << QStringList{} << QStringList{} << QStringList{} << unknown
        << "no parallel port: the kernel's parallel-port drivers are not loaded; load them "
           "(sudo modprobe -a parport_pc ppdev), then start again" + without;
    QTest::newRow("parport without parport_pc") << PortFault::NoPcDriver << QStringList{} << QStringList{} << QStringList{} << unknown
        << "no parallel port: the kernel's module parport is loaded, but not parport_pc, the driver of the ports "
           "on the board and on PCI cards; load it (sudo modprobe -a parport_pc ppdev), then start again" + without;
    QTest::newRow("the drivers found none") << PortFault::NoPorts << QStringList{} << QStringList{} << QStringList{} << unknown
        << "no parallel port: the kernel's driver parport_pc is loaded and found none. No command can help from "
           "here: turn the board's parallel port on in the firmware setup, or fit a parallel-port card, then start "
           "again (a USB printer cable will not do: it has no data lines to drive)" + without;
    QTest::newRow("ppdev not loaded") << PortFault::NoPpdev << card << QStringList{} << QStringList{} << unknown
        << "parport1 (the port at 0xd000) is there, but the kernel's driver ppdev, through which Vireluce drives "
           "it, is not loaded: load it (sudo modprobe ppdev), then start again";
    QTest::newRow("ppdev loaded, its node gone") << PortFault::NoDevice << card << QStringList{} << QStringList{} << unknown
        << "parport1 (the port at 0xd000) is there and ppdev is loaded, but its device file /dev/parport1 is "
           "missing: make it again (sudo mknod -m 0660 /dev/parport1 c 99 1 && sudo chgrp lp /dev/parport1), then "
           "start again";
    QTest::newRow("a device file of something else") << PortFault::NotPpdev << board << QStringList{} << QStringList{} << unknown
        << "/dev/parport0 is not the kernel's ppdev device of parport0 (the port at 0x378): put the right one in "
           "its place (sudo rm /dev/parport0 && sudo mknod -m 0660 /dev/parport0 c 99 0 && sudo chgrp lp "
           "/dev/parport0), then start again";
    QTest::newRow("no rights") << PortFault::PermissionDenied << board << QStringList{} << QStringList{} << unknown
        << "permission denied on /dev/parport0 (parport0 (the port at 0x378); group lp, mode 0660): add user guest "
           "to group lp (sudo adduser guest lp), then log out and in again";
    QTest::newRow("the printer driver") << PortFault::HeldByDriver << board << QStringList{"lp:lp"} << QStringList{} << unknown
        << "parport0 (the port at 0x378) is held by the kernel's printer driver lp: unload it (sudo rmmod lp) "
           "and keep it from loading at boot (echo \"blacklist lp\" | sudo tee /etc/modprobe.d/vireluce-parport.conf), "
           "then start again";
    QTest::newRow("plip, by its module") << PortFault::HeldByDriver << card << QStringList{"plip0:plip", "ppdev0:ppdev"}
        << QStringList{} << unknown
        << "parport1 (the port at 0xd000) is held by the kernel's driver plip0 (module plip): unload it "
           "(sudo rmmod plip) and keep it from loading at boot (echo \"blacklist plip\" | sudo tee "
           "/etc/modprobe.d/vireluce-parport.conf), then start again";
    QTest::newRow("two drivers") << PortFault::HeldByDriver << board << QStringList{"lp:lp", "ppa:ppa"} << QStringList{} << unknown
        << "parport0 (the port at 0x378) is held by the kernel's printer driver lp and the kernel's driver ppa: "
           "unload it (sudo rmmod lp ppa) and keep it from loading at boot (printf \"blacklist %s\\n\" lp ppa | "
           "sudo tee /etc/modprobe.d/vireluce-parport.conf), then start again";
    QTest::newRow("a built-in driver") << PortFault::HeldByDriver << board << QStringList{"lp:!"} << QStringList{} << unknown
        << "parport0 (the port at 0x378) is held by the kernel's printer driver lp: lp is built into the kernel, so "
           "no command can free the port while it runs; name another port in " + QString::fromStdString(ConfigPath)
           + ", or boot a kernel without that driver";
    QTest::newRow("a program, found") << PortFault::HeldByProgram << card << QStringList{"ppdev1:ppdev"}
        << QStringList{"lampctl (pid 812)", "lampctl (pid 813)"} << unknown
        << "parport1 (the port at 0xd000) is in use by another program: lampctl (pid 812), lampctl (pid 813); close "
           "it, then start again";
    QTest::newRow("a program out of sight") << PortFault::HeldByProgram << card << QStringList{"ppdev1:ppdev"}
        << QStringList{} << unknown
        << "parport1 (the port at 0xd000) is in use by another program through ppdev (the kernel lists it as "
           "ppdev1); find it with \"sudo fuser -v /dev/parport1\", close it, then start again";
    QTest::newRow("lost: unbound") << PortFault::Lost << board << QStringList{} << QStringList{} << int(LostHow::Unbound)
        << "parport0 (the port at 0x378) has gone away, and nothing more is written: its driver parport_pc was "
           "unbound from its device 00:05; bind it again (echo 00:05 | sudo tee /sys/bus/pnp/drivers/parport_pc/bind), "
           "then start again";
    QTest::newRow("lost: driver unloaded") << PortFault::Lost << board << QStringList{} << QStringList{} << int(LostHow::DriverGone)
        << "parport0 (the port at 0x378) has gone away, and nothing more is written: its driver parport_pc was "
           "unloaded; load it again (sudo modprobe parport_pc), then start again";
    QTest::newRow("lost: card pulled") << PortFault::Lost << card << QStringList{} << QStringList{} << int(LostHow::DeviceGone)
        << "parport1 (the port at 0xd000) has gone away, and nothing more is written: its device 00:05 is gone, as "
           "when a card is pulled out. No command can bring it back: put the card back, then start again";
    QTest::newRow("lost: back already") << PortFault::Lost << board << QStringList{} << QStringList{} << int(LostHow::StillBound)
        << "parport0 (the port at 0x378) has gone away, and nothing more is written: its driver let go of it and "
           "took it again; start again";
    QTest::newRow("lost: nothing known") << PortFault::Lost << board << QStringList{} << QStringList{} << unknown
        << "parport0 (the port at 0x378) has gone away, and nothing more is written: its driver was unbound or the "
           "card removed; start again once it is back";
    QTest::newRow("several, none at 0x378") << PortFault::SeveralPorts
        << QStringList{"parport0=278=the board's port, PNP0400 00:05", "parport1=d000=PCI card 0000:03:00.0, 1415:c118"}
        << QStringList{} << QStringList{} << unknown
        << "no parallel port at 0x378, and 2 others: parport0 at 0x278 (the board's port, PNP0400 00:05) and "
           "parport1 at 0xd000 (PCI card 0000:03:00.0, 1415:c118). Say which one has the lamps, with one line in "
           + QString::fromStdString(ConfigPath) + ": port=0x278 for parport0 or port=0xd000 for parport1; for "
           "parport0, say (mkdir -p /home/lamp/.config/vireluce && echo port=0x278 > "
           + QString::fromStdString(ConfigPath) + "), then start again";
    QTest::newRow("configured, absent") << PortFault::ConfiguredAbsent << QStringList{"parport0=378"}
        << QStringList{} << QStringList{} << unknown
        << "no parallel port \"0xd010\" (the port in VB32IO_PARPORT): the kernel knows parport0 at 0x378; name one "
           "of them, with port=0x378 for parport0" + HowTo;
    QTest::newRow("another address") << PortFault::OtherAddress << board << QStringList{} << QStringList{} << unknown
        << "refused a write to 0x37a: this port library drives only the data port 0x378";
    QTest::newRow("the system's reason") << PortFault::Other << board << QStringList{} << QStringList{} << unknown
        << "cannot use parport0 (the port at 0x378) through /dev/parport0: PPCLAIM failed: Input/output error; the "
           "kernel's log may say more (sudo dmesg)";
}

// The message for a fault, the other facts of the problem as the tables' rows have them.
static QString described(PortFault fault, const QStringList &ports, const QStringList &holders,
                         const QStringList &programs, int lost, RootWay root)
{
    PortProblem problem;
    problem.fault = fault;
    problem.ports = portsOf(ports);
    if (fault != PortFault::SeveralPorts && fault != PortFault::ConfiguredAbsent && !problem.ports.empty())
        problem.port = problem.ports.front();
    problem.holders = holdersOf(holders);
    for (const QString &program : programs)
        problem.programs.push_back(program.toStdString());
    problem.configPath = ConfigPath;
    problem.wanted = "0xd010";
    problem.source = "VB32IO_PARPORT";
    problem.rights = {"/dev/parport0", "lp", 0660, "guest", false, false};
    problem.device = {"pnp", "00:05", "parport_pc", "parport_pc"};
    problem.lost = LostHow(lost);
    problem.address = 0x37a;
    problem.reason = "PPCLAIM failed: Input/output error";
    problem.root = root;
    return text(describeFault(problem));
}

void TestPortChoice::messages()
{
    QFETCH(PortFault, fault);
    QFETCH(QStringList, ports);
    QFETCH(QStringList, holders);
    QFETCH(QStringList, programs);
    QFETCH(int, lost);
    QFETCH(QString, message);
    QCOMPARE(described(fault, ports, holders, programs, lost, RootWay::Sudo), message);
}

// The commands for root, for a user without sudo (su, whose password
// prompt reads stdin, so nothing is piped into it) and for root itself.
void TestPortChoice::messagesWithoutSudo_data()
{
    QTest::addColumn<PortFault>("fault");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<int>("lost");
    QTest::addColumn<RootWay>("root");
    QTest::addColumn<QString>("message");
    const QStringList board{"parport0=378"};
    const int unknown = int(LostHow::Unknown);
    const QString without = ". To try Vireluce without a port, start vireluce-simulated";

    QTest::newRow("no drivers, su") << PortFault::NoDriver << QStringList{} << QStringList{} << unknown << RootWay::Su
        << "no parallel port: the kernel's parallel-port drivers are not loaded; load them (su - -c 'modprobe -a "
           "parport_pc ppdev'), then start again" + without;
    QTest::newRow("no drivers, root") << PortFault::NoDriver << QStringList{} << QStringList{} << unknown
        << RootWay::AsRoot
        << "no parallel port: the kernel's parallel-port drivers are not loaded; load them (modprobe -a parport_pc "
           "ppdev), then start again" + without;
    QTest::newRow("rights, su: one su for the chain")
        << PortFault::PermissionDenied << board << QStringList{} << unknown << RootWay::Su
        << "permission denied on /dev/parport0 (parport0 (the port at 0x378); group lp, mode 0660): add user guest "
           "to group lp (su - -c 'adduser guest lp'), then log out and in again";
    QTest::newRow("node missing, su") << PortFault::NoDevice << board << QStringList{} << unknown << RootWay::Su
        << "parport0 (the port at 0x378) is there and ppdev is loaded, but its device file /dev/parport0 is "
           "missing: make it again (su - -c 'mknod -m 0660 /dev/parport0 c 99 0 && chgrp lp /dev/parport0'), "
           "then start again";
    QTest::newRow("two drivers, su: the pipe inside") << PortFault::HeldByDriver << board
        << QStringList{"lp:lp", "ppa:ppa"} << unknown << RootWay::Su
        << "parport0 (the port at 0x378) is held by the kernel's printer driver lp and the kernel's driver ppa: "
           "unload it (su - -c 'rmmod lp ppa') and keep it from loading at boot (su - -c 'printf \"blacklist "
           "%s\\n\" lp ppa | tee /etc/modprobe.d/vireluce-parport.conf'), then start again";
    QTest::newRow("two drivers, root") << PortFault::HeldByDriver << board << QStringList{"lp:lp", "ppa:ppa"}
        << unknown << RootWay::AsRoot
        << "parport0 (the port at 0x378) is held by the kernel's printer driver lp and the kernel's driver ppa: "
           "unload it (rmmod lp ppa) and keep it from loading at boot (printf \"blacklist %s\\n\" lp ppa | "
           "tee /etc/modprobe.d/vireluce-parport.conf), then start again";
    QTest::newRow("unbound, su") << PortFault::Lost << board << QStringList{} << int(LostHow::Unbound)
        << RootWay::Su
        << "parport0 (the port at 0x378) has gone away, and nothing more is written: its driver parport_pc was "
           "unbound from its device 00:05; bind it again (su - -c 'echo 00:05 | tee "
           "/sys/bus/pnp/drivers/parport_pc/bind'), then start again";
    QTest::newRow("a program out of sight, su") << PortFault::HeldByProgram << board << QStringList{"ppdev0:ppdev"}
        << unknown << RootWay::Su
        << "parport0 (the port at 0x378) is in use by another program through ppdev (the kernel lists it as "
           "ppdev0); find it with \"su - -c 'fuser -v /dev/parport0'\", close it, then start again";
}

void TestPortChoice::messagesWithoutSudo()
{
    QFETCH(PortFault, fault);
    QFETCH(QStringList, ports);
    QFETCH(QStringList, holders);
    QFETCH(int, lost);
    QFETCH(RootWay, root);
    QFETCH(QString, message);
    QCOMPARE(described(fault, ports, holders, {}, lost, root), message);
}

void TestPortChoice::opensInOrderAndChases()
{
    // Every byte, D7 included, reaches the data register as it was written.
    std::vector<int> everyByte(256);
    std::iota(everyByte.begin(), everyByte.end(), 0);
    FakeSystem system;
    {
        PpdevPort port(system);
        for (const int value : everyByte)
            port.write(888, short(value));
        QCOMPARE(errorOf(port), QString());
        QCOMPARE(system.written, everyByte);
        QVERIFY(system.notes.empty());
    }
    // Checked, opened, claimed for itself alone, then written; released
    // without a write at the end.
    std::vector<std::string> expected{"stat /dev/parport0", "open /dev/parport0", "PPEXCL", "PPCLAIM"};
    expected.insert(expected.end(), everyByte.size(), "PPWDATA");
    expected.insert(expected.end(), {"PPRELEASE", "close"});
    QCOMPARE(system.calls, expected);
}

void TestPortChoice::refusesBeforeTouchingTheDevice_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("start"); // what the one message starts with
    QTest::newRow("a bad configuration") << "config" << "VB32IO_PARPORT: \"port\" is empty";
    QTest::newRow("a FIFO for a configuration") << "fifo" << "/x/parport.conf is a FIFO";
    QTest::newRow("no parport driver") << "nodriver" << "no parallel port: the kernel's parallel-port drivers";
    QTest::newRow("parport alone") << "nopc" << "no parallel port: the kernel's module parport is loaded";
    QTest::newRow("no port found") << "noports" << "no parallel port: the kernel's driver parport_pc is loaded";
    QTest::newRow("several ports") << "several" << "no parallel port at 0x378, and 2 others";
    QTest::newRow("ppdev missing") << "noppdev" << "parport0 (the port at 0x378) is there, but the kernel's driver ppdev";
    QTest::newRow("node missing") << "nonode" << "parport0 (the port at 0x378) is there and ppdev is loaded";
    QTest::newRow("not ppdev's node") << "notppdev" << "/dev/parport0 is not the kernel's ppdev device";
    QTest::newRow("no rights") << "rights" << "permission denied on /dev/parport0";
    QTest::newRow("held by lp") << "lp" << "parport0 (the port at 0x378) is held by the kernel's printer driver lp";
}

void TestPortChoice::refusesBeforeTouchingTheDevice()
{
    QFETCH(QString, situation);
    QFETCH(QString, start);
    FakeSystem system;
    if (situation == "config")
        system.config = {FromVariable, {std::string("port="), false, {}}};
    else if (situation == "fifo")
        system.config = {FromFile, {std::nullopt, false, "/x/parport.conf is a FIFO (named pipe), not a configuration file"}};
    else if (situation == "nodriver")
        system.kernelPorts.reset();
    else if (situation == "nopc" || situation == "noports")
        system.kernelPorts = std::vector<KernelPort>{}, system.pcDriver = situation == "noports";
    else if (situation == "several")
        system.kernelPorts = std::vector<KernelPort>{{"parport0", 0x278, {}}, {"parport1", 0xd000, {}}};
    else if (situation == "noppdev" || situation == "nonode")
        system.statError = ENOENT, system.ppdev = situation == "nonode";
    else if (situation == "notppdev")
        system.number = makedev(4, 64);
    else if (situation == "rights")
        system.accessError = EACCES;
    else if (situation == "lp")
        system.registered["parport0"] = {{"lp", "lp", false}};
    PpdevPort port(system);
    port.write(888, 0);
    port.write(888, 1);
    QVERIFY2(errorOf(port).startsWith(start), qPrintable(errorOf(port)));
    // Nothing is opened, claimed or written.
    for (const std::string &call : system.calls)
        QVERIFY2(call.rfind("stat", 0) == 0, call.c_str());
    QVERIFY(system.written.empty());
}

void TestPortChoice::claimAnswers_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("cameFirst");
    QTest::addColumn<QString>("start");
    QTest::newRow("a program came first") << "PPCLAIM" << ENXIO << QStringList{"ppdev3:ppdev"}
        << "parport0 (the port at 0x378) is in use by another program: lampctl (pid 9)";
    QTest::newRow("lp came first") << "PPCLAIM" << ENXIO << QStringList{"lp:lp"}
        << "parport0 (the port at 0x378) is held by the kernel's printer driver lp";
    QTest::newRow("nobody: the port went") << "PPCLAIM" << ENXIO << QStringList{}
        << "parport0 (the port at 0x378) has gone away";
    QTest::newRow("the claim fails otherwise") << "PPCLAIM" << EIO << QStringList{}
        << "cannot use parport0 (the port at 0x378) through /dev/parport0: PPCLAIM failed: Input/output error";
    QTest::newRow("exclusive use refused") << "PPEXCL" << EINVAL << QStringList{}
        << "cannot use parport0 (the port at 0x378) through /dev/parport0: PPEXCL failed: Invalid argument";
}

void TestPortChoice::claimAnswers()
{
    QFETCH(QString, request);
    QFETCH(int, error);
    QFETCH(QStringList, cameFirst);
    QFETCH(QString, start);
    FakeSystem system;
    system.ioctlErrors[request == "PPEXCL" ? PPEXCL : PPCLAIM] = error;
    system.registeredAtClaim = holdersOf(cameFirst);
    system.users = {"lampctl (pid 9)"};
    {
        PpdevPort port(system);
        port.write(888, 0);
        QVERIFY2(errorOf(port).startsWith(start), qPrintable(errorOf(port)));
        port.write(888, 1);
    }
    QVERIFY(system.written.empty());
    // Never released when never claimed, but always closed.
    QCOMPARE(std::count(system.calls.begin(), system.calls.end(), "PPRELEASE"), 0);
    QCOMPARE(system.calls.back(), std::string("close"));
}

void TestPortChoice::noticesALostPort()
{
    FakeSystem system;
    PpdevPort port(system);
    port.write(888, 0);
    system.clock += 10'000'000; // a 10 ms chase
    port.write(888, 1);
    system.ioctlErrors[PPGETMODES] = ENODEV;
    system.clock += 10'000'000;
    port.write(888, 2);
    system.clock += 10'000'000;
    port.write(888, 4);
    // The write after the loss is not made, nor any later one, and the
    // message says how to bind the driver again.
    QCOMPARE(system.written, (std::vector<int>{0, 1}));
    QCOMPARE(errorOf(port), "parport0 (the port at 0x378) has gone away, and nothing more is written: its driver "
                            "parport_pc was unbound from its device 00:05; bind it again (echo 00:05 | sudo tee "
                            "/sys/bus/pnp/drivers/parport_pc/bind), then start again");
    QCOMPARE(std::count(system.calls.begin(), system.calls.end(), "PPGETMODES"), 2);
}

void TestPortChoice::asksOncePerInterval()
{
    FakeSystem system;
    PpdevPort port(system);
    port.write(888, 0);
    // A burst within one interval is asked about once, right after the open.
    for (int i = 0; i < 5; ++i) {
        system.clock += CheckIntervalNs / 10;
        port.write(888, 1);
    }
    QCOMPARE(std::count(system.calls.begin(), system.calls.end(), "PPGETMODES"), 0);
    system.clock += CheckIntervalNs;
    port.write(888, 2);
    QCOMPARE(std::count(system.calls.begin(), system.calls.end(), "PPGETMODES"), 1);
    // The question comes before the write it guards.
    const auto asked = std::find(system.calls.begin(), system.calls.end(), "PPGETMODES");
    QCOMPARE(*(asked + 1), std::string("PPWDATA"));
    QCOMPARE(system.written.size(), std::size_t(7));
}

void TestPortChoice::notesTheOnlyPort()
{
    FakeSystem system;
    system.kernelPorts = std::vector<KernelPort>{{"parport0", 0xd000, "PCI card 0000:03:00.0, 1415:c118"}};
    PpdevPort port(system);
    port.write(888, 0);
    port.write(888, 1);
    QCOMPARE(errorOf(port), QString());
    QCOMPARE(system.written, (std::vector<int>{0, 1}));
    QCOMPARE(system.notes, (std::vector<std::string>{
        "no parallel port at 0x378, so the lamps are on parport0 at 0xd000 (PCI card 0000:03:00.0, 1415:c118), the "
        "only parallel port here; to keep them there when another port is added, pin it (mkdir -p "
        "/home/lamp/.config/vireluce && echo port=0xd000 > /home/lamp/.config/vireluce/parport.conf)"}));
    // Named by the configuration, the same port is driven without a word.
    FakeSystem pinned;
    pinned.kernelPorts = system.kernelPorts;
    pinned.config = {FromFile, {std::string("port=0xd000\n"), false, {}}};
    PpdevPort again(pinned);
    again.write(888, 0);
    QCOMPARE(pinned.written, std::vector<int>{0});
    QVERIFY(pinned.notes.empty());
}

void TestPortChoice::refusesAnotherAddress()
{
    FakeSystem system;
    PpdevPort port(system);
    port.write(0x37a, 1);
    port.write(888, 1);
    QCOMPARE(errorOf(port), "refused a write to 0x37a: this port library drives only the data port 0x378");
    QVERIFY(system.calls.empty());
}

QTEST_APPLESS_MAIN(TestPortChoice)
#include "test_port_choice.moc"
