// The GPIO port's rules: where its configuration comes from, how it is
// read, and what each failure says.
#include "tests/config_example.h"
#include "tests/written_config.h"
#include "vb32io/gpio/gpio_config.h"
#include "vb32io/gpio/gpio_faults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString HowTo = QString::fromStdString(gpioConfigHowTo());
const ConfigSource FromVariable{"VB32IO_GPIO", true, "/home/lamp/.config/vireluce/gpio.conf"};
const ConfigSource FromFile{"VB32IO_GPIO", false, "/home/lamp/.config/vireluce/gpio.conf"};
const GpioChipSeen Pl061{"gpiochip0", "9030000.pl061", 8};

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

QString lines(const GpioConfig &config)
{
    QStringList all;
    for (const std::string &line : config.lines)
        all << text(line);
    return all.join(u'|');
}

} // namespace

class TestGpioConfig : public QObject {
    Q_OBJECT
private slots:
    void source_data();
    void source();
    void goodConfigurations_data();
    void goodConfigurations();
    void badConfigurations_data();
    void badConfigurations();
    void spellings_data();
    void spellings();
    void theExampleIsComplete();
    void lineOffsets_data();
    void lineOffsets();
    void chipPaths_data();
    void chipPaths();
    void sameLineTwice_data();
    void sameLineTwice();
    void chipDevices_data();
    void chipDevices();
    void messages_data();
    void messages();
};

void TestGpioConfig::source_data()
{
    QTest::addColumn<QString>("variable"); // "-": unset
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<bool>("fromEnvironment");
    QTest::addColumn<QString>("path");
    QTest::newRow("the variable wins") << "chip=x" << "/x" << "/home/u" << true << "/x/vireluce/gpio.conf";
    QTest::newRow("an empty variable is unset") << "" << "/cfg" << "/home/u" << false << "/cfg/vireluce/gpio.conf";
    QTest::newRow("XDG_CONFIG_HOME") << "-" << "/cfg" << "/home/u" << false << "/cfg/vireluce/gpio.conf";
    QTest::newRow("XDG_CONFIG_HOME unset") << "-" << "-" << "/home/u" << false << "/home/u/.config/vireluce/gpio.conf";
    QTest::newRow("XDG_CONFIG_HOME empty") << "-" << "" << "/home/u" << false << "/home/u/.config/vireluce/gpio.conf";
    QTest::newRow("a relative XDG_CONFIG_HOME is ignored")
        << "-" << "cfg" << "/home/u" << false << "/home/u/.config/vireluce/gpio.conf";
}

void TestGpioConfig::source()
{
    QFETCH(QString, variable);
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(bool, fromEnvironment);
    QFETCH(QString, path);
    const QByteArray v = variable.toUtf8(), x = xdg.toUtf8(), h = home.toUtf8();
    const ConfigSource got = gpioConfigSource(variable == "-" ? nullptr : v.constData(),
                                                  xdg == "-" ? nullptr : x.constData(), h.constData());
    QCOMPARE(got.fromEnvironment, fromEnvironment);
    QCOMPARE(text(got.path), path);
    QCOMPARE(text(got.name()), fromEnvironment ? QString("VB32IO_GPIO") : path);
}

void TestGpioConfig::goodConfigurations_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("chip");
    QTest::addColumn<QString>("lines");
    QTest::newRow("one line, names")
        << "chip=gpiochip0; lines=GPIO17,GPIO18,GPIO27,GPIO22,GPIO23,GPIO24,GPIO25,GPIO5"
        << "gpiochip0" << "GPIO17|GPIO18|GPIO27|GPIO22|GPIO23|GPIO24|GPIO25|GPIO5";
    QTest::newRow("a file with comments and blank lines")
        << "# lamps on the header\nchip = pinctrl-bcm2711   # a Pi 4\n\nlines = 17 18 27 22 23 24 25 5  # D0 first\n"
        << "pinctrl-bcm2711" << "17|18|27|22|23|24|25|5";
    QTest::newRow("offsets, commas and spaces, lines before chip")
        << "lines = 0, 1,2 3 ,4,,5 6 7\nchip=/dev/gpiochip1\n" << "/dev/gpiochip1" << "0|1|2|3|4|5|6|7";
    QTest::newRow("a label with a space, CR LF ends")
        << "chip = my board\r\nlines = a b c d e f g h\r\n" << "my board" << "a|b|c|d|e|f|g|h";
    QTest::newRow("names and offsets mixed, D0 first")
        << "chip=9030000.pl061;lines=7,6,5,4,3,2,1,LAMP0;" << "9030000.pl061" << "7|6|5|4|3|2|1|LAMP0";
}

