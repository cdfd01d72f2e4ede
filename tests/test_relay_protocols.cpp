// Each relay board family's protocol as the relay port speaks it: the
// bytes for each change of the relays, Modbus RTU's CRC against frames
// published in the protocol's and the boards' manuals, and how each
// family's answers are judged, whole or not, and what is wrong with them.
#include "vb32io/relay/relay_protocols.h"

#include <QTest>

#include <array>

namespace {

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

QByteArray bytesOf(const char *hex)
{
    return QByteArray::fromHex(hex);
}

std::span<const std::uint8_t> view(const QByteArray &bytes)
{
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// Modbus RTU's CRC16 computed from a table of 256 words, as the protocol's
// documents give it: a way of the test's own, checked against the published
// frames below.
std::uint16_t tableCrc(std::span<const std::uint8_t> bytes)
{
    static const auto table = [] {
        std::array<std::uint16_t, 256> made{};
        for (int i = 0; i < 256; ++i) {
            std::uint16_t value = static_cast<std::uint16_t>(i);
            for (int bit = 0; bit < 8; ++bit)
                value = value & 1 ? static_cast<std::uint16_t>((value >> 1) ^ 0xa001) : value >> 1;
            made[i] = value;
        }
        return made;
    }();
    std::uint16_t crc = 0xffff;
    for (const std::uint8_t byte : bytes)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ byte) & 0xff]);
    return crc;
}

// A Modbus frame in hex with its CRC, low byte first, after it.
QByteArray withCrc(const char *hex)
{
    QByteArray frame = bytesOf(hex);
    const std::uint16_t crc = tableCrc(view(frame));
    frame.append(char(crc & 0xff));
    frame.append(char(crc >> 8));
    return frame;
}

// Each transfer as hex, or for a Numato module as its text, "|" between.
QString shown(RelayKind kind, const std::vector<RelayTransfer> &transfers)
{
    QStringList list;
    for (const RelayTransfer &transfer : transfers) {
        const QByteArray bytes(reinterpret_cast<const char *>(transfer.bytes.data()), transfer.size);
        list << (kind == RelayKind::Numato ? QString::fromLatin1(bytes).replace("\r", "\\r")
                                           : QString::fromLatin1(bytes.toHex(' ').toUpper()));
    }
    return list.join(" | ");
}

RelayBoard boardOf(RelayKind kind, int relays, int address = 1)
{
    RelayBoard board;
    board.kind = kind;
    board.relays = relays;
    board.modbusAddress = address;
    return board;
}

// "off 1 | off 2 | ... " for LCUS boards: relay n's command with its sum.
QString lcusEach(int relays, std::uint8_t on)
{
    QStringList list;
    for (int n = 1; n <= relays; ++n)
        list << QString("A0 %1 %2 %3")
                    .arg(n, 2, 16, QChar('0'))
                    .arg(on >> (n - 1) & 1, 2, 16, QChar('0'))
                    .arg((0xa0 + n + (on >> (n - 1) & 1)) & 0xff, 2, 16, QChar('0'))
                    .toUpper();
    return list.join(" | ");
}

} // namespace

Q_DECLARE_METATYPE(RelayKind)

class TestRelayProtocols : public QObject {
    Q_OBJECT
private slots:
    void modbusCrc_data();
    void modbusCrc();
    void transfers_data();
    void transfers();
    void answers_data();
    void answers();
    void lcusStatus_data();
    void lcusStatus();
    void hidDescriptors_data();
    void hidDescriptors();
    void modbusCoils_data();
    void modbusCoils();
    void devantechModules();
    void bytesInMessages_data();
    void bytesInMessages();
};

