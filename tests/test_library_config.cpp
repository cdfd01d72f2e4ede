// What the port library's builds share: the configuration reader (where
// the configuration comes from, what it refuses to read, how settings are
// split, and how what the user wrote is quoted back), the data register's
// bits, and the refusal of another port.
#include "vb32io/internal/data_port.h"
#include "vb32io/internal/library_config.h"
#include "vb32io/internal/root_command.h"

#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

class TestLibraryConfig : public QObject {
    Q_OBJECT
private slots:
    void source_data();
    void source();
    void readsTheVariableOrTheFile();
    void refusesWhatIsNoConfigurationFile_data();
    void refusesWhatIsNoConfigurationFile();
    void settings_data();
    void settings();
    void quotes_data();
    void quotes();
    void shellWords_data();
    void shellWords();
    void dataBits_data();
    void dataBits();
    void otherPorts_data();
    void otherPorts();
    void rootCommands_data();
    void rootCommands();
    void rootWayOfThisProcess();
};

void TestLibraryConfig::source_data()
{
    QTest::addColumn<QString>("variable"); // "-": unset
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<bool>("fromEnvironment");
    QTest::addColumn<QString>("path");
    QTest::newRow("the variable wins") << "port=x" << "/x" << "/home/u" << true << "/x/vireluce/lamps.conf";
    QTest::newRow("an empty variable is unset") << "" << "/cfg" << "/home/u" << false << "/cfg/vireluce/lamps.conf";
    QTest::newRow("XDG_CONFIG_HOME unset") << "-" << "-" << "/home/u" << false << "/home/u/.config/vireluce/lamps.conf";
    QTest::newRow("XDG_CONFIG_HOME empty") << "-" << "" << "/home/u" << false << "/home/u/.config/vireluce/lamps.conf";
    QTest::newRow("a relative XDG_CONFIG_HOME is ignored")
        << "-" << "cfg" << "/home/u" << false << "/home/u/.config/vireluce/lamps.conf";
}

void TestLibraryConfig::source()
{
    QFETCH(QString, variable);
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(bool, fromEnvironment);
    QFETCH(QString, path);
    const QByteArray v = variable.toUtf8(), x = xdg.toUtf8(), h = home.toUtf8();
    const ConfigSource got = configSource("VB32IO_LAMPS", "lamps.conf", variable == "-" ? nullptr : v.constData(),
                                          xdg == "-" ? nullptr : x.constData(), h.constData());
    QCOMPARE(got.fromEnvironment, fromEnvironment);
    QCOMPARE(text(got.path), path);
    QCOMPARE(text(got.name()), fromEnvironment ? QString("VB32IO_LAMPS") : path);
}

void TestLibraryConfig::readsTheVariableOrTheFile()
{
    QTemporaryDir folder;
    const std::string path = folder.filePath("lamps.conf").toStdString();
    const ConfigSource file{"VB32IO_LAMPS", false, path};
    const ConfigText absent = readConfigText(file, nullptr);
    QVERIFY(absent.absent);
    QVERIFY(!absent.text);

    std::ofstream(path) << "port = 0xd010 # the card\n";
    const ConfigText read = readConfigText(file, nullptr);
    QCOMPARE(text(read.text.value_or("-")), QString("port = 0xd010 # the card\n"));

    // Exactly the limit is read; a byte more is refused.
    std::ofstream(path, std::ios::trunc) << std::string(ConfigFileLimit, '#');
    QVERIFY(readConfigText(file, nullptr).text);

    const ConfigSource variable{"VB32IO_LAMPS", true, path};
    QCOMPARE(text(readConfigText(variable, "port=parport1").text.value_or("-")), QString("port=parport1"));
}

