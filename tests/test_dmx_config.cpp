// The DMX port's rules: where its configuration comes from, how it is read,
// which channel each bit sets, and what each failure says.
#include "tests/config_example.h"
#include "tests/olad_wire.h"
#include "vb32io/dmx/dmx_config.h"
#include "vb32io/dmx/dmx_faults.h"
#include "vb32io/dmx/olad_rpc.h"

#include <QTest>

namespace {

const QString HowTo = QString::fromStdString(dmxConfigHowTo());
const ConfigSource FromVariable{"VB32IO_DMX", true, "/home/lamp/.config/vireluce/dmx.conf"};
const ConfigSource FromFile{"VB32IO_DMX", false, "/home/lamp/.config/vireluce/dmx.conf"};

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

QString shown(const RpcFrame &frame)
{
    switch (frame.status) {
    case RpcFrame::Incomplete:
        return "incomplete";
    case RpcFrame::Complete:
        return QString("complete: %1 bytes, type %2, id %3").arg(frame.size).arg(frame.type).arg(frame.id);
    case RpcFrame::Nonsense:
        return "nonsense: " + QString::fromStdString(frame.nonsense);
    }
    return {};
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
    void framesOfEveryByte();
    void messages_data();
    void messages();
    void rpcFrames_data();
    void rpcFrames();
    void rpcCancels();
    void rpcAnswers();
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
    // A folder's name is shown, never sent raw.
    QCOMPARE(text(dmxDefaultNote({"VB32IO_DMX", false, "/tmp/\x1b[8m/vireluce/dmx.conf"})),
             "no DMX configuration (VB32IO_DMX is not set and \"/tmp/\\e[8m/vireluce/dmx.conf\" does not "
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

// Each of the 256 bytes lights its own channels, from channel 3 at level
// 9: the slots read back, D0's as the lowest bit, give the byte again.
void TestDmxConfig::framesOfEveryByte()
{
    DmxConfig config;
    config.channel = 3;
    config.level = 9;
    for (int value = 0; value < 256; ++value) {
        const std::vector<std::uint8_t> frame = dmxFrame(static_cast<short>(value), config);
        QCOMPARE(frame.size(), std::size_t(2 + 8));
        QVERIFY(frame[0] == 0 && frame[1] == 0);
        int back = 0;
        for (int k = 0; k < 8; ++k) {
            const int slot = frame[2 + k];
            QVERIFY2(slot == 0 || slot == 9, qPrintable(QString("D%1 of %2 at %3").arg(k).arg(value).arg(slot)));
            back |= (slot == 9) << k;
        }
        QCOMPARE(back, value);
    }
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
    QTest::newRow("no answer to a request")
        << text(dmxNotAnsweringMessage("127.0.0.1:9010", 2000, RootWay::Sudo))
        << "olad does not answer on 127.0.0.1:9010: the lamps waited 2000 ms for its answer, so it is stopped, "
           "hung or far too busy; " + start;
    QTest::newRow("nonsense")
        << text(dmxNonsenseMessage("127.0.0.1:9010", "a message of 0 bytes", RootWay::Sudo))
        << "olad's answer made no sense (a message of 0 bytes), so the lamps' connection to 127.0.0.1:9010 is "
           "closed: what answers there may not be olad, or not as this program knows it; " + start;
    QTest::newRow("unpatched, and no device list")
        << text(dmxUnlistedMessage(2, "Not Implemented"))
        << "olad has no output patched to universe 2, so the chase would reach no dimmer, and it would not list "
           "its devices (\"Not Implemented\"): ola_dev_info lists them, and ola_patch patches one's output to "
           "universe 2; then start again";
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

void TestDmxConfig::rpcFrames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("read");

    const QByteArray answer = number(1, 2) + number(2, 7) + bytes(4, "\x0a\x02\x08\x05");
    const QString notRpc = "nonsense: not an RPC message";
    QTest::newRow("nothing yet") << QByteArray() << "incomplete";
    QTest::newRow("half a header") << framed(answer).left(2) << "incomplete";
    QTest::newRow("a header, half the message") << framed(answer).left(8) << "incomplete";
    QTest::newRow("an answer") << framed(answer) << "complete: 14 bytes, type 2, id 7";
    QTest::newRow("an answer, and the next begun")
        << framed(answer) + framed(answer).left(3) << "complete: 14 bytes, type 2, id 7";
    QTest::newRow("an id of two bytes") << framed(number(1, 4) + number(2, 300)) << "complete: 9 bytes, type 4, id 300";
    QTest::newRow("no id") << framed(number(1, 5)) << "complete: 6 bytes, type 5, id 0";
    QTest::newRow("the fields in another order, one unknown")
        << framed(bytes(3, "UpdateDmxData") + number(9, 1) + number(2, 3) + number(1, 1))
        << "complete: 25 bytes, type 1, id 3";
    QTest::newRow("the longest message, not all there")
        << framed(answer, 1, OladRpcLongestMessage) << "incomplete";
    QTest::newRow("version 0") << framed(answer, 0) << "nonsense: not OLA's RPC: a header of version 0";
    QTest::newRow("version 2") << framed(answer, 2) << "nonsense: not OLA's RPC: a header of version 2";
    QTest::newRow("a text protocol") << QByteArray("HTTP/1.1 400 Bad Request\r\n")
                                     << "nonsense: not OLA's RPC: a header of version 5";
    QTest::newRow("length 0") << framed({}) << "nonsense: a message of 0 bytes";
    QTest::newRow("length 1") << framed("\x08") << "nonsense: a message of 1 bytes";
    QTest::newRow("longer than any message, not there")
        << framed(answer, 1, OladRpcLongestMessage + 1) << "nonsense: a message of 1048577 bytes";
    QTest::newRow("the largest length") << framed({}, 1, 0x0fffffff) << "nonsense: a message of 268435455 bytes";
    QTest::newRow("no type") << framed(number(2, 7) + bytes(4, "x")) << notRpc;
    QTest::newRow("the type as bytes") << framed(bytes(1, "\x02")) << notRpc;
    QTest::newRow("the id as bytes") << framed(number(1, 2) + bytes(2, "\x07")) << notRpc;
    QTest::newRow("the buffer as a number") << framed(number(1, 2) + number(4, 1)) << notRpc;
    QTest::newRow("a number cut short") << framed(number(1, 2) + QByteArray("\x10\x80")) << notRpc;
    QTest::newRow("bytes past the end") << framed(number(1, 2) + QByteArray("\x22\x09" "abc")) << notRpc;
    QTest::newRow("a group") << framed(number(1, 2) + QByteArray("\x2b\x2c")) << notRpc;
    QTest::newRow("field 0") << framed(QByteArray("\x00\x02", 2) + number(1, 2)) << notRpc;
    QTest::newRow("an id past 32 bits") << framed(number(1, 2) + number(2, 1ull << 32)) << notRpc;
    QTest::newRow("a varint of eleven bytes, 0")
        << framed(number(1, 2) + QByteArray("\x10") + QByteArray(10, '\x80') + QByteArray(1, '\0')) << notRpc;
    QTest::newRow("random bytes")
        << QByteArray::fromHex("d1e3f3a0c0ffee00") << "nonsense: not OLA's RPC: a header of version 10";
}

void TestDmxConfig::rpcFrames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, read);
    QCOMPARE(shown(readRpcFrame(std::string_view(bytes.constData(), bytes.size()))), read);
}

void TestDmxConfig::rpcCancels()
{
    for (const std::uint32_t id : {0u, 7u, 300u, 4294967295u}) {
        const std::string cancel = rpcCancel(id);
        const RpcFrame frame = readRpcFrame(cancel);
        QCOMPARE(shown(frame), QString("complete: %1 bytes, type 3, id %2").arg(cancel.size()).arg(id));
    }
}

void TestDmxConfig::rpcAnswers()
{
    // Types 2 to 5 answer a request; 1 is one, 6 and later are not answers.
    const std::vector<std::pair<std::uint32_t, bool>> types{{0, false}, {1, false}, {2, true}, {3, true},
                                                            {4, true},  {5, true},  {6, false}, {10, false}};
    for (const auto &[type, answers] : types)
        QVERIFY2(isRpcAnswer(type) == answers, qPrintable(QString("type %1").arg(type)));
}

QTEST_APPLESS_MAIN(TestDmxConfig)
#include "test_dmx_config.moc"
