// The DMX port's rules: where its configuration comes from, how it is read,
// which channel each bit sets, and what each failure says.
#include "tests/config_example.h"
#include "vb32io/dmx/dmx_config.h"
#include "vb32io/dmx/dmx_faults.h"

#include <QTest>

namespace {

const QString HowTo = QString::fromStdString(dmxConfigHowTo());
const ConfigSource FromVariable{"VB32IO_DMX", true, "/home/lamp/.config/vireluce/dmx.conf"};
const ConfigSource FromFile{"VB32IO_DMX", false, "/home/lamp/.config/vireluce/dmx.conf"};

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

QString shown(const DmxConfig &config)
{
    return QString("universe %1, channel %2, level %3").arg(config.universe).arg(config.channel).arg(config.level);
}

} // namespace

class TestDmxConfig : public QObject {
    Q_OBJECT
private slots:
    void source();
    void configurations_data();
    void configurations();
    void theExampleIsComplete();
    void frames_data();
    void frames();
    void messages_data();
    void messages();
};

void TestDmxConfig::source()
{
    const ConfigSource variable = dmxConfigSource("universe=2", "/cfg", "/home/u");
    QVERIFY(variable.fromEnvironment);
    QCOMPARE(text(variable.name()), QString("VB32IO_DMX"));
    const ConfigSource file = dmxConfigSource(nullptr, nullptr, "/home/u");
    QVERIFY(!file.fromEnvironment);
    QCOMPARE(text(file.name()), QString("/home/u/.config/vireluce/dmx.conf"));
}

void TestDmxConfig::configurations_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("read"); // the configuration, or the refusal before ". " and the how-to

    QTest::newRow("one line, level left out")
        << false << "universe=1; channel=1" << "universe 1, channel 1, level 255";
    QTest::newRow("a file with comments, in any order")
        << true << "# the dimmer pack\nlevel = 128  # half\nchannel = 17\nuniverse = 3\n"
        << "universe 3, channel 17, level 128";
    QTest::newRow("universe 0, the last first channel")
        << true << "universe=0;channel=505" << "universe 0, channel 505, level 255";
    QTest::newRow("the largest universe")
        << true << "universe=4294967295;channel=1" << "universe 4294967295, channel 1, level 255";
    QTest::newRow("the dimmest lit level, leading zeros")
        << true << "universe=007; channel=010; level=1" << "universe 7, channel 10, level 1";
    QTest::newRow("CR LF ends") << true << "universe = 2\r\nchannel = 9\r\n" << "universe 2, channel 9, level 255";

    const QString file = "/home/lamp/.config/vireluce/dmx.conf";
    const QString channelRange = " is not a channel from 1 to 505 (D0's channel, the first of the lamps' eight "
                                 "channels in a row)";
    QTest::newRow("nothing but a comment") << true << "# later\n" << file + ": no universe is named";
    QTest::newRow("no universe") << false << "channel=1" << "VB32IO_DMX: no universe is named";
    QTest::newRow("no channel") << false << "universe=1; level=9" << "VB32IO_DMX: no channel is named";
    QTest::newRow("channel 0") << false << "universe=1; channel=0" << "VB32IO_DMX: channel \"0\"" + channelRange;
    QTest::newRow("channel 506: D7 would be past 512")
        << false << "universe=1; channel=506" << "VB32IO_DMX: channel \"506\"" + channelRange;
    QTest::newRow("a channel in hex")
        << false << "universe=1; channel=0x10" << "VB32IO_DMX: channel \"0x10\"" + channelRange;
    QTest::newRow("a universe past 32 bits")
        << false << "universe=4294967296; channel=1"
        << "VB32IO_DMX: universe \"4294967296\" is not a whole number from 0 to 4294967295";
    QTest::newRow("a negative universe")
        << true << "universe=-1\nchannel=1"
        << file + ": universe \"-1\" is not a whole number from 0 to 4294967295";
    QTest::newRow("a universe with a sign")
        << false << "universe=+1; channel=1"
        << "VB32IO_DMX: universe \"+1\" is not a whole number from 0 to 4294967295";
    QTest::newRow("a universe named")
        << false << "universe=stage; channel=1"
        << "VB32IO_DMX: universe \"stage\" is not a whole number from 0 to 4294967295";
    QTest::newRow("a number far too large")
        << false << "universe=1; channel=99999999999999999999999"
        << "VB32IO_DMX: channel \"99999999999999999999999\"" + channelRange;
    QTest::newRow("level 0, which is dark")
        << false << "universe=1; channel=1; level=0"
        << "VB32IO_DMX: level \"0\" is not a level from 1 to 255 (a lit lamp's; 255 is full)";
    QTest::newRow("level 256")
        << false << "universe=1; channel=1; level=256"
        << "VB32IO_DMX: level \"256\" is not a level from 1 to 255 (a lit lamp's; 255 is full)";
    QTest::newRow("a percentage")
        << false << "universe=1; channel=1; level=50%"
        << "VB32IO_DMX: level \"50%\" is not a level from 1 to 255 (a lit lamp's; 255 is full)";
    QTest::newRow("a misspelt setting, on its line")
        << true << "universe=1\nchanel=1\n"
        << file + ", line 2: unknown setting \"chanel\" (the settings are universe, channel and level)";
    QTest::newRow("a setting twice")
        << false << "universe=1; channel=1; universe=2" << "VB32IO_DMX: \"universe\" is set twice";
    QTest::newRow("an empty level") << false << "universe=1; channel=1; level=" << "VB32IO_DMX: \"level\" is empty";
}