void TestLibraryConfig::refusesWhatIsNoConfigurationFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said"); // after the path
    QTest::newRow("a FIFO, which would block") << "fifo" << " is a FIFO (named pipe), not a configuration file: it is not read";
    QTest::newRow("a folder") << "folder" << " is a folder, not a configuration file: it is not read";
    QTest::newRow("a device") << "device" << " is a character device, not a configuration file: it is not read";
    QTest::newRow("a socket") << "socket" << " is a socket, not a configuration file: it is not read";
    QTest::newRow("an endless device behind a link") << "zero" << " is a character device, not a configuration file: it is not read";
    QTest::newRow("too large") << "large" << " is larger than 64 KiB, so it is not a configuration file: it is not read";
    QTest::newRow("a NUL byte") << "nul" << " holds the control byte \\x00 on line 2, so it is not a text file: it is not read";
    QTest::newRow("binary") << "binary" << " holds the control byte \\x7f on line 1, so it is not a text file: it is not read";
    QTest::newRow("a terminal escape") << "escape" << " holds the control byte \\x1b on line 1, so it is not a text file: it is not read";
    QTest::newRow("unreadable") << "unreadable" << "";
}

void TestLibraryConfig::refusesWhatIsNoConfigurationFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir folder;
    const std::string path = folder.filePath("lamps.conf").toStdString();
    if (kind == "fifo") {
        QCOMPARE(mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "folder") {
        QCOMPARE(mkdir(path.c_str(), 0700), 0);
    } else if (kind == "device") {
        QCOMPARE(symlink("/dev/null", path.c_str()), 0);
    } else if (kind == "zero") {
        QCOMPARE(symlink("/dev/zero", path.c_str()), 0);
    } else if (kind == "socket") {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(path.size() < sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        QCOMPARE(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(fd);
    } else if (kind == "large") {
        std::ofstream(path) << std::string(ConfigFileLimit + 1, '#');
    } else if (kind == "nul") {
        std::ofstream(path) << "# lamps\nport=parport0" << '\0' << "\n";
    } else if (kind == "binary") {
        std::ofstream(path) << "\x7f" "ELF\x02\x01";
    } else if (kind == "escape") {
        std::ofstream(path) << "port=\x1b]0;owned\x07\n";
    } else if (kind == "unreadable") {
        if (geteuid() == 0)
            QSKIP("root reads any file");
        std::ofstream(path) << "port=parport0\n";
        QCOMPARE(chmod(path.c_str(), 0), 0);
        said = ": Permission denied";
    }
    const ConfigText read = readConfigText({"VB32IO_LAMPS", false, path}, nullptr);
    QVERIFY(!read.text);
    QVERIFY(!read.absent);
    QCOMPARE(text(read.error), (kind == "unreadable" ? "cannot read " + text(path) : text(path)) + said);
}

void TestLibraryConfig::settings_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("read"); // key=value|... or the refusal
    QTest::newRow("one line") << false << "chip=gpiochip0; lines=1 2" << "chip=gpiochip0|lines=1 2";
    QTest::newRow("comments, blanks, CR LF")
        << true << "# lamps\r\n  chip = my board  # a label\r\n\r\nlines=a;\n" << "chip=my board|lines=a";
    QTest::newRow("a '#' inside a value starts a comment") << false << "chip=a#b" << "chip=a";
    QTest::newRow("nothing") << true << "\n# nothing\n;;\n" << "";
    QTest::newRow("an unknown key, on its line")
        << true << "chip=x\n\nlinse=1\n" << "/f.conf, line 3: unknown setting \"linse\" (the settings are chip and lines)";
    QTest::newRow("set twice") << false << "chip=a;chip=b" << "VB32IO_LAMPS: \"chip\" is set twice";
    QTest::newRow("empty") << false << "lines= ;chip=a" << "VB32IO_LAMPS: \"lines\" is empty";
    QTest::newRow("no equals sign") << true << "gpiochip0" << "/f.conf, line 1: \"gpiochip0\" is not a setting of the form key=value";
    QTest::newRow("a long line is cut short")
        << false << QString(200, 'x') << "VB32IO_LAMPS: \"" + QString(60, 'x') + "...\" is not a setting of the form key=value";
}

void TestLibraryConfig::settings()
{
    QFETCH(bool, fromFile);
    QFETCH(QString, config);
    QFETCH(QString, read);
    const Settings got = readSettings(config.toStdString(), {"VB32IO_LAMPS", !fromFile, "/f.conf"}, {"chip", "lines"});
    if (!got.settings) {
        QCOMPARE(text(got.error), read);
        return;
    }
    QStringList pairs;
    for (const Setting &setting : *got.settings)
        pairs << text(setting.key + "=" + setting.value);
    QCOMPARE(pairs.join(u'|'), read);
}

void TestLibraryConfig::quotes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("gpiochip0") << "\"gpiochip0\"";
    QTest::newRow("UTF-8 kept") << QByteArray("lampe-\xc3\xa9t\xc3\xa9") << "\"lampe-été\"";
    QTest::newRow("quotes and backslashes") << QByteArray("a\"b\\c") << "\"a\\\"b\\\\c\"";
    QTest::newRow("a terminal escape") << QByteArray("\x1b[2J\x1b]0;x\x07") << "\"\\x1b[2J\\x1b]0;x\\x07\"";
    QTest::newRow("line ends and tabs") << QByteArray("a\r\n\tb") << "\"a\\r\\n\\tb\"";
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << "\"a\\x00b\"";
    QTest::newRow("a C1 control (CSI)") << QByteArray("a\xc2\x9b" "2J") << "\"a\\xc2\\x9b2J\"";
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe" "a") << "\"\\xff\\xfea\"";
    QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << "\"\\xc0\\xaf\"";
    QTest::newRow("cut after 60 characters") << QByteArray(100, 'y') << "\"" + QString(60, 'y') + "...\"";
    QTest::newRow("cut counts characters, not bytes") << QByteArray("\xc3\xa9").repeated(61) << "\"" + QString(60, u'é') + "...\"";
}