void TestRelayProtocols::modbusCrc_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("crc"); // as sent, low byte first
    // The protocol's own example, and frames from relay boards' manuals.
    QTest::newRow("write coil 0 on, the Modbus documents' example") << bytesOf("01 05 00 00 FF 00") << bytesOf("8C 3A");
    QTest::newRow("read ten holding registers") << bytesOf("01 03 00 00 00 0A") << bytesOf("C5 CD");
    QTest::newRow("read eight coils") << bytesOf("01 01 00 00 00 08") << bytesOf("3D CC");
    QTest::newRow("write coil 0 off") << bytesOf("01 05 00 00 00 00") << bytesOf("CD CA");
    QTest::newRow("write eight coils on") << bytesOf("01 0F 00 00 00 08 01 FF") << bytesOf("BE D5");
    QTest::newRow("write eight coils off") << bytesOf("01 0F 00 00 00 08 01 00") << bytesOf("FE 95");
    QTest::newRow("nothing") << QByteArray() << bytesOf("FF FF");
}

void TestRelayProtocols::modbusCrc()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, crc);
    for (const std::uint16_t value : {::modbusCrc(view(frame)), tableCrc(view(frame))}) {
        QByteArray sent;
        sent.append(char(value & 0xff)).append(char(value >> 8));
        QCOMPARE(sent.toHex(' ').toUpper(), crc.toHex(' ').toUpper());
    }
}

void TestRelayProtocols::transfers_data()
{
    QTest::addColumn<RelayKind>("kind");
    QTest::addColumn<int>("relays");
    QTest::addColumn<int>("address"); // a Modbus board's
    QTest::addColumn<int>("before");  // -1: not known
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("sent");

    const auto frame = [](const char *hex) { return QString::fromLatin1(withCrc(hex).toHex(' ').toUpper()); };
    QTest::newRow("LCUS serial, not known: each of the eight set")
        << RelayKind::LcusSerial << 8 << 0 << -1 << 0x01 << lcusEach(8, 0x01);
    QTest::newRow("LCUS serial: one lamp to the next") << RelayKind::LcusSerial << 8 << 0 << 0x01 << 0x02
                                                       << "A0 01 00 A1 | A0 02 01 A3";
    QTest::newRow("LCUS serial: D7 back to D0") << RelayKind::LcusSerial << 8 << 0 << 0x80 << 0x01
                                                << "A0 01 01 A2 | A0 08 00 A8";
    QTest::newRow("LCUS serial, unchanged: nothing") << RelayKind::LcusSerial << 8 << 0 << 0x10 << 0x10 << "";
    QTest::newRow("LCUS serial, every relay on: no command for all") << RelayKind::LcusSerial << 4 << 0 << 0 << 0x0f
                                                                    << lcusEach(4, 0x0f);
    QTest::newRow("LCUS serial with two relays, not known") << RelayKind::LcusSerial << 2 << 0 << -1 << 0x00
                                                           << "A0 01 00 A1 | A0 02 00 A2";
    QTest::newRow("LCUS HID: the same commands") << RelayKind::LcusHid << 8 << 0 << 0x04 << 0x08
                                                << "A0 03 00 A3 | A0 04 01 A5";
    QTest::newRow("LCUS HID, not known: each set") << RelayKind::LcusHid << 4 << 0 << -1 << 0x09 << lcusEach(4, 0x09);
    QTest::newRow("Ucreatefun, not known: all off") << RelayKind::Ucreatefun << 8 << 0 << -1 << 0x00 << "09";
    QTest::newRow("Ucreatefun: all on") << RelayKind::Ucreatefun << 8 << 0 << 0x00 << 0xff << "F9";
    QTest::newRow("Ucreatefun: all on but one already") << RelayKind::Ucreatefun << 4 << 0 << 0x04 << 0x0f
                                                       << "F1 | F2 | F4";
    QTest::newRow("Ucreatefun: one lamp to the next") << RelayKind::Ucreatefun << 8 << 0 << 0x01 << 0x02 << "01 | F2";
    QTest::newRow("Ucreatefun, not known: each set")
        << RelayKind::Ucreatefun << 8 << 0 << -1 << 0x80 << "01 | 02 | 03 | 04 | 05 | 06 | 07 | F8";
    QTest::newRow("Numato: one lamp to the next, relays from 0") << RelayKind::Numato << 8 << 0 << 0x01 << 0x02
                                                                << "relay off 0\\r | relay on 1\\r";
    QTest::newRow("Numato, not known: each set")
        << RelayKind::Numato << 8 << 0 << -1 << 0x80
        << "relay off 0\\r | relay off 1\\r | relay off 2\\r | relay off 3\\r | relay off 4\\r | relay off 5\\r | "
           "relay off 6\\r | relay on 7\\r";
    QTest::newRow("Numato, every relay off: each") << RelayKind::Numato << 2 << 0 << 0x03 << 0x00
                                                  << "relay off 0\\r | relay off 1\\r";
    QTest::newRow("Devantech, not known: all set at once") << RelayKind::Devantech << 8 << 0 << -1 << 0x05 << "5C 05";
    QTest::newRow("Devantech: one relay off") << RelayKind::Devantech << 8 << 0 << 0x05 << 0x04 << "6F";
    QTest::newRow("Devantech: one lamp to the next") << RelayKind::Devantech << 8 << 0 << 0x40 << 0x80 << "75 | 6C";
    QTest::newRow("Devantech: every relay changes") << RelayKind::Devantech << 8 << 0 << 0x0f << 0xf0 << "5C F0";
    QTest::newRow("Devantech USB-RLY02, not known") << RelayKind::Devantech << 2 << 0 << -1 << 0x02 << "5C 02";
    QTest::newRow("Devantech USB-RLY02: relay 2 on") << RelayKind::Devantech << 2 << 0 << 0x01 << 0x03 << "66";
    QTest::newRow("Modbus, not known: eight coils written at once")
        << RelayKind::Modbus << 8 << 1 << -1 << 0xff << "01 0F 00 00 00 08 01 FF BE D5";
    QTest::newRow("Modbus, not known: all off") << RelayKind::Modbus << 8 << 1 << -1 << 0x00
                                               << "01 0F 00 00 00 08 01 00 FE 95";
    QTest::newRow("Modbus: coil 0 on") << RelayKind::Modbus << 8 << 1 << 0x00 << 0x01 << "01 05 00 00 FF 00 8C 3A";
    QTest::newRow("Modbus: one lamp to the next")
        << RelayKind::Modbus << 8 << 1 << 0x01 << 0x02 << "01 05 00 00 00 00 CD CA | " + frame("01 05 00 01 FF 00");
    QTest::newRow("Modbus at address 247: D7 back to D0")
        << RelayKind::Modbus << 8 << 247 << 0x80 << 0x01
        << frame("F7 05 00 00 FF 00") + " | " + frame("F7 05 00 07 00 00");
    QTest::newRow("Modbus with four coils, not known") << RelayKind::Modbus << 4 << 2 << -1 << 0x0a
                                                      << frame("02 0F 00 00 00 04 01 0A");
}