void TestDmxConfig::configurations()
{
    QFETCH(bool, fromFile);
    QFETCH(QString, config);
    QFETCH(QString, read);
    const DmxConfigReading reading = readDmxConfig(config.toStdString(), fromFile ? FromFile : FromVariable);
    if (reading.config)
        QCOMPARE(shown(*reading.config), read);
    else
        QCOMPARE(text(reading.error), read + ". " + HowTo);
}

void TestDmxConfig::theExampleIsComplete()
{
    // Every refusal ends with this example: it must itself be accepted.
    const std::string example = configExample(dmxConfigHowTo());
    QVERIFY(!example.empty());
    const DmxConfigReading reading = readDmxConfig(example, FromVariable);
    QVERIFY2(reading.config, reading.error.c_str());
    QCOMPARE(shown(*reading.config), QString("universe 1, channel 1, level 255"));
    // The note without a configuration says where the lamps are then.
    QCOMPARE(shown(DmxConfig{}), QString("universe 1, channel 1, level 255"));
    QCOMPARE(text(dmxDefaultNote(FromFile)),
             "no DMX configuration (VB32IO_DMX is not set and /home/lamp/.config/vireluce/dmx.conf does not "
             "exist): the lamps are channels 1 to 8 of olad's universe 1, lit at level 255. " + HowTo);
}

void TestDmxConfig::frames_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("frame"); // channel 1 first
    QTest::newRow("all dark") << 0 << 1 << 255 << "0 0 0 0 0 0 0 0";
    QTest::newRow("D0 on channel 1") << 1 << 1 << 255 << "255 0 0 0 0 0 0 0";
    QTest::newRow("D7 on channel 8") << 128 << 1 << 255 << "0 0 0 0 0 0 0 255";
    QTest::newRow("a mix at a level") << 0xa5 << 1 << 100 << "100 0 100 0 0 100 0 100";
    QTest::newRow("from channel 4: the three before at 0")
        << 2 << 4 << 255 << "0 0 0 0 255 0 0 0 0 0 0";
    QTest::newRow("bits above D7 light nothing") << 0x100 << 1 << 255 << "0 0 0 0 0 0 0 0";
    QTest::newRow("negative: all eight lit") << -1 << 2 << 7 << "0 7 7 7 7 7 7 7 7";
}

void TestDmxConfig::frames()
{
    QFETCH(int, value);
    QFETCH(int, channel);
    QFETCH(int, level);
    QFETCH(QString, frame);
    DmxConfig config;
    config.channel = channel;
    config.level = level;
    QStringList got;
    for (std::uint8_t slot : dmxFrame(static_cast<short>(value), config))
        got << QString::number(slot);
    QCOMPARE(got.join(u' '), frame);
}