void TestGpioConfig::goodConfigurations()
{
    QFETCH(QString, config);
    QFETCH(QString, chip);
    QFETCH(QString, lines);
    const GpioConfigReading reading = readGpioConfig(config.toStdString(), FromFile);
    QVERIFY2(reading.config, reading.error.c_str());
    QCOMPARE(text(reading.config->chip), chip);
    QCOMPARE(::lines(*reading.config), lines);
}

void TestGpioConfig::badConfigurations_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("problem"); // the message is problem + ". " + the how-to

    const QString eight = "lines=0,1,2,3,4,5,6,7";
    QTest::newRow("nothing but a comment")
        << true << "# nothing yet\n\n"
        << "the GPIO lamps are not configured (/home/lamp/.config/vireluce/gpio.conf names neither a chip nor lines)";
    QTest::newRow("a variable of blanks")
        << false << "  ;  " << "the GPIO lamps are not configured (VB32IO_GPIO names neither a chip nor lines)";
    QTest::newRow("no chip") << false << eight << "VB32IO_GPIO: no chip is named";
    QTest::newRow("no lines") << false << "chip=gpiochip0" << "VB32IO_GPIO: no lines are named";
    QTest::newRow("seven lines")
        << false << "chip=gpiochip0; lines=0,1,2,3,4,5,6"
        << "VB32IO_GPIO: eight lines are needed, one for each of D0 to D7, but 7 are named";
    QTest::newRow("nine lines")
        << false << "chip=gpiochip0; lines=0 1 2 3 4 5 6 7 8"
        << "VB32IO_GPIO: eight lines are needed, one for each of D0 to D7, but 9 are named";
    QTest::newRow("one line")
        << false << "chip=gpiochip0; lines=17"
        << "VB32IO_GPIO: eight lines are needed, one for each of D0 to D7, but 1 is named";
    QTest::newRow("a line twice")
        << false << "chip=gpiochip0; lines=GPIO17,18,19,20,21,22,23,GPIO17"
        << "VB32IO_GPIO: line \"GPIO17\" is named twice, for D0 and for D7";
    QTest::newRow("an offset too large")
        << false << "chip=gpiochip0; lines=0,1,2,3,4,5,6,12345678901"
        << "VB32IO_GPIO: D7 \"12345678901\" is too large for a line offset";
    QTest::newRow("a misspelt setting, on its line")
        << true << "chip=gpiochip0\nlinse=0,1,2,3,4,5,6,7\n"
        << "/home/lamp/.config/vireluce/gpio.conf, line 2: unknown setting \"linse\" (the settings are chip and lines)";
    QTest::newRow("a setting twice")
        << false << "chip=gpiochip0; chip=gpiochip1; " + eight << "VB32IO_GPIO: \"chip\" is set twice";
    QTest::newRow("no equals sign")
        << true << "gpiochip0\n" + eight
        << "/home/lamp/.config/vireluce/gpio.conf, line 1: \"gpiochip0\" is not a setting of the form key=value";
    QTest::newRow("an empty chip")
        << false << "chip= ; " + eight << "VB32IO_GPIO: \"chip\" is empty";
    QTest::newRow("empty lines")
        << true << "chip=gpiochip0\n\n\nlines = # later\n"
        << "/home/lamp/.config/vireluce/gpio.conf, line 4: \"lines\" is empty";
    QTest::newRow("a key in capitals")
        << false << "CHIP=gpiochip0; " + eight << "VB32IO_GPIO: unknown setting \"CHIP\" (the settings are chip and lines)";
}