void TestRelayProtocols::transfers()
{
    QFETCH(RelayKind, kind);
    QFETCH(int, relays);
    QFETCH(int, address);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(QString, sent);
    const std::optional<std::uint8_t> known
        = before < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(before));
    const std::vector<RelayTransfer> transfers
        = relayTransfers(boardOf(kind, relays, address), known, static_cast<std::uint8_t>(after));
    QCOMPARE(shown(kind, transfers), sent);
}

void TestRelayProtocols::answers_data()
{
    QTest::addColumn<RelayKind>("kind");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("problem"); // for a whole answer; empty: the one due

    const QByteArray coilOn = bytesOf("01 05 00 00 FF 00 8C 3A");
    const QByteArray readEight = bytesOf("01 01 00 00 00 08 3D CC");
    const QByteArray allOff = bytesOf("01 0F 00 00 00 08 01 00 FE 95");
    QTest::newRow("Modbus: one coil written, its echo") << RelayKind::Modbus << coilOn << coilOn << true << "";
    QTest::newRow("Modbus: half of the echo") << RelayKind::Modbus << coilOn << coilOn.left(4) << false
                                             << "an answer of 4 bytes where 8 are due";
    QTest::newRow("Modbus: a wrong CRC") << RelayKind::Modbus << coilOn << bytesOf("01 05 00 00 FF 00 8C 3B") << true
                                        << "a wrong CRC (8C 3B where the bytes before it give 8C 3A)";
    QTest::newRow("Modbus: another coil in the echo") << RelayKind::Modbus << coilOn << withCrc("01 05 00 01 FF 00")
                                                     << true
                                                     << "not the echo of the request that writing one coil answers";
    QTest::newRow("Modbus: from another address, told at its first byte")
        << RelayKind::Modbus << coilOn << bytesOf("02") << true << "an answer of 1 byte, too short for a Modbus frame";
    QTest::newRow("Modbus: from another address") << RelayKind::Modbus << coilOn << withCrc("02 05 00 00 FF 00")
                                                 << true << "an answer from address 2, not 1";
    QTest::newRow("Modbus: an answer to another function") << RelayKind::Modbus << coilOn << withCrc("01 03 02 00 00")
                                                          << true << "an answer to function 03, not 05";
    QTest::newRow("Modbus: refused, illegal data address")
        << RelayKind::Modbus << coilOn << withCrc("01 85 02") << true
        << "it refused the request: exception 2, illegal data address: the board has no such coil";
    QTest::newRow("Modbus: refused, busy") << RelayKind::Modbus << coilOn << withCrc("01 85 06") << true
                                          << "it refused the request: exception 6, server device busy";
    QTest::newRow("Modbus: an exception cut short") << RelayKind::Modbus << coilOn << bytesOf("01 85 02 C3") << false
                                                   << "an answer of 4 bytes where 5 are due";
    QTest::newRow("Modbus: an exception with a wrong CRC")
        << RelayKind::Modbus << coilOn << bytesOf("01 85 02 00 00") << true
        << "a wrong CRC (00 00 where the bytes before it give C3 51)";
    QTest::newRow("Modbus: eight coils written") << RelayKind::Modbus << allOff << withCrc("01 0F 00 00 00 08") << true
                                                << "";
    QTest::newRow("Modbus: other coils written") << RelayKind::Modbus << allOff << withCrc("01 0F 00 00 00 04") << true
                                                << "not the coils written";
    QTest::newRow("Modbus: eight coils read") << RelayKind::Modbus << readEight << withCrc("01 01 01 05") << true << "";
    QTest::newRow("Modbus: two bytes for eight coils")
        << RelayKind::Modbus << readEight << withCrc("01 01 02 05 00") << true << "a byte count of 2 for 8 coils";
    QTest::newRow("Modbus: a byte count past the answer")
        << RelayKind::Modbus << readEight << bytesOf("01 01 FF 05") << false << "an answer of 4 bytes where 260 are due";
    QTest::newRow("Modbus: a byte after the frame")
        << RelayKind::Modbus << coilOn << coilOn + bytesOf("00") << true << "an answer of 9 bytes where 8 are due";

    const QByteArray on0 = "relay on 0\r";
    QTest::newRow("Numato: its echo and prompt") << RelayKind::Numato << on0 << QByteArray("relay on 0\n\r>") << true
                                                << "";
    QTest::newRow("Numato: the echo alone, no prompt yet") << RelayKind::Numato << on0 << QByteArray("relay on 0\n\r")
                                                          << false << "no prompt \">\"";
    QTest::newRow("Numato: a prompt, no echo") << RelayKind::Numato << on0 << QByteArray(">") << true
                                              << "its echo \"\" is not the line sent";
    QTest::newRow("Numato: another line's echo") << RelayKind::Numato << on0 << QByteArray("relay on 1\n\r>") << true
                                                << "its echo \"relay on 1\" is not the line sent";
    QTest::newRow("Numato: text after the echo")
        << RelayKind::Numato << on0 << QByteArray("relay on 0\n\rUnknown command\n\r>") << true
        << "text after its echo of the line: \"Unknown command\"";
    QTest::newRow("Numato: more after the prompt") << RelayKind::Numato << on0 << QByteArray("relay on 0\n\r>>>")
                                                  << true << "more after its prompt \">\": \">>\"";
    QTest::newRow("Numato: an echo with escapes")
        << RelayKind::Numato << on0 << QByteArray("\x1b]0;relay on 0\x07\n\r>") << true
        << "its echo \"\\e]0;relay on 0\\x07\" is not the line sent";

    const QByteArray version = bytesOf("5A");
    QTest::newRow("Devantech: USB-RLY08's ID and firmware") << RelayKind::Devantech << version << bytesOf("08 02")
                                                           << true << "";
    QTest::newRow("Devantech: one byte of two") << RelayKind::Devantech << version << bytesOf("08") << false
                                               << "an answer of 1 byte where 2 are due";
    QTest::newRow("Devantech: three bytes") << RelayKind::Devantech << version << bytesOf("08 02 00") << true
                                           << "an answer of 3 bytes where 2 are due";
    QTest::newRow("Devantech: another module of the maker's")
        << RelayKind::Devantech << version << bytesOf("07 05") << true
        << "module ID 7, which is no relay module known (USB-RLY08: 8, USB-RLY16: 9, USB-RLY02: 10, USB-RLY16L: 15)";
}