void TestLibraryConfig::quotes()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, shown);
    const std::string quoted = quotedForMessage(std::string_view(raw.constData(), raw.size()));
    QCOMPARE(QString::fromUtf8(quoted.c_str()), shown);
    // Whatever came in, nothing but printable text goes out.
    for (const char c : quoted)
        QVERIFY(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

void TestLibraryConfig::shellWords_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("written");
    QTest::newRow("a plain path") << "/home/lamp/.config/vireluce" << "/home/lamp/.config/vireluce";
    QTest::newRow("a blank") << "/home/Anne Marie/.config" << "'/home/Anne Marie/.config'";
    QTest::newRow("a quote") << "/home/o'hara" << "'/home/o'\\''hara'";
    QTest::newRow("a substitution stays text") << "/tmp/$(reboot)" << "'/tmp/$(reboot)'";
    QTest::newRow("empty") << "" << "''";
}

void TestLibraryConfig::shellWords()
{
    QFETCH(QString, word);
    QFETCH(QString, written);
    QCOMPARE(text(shellWord(word.toStdString())), written);
}

void TestLibraryConfig::dataBits_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("bits"); // D0 first
    QTest::newRow("all off") << 0 << "00000000";
    QTest::newRow("D0") << 1 << "10000000";
    QTest::newRow("D1") << 2 << "01000000";
    QTest::newRow("D4") << 16 << "00001000";
    QTest::newRow("D7") << 128 << "00000001";
    QTest::newRow("all on") << 255 << "11111111";
    QTest::newRow("a mix") << 0xa5 << "10100101";
    QTest::newRow("256 lights nothing") << 256 << "00000000";
    QTest::newRow("only the low byte") << 0x1ff << "11111111";
    QTest::newRow("negative: all bits set") << -1 << "11111111";
    QTest::newRow("the sign bit alone") << -32768 << "00000000";
}

void TestLibraryConfig::dataBits()
{
    QFETCH(int, value);
    QFETCH(QString, bits);
    QString got;
    for (int bit : ::dataBits(static_cast<short>(value)))
        got += QString::number(bit);
    QCOMPARE(got, bits);
}

void TestLibraryConfig::otherPorts_data()
{
    QTest::addColumn<QString>("build");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");
    QTest::newRow("another port")
        << "GPIO" << 0x278 << "the GPIO port drives the lamps of port 888 (0x378) only; refused a write to port 632 (0x278)";
    QTest::newRow("a port past 32767")
        << "GPIO" << 0xd010
        << "the GPIO port drives the lamps of port 888 (0x378) only; refused a write to port 53264 (0xd010)";
}

void TestLibraryConfig::otherPorts()
{
    QFETCH(QString, build);
    QFETCH(int, port);
    QFETCH(QString, message);
    QCOMPARE(text(otherPortMessage(build.toStdString(), static_cast<unsigned short>(port))), message);
}