void TestGpioConfig::badConfigurations()
{
    QFETCH(bool, fromFile);
    QFETCH(QString, config);
    QFETCH(QString, problem);
    const GpioConfigReading reading = readGpioConfig(config.toStdString(), fromFile ? FromFile : FromVariable);
    QVERIFY(!reading.config);
    QCOMPARE(text(reading.error), problem + ". " + HowTo);
}

// How a configuration may be written, read as the port reads it: from the
// variable or from a file, then its settings. Lines may be separated by
// commas, blanks or tabs; every line needs a name of its own, neighbours
// too. "%1" is the file's path.
void TestGpioConfig::spellings_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("read"); // chip|D0|...|D7, or the refusal before the how-to

    const QByteArray chip = "chip=gpiochip0\n";
    const QString eight = "gpiochip0|0|1|2|3|4|5|6|7";
    QTest::newRow("tabs between names") << true << chip + "lines=0\t1\t2\t3\t4\t5\t6\t7\n" << eight;
    QTest::newRow("tabs around the equals signs, in the variable")
        << false << QByteArray("chip\t=\tgpiochip0;\tlines\t=\t0 1 2 3 4 5 6 7\t") << eight;
    QTest::newRow("tabs, commas and blanks mixed") << true << chip + "lines = 0,\t1 ,2\t\t3, 4,\t5 6\t,7\n" << eight;
    QTest::newRow("a comma at the end") << false << QByteArray("chip=gpiochip0;lines=0,1,2,3,4,5,6,7,") << eight;
    QTest::newRow("CR LF ends") << true << QByteArray("chip=gpiochip0\r\nlines=0 1 2 3 4 5 6 7\r\n") << eight;
    QTest::newRow("CR LF in the variable") << false << QByteArray("chip=gpiochip0\r\nlines=0 1 2 3 4 5 6 7\r\n")
                                           << eight;
    QTest::newRow("a byte-order mark first") << true << "\xef\xbb\xbf" + chip + "lines=0 1 2 3 4 5 6 7\n" << eight;
    QTest::newRow("comments everywhere")
        << true << "# the header's pins\n" + chip + "  # the lamps:\nlines = 0 1 2 3 4 5 6 7\t# D0 first\n# end\n"
        << eight;
    QTest::newRow("names kept as written, case and all")
        << false << QByteArray("chip=My Board;lines=gpio17 GPIO17 Lamp-2 lamp_3 4 5 6 7")
        << "My Board|gpio17|GPIO17|Lamp-2|lamp_3|4|5|6|7";
    QTest::newRow("a byte-order mark in the variable")
        << false << QByteArray("\xef\xbb\xbf" "chip=gpiochip0;lines=0 1 2 3 4 5 6 7")
        << "VB32IO_GPIO: unknown setting \"\\u{FEFF}chip\" (the settings are chip and lines)";
    QTest::newRow("keys in capitals") << true << QByteArray("Chip=gpiochip0\nLINES=0 1 2 3 4 5 6 7\n")
                                      << "%1, line 1: unknown setting \"Chip\" (the settings are chip and lines)";
    QTest::newRow("a form feed between names")
        << true << chip + "lines=0 1 2 3\f4 5 6 7\n"
        << "%1 holds the control byte \\x0c on line 2, so it is not a text file: it is not read";
    QTest::newRow("seven, and a tab at the end") << true << chip + "lines=0\t1\t2\t3\t4\t5\t6\t\n"
        << "%1: eight lines are needed, one for each of D0 to D7, but 7 are named";
    QTest::newRow("lines set twice, on two lines") << true << chip + "lines=0 1 2 3\nlines=4 5 6 7\n"
                                                   << "%1, line 3: \"lines\" is set twice";
    // One line named for two bits, at each place two neighbours can be.
    for (int d = 0; d < GpioLineCount - 1; ++d) {
        QStringList names{"L0", "L1", "L2", "L3", "L4", "L5", "L6", "L7"};
        names[d + 1] = names[d];
        QTest::addRow("one line for D%d and D%d", d, d + 1)
            << false << "chip=gpiochip0; lines=" + names.join(u'\t').toUtf8()
            << QString("VB32IO_GPIO: line \"L%1\" is named twice, for D%1 and for D%2").arg(d).arg(d + 1);
    }
    QTest::newRow("one offset for D3 and D4") << true << chip + "lines=0,1,2,3,3,5,6,7\n"
                                              << "%1: line \"3\" is named twice, for D3 and for D4";
}