void TestRelayProtocols::answers()
{
    QFETCH(RelayKind, kind);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(bool, whole);
    QFETCH(QString, problem);
    QVERIFY(serialAnswerAwaited(kind, view(request)));
    QCOMPARE(serialAnswerWhole(kind, view(request), view(answer)), whole);
    QCOMPARE(text(serialAnswerProblem(kind, view(request), view(answer))), problem);
    // The answer due is whole at its last byte, not before: what came by
    // then is judged, and a link that takes the rest when whole sees it all.
    for (qsizetype size = 0; problem.isEmpty() && size < answer.size(); ++size)
        QVERIFY2(!serialAnswerWhole(kind, view(request), view(answer.left(size))),
                 qPrintable(QString("whole at %1 bytes").arg(size)));
}

void TestRelayProtocols::lcusStatus_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("relays"); // 0: none told
    QTest::addColumn<bool>("whole");
    QTest::newRow("eight relays, four on") << bytesOf("01 01 01 01 00 00 00 00") << 8 << true;
    QTest::newRow("four relays") << bytesOf("00 01 00 00") << 4 << false;
    QTest::newRow("sixteen bytes: eight driven") << QByteArray(16, '\0') << 8 << true;
    QTest::newRow("seventeen bytes") << QByteArray(17, '\0') << 0 << false;
    QTest::newRow("a byte 02") << bytesOf("01 02") << 0 << false;
    QTest::newRow("two lines") << QByteArray("CH1:OFF\r\nCH2:ON\r\n") << 2 << false;
    QTest::newRow("lines in lower case, blanks around, bare NL") << QByteArray(" ch1: on \nch2:off\n") << 2 << false;
    QTest::newRow("lines in HID reports padded with NUL")
        << QByteArray("CH1:OFF\n\0\0\0CH2:OFF\n\0\0", 20) << 2 << false;
    QTest::newRow("eight lines") << QByteArray("CH1:ON\nCH2:ON\nCH3:ON\nCH4:ON\nCH5:ON\nCH6:ON\nCH7:ON\nCH8:OFF") << 8
                                 << true;
    QTest::newRow("a line out of order") << QByteArray("CH2:ON\r\n") << 0 << false;
    QTest::newRow("a state unknown") << QByteArray("CH1:MAYBE\r\n") << 0 << false;
    QTest::newRow("text") << QByteArray("\x1b[2Jhello") << 0 << false;
    QTest::newRow("nothing") << QByteArray() << 0 << false;
}