void TestLibraryConfig::rootCommands_data()
{
    QTest::addColumn<QString>("command"); // as for sudo
    QTest::addColumn<QString>("sudo");
    QTest::addColumn<QString>("su");
    QTest::addColumn<QString>("root");
    QTest::newRow("one command")
        << "sudo modprobe ppdev" << "sudo modprobe ppdev" << "su - -c 'modprobe ppdev'" << "modprobe ppdev";
    QTest::newRow("a chain: one su for all")
        << "sudo chgrp lp /dev/parport0 && sudo chmod 0660 /dev/parport0"
        << "sudo chgrp lp /dev/parport0 && sudo chmod 0660 /dev/parport0"
        << "su - -c 'chgrp lp /dev/parport0 && chmod 0660 /dev/parport0'"
        << "chgrp lp /dev/parport0 && chmod 0660 /dev/parport0";
    QTest::newRow("a pipe into root's command: the pipe goes inside su")
        << "echo \"blacklist lp\" | sudo tee /etc/modprobe.d/x.conf"
        << "echo \"blacklist lp\" | sudo tee /etc/modprobe.d/x.conf"
        << "su - -c 'echo \"blacklist lp\" | tee /etc/modprobe.d/x.conf'"
        << "echo \"blacklist lp\" | tee /etc/modprobe.d/x.conf";
    QTest::newRow("single quotes inside: still one argument of su")
        << "sudo adduser 'o'\\''neil' lp" << "sudo adduser 'o'\\''neil' lp"
        << "su - -c 'adduser '\\''o'\\''\\'\\'''\\''neil'\\'' lp'" << "adduser 'o'\\''neil' lp";
    QTest::newRow("sudo as an argument is kept")
        << "sudo apt install sudo rtkit" << "sudo apt install sudo rtkit" << "su - -c 'apt install sudo rtkit'"
        << "apt install sudo rtkit";
    QTest::newRow("a word ending in sudo is kept")
        << "sudo rm /tmp/mysudo /tmp/x;sudo ls" << "sudo rm /tmp/mysudo /tmp/x;sudo ls"
        << "su - -c 'rm /tmp/mysudo /tmp/x;ls'" << "rm /tmp/mysudo /tmp/x;ls";
}

void TestLibraryConfig::rootCommands()
{
    QFETCH(QString, command);
    QFETCH(QString, sudo);
    QFETCH(QString, su);
    QFETCH(QString, root);
    const std::string line = command.toStdString();
    QCOMPARE(text(asRoot(line, RootWay::Sudo)), sudo);
    QCOMPARE(text(asRoot(line, RootWay::Su)), su);
    QCOMPARE(text(asRoot(line, RootWay::AsRoot)), root);
}

// Whether this process has group sudo.
static bool inGroupSudo()
{
    const group *entry = getgrnam("sudo");
    if (!entry)
        return false;
    gid_t groups[256];
    gid_t *const end = groups + std::max(getgroups(256, groups), 0);
    return getegid() == entry->gr_gid || std::find(groups, end, entry->gr_gid) != end;
}

// sudo is offered only where an executable sudo is on the PATH and this
// process has group sudo; root needs neither.
void TestLibraryConfig::rootWayOfThisProcess()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray path = qgetenv("PATH");
    const QByteArray sudo = folder.filePath("sudo").toUtf8();
    std::ofstream(sudo.constData()) << "#!/bin/sh\n";
    const auto wayWithPath = [](const QByteArray &value) {
        qputenv("PATH", value);
        return rootWay();
    };
    QVERIFY(::chmod(sudo.constData(), 0755) == 0);
    const RootWay there = wayWithPath(folder.path().toUtf8());
    QVERIFY(::chmod(sudo.constData(), 0644) == 0);
    const RootWay notExecutable = wayWithPath(folder.path().toUtf8());
    const RootWay nowhere = wayWithPath(folder.filePath("nothing here").toUtf8());
    qputenv("PATH", path);
    const RootWay expected = geteuid() == 0 ? RootWay::AsRoot : RootWay::Su;
    QCOMPARE(notExecutable, expected);
    QCOMPARE(nowhere, expected);
    QCOMPARE(there, geteuid() == 0 ? RootWay::AsRoot : inGroupSudo() ? RootWay::Sudo : RootWay::Su);
}

QTEST_APPLESS_MAIN(TestLibraryConfig)
#include "test_library_config.moc"