void TestGpioConfig::spellings()
{
    QFETCH(bool, fromFile);
    QFETCH(QByteArray, config);
    QFETCH(QString, read);
    const WrittenConfig written(GpioConfigVariable, "gpio.conf", fromFile, config);
    GpioConfigReading reading{std::nullopt, written.text.error + ". " + gpioConfigHowTo()};
    if (written.text.text)
        reading = readGpioConfig(*written.text.text, written.source);
    if (reading.config)
        QCOMPARE(text(reading.config->chip) + "|" + lines(*reading.config), read.arg(written.path()));
    else
        QCOMPARE(text(reading.error), read.arg(written.path()) + ". " + HowTo);
}

void TestGpioConfig::theExampleIsComplete()
{
    // Every refusal ends with this example: it must itself be accepted, in
    // the variable and in the file alike.
    const std::string example = configExample(gpioConfigHowTo());
    QVERIFY(!example.empty());
    for (const ConfigSource &source : {FromVariable, FromFile}) {
        const GpioConfigReading reading = readGpioConfig(example, source);
        QVERIFY2(reading.config, reading.error.c_str());
        QCOMPARE(text(reading.config->chip), QString("gpiochip0"));
        QCOMPARE(lines(*reading.config), QString("GPIO17|GPIO18|GPIO27|GPIO22|GPIO23|GPIO24|GPIO25|GPIO5"));
    }
    QCOMPARE(text(missingGpioConfigMessage(FromFile)),
             "the GPIO lamps are not configured (VB32IO_GPIO is not set and "
             "/home/lamp/.config/vireluce/gpio.conf does not exist). " + HowTo);
    QCOMPARE(text(missingGpioConfigMessage({"VB32IO_GPIO", false, "/tmp/\x1b[8m/vireluce/gpio.conf"})),
             "the GPIO lamps are not configured (VB32IO_GPIO is not set and "
             "\"/tmp/\\e[8m/vireluce/gpio.conf\" does not exist). " + HowTo);
}

void TestGpioConfig::lineOffsets_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("offset"); // -1: a line name
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("seventeen") << "17" << 17;
    QTest::newRow("leading zero") << "007" << 7;
    QTest::newRow("nine digits") << "999999999" << 999999999;
    QTest::newRow("ten digits") << "1000000000" << -1;
    QTest::newRow("a name") << "GPIO17" << -1;
    QTest::newRow("digits then letters") << "17a" << -1;
    QTest::newRow("signed") << "+1" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestGpioConfig::lineOffsets()
{
    QFETCH(QString, token);
    QFETCH(int, offset);
    const std::optional<unsigned> got = gpioLineOffset(token.toStdString());
    QCOMPARE(got ? static_cast<int>(*got) : -1, offset);
}

void TestGpioConfig::chipPaths_data()
{
    QTest::addColumn<QString>("chip");
    QTest::addColumn<QString>("path"); // "": by label
    QTest::newRow("a path") << "/dev/gpiochip4" << "/dev/gpiochip4";
    QTest::newRow("any path") << "/dev/null" << "/dev/null";
    QTest::newRow("a name") << "gpiochip0" << "/dev/gpiochip0";
    QTest::newRow("a large name") << "gpiochip512" << "/dev/gpiochip512";
    QTest::newRow("a label") << "pinctrl-bcm2711" << "";
    QTest::newRow("a label like a name") << "gpiochip" << "";
    QTest::newRow("a label starting like a name") << "gpiochip0x" << "";
    QTest::newRow("a relative path is a label") << "dev/gpiochip0" << "";
}

void TestGpioConfig::chipPaths()
{
    QFETCH(QString, chip);
    QFETCH(QString, path);
    const std::optional<std::string> got = gpioChipPath(chip.toStdString());
    QCOMPARE(got ? text(*got) : QString(), path);
}