void TestRelayProtocols::lcusStatus()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, relays);
    QFETCH(bool, whole);
    QCOMPARE(lcusStatusRelays(view(answer)).value_or(0), relays);
    QCOMPARE(lcusStatusWhole(view(answer)), whole);
    QCOMPARE(serialAnswerWhole(RelayKind::LcusSerial, view(bytesOf("FF")), view(answer)), whole);
}

void TestRelayProtocols::hidDescriptors_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<int>("size");
    // Usage page FF00, application collection, 8-bit fields.
    const QByteArray head = bytesOf("06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08");
    QTest::newRow("eight bytes out") << head + bytesOf("95 08 09 01 91 02 C0") << 8;
    QTest::newRow("64 in, 4 out") << head + bytesOf("95 40 09 01 81 02 95 04 09 01 91 02 C0") << 4;
    QTest::newRow("out in two fields") << head + bytesOf("95 02 91 02 75 01 95 10 91 02 C0") << 4;
    QTest::newRow("a numbered report only") << head + bytesOf("85 01 95 08 91 02 C0") << 0;
    QTest::newRow("push and pop keep the fields' size")
        << head + bytesOf("A4 75 01 95 03 B4 95 02 91 02 C0") << 2;
    QTest::newRow("a long item skipped") << bytesOf("FE 02 00 AA BB") + head + bytesOf("95 01 91 02") << 1;
    QTest::newRow("two-byte count") << head + bytesOf("96 00 01 91 02") << 256;
    QTest::newRow("cut short") << head + bytesOf("95 08 09") << 0;
    QTest::newRow("nothing") << QByteArray() << 0;
}