void TestDmxConfig::messages_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

    const QString start = "start it, as the system's service (sudo systemctl restart olad) or as yourself (olad -f), "
                          "then start again";
    QTest::newRow("olad not running")
        << text(dmxNotRunningMessage("127.0.0.1:9010", true, RootWay::Sudo))
        << "olad, the daemon of the Open Lighting Architecture, is not running: nothing answers on "
           "127.0.0.1:9010; " + start;
    QTest::newRow("olad not running, no sudo")
        << text(dmxNotRunningMessage("127.0.0.1:9010", true, RootWay::Su))
        << "olad, the daemon of the Open Lighting Architecture, is not running: nothing answers on "
           "127.0.0.1:9010; start it, as the system's service (su - -c 'systemctl restart olad') or as "
           "yourself (olad -f), then start again";
    QTest::newRow("olad not installed")
        << text(dmxNotRunningMessage("127.0.0.1:9010", false, RootWay::Sudo))
        << "olad, the daemon of the Open Lighting Architecture, is not installed, so nothing answers on "
           "127.0.0.1:9010: install it (sudo apt install ola), which starts it as the system's service, then "
           "start again";
    QTest::newRow("olad not installed, no sudo")
        << text(dmxNotRunningMessage("127.0.0.1:9010", false, RootWay::Su))
        << "olad, the daemon of the Open Lighting Architecture, is not installed, so nothing answers on "
           "127.0.0.1:9010: install it (su - -c 'apt install ola'), which starts it as the system's service, "
           "then start again";
    QTest::newRow("olad gone")
        << text(dmxGoneMessage(RootWay::Sudo))
        << "olad went away while the lamps were on it (it closed the connection); " + start;
    QTest::newRow("olad gone, as root")
        << text(dmxGoneMessage(RootWay::AsRoot))
        << "olad went away while the lamps were on it (it closed the connection); start it, as the system's "
           "service (systemctl restart olad) or as yourself (olad -f), then start again";
    QTest::newRow("no answer")
        << text(dmxNoAnswerMessage("127.0.0.1:9010", 250))
        << "olad did not take the connection on 127.0.0.1:9010 within 250 ms: it is busy or hung";

    const QString where = " (ola_dev_info lists olad's devices and their ports), or on olad's web page, "
                          "http://localhost:9090";
    const DmxOutput dummy{1, 0, "Dummy Device", true, true, 1};
    const DmxOutput usbPro{3, 0, "Enttec Usb Pro Device", false, false, 0};
    const DmxOutput artNet{2, 1, "ArtNet [192.168.1.20]", false, true, 4};
    QTest::newRow("unpatched: the interface, not the dummy")
        << text(dmxUnpatchedMessage(7, {dummy, usbPro, artNet}))
        << "olad has no output patched to universe 7, so the chase would reach no dimmer. Patch your "
           "interface's output to it: for \"Enttec Usb Pro Device\", port 0, ola_patch --device 3 --port 0 "
           "--universe 7" + where + "; then start again";
    QTest::newRow("unpatched: an output on another universe")
        << text(dmxUnpatchedMessage(1, {artNet}))
        << "olad has no output patched to universe 1, so the chase would reach no dimmer. Patch your "
           "interface's output to it: for \"ArtNet [192.168.1.20]\", port 1, now on universe 4, ola_patch "
           "--device 2 --port 1 --universe 1" + where + "; then start again";
    const QString noInterface = "olad has no output patched to universe 1, so the chase would reach no dimmer, and "
                                "it knows no DMX interface to patch: connect one and make it known to olad (man "
                                "vireluce tells how), then patch its output to universe 1 with ola_patch" + where;
    QTest::newRow("unpatched: only the dummy") << text(dmxUnpatchedMessage(1, {dummy})) << noInterface;
    QTest::newRow("unpatched: no output at all") << text(dmxUnpatchedMessage(1, {})) << noInterface;
    QTest::newRow("no thread")
        << text(dmxThreadFailureMessage("Resource temporarily unavailable"))
        << "cannot start the thread that talks to olad: Resource temporarily unavailable";
    QTest::newRow("refused")
        << text(dmxRefusedMessage(3, "Universe doesn't exist"))
        << "olad refused the lamps' frame for universe 3: \"Universe doesn't exist\"";
    QTest::newRow("another port")
        << text(otherPortMessage("DMX", 0x379))
        << "the DMX port drives the lamps of port 888 (0x378) only; refused a write to port 889 (0x379)";
}

void TestDmxConfig::messages()
{
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QCOMPARE(message, expected);
}

QTEST_APPLESS_MAIN(TestDmxConfig)
#include "test_dmx_config.moc"