void TestGpioConfig::sameLineTwice_data()
{
    QTest::addColumn<QList<unsigned>>("offsets");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("all differ") << QList<unsigned>{0, 1, 2, 3, 4, 5, 6, 7} << -1 << -1;
    QTest::newRow("in any order") << QList<unsigned>{17, 18, 27, 22, 23, 24, 25, 5} << -1 << -1;
    QTest::newRow("D0 and D7") << QList<unsigned>{17, 18, 27, 22, 23, 24, 25, 17} << 0 << 7;
    QTest::newRow("neighbours") << QList<unsigned>{0, 1, 2, 2, 4, 5, 6, 7} << 2 << 3;
    QTest::newRow("the first pair found") << QList<unsigned>{9, 9, 3, 3, 4, 5, 6, 7} << 0 << 1;
}

void TestGpioConfig::sameLineTwice()
{
    QFETCH(QList<unsigned>, offsets);
    QFETCH(int, first);
    QFETCH(int, second);
    std::array<unsigned, GpioLineCount> array{};
    std::copy(offsets.begin(), offsets.end(), array.begin());
    const auto got = sameGpioLineTwice(array);
    QCOMPARE(got ? got->first : -1, first);
    QCOMPARE(got ? got->second : -1, second);
}

void TestGpioConfig::chipDevices_data()
{
    QTest::addColumn<QStringList>("entries"); // a trailing / makes a folder
    QTest::addColumn<QStringList>("devices");
    QTest::newRow("none") << QStringList{"null", "ttyAMA0", "gpio"} << QStringList{};
    QTest::newRow("by number, not by name")
        << QStringList{"gpiochip10", "gpiochip2", "gpiochip0", "gpiochip1"}
        << QStringList{"gpiochip0", "gpiochip1", "gpiochip2", "gpiochip10"};
    QTest::newRow("names that are no chip's")
        << QStringList{"gpiochip", "gpiochip0x", "gpiochip-1", "xgpiochip3", "gpiochip1234567890", "gpiochip7"}
        << QStringList{"gpiochip7"};
    QTest::newRow("among other devices")
        << QStringList{"gpiochip512", "input/", "gpiomem", "gpiochip4"} << QStringList{"gpiochip4", "gpiochip512"};
}