void TestRelayProtocols::hidDescriptors()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(int, size);
    QCOMPARE(hidOutputReportSize(view(descriptor)), size);
}

void TestRelayProtocols::modbusCoils_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("coils");
    QTest::newRow("eight") << 8 << withCrc("05 01 01 00") << 8;
    QTest::newRow("four") << 4 << withCrc("05 01 01 0F") << 4;
    QTest::newRow("no such coil") << 8 << withCrc("05 81 02") << 0;
    QTest::newRow("another exception") << 8 << withCrc("05 81 04") << -1;
    QTest::newRow("a wrong CRC") << 8 << bytesOf("05 01 01 00 00 00") << -1;
    QTest::newRow("nothing") << 8 << QByteArray() << -1;
}

void TestRelayProtocols::modbusCoils()
{
    QFETCH(int, count);
    QFETCH(QByteArray, answer);
    QFETCH(int, coils);
    const RelayTransfer request = modbusReadCoils(5, count);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(request.bytes.data()), request.size),
             withCrc(QString("05 01 00 00 00 %1").arg(count, 2, 16, QChar('0')).toLatin1()));
    QCOMPARE(modbusCoilsAnswered(request.view(), view(answer)), coils);
}

void TestRelayProtocols::devantechModules()
{
    const std::pair<int, int> modules[] = {{8, 8}, {9, 8}, {10, 2}, {15, 8}, {7, 0}, {0, 0}, {255, 0}};
    for (const auto &[id, relays] : modules)
        QCOMPARE(devantechRelays(id), relays);
}

void TestRelayProtocols::bytesInMessages_data()
{
    QTest::addColumn<RelayKind>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("hex") << RelayKind::Modbus << bytesOf("01 05 00 00 ff 00 8c 3a") << "01 05 00 00 FF 00 8C 3A";
    QTest::newRow("sixteen at most")
        << RelayKind::LcusSerial << QByteArray(300, 'A')
        << "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 ... (300 bytes)";
    QTest::newRow("a Numato line, escaped") << RelayKind::Numato << QByteArray("relay on 0\r\x1b[2J")
                                           << "\"relay on 0\\r\\e[2J\"";
}

void TestRelayProtocols::bytesInMessages()
{
    QFETCH(RelayKind, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(text(shownBytes(kind, view(bytes))), shown);
}

QTEST_APPLESS_MAIN(TestRelayProtocols)
#include "test_relay_protocols.moc"