void TestGpioConfig::chipDevices()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, devices);
    QTemporaryDir dev;
    QVERIFY(dev.isValid());
    for (const QString &entry : entries) {
        if (entry.endsWith(u'/')) {
            QVERIFY(QDir(dev.path()).mkdir(entry));
        } else {
            QFile file(dev.filePath(entry));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    QStringList expected;
    for (const QString &device : devices)
        expected << dev.filePath(device);
    QStringList got;
    for (const std::string &path : gpioChipDevices(dev.path().toStdString()))
        got << text(path);
    QCOMPARE(got, expected);
}

void TestGpioConfig::messages_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

    const GpioChipSeen pi{"gpiochip0", "pinctrl-bcm2711", 58};
    const GpioChipSeen expander{"gpiochip1", "raspberrypi-exp-gpio", 8};
    QTest::newRow("no such chip, with the chips found")
        << text(noGpioChipMessage("gpiochip4", "VB32IO_GPIO", {pi, expander}))
        << "no GPIO chip \"gpiochip4\" (the chip in VB32IO_GPIO); the chips here are gpiochip0 "
           "[pinctrl-bcm2711] (58 lines), gpiochip1 [raspberrypi-exp-gpio] (8 lines). " + HowTo;
    QTest::newRow("no chip at all")
        << text(noGpioChipMessage("pinctrl-rp1", "/c/gpio.conf", {}))
        << "no GPIO chip \"pinctrl-rp1\" (the chip in /c/gpio.conf); there is no GPIO chip here at all. " + HowTo;
    QTest::newRow("a chip that could not be read")
        << text(noGpioChipMessage("x", "VB32IO_GPIO", {{"gpiochip2", "", 0}}))
        << "no GPIO chip \"x\" (the chip in VB32IO_GPIO); the chips here are gpiochip2. " + HowTo;
    QTest::newRow("two chips, one label")
        << text(ambiguousGpioChipMessage("gpio-exp", "VB32IO_GPIO", {{"gpiochip2", "gpio-exp", 16}, {"gpiochip3", "gpio-exp", 16}}))
        << "more than one GPIO chip has the label \"gpio-exp\" (the chip in VB32IO_GPIO): gpiochip2 "
           "[gpio-exp], gpiochip3 [gpio-exp]; name the chip by its name or path instead. " + HowTo;
    QTest::newRow("not a chip")
        << text(notAGpioChipMessage("/dev/null", "VB32IO_GPIO"))
        << "/dev/null (the chip in VB32IO_GPIO) is not a GPIO chip. " + HowTo;
    QTest::newRow("not a chip, its path escaped")
        << text(notAGpioChipMessage("/tmp/\x1b[8mx", "VB32IO_GPIO"))
        << "\"/tmp/\\e[8mx\" (the chip in VB32IO_GPIO) is not a GPIO chip. " + HowTo;
    QTest::newRow("a driver's label escaped")
        << text(noGpioChipMessage("x", "VB32IO_GPIO", {{"gpiochip5", "usb\x1b]0;t\x07\xe2\x80\xae", 4}}))
        << "no GPIO chip \"x\" (the chip in VB32IO_GPIO); the chips here are gpiochip5 [usb\\e]0;t\\x07\\u{202E}] "
           "(4 lines). " + HowTo;
    for (const GpioTools tools : {GpioTools::V1, GpioTools::V2}) {
        const QByteArray v = tools == GpioTools::V1 ? ", 1.x tools" : ", 2.x tools";
        QTest::newRow("an offset past the end" + v)
            << text(noGpioLineMessage(Pl061, 7, "8", "VB32IO_GPIO", tools))
            << "no line 8 on gpiochip0 [9030000.pl061], which has lines 0 to 7 (D7 in VB32IO_GPIO). " + HowTo;
    }
    // 2.x's gpioinfo takes a bare gpiochip0 for a line's name.
    QTest::newRow("an unknown line name, 1.x tools")
        << text(noGpioLineMessage(Pl061, 3, "GPIO17", "/c/gpio.conf", GpioTools::V1))
        << "no line named \"GPIO17\" on gpiochip0 [9030000.pl061] (D3 in /c/gpio.conf; gpioinfo "
           "gpiochip0 lists its lines). " + HowTo;
    QTest::newRow("an unknown line name, 2.x tools")
        << text(noGpioLineMessage({"gpiochip4", "pinctrl-rp1", 54}, 0, "GPIO17", "VB32IO_GPIO", GpioTools::V2))
        << "no line named \"GPIO17\" on gpiochip4 [pinctrl-rp1] (D0 in VB32IO_GPIO; gpioinfo -c "
           "gpiochip4 lists its lines). " + HowTo;
    QTest::newRow("a name on three lines")
        << text(ambiguousGpioLineMessage(pi, 2, "NC", {3, 9, 40}, "VB32IO_GPIO"))
        << "the line name \"NC\" (D2 in VB32IO_GPIO) is given to lines 3, 9 and 40 of gpiochip0 "
           "[pinctrl-bcm2711]: name the line by its offset. " + HowTo;
    QTest::newRow("one line by offset and by name")
        << text(sameGpioLineMessage(pi, 0, 4, 17, "VB32IO_GPIO"))
        << "D0 and D4 in VB32IO_GPIO are both line 17 of gpiochip0 [pinctrl-bcm2711]: each lamp "
           "needs a line of its own. " + HowTo;

    QTest::newRow("rights: join the owning group")
        << text(gpioRightsMessage({"/dev/gpiochip0", "gpio", 020660, "lamp", false, false}))
        << "no rights on /dev/gpiochip0 (group gpio, mode 0660): add user lamp to group gpio "
           "(sudo adduser lamp gpio), then log out and in again";
    QTest::newRow("rights: joined, not yet logged in again")
        << text(gpioRightsMessage({"/dev/gpiochip0", "gpio", 0660, "lamp", true, false}))
        << "no rights on /dev/gpiochip0 (group gpio, mode 0660): user lamp is in group gpio, but "
           "this session began before that: log out and in again";
    const QString udev = "only root may use it. Give the GPIO chips to group gpio with a udev rule (sudo "
                         "addgroup --system gpio && echo 'SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", "
                         "GROUP=\"gpio\", MODE=\"0660\"' | sudo tee /etc/udev/rules.d/60-gpiochip.rules && "
                         "sudo udevadm control --reload && sudo udevadm trigger), then add user lamp to group gpio (sudo adduser lamp gpio) "
                         "and log out and in again";
    QTest::newRow("rights: root's alone, as on Debian")
        << text(gpioRightsMessage({"/dev/gpiochip0", "root", 0600, "lamp", false, false}))
        << "no rights on /dev/gpiochip0 (group root, mode 0600): " + udev;
    QTest::newRow("rights: a group without write")
        << text(gpioRightsMessage({"/dev/gpiochip0", "plugdev", 0640, "lamp", true, true}))
        << "no rights on /dev/gpiochip0 (group plugdev, mode 0640): " + udev;
    QTest::newRow("rights: join the owning group, no sudo")
        << text(gpioRightsMessage({"/dev/gpiochip0", "gpio", 020660, "lamp", false, false, RootWay::Su}))
        << "no rights on /dev/gpiochip0 (group gpio, mode 0660): add user lamp to group gpio "
           "(su - -c 'adduser lamp gpio'), then log out and in again";
    QTest::newRow("rights: root's alone, no sudo")
        << text(gpioRightsMessage({"/dev/gpiochip0", "root", 0600, "lamp", false, false, RootWay::Su}))
        << "no rights on /dev/gpiochip0 (group root, mode 0600): only root may use it. Give the GPIO chips "
           "to group gpio with a udev rule (su - -c 'addgroup --system gpio && echo '\\''SUBSYSTEM==\"gpio\", "
           "KERNEL==\"gpiochip*\", GROUP=\"gpio\", MODE=\"0660\"'\\'' | tee /etc/udev/rules.d/60-gpiochip.rules "
           "&& udevadm control --reload && udevadm trigger'), then add user lamp to group gpio (su - -c 'adduser lamp gpio') and log out "
           "and in again";

    QTest::newRow("busy, by a program")
        << text(gpioLineBusyMessage(Pl061, 5, 5, "", "gpioset"))
        << "line 5 of gpiochip0 [9030000.pl061] (D5) is in use by \"gpioset\": a kernel driver or "
           "another program holds it. End that program, free the line from its driver (its "
           "device-tree node or overlay), or name another line";
    QTest::newRow("busy, a named line held by a driver")
        << text(gpioLineBusyMessage({"gpiochip0", "pinctrl-bcm2711", 58}, 0, 4, "GPIO4", "onewire@0"))
        << "line 4 \"GPIO4\" of gpiochip0 [pinctrl-bcm2711] (D0) is in use by \"onewire@0\": a kernel "
           "driver or another program holds it. End that program, free the line from its driver "
           "(its device-tree node or overlay), or name another line";
    QTest::newRow("busy, no name given")
        << text(gpioLineBusyMessage(Pl061, 1, 1, "", ""))
        << "line 1 of gpiochip0 [9030000.pl061] (D1) is in use (its user gave no name): a kernel "
           "driver or another program holds it. End that program, free the line from its driver "
           "(its device-tree node or overlay), or name another line";
    QTest::newRow("chip gone")
        << text(gpioChipGoneMessage(Pl061, "No such device"))
        << "the GPIO chip gpiochip0 [9030000.pl061] is gone (No such device): its device was "
           "removed or its driver unbound while the lamps were on it. Start again once it is back";
    QTest::newRow("a chip without label")
        << text(gpioFailureMessage({"gpiochip3", "", 8}, "set the lines", "Input/output error"))
        << "cannot set the lines on gpiochip3: Input/output error";
}

void TestGpioConfig::messages()
{
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QCOMPARE(message, expected);
}

QTEST_APPLESS_MAIN(TestGpioConfig)
#include "test_gpio_config.moc"
