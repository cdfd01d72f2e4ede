// The relay port's rules: its configuration, the choice of board, the
// transfers that reach each value, its messages, and the port itself on
// boards of the test's own in place of the USB stack.
#include "tests/config_example.h"
#include "vb32io/relay/relay_config.h"
#include "vb32io/relay/relay_faults.h"
#include "vb32io/relay/relay_port.h"
#include "vb32io/relay/relay_protocols.h"
#include "vb32io/vb32io.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

namespace {

const QString HowTo = QString::fromStdString(relayConfigHowTo());
const ConfigSource FromVariable{"VB32IO_RELAY", true, "/home/lamp/.config/vireluce/relay.conf"};
const ConfigSource FromFile{"VB32IO_RELAY", false, "/home/lamp/.config/vireluce/relay.conf"};

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

RelayBoard ftdi(const std::string &serial, const std::string &path)
{
    RelayBoard board;
    board.kind = RelayKind::Ftdi;
    board.serial = serial;
    board.path = path;
    board.product = "FT245R USB FIFO";
    board.usbNode = "/dev/bus/usb/001/002";
    return board;
}

RelayBoard hid(const std::string &serial, const std::string &path, int relays = 8)
{
    RelayBoard board;
    board.kind = RelayKind::Hid;
    board.serial = serial;
    board.path = path;
    board.product = "USBRelay" + std::to_string(relays);
    board.relays = relays;
    board.usbNode = "/dev/bus/usb/001/003";
    board.hidNode = "/dev/hidraw0";
    return board;
}

// An LCUS HID board (no strings, no serial) whose output report, as its
// descriptor gives it, is reportSize bytes long.
RelayBoard lcusHid(const std::string &path, int reportSize = 8)
{
    RelayBoard board;
    board.kind = RelayKind::LcusHid;
    board.path = path;
    board.usbNode = "/dev/bus/usb/001/005";
    board.hidNode = "/dev/hidraw1";
    board.reportSize = reportSize;
    return board;
}

// A Ucreatefun board: every one says serial A0001.
RelayBoard ucreatefun(const std::string &path)
{
    RelayBoard board;
    board.kind = RelayKind::Ucreatefun;
    board.serial = "A0001";
    board.path = path;
    board.product = "HIDRelay";
    board.usbNode = "/dev/bus/usb/001/006";
    board.hidNode = "/dev/hidraw2";
    board.reportSize = 8;
    return board;
}

// A board on a serial port.
RelayBoard serialBoard(RelayKind kind, const std::string &path, const std::string &tty, const std::string &product = {},
                       const std::string &serial = {})
{
    RelayBoard board;
    board.kind = kind;
    board.path = path;
    board.ttyNode = tty;
    board.product = product;
    board.serial = serial;
    return board;
}

// A USB serial adapter, for a Modbus board.
RelayBoard adapter(const std::string &serial, const std::string &path, const std::string &tty)
{
    RelayBoard board;
    board.serial = serial;
    board.path = path;
    board.product = "FT232R USB UART";
    board.vendorId = 0x0403;
    board.productId = 0x6001;
    board.ttyNode = tty;
    return board;
}

// "on 3", "off 1", "all on", "pins 0x05": what a transfer does.
QString shown(const RelayTransfer &transfer)
{
    if (transfer.size == 1)
        return QString("pins 0x%1").arg(transfer.bytes[0], 2, 16, QChar('0'));
    const auto rest = [&] {
        for (int i = 2; i < transfer.size; ++i)
            if (transfer.bytes[i] != 0)
                return QString(" +junk");
        return transfer.size == 8 ? QString() : QString(" size %1").arg(transfer.size);
    };
    switch (transfer.bytes[0]) {
    case HidRelayOn:
        return QString("on %1").arg(transfer.bytes[1]) + rest();
    case HidRelayOff:
        return QString("off %1").arg(transfer.bytes[1]) + rest();
    case HidAllOn:
        return "all on" + rest();
    case HidAllOff:
        return "all off" + rest();
    }
    return QString("unknown 0x%1").arg(transfer.bytes[0], 2, 16, QChar('0'));
}

QString shown(const std::vector<RelayTransfer> &transfers)
{
    QStringList list;
    for (const RelayTransfer &transfer : transfers)
        list << shown(transfer);
    return list.join(", ");
}

// A board of the test's own behind the port's seam to the USB libraries:
// it takes each library call as a board of its kind does, keeps its
// relays, and notes each call: "bitmode ff 01" (the pins driven, the
// mode), "pins 04", "states?", "on 3", "all off". A call the board would
// not take is noted with what it was ("report 1 of 8 bytes") and refused;
// a call on the thread that writes, which must never wait for a board, is
// noted as such. The board's own facts are written out here, not taken
// from the port's.
struct FakeBoard {
    std::mutex lock;
    std::condition_variable changed;
    RelayBoard board;
    std::uint8_t relays = 0; // as switched
    std::uint8_t pins = 0;   // the pins an FTDI board drives (the others are inputs)...
    std::uint8_t mode = 0;   // ...and its mode: 0 (reset) makes it a serial port
    QStringList calls;
    bool wrong = false;      // a call refused, or made on the writing thread
    bool failed = false;     // a call failed
    const std::thread::id writer = std::this_thread::get_id();
    int arrived = 0;         // the calls so far
    int holdFrom = -1;       // the call (from 0) from which each waits until let go (10 s at most); -1: none
    int waiting = 0;         // calls held
    int failFrom = -1;       // the call (from 0) from which each fails...
    QString failure = "LIBUSB_ERROR_NO_DEVICE"; // ...with this reason...
    int stallMs = 0;         // ...after this long, as a library's timeout
    int presentAnswers = -1; // how often present() answers that it is there before it is not; -1: always
    bool closed = false;     // the link was closed
    int slowMs = 0;          // how long each call takes
    bool openHeld = false;   // opening waits until let go (10 s at most)...
    std::string lateFault;   // ...and then fails with this message, if set
    int has = 8;             // the relays it has, which an LCUS HID board tells in its input reports...
    bool tells = true;       // ...when it answers its status query
    std::vector<QByteArray> inputs; // input reports not yet read

    // One call, noted as note; done does what it asks, false when the
    // board refuses it.
    std::string call(QString note, const std::function<bool()> &done)
    {
        std::unique_lock hold(lock);
        const int index = arrived++;
        if (std::this_thread::get_id() == writer) {
            note += " on the writing thread";
            wrong = true;
        } else if (holdFrom >= 0 && index >= holdFrom) {
            ++waiting;
            changed.notify_all();
            if (!changed.wait_for(hold, std::chrono::seconds(10), [this] { return holdFrom < 0; })) {
                note += " held to the end of the test's patience";
                wrong = true;
                holdFrom = -1;
            }
            --waiting;
        }
        if (slowMs > 0) {
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
            hold.lock();
        }
        std::string reason;
        if (failFrom >= 0 && index >= failFrom) {
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
            hold.lock();
            note += " failed";
            failed = true;
            reason = failure.toStdString();
        } else if (!done()) {
            note += " refused";
            wrong = true;
            reason = "Broken pipe"; // a stall
        }
        calls << note;
        changed.notify_all();
        return reason;
    }

    // Waits at most 10 s for done, or for a wrong call, which the notes show.
    template <typename Done>
    bool waitFor(Done done)
    {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return wrong || done(); });
    }

    void release()
    {
        std::lock_guard hold(lock);
        holdFrom = -1;
        openHeld = false;
        changed.notify_all();
    }

    QString shownCalls()
    {
        std::lock_guard hold(lock);
        return calls.join(", ");
    }
};

QString hex(std::span<const std::uint8_t> bytes)
{
    QStringList list;
    for (const std::uint8_t byte : bytes)
        list << QString("%1").arg(byte, 2, 16, QChar('0'));
    return list.join(' ');
}

// A USBRelay board (V-USB) has one feature report, unnumbered, of eight
// bytes: hidapi's buffer is the number 0 and those eight.
constexpr std::size_t BoardReport = 8;

bool boardsReport(std::span<const std::uint8_t> report)
{
    return report.size() == 1 + BoardReport && report[0] == 0;
}

QString reportShape(std::span<const std::uint8_t> report)
{
    return QString("report %1 of %2 bytes").arg(report.empty() ? -1 : report[0]).arg(int(report.size()) - 1);
}

class FakeLink : public RelayBoardLink {
public:
    explicit FakeLink(std::shared_ptr<FakeBoard> board) : m_board(std::move(board)) {}
    ~FakeLink() override
    {
        std::lock_guard hold(m_board->lock);
        m_board->closed = true;
        m_board->changed.notify_all();
    }

    // An FT245R's SIO_SET_BITMODE: bit-bang is mode 1; a byte then sets
    // the pins driven.
    std::string setBitmode(std::uint8_t pins, std::uint8_t mode) override
    {
        return m_board->call(QString("bitmode %1").arg(hex(std::array{pins, mode})), [&] {
            m_board->pins = pins;
            m_board->mode = mode;
            return isFtdi();
        });
    }

    std::string writeData(std::span<const std::uint8_t> bytes) override
    {
        return m_board->call("pins " + hex(bytes), [&] {
            if (m_board->mode == 0x01 && !bytes.empty())
                m_board->relays = bytes.back() & m_board->pins;
            return isFtdi();
        });
    }

    std::string sendFeatureReport(std::span<const std::uint8_t> report) override
    {
        if (!boardsReport(report))
            return m_board->call(reportShape(report), [] { return false; });
        RelayTransfer command;
        std::copy(report.begin() + 1, report.end(), command.bytes.begin());
        command.size = BoardReport;
        return m_board->call(shown(command), [&] {
            const std::uint8_t n = report[2];
            const std::uint8_t bit = n >= 1 && n <= 8 ? 1u << (n - 1) : 0;
            std::uint8_t &relays = m_board->relays;
            const std::uint8_t all = static_cast<std::uint8_t>((1u << m_board->board.relays) - 1);
            relays = report[1] == 0xff ? relays | bit : report[1] == 0xfd ? relays & ~bit
                   : report[1] == 0xfe ? all : report[1] == 0xfc ? 0 : relays;
            return !isFtdi();
        });
    }

    // Its serial in the first five bytes, its relays in the eighth.
    int getFeatureReport(std::span<std::uint8_t> report) override
    {
        int got = -1;
        const QString note = boardsReport(report) ? QString("states?") : "states? " + reportShape(report);
        const std::string reason = m_board->call(note, [&] {
            if (isFtdi() || !boardsReport(report))
                return false;
            std::copy_n(m_board->board.serial.begin(), std::min<std::size_t>(m_board->board.serial.size(), 5),
                        report.begin() + 1);
            report[8] = m_board->relays;
            got = static_cast<int>(report.size());
            return true;
        });
        return reason.empty() ? got : -1;
    }

    // An output report: report 0, of the length the board's descriptor
    // gives (a report of another length is noted with it). An LCUS HID
    // board takes A0, the relay, its state and their sum, and answers its
    // status query (relay 0F, state 2) with lines CHn:ON or CHn:OFF in
    // input reports of eight bytes; a Ucreatefun board takes one byte.
    std::string writeReport(std::span<const std::uint8_t> report) override
    {
        const std::span<const std::uint8_t> data = report.empty() ? report : report.subspan(1);
        const std::size_t length = static_cast<std::size_t>(m_board->board.reportSize);
        const QString size = data.size() == length ? QString() : QString(" (%1 bytes)").arg(data.size());
        const bool numbered = !report.empty() && report[0] != 0;
        if (m_board->board.kind == RelayKind::Ucreatefun) {
            const std::uint8_t code = data.empty() ? 0 : data[0];
            const int n = code & 0x0f;
            const bool on = (code & 0xf0) == 0xf0;
            const QString note = n == 9 ? QString(on ? "all on" : "all off") : QString(on ? "on %1" : "off %1").arg(n);
            return m_board->call(note + size, [&] {
                if (numbered || n < 1 || n > 9 || (code & 0xf0 && !on))
                    return false;
                const std::uint8_t all = static_cast<std::uint8_t>((1u << m_board->has) - 1);
                const std::uint8_t bit = n == 9 ? all : static_cast<std::uint8_t>(1u << (n - 1));
                m_board->relays = on ? m_board->relays | bit : m_board->relays & ~bit;
                return true;
            });
        }
        const bool command = data.size() >= 4 && data[0] == 0xa0 && data[3] == ((0xa0 + data[1] + data[2]) & 0xff);
        const int n = data.size() >= 2 ? data[1] : 0;
        const int state = data.size() >= 3 ? data[2] : -1;
        const QString note = !command ? "not a command" : n == 0x0f && state == 2 ? "states?"
                                                        : QString(state ? "on %1" : "off %1").arg(n);
        return m_board->call(note + size, [&] {
            if (numbered || m_board->board.kind != RelayKind::LcusHid || !command)
                return false;
            if (n == 0x0f && state == 2) {
                if (m_board->tells) {
                    QByteArray lines;
                    for (int relay = 1; relay <= m_board->has; ++relay)
                        lines += QString("CH%1:%2\n").arg(relay).arg(m_board->relays >> (relay - 1) & 1 ? "ON" : "OFF").toLatin1();
                    for (qsizetype at = 0; at < lines.size(); at += 8)
                        m_board->inputs.push_back(lines.mid(at, 8).leftJustified(8, '\0'));
                }
                return true;
            }
            if (n < 1 || n > m_board->has || state > 1)
                return false;
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << (n - 1));
            m_board->relays = state ? m_board->relays | bit : m_board->relays & ~bit;
            return true;
        });
    }

    // The next input report, at once or never: the board's answers are
    // queued by then.
    int readReport(std::span<std::uint8_t> report, int ms) override
    {
        std::unique_lock hold(m_board->lock);
        if (m_board->inputs.empty()) {
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return 0;
        }
        const QByteArray next = m_board->inputs.front();
        m_board->inputs.erase(m_board->inputs.begin());
        const std::size_t size = std::min<std::size_t>(report.size(), next.size());
        std::copy_n(next.constData(), size, report.begin());
        return static_cast<int>(size);
    }

    bool present() override
    {
        std::lock_guard hold(m_board->lock);
        if (m_board->presentAnswers == 0)
            return false;
        if (m_board->presentAnswers > 0)
            --m_board->presentAnswers;
        return true;
    }

private:
    bool isFtdi() const { return m_board->board.kind == RelayKind::Ftdi; }

    std::shared_ptr<FakeBoard> m_board;
};

class FakeDevices : public RelayDevices {
public:
    FakeDevices(std::vector<std::shared_ptr<FakeBoard>> boards, std::string openFault = {})
        : m_boards(std::move(boards)), m_openFault(std::move(openFault))
    {
    }
    std::vector<RelayBoard> boards() override
    {
        std::vector<RelayBoard> list;
        for (const auto &board : m_boards)
            list.push_back(board->board);
        return list;
    }
    // Boards of the test's are no serial adapters.
    std::vector<RelayBoard> serialAdapters() override { return {}; }
    std::unique_ptr<RelayBoardLink> open(const RelayBoard &board, std::string &fault) override
    {
        if (!m_openFault.empty()) {
            fault = m_openFault;
            return nullptr;
        }
        for (const auto &fake : m_boards)
            if (fake->board.path == board.path) {
                std::unique_lock hold(fake->lock);
                fake->changed.wait_for(hold, std::chrono::seconds(10), [&] { return !fake->openHeld; });
                if (!fake->lateFault.empty()) {
                    fault = fake->lateFault;
                    return nullptr;
                }
                return std::make_unique<FakeLink>(fake);
            }
        fault = "not a board of the test's";
        return nullptr;
    }

private:
    std::vector<std::shared_ptr<FakeBoard>> m_boards;
    std::string m_openFault;
};

std::shared_ptr<FakeBoard> fakeBoard(const RelayBoard &board, std::uint8_t relays = 0)
{
    auto fake = std::make_shared<FakeBoard>();
    fake->board = board;
    fake->relays = relays;
    return fake;
}

// A port on the boards with the configuration config (empty: none at all,
// no variable and no file).
std::unique_ptr<RelayPort> portOn(std::vector<std::shared_ptr<FakeBoard>> boards, const QTemporaryDir &home,
                                  const char *config = nullptr, std::string openFault = {})
{
    static std::string path;
    path = home.path().toStdString();
    return std::make_unique<RelayPort>(std::make_unique<FakeDevices>(std::move(boards), std::move(openFault)),
                                       RelayEnvironment{config, path.c_str(), path.c_str()});
}

} // namespace

Q_DECLARE_METATYPE(RelayKind)

class TestRelayConfig : public QObject {
    Q_OBJECT
private slots:
    void source();
    void configurations_data();
    void configurations();
    void theExampleIsComplete();
    void relayCounts_data();
    void relayCounts();
    void choices_data();
    void choices();
    void transfers_data();
    void transfers();
    void hidReports();
    void messages_data();
    void messages();
    void rights_data();
    void rights();
    void serialRights_data();
    void serialRights();
    void kinds_data();
    void kinds();
    void theBoardFollowsEachWrite_data();
    void theBoardFollowsEachWrite();
    void aNewerValueReplacesOneNotSent();
    void theFirstWriteWaitsAtMostItsBound_data();
    void theFirstWriteWaitsAtMostItsBound();
    void aBoardSlowToOpenIsWaitedForAtMostTheBound_data();
    void aBoardSlowToOpenIsWaitedForAtMostTheBound();
    void theLastValueIsSentAtTheEnd();
    void theEndBeginsNoValueItCannotFinish_data();
    void theEndBeginsNoValueItCannotFinish();
    void theEndWaitsAtMostItsBound_data();
    void theEndWaitsAtMostItsBound();
    void aFailedBoardIsToldOnceAndLeftAlone_data();
    void aFailedBoardIsToldOnceAndLeftAlone();
    void refusalsSendNothing_data();
    void refusalsSendNothing();
};

void TestRelayConfig::source()
{
    const ConfigSource variable = relayConfigSource("serial=AB", "/cfg", "/home/u");
    QVERIFY(variable.fromEnvironment);
    QCOMPARE(text(variable.name()), QString("VB32IO_RELAY"));
    const ConfigSource file = relayConfigSource(nullptr, "/cfg", "/home/u");
    QVERIFY(!file.fromEnvironment);
    QCOMPARE(text(file.name()), QString("/cfg/vireluce/relay.conf"));
}

void TestRelayConfig::configurations_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("read"); // the wish, "only board", or the refusal before ". " and the how-to

    const QString file = "/home/lamp/.config/vireluce/relay.conf";
    QTest::newRow("by serial") << false << "serial=A50285BI" << "serial A50285BI";
    QTest::newRow("by path, in a file with a comment")
        << true << "# the board by the door\npath = 1-1.4\n" << "path 1-1.4";
    QTest::newRow("a HID serial, blanks around it") << false << "serial = QWERT " << "serial QWERT";
    QTest::newRow("nothing but a comment: the only board") << true << "# later\n" << "only board";
    QTest::newRow("both") << false << "serial=A1; path=1-2"
                          << "VB32IO_RELAY: name the board by its serial or by its path, not both";
    QTest::newRow("a misspelt setting, on its line")
        << true << "\nserail=A1\n"
        << file + ", line 2: unknown setting \"serail\" (the settings are serial, path and modbus)";
    QTest::newRow("a serial twice") << false << "serial=A1; serial=A2" << "VB32IO_RELAY: \"serial\" is set twice";
    QTest::newRow("an empty path") << false << "path=" << "VB32IO_RELAY: \"path\" is empty";
    QTest::newRow("not a setting") << false << "A50285BI"
                                   << "VB32IO_RELAY: \"A50285BI\" is not a setting of the form key=value";
    QTest::newRow("a Modbus board on the only adapter") << false << "modbus = 5" << "modbus 5";
    QTest::newRow("a Modbus board, its adapter by path")
        << true << "modbus=1\npath=1-1.4 # the RS485 stick\n" << "modbus 1, path 1-1.4";
    QTest::newRow("a Modbus board, its adapter by serial") << false << "serial=A9; modbus=247" << "modbus 247, serial A9";
    const QString notAnAddress = "\" is not a Modbus address from 1 to 247";
    QTest::newRow("address 0, the broadcast") << false << "modbus=0" << "VB32IO_RELAY: modbus \"0" + notAnAddress;
    QTest::newRow("address 248") << false << "modbus=248" << "VB32IO_RELAY: modbus \"248" + notAnAddress;
    QTest::newRow("an address in hex") << true << "modbus=0x10" << file + ": modbus \"0x10" + notAnAddress;
    QTest::newRow("a negative address") << false << "modbus=-1" << "VB32IO_RELAY: modbus \"-1" + notAnAddress;
    QTest::newRow("an address with a sign") << false << "modbus=+5" << "VB32IO_RELAY: modbus \"+5" + notAnAddress;
    QTest::newRow("an address and more") << false << "modbus=5 6" << "VB32IO_RELAY: modbus \"5 6" + notAnAddress;
    QTest::newRow("an address past any int")
        << false << "modbus=99999999999" << "VB32IO_RELAY: modbus \"99999999999" + notAnAddress;
    QTest::newRow("an address with escapes")
        << false << "modbus=\x1b[2J" << "VB32IO_RELAY: modbus \"\\e[2J" + notAnAddress;
    QTest::newRow("two addresses") << false << "modbus=1; modbus=2" << "VB32IO_RELAY: \"modbus\" is set twice";
    QTest::newRow("an adapter by serial and path")
        << false << "modbus=1; serial=A9; path=1-2"
        << "VB32IO_RELAY: name the board by its serial or by its path, not both";
}

void TestRelayConfig::configurations()
{
    QFETCH(bool, fromFile);
    QFETCH(QString, config);
    QFETCH(QString, read);
    const RelayConfigReading reading = readRelayConfig(config.toStdString(), fromFile ? FromFile : FromVariable);
    if (!reading.error.empty()) {
        QVERIFY(!reading.wish);
        QCOMPARE(text(reading.error), read + ". " + HowTo);
    } else if (!reading.wish) {
        QCOMPARE(QString("only board"), read);
    } else {
        const RelayWish &wish = *reading.wish;
        QVERIFY(wish.serial.empty() || wish.path.empty());
        QStringList parts;
        if (wish.modbus != 0)
            parts << QString("modbus %1").arg(wish.modbus);
        if (!wish.path.empty())
            parts << "path " + text(wish.path);
        if (!wish.serial.empty())
            parts << "serial " + text(wish.serial);
        QCOMPARE(parts.join(", "), read);
    }
}

void TestRelayConfig::theExampleIsComplete()
{
    // Every refusal ends with this example: it must itself be accepted.
    const std::string example = configExample(relayConfigHowTo());
    QVERIFY(!example.empty());
    const RelayConfigReading reading = readRelayConfig(example, FromVariable);
    QVERIFY2(reading.wish, reading.error.c_str());
    QCOMPARE(text(reading.wish->serial), QString("A50285BI"));
}

void TestRelayConfig::relayCounts_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("relayBoard");
    QTest::addColumn<int>("relays");
    QTest::newRow("eight") << "USBRelay8" << true << 8;
    QTest::newRow("four") << "USBRelay4" << true << 4;
    QTest::newRow("two") << "USBRelay2" << true << 2;
    QTest::newRow("one") << "USBRelay1" << true << 1;
    QTest::newRow("nine is no count") << "USBRelay9" << true << 8;
    QTest::newRow("zero is no count") << "USBRelay0" << true << 8;
    QTest::newRow("no count") << "USBRelay" << true << 8;
    QTest::newRow("another device on the shared id") << "DigiSpark" << false << 8;
    QTest::newRow("lower case") << "usbrelay8" << false << 8;
}

void TestRelayConfig::relayCounts()
{
    QFETCH(QString, product);
    QFETCH(bool, relayBoard);
    QFETCH(int, relays);
    QCOMPARE(isHidRelayProduct(product.toStdString()), relayBoard);
    if (relayBoard)
        QCOMPARE(hidRelayCount(product.toStdString()), relays);
}

void TestRelayConfig::choices_data()
{
    QTest::addColumn<std::vector<RelayBoard>>("boards");
    QTest::addColumn<QString>("wish"); // "serial X", "path X", or empty
    QTest::addColumn<QString>("chosen"); // the board's path, or the whole refusal

    const RelayBoard a = ftdi("A50285BI", "1-1");
    const RelayBoard b = hid("QWERT", "1-2");
    const RelayBoard c = hid("", "3-1.4", 4);
    const RelayBoard twinA = ftdi("SAME1", "1-3");
    const RelayBoard twinB = ftdi("SAME1", "1-4");
    const RelayBoard odd = ftdi("A B;#", "2-1");
    const QString where = " in VB32IO_RELAY";
    const QString describeA = "FTDI bit-bang board, serial \"A50285BI\", USB path 1-1";
    const QString describeB = "HID relay board \"USBRelay8\", serial \"QWERT\", USB path 1-2";
    const QString describeC = "HID relay board \"USBRelay4\", no serial known, USB path 3-1.4";

    const QString none = "no relay board is plugged in: none with the USB id of a board this library drives, an "
                         "FTDI bit-bang board (0403:6001), a HID relay board (16c0:05df), an LCUS serial board "
                         "(1a86:7523) or HID board (5131:2007), a Ucreatefun board (0519:2018), a Numato module (2a19) "
                         "or a Devantech module (04d8:ffee); a Modbus board is named by its address (modbus=1). Plug "
                         "the board in (lsusb lists what is plugged in), then start again";
    QTest::newRow("none plugged in") << std::vector<RelayBoard>{} << "" << none;
    QTest::newRow("none plugged in, one named") << std::vector<RelayBoard>{} << "serial A1" << none;
    QTest::newRow("the only one") << std::vector<RelayBoard>{b} << "" << "1-2";
    QTest::newRow("by serial") << std::vector<RelayBoard>{a, b, c} << "serial QWERT" << "1-2";
    QTest::newRow("by path") << std::vector<RelayBoard>{a, b, c} << "path 3-1.4" << "3-1.4";
    QTest::newRow("a serial is not a path") << std::vector<RelayBoard>{a, b} << "path QWERT"
        << "no relay board with USB path \"QWERT\" (the board named" + where + ") is plugged in; the boards plugged "
           "in are " + describeA + ": serial=A50285BI; " + describeB + ": serial=QWERT. Plug it in or name another";
    QTest::newRow("the named one is not there") << std::vector<RelayBoard>{a} << "serial ZZZ"
        << "no relay board with serial \"ZZZ\" (the board named" + where + ") is plugged in; the board plugged in is "
           + describeA + ": serial=A50285BI. Plug it in or name another";
    QTest::newRow("several, none named: each with its line")
        << std::vector<RelayBoard>{a, b, c} << ""
        << "3 relay boards are plugged in: name the one for the lamps" + where + " with the line that picks it; "
           + describeA + ": serial=A50285BI; " + describeB + ": serial=QWERT; " + describeC + ": path=3-1.4";
    QTest::newRow("two with one serial: picked by path")
        << std::vector<RelayBoard>{twinA, twinB} << ""
        << "2 relay boards are plugged in: name the one for the lamps" + where
           + " with the line that picks it; FTDI bit-bang board, serial \"SAME1\", USB path 1-3: path=1-3; FTDI "
             "bit-bang board, serial \"SAME1\", USB path 1-4: path=1-4";
    QTest::newRow("that serial named") << std::vector<RelayBoard>{twinA, twinB} << "serial SAME1"
        << "2 relay boards have serial \"SAME1\" (the board named" + where
           + "): name one by its USB path instead; FTDI bit-bang board, serial \"SAME1\", USB path 1-3: path=1-3; "
             "FTDI bit-bang board, serial \"SAME1\", USB path 1-4: path=1-4";
    const RelayBoard adapterA = adapter("A9", "1-1", "/dev/ttyUSB0");
    RelayBoard adapterB = adapter("", "1-2", "/dev/ttyUSB1");
    adapterB.product = "USB Serial";
    adapterB.vendorId = 0x1a86;
    adapterB.productId = 0x7523;
    const QString onA = "Modbus relay board at address 5 on USB serial adapter \"FT232R USB UART\" (0403:6001) on "
                        "/dev/ttyUSB0, serial \"A9\", USB path 1-1";
    const QString onB = "Modbus relay board at address 5 on USB serial adapter \"USB Serial\" (1a86:7523) on "
                        "/dev/ttyUSB1, no serial known, USB path 1-2";
    QTest::newRow("a Modbus board on the only adapter") << std::vector<RelayBoard>{adapterB} << "modbus 5" << "1-2";
    QTest::newRow("a Modbus board, its adapter by path")
        << std::vector<RelayBoard>{adapterA, adapterB} << "modbus 5 path 1-2" << "1-2";
    QTest::newRow("a Modbus board, its adapter by serial")
        << std::vector<RelayBoard>{adapterA, adapterB} << "modbus 5 serial A9" << "1-1";
    QTest::newRow("a Modbus board, no adapter")
        << std::vector<RelayBoard>{} << "modbus 5"
        << "no USB serial adapter is plugged in for the Modbus relay board at address 5 (named in VB32IO_RELAY): no "
           "USB device has a serial port (/dev/ttyUSB*, /dev/ttyACM*). Plug the adapter in (lsusb lists what is "
           "plugged in), then start again";
    QTest::newRow("a Modbus board, two adapters, none named")
        << std::vector<RelayBoard>{adapterA, adapterB} << "modbus 5"
        << "2 USB serial adapters are plugged in for the Modbus relay board at address 5 (named in VB32IO_RELAY): "
           "name the one for the lamps with the line that picks it; " + onA + ": modbus=5; serial=A9; " + onB
               + ": modbus=5; path=1-2";
    QTest::newRow("a Modbus board, its adapter not there")
        << std::vector<RelayBoard>{adapterA} << "modbus 5 serial ZZ"
        << "no USB serial adapter with serial \"ZZ\" (the adapter named in VB32IO_RELAY) is plugged in; the adapter "
           "plugged in is " + onA + ": modbus=5; serial=A9. Plug it in or name another";
    QTest::newRow("a serial no setting can hold: by path")
        << std::vector<RelayBoard>{odd, a} << ""
        << "2 relay boards are plugged in: name the one for the lamps" + where
           + " with the line that picks it; FTDI bit-bang board, serial \"A B;#\", USB path 2-1: path=2-1; "
           + describeA + ": serial=A50285BI";
}

void TestRelayConfig::choices()
{
    QFETCH(std::vector<RelayBoard>, boards);
    QFETCH(QString, wish);
    QFETCH(QString, chosen);
    std::optional<RelayWish> wanted;
    const QStringList words = wish.split(' ', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < words.size(); i += 2) {
        if (!wanted)
            wanted = RelayWish{};
        if (words[i] == "modbus")
            wanted->modbus = words[i + 1].toInt();
        else
            (words[i] == "serial" ? wanted->serial : wanted->path) = words[i + 1].toStdString();
    }
    const RelayChoice choice = chooseRelayBoard(boards, wanted, FromVariable);
    QCOMPARE(choice.board ? text(choice.board->path) : text(choice.error), chosen);
    QCOMPARE(choice.error.empty(), bool(choice.board));
    // A Modbus board is the one at the address named, on the adapter.
    const int address = wanted ? wanted->modbus : 0;
    if (choice.board && address) {
        QCOMPARE(choice.board->kind, RelayKind::Modbus);
        QCOMPARE(choice.board->modbusAddress, address);
    }
    // Each line a refusal offers picks the board it stands beside.
    std::vector<RelayBoard> offered = boards;
    for (RelayBoard &board : offered)
        if (address) {
            board.kind = RelayKind::Modbus;
            board.modbusAddress = address;
        }
    if (!choice.board)
        for (const RelayBoard &board : offered) {
            const RelayConfigReading line = readRelayConfig(relayPickLine(board, offered), FromVariable);
            QVERIFY(line.wish);
            QCOMPARE(line.wish->modbus, address);
            const RelayChoice picked = chooseRelayBoard(boards, line.wish, FromVariable);
            QVERIFY2(picked.board, picked.error.c_str());
            QCOMPARE(text(picked.board->path), text(board.path));
        }
}

void TestRelayConfig::transfers_data()
{
    QTest::addColumn<int>("kind"); // 0 FTDI, 1 HID
    QTest::addColumn<int>("relays");
    QTest::addColumn<int>("before"); // -1: not known
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("transfers");
    QTest::newRow("FTDI, not known: the byte") << 0 << 8 << -1 << 0x00 << "pins 0x00";
    QTest::newRow("FTDI: the byte") << 0 << 8 << 0x01 << 0x82 << "pins 0x82";
    QTest::newRow("FTDI, unchanged: nothing") << 0 << 8 << 0x10 << 0x10 << "";
    QTest::newRow("HID: one lamp to the next") << 1 << 8 << 0x01 << 0x02 << "off 1, on 2";
    QTest::newRow("HID: D7 back to D0") << 1 << 8 << 0x80 << 0x01 << "on 1, off 8";
    QTest::newRow("HID: only the bits that change") << 1 << 8 << 0x0f << 0x3c << "off 1, off 2, on 5, on 6";
    QTest::newRow("HID, unchanged: nothing") << 1 << 8 << 0x40 << 0x40 << "";
    QTest::newRow("HID: every relay on at once") << 1 << 8 << 0x00 << 0xff << "all on";
    QTest::newRow("HID: every relay off at once") << 1 << 8 << 0xff << 0x00 << "all off";
    QTest::newRow("HID: every relay changes, not all one way")
        << 1 << 8 << 0x0f << 0xf0 << "off 1, off 2, off 3, off 4, on 5, on 6, on 7, on 8";
    QTest::newRow("HID, four relays: all on") << 1 << 4 << 0x00 << 0x0f << "all on";
    QTest::newRow("HID, four relays: one") << 1 << 4 << 0x00 << 0x04 << "on 3";
    QTest::newRow("HID, one relay: its own command") << 1 << 1 << 0x00 << 0x01 << "on 1";
    QTest::newRow("HID, not known: each relay set") << 1 << 2 << -1 << 0x02 << "off 1, on 2";
}

void TestRelayConfig::transfers()
{
    QFETCH(int, kind);
    QFETCH(int, relays);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(QString, transfers);
    const std::optional<std::uint8_t> known = before < 0 ? std::nullopt
                                                         : std::optional<std::uint8_t>(static_cast<std::uint8_t>(before));
    QCOMPARE(shown(relayTransfers(kind ? hid("QWERT", "1-2", relays) : ftdi("A1", "1-1"), known,
                                  static_cast<std::uint8_t>(after))),
             transfers);
}

void TestRelayConfig::hidReports()
{
    const std::uint8_t answer[8] = {'Q', 'W', 'E', 'R', 'T', 0, 0, 0x05};
    const std::optional<HidRelayReport> report = readHidRelayReport(answer, 8);
    QVERIFY(report);
    QCOMPARE(text(report->serial), QString("QWERT"));
    QCOMPARE(report->states, std::uint8_t(0x05));
    const std::uint8_t shortSerial[8] = {'A', 'B', 0, 'x', 'x', 0, 0, 0x80};
    QCOMPARE(text(readHidRelayReport(shortSerial, 8)->serial), QString("AB"));
    QVERIFY(!readHidRelayReport(answer, 7));
    QCOMPARE(relayMask(8), std::uint8_t(0xff));
    QCOMPARE(relayMask(4), std::uint8_t(0x0f));
    QCOMPARE(relayMask(1), std::uint8_t(0x01));
}

void TestRelayConfig::messages_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    const RelayBoard a = ftdi("A50285BI", "1-1");
    const QString describeA = "FTDI bit-bang board, serial \"A50285BI\", USB path 1-1";
    QTest::newRow("four relays")
        << text(missingRelaysNote(hid("QWERT", "1-2", 4)))
        << "HID relay board \"USBRelay4\", serial \"QWERT\", USB path 1-2 has 4 relays, for D0 to D3: D4 to D7 have "
           "no relay and their lamps stay dark";
    QTest::newRow("one relay")
        << text(missingRelaysNote(hid("QWERT", "1-2", 1)))
        << "HID relay board \"USBRelay1\", serial \"QWERT\", USB path 1-2 has 1 relay, for D0: D1 to D7 have no "
           "relay and their lamps stay dark";
    QTest::newRow("seven relays")
        << text(missingRelaysNote(hid("QWERT", "1-2", 7)))
        << "HID relay board \"USBRelay7\", serial \"QWERT\", USB path 1-2 has 7 relays, for D0 to D6: D7 has no "
           "relay and its lamp stays dark";
    QTest::newRow("eight relays: nothing to say") << text(missingRelaysNote(a)) << "";
    QTest::newRow("the only board")
        << text(onlyBoardNote(a, FromFile))
        << "no relay board named (VB32IO_RELAY is not set and /home/lamp/.config/vireluce/relay.conf names none): the "
           "lamps are on the only one plugged in, " + describeA;
    RelayBoard shady = hid("\x1b]0;", "1-2");
    shady.product = "USBRelay8\n";
    QTest::newRow("a board's own strings, escaped")
        << text(describeRelayBoard(shady)) << "HID relay board \"USBRelay8\\n\", serial \"\\e]0;\", USB path 1-2";
    QTest::newRow("held, by whom")
        << text(relayBusyMessage(a, "/dev/ttyUSB0", {"\"olad\" (pid 812)"}, RootWay::Sudo))
        << describeA + " is in use by another program: \"olad\" (pid 812) (through /dev/ttyUSB0); close it, then "
                       "start again";
    QTest::newRow("held, the system does not say by whom (sudo)")
        << text(relayBusyMessage(a, "/dev/bus/usb/001/002", {}, RootWay::Sudo))
        << describeA + " is in use by another program (through /dev/bus/usb/001/002), which the system does not name "
                       "to this user; find it with \"sudo fuser -v /dev/bus/usb/001/002\", close it, then start again";
    QTest::newRow("held, the system does not say by whom (su)")
        << text(relayBusyMessage(a, "/dev/hidraw1", {}, RootWay::Su))
        << describeA + " is in use by another program (through /dev/hidraw1), which the system does not name to this "
                       "user; find it with \"su - -c 'fuser -v /dev/hidraw1'\", close it, then start again";
    QTest::newRow("unplugged")
        << text(relayGoneMessage(a)) << describeA + " was unplugged while the lamps were on it; plug it in again, then start again";
    QTest::newRow("a failure, its reason escaped")
        << text(relayFailureMessage(a, "switch the relays", "usb bulk write failed\x1b[2J", RootWay::Sudo))
        << "cannot switch the relays on " + describeA + ": \"usb bulk write failed\\e[2J\"; the kernel's log may say "
                                                      "more (sudo dmesg)";
    QTest::newRow("another port")
        << text(otherPortMessage("relay", 0x379))
        << "the relay port drives the lamps of port 888 (0x378) only; refused a write to port 889 (0x379)";

    // How each family names itself: the product where it tells the model,
    // the serial port where it has one.
    RelayBoard lcus = serialBoard(RelayKind::LcusSerial, "1-3", "/dev/ttyUSB0", "USB Serial");
    lcus.relays = 2;
    QTest::newRow("an LCUS serial board") << text(describeRelayBoard(lcus))
                                          << "LCUS serial relay board on /dev/ttyUSB0, no serial known, USB path 1-3";
    QTest::newRow("an LCUS board of two relays")
        << text(missingRelaysNote(lcus))
        << "LCUS serial relay board on /dev/ttyUSB0, no serial known, USB path 1-3 has 2 relays, for D0 to D1: D2 to "
           "D7 have no relay and their lamps stay dark";
    QTest::newRow("an LCUS HID board") << text(describeRelayBoard(lcusHid("1-4")))
                                       << "LCUS HID relay board, no serial known, USB path 1-4";
    QTest::newRow("a Ucreatefun board") << text(describeRelayBoard(ucreatefun("1-5")))
                                        << "Ucreatefun HID relay board, serial \"A0001\", USB path 1-5";
    const RelayBoard numato
        = serialBoard(RelayKind::Numato, "2-1", "/dev/ttyACM0", "Numato Lab 8 Channel USB Relay Module", "NL00123");
    QTest::newRow("a Numato module")
        << text(describeRelayBoard(numato))
        << "Numato relay module \"Numato Lab 8 Channel USB Relay Module\" on /dev/ttyACM0, serial \"NL00123\", USB "
           "path 2-1";
    const RelayBoard devantech
        = serialBoard(RelayKind::Devantech, "2-1", "/dev/ttyACM0", "USB-RLY08C\x1b[2J", "00012345");
    QTest::newRow("a Devantech module, its product escaped")
        << text(describeRelayBoard(devantech))
        << "Devantech relay module \"USB-RLY08C\\e[2J\" on /dev/ttyACM0, serial \"00012345\", USB path 2-1";
    RelayBoard modbus = adapter("", "1-2", "/dev/ttyUSB1");
    modbus.kind = RelayKind::Modbus;
    modbus.modbusAddress = 17;
    const QString onAdapter = "Modbus relay board at address 17 on USB serial adapter \"FT232R USB UART\" (0403:6001) "
                              "on /dev/ttyUSB1, no serial known, USB path 1-2";
    QTest::newRow("a Modbus board") << text(describeRelayBoard(modbus)) << onAdapter;
    QTest::newRow("a Modbus board on the only adapter")
        << text(onlyBoardNote(modbus, FromVariable))
        << "no USB serial adapter named (VB32IO_RELAY names none): the Modbus board is on the only one plugged in, "
           + onAdapter;
    QTest::newRow("an LCUS status of no known form")
        << text(lcusStatusNote(lcus, "\"\\e[2J?\""))
        << "LCUS serial relay board on /dev/ttyUSB0, no serial known, USB path 1-3 answered its status query with "
           "\"\\e[2J?\", which is none of the forms known (a byte 00 or 01 for each relay, or a line CH1:OFF for "
           "each): its relays are driven as eight";
    QTest::newRow("a serial board that misbehaved")
        << text(relayAnswerMessage(modbus, "switch the relays", relayNoAnswerReason(modbus, "11 05 00 00 FF 00 8E AA",
                                                                                     std::chrono::milliseconds(500))))
        << "cannot switch the relays on " + onAdapter + ": it did not answer 11 05 00 00 FF 00 8E AA within 500 ms; "
           "check that the board has power, that its address is 17, that it speaks at 9600 baud, 8 data bits, no "
           "parity, 1 stop bit, and that the adapter's A and B go to the board's A and B";
}

void TestRelayConfig::messages()
{
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QCOMPARE(message, expected);
}

void TestRelayConfig::rights_data()
{
    QTest::addColumn<bool>("ruleInstalled");
    QTest::addColumn<QString>("ruleCopy");
    QTest::addColumn<QString>("group"); // the node's
    QTest::addColumn<bool>("inPlugdev");
    QTest::addColumn<bool>("plugdevInSession");
    QTest::addColumn<bool>("sudoer"); // sudo is the way, else su
    QTest::addColumn<QString>("fix"); // after the head

    const QString replug = "unplug the board and plug it in again (udev applies its rules when a board comes)";
    const QString what = "the rule that gives relay boards to group plugdev and to the user at the seat";
    const QString join = "add user lamp to group plugdev (sudo adduser lamp plugdev), then log out and in again";
    QTest::newRow("no rule, installed library, sudo")
        << false << "" << "root" << false << false << true
        << "no udev rule gives relay boards to this user. install the package vireluce-relay, which brings " + what
               + " (sudo apt install vireluce-relay), or, at the top of the source tree, its copy "
                 "packaging/60-vireluce-relay.rules (sudo install -m 0644 packaging/60-vireluce-relay.rules "
                 "/etc/udev/rules.d/60-vireluce-relay.rules && sudo udevadm control --reload); then " + replug
               + "; away from the seat (over ssh), also " + join + ", then start again";
    QTest::newRow("no rule, installed library, su")
        << false << "" << "root" << true << true << false
        << "no udev rule gives relay boards to this user. install the package vireluce-relay, which brings " + what
               + " (su - -c 'apt install vireluce-relay'), or, at the top of the source tree, its copy "
                 "packaging/60-vireluce-relay.rules (su -c 'install -m 0644 packaging/60-vireluce-relay.rules "
                 "/etc/udev/rules.d/60-vireluce-relay.rules && udevadm control --reload'); then " + replug
               + ", then start again";
    QTest::newRow("no rule, a library built from the sources")
        << false << "/home/lamp/src/vireluce/build/lib/vireluce/relay/60-vireluce-relay.rules" << "root" << true
        << true << false
        << "no udev rule gives relay boards to this user. install " + what + " from the build: su - -c 'install -m "
               "0644 /home/lamp/src/vireluce/build/lib/vireluce/relay/60-vireluce-relay.rules "
               "/etc/udev/rules.d/60-vireluce-relay.rules && udevadm control --reload'; then " + replug
               + ", then start again";
    QTest::newRow("the rule, not applied yet")
        << true << "" << "root" << true << true << true
        << "the rule 60-vireluce-relay.rules that gives relay boards to group plugdev and to the user at the seat is "
           "installed, but was not applied to this board: " + replug + ", then start again";
    QTest::newRow("the rule, away from the seat, not in plugdev")
        << true << "" << "plugdev" << false << false << true
        << "it is given to the user at the seat and to group plugdev, and this session is neither: " + join;
    QTest::newRow("the rule, in plugdev since this session began")
        << true << "" << "plugdev" << true << false << false
        << "user lamp is in group plugdev, but this session began before that: log out and in again";
}

void TestRelayConfig::rights()
{
    QFETCH(bool, ruleInstalled);
    QFETCH(QString, ruleCopy);
    QFETCH(QString, group);
    QFETCH(bool, inPlugdev);
    QFETCH(bool, plugdevInSession);
    QFETCH(bool, sudoer);
    QFETCH(QString, fix);
    RelayRights rights;
    rights.node.device = "/dev/hidraw0";
    rights.node.group = group.toStdString();
    rights.node.mode = group == "root" ? 0600 : 0660;
    rights.node.user = "lamp";
    rights.ruleInstalled = ruleInstalled;
    rights.ruleCopy = ruleCopy.toStdString();
    rights.inPlugdev = inPlugdev;
    rights.plugdevInSession = plugdevInSession;
    rights.root = sudoer ? RootWay::Sudo : RootWay::Su;
    const QString head = QString("no rights on /dev/hidraw0 (group %1, mode %2), the device of HID relay board "
                                 "\"USBRelay8\", serial \"QWERT\", USB path 1-2: ")
                             .arg(group, group == "root" ? "0600" : "0660");
    QCOMPARE(text(relayRightsMessage(hid("QWERT", "1-2"), rights)), head + fix);
}

void TestRelayConfig::serialRights_data()
{
    QTest::addColumn<QString>("group"); // the port's
    QTest::addColumn<unsigned>("mode");
    QTest::addColumn<bool>("inGroup");
    QTest::addColumn<bool>("inSession");
    QTest::addColumn<int>("way");
    QTest::addColumn<QString>("fix"); // after the head
    const int sudo = int(RootWay::Sudo), su = int(RootWay::Su);
    QTest::newRow("Debian's dialout, to join, with sudo")
        << "dialout" << 0660u << false << false << sudo
        << "add user lamp to group dialout (sudo adduser lamp dialout), then log out and in again";
    QTest::newRow("Debian's dialout, to join, with su")
        << "dialout" << 0660u << false << false << su
        << "add user lamp to group dialout (su - -c 'adduser lamp dialout'), then log out and in again";
    QTest::newRow("in dialout since this session began")
        << "dialout" << 0660u << true << false << sudo
        << "user lamp is in group dialout, but this session began before that: log out and in again";
    QTest::newRow("another system's group for serial ports") << "uucp" << 0660u << false << false << sudo
                                                            << "add user lamp to group uucp (sudo adduser lamp uucp), "
                                                               "then log out and in again";
    QTest::newRow("root's alone")
        << "root" << 0600u << false << false << sudo
        << "only root may use it, where Debian's own udev rules give serial ports to group dialout, mode 0660: a rule "
           "of this machine's, in /etc/udev/rules.d, has changed that";
}

void TestRelayConfig::serialRights()
{
    QFETCH(QString, group);
    QFETCH(unsigned, mode);
    QFETCH(bool, inGroup);
    QFETCH(bool, inSession);
    QFETCH(int, way);
    QFETCH(QString, fix);
    const RelayBoard board = serialBoard(RelayKind::LcusSerial, "1-3", "/dev/ttyUSB0");
    const DeviceRights rights{"/dev/ttyUSB0", group.toStdString(), mode, "lamp", inGroup, inSession, RootWay(way)};
    QCOMPARE(text(relaySerialRightsMessage(board, rights)),
             QString("no rights on /dev/ttyUSB0 (group %1, mode %2), the serial port of LCUS serial relay board on "
                     "/dev/ttyUSB0, no serial known, USB path 1-3: ")
                     .arg(group, text(octalMode(mode)))
                 + fix);
}

void TestRelayConfig::kinds_data()
{
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("productName");
    QTest::addColumn<int>("kind"); // -1: none
    QTest::newRow("FTDI") << 0x0403 << 0x6001 << "FT245R USB FIFO" << int(RelayKind::Ftdi);
    QTest::newRow("V-USB relay board") << 0x16c0 << 0x05df << "USBRelay2" << int(RelayKind::Hid);
    QTest::newRow("another device on V-USB's id") << 0x16c0 << 0x05df << "DigiSpark" << -1;
    QTest::newRow("CH340: an LCUS board") << 0x1a86 << 0x7523 << "USB Serial" << int(RelayKind::LcusSerial);
    QTest::newRow("another CH34x") << 0x1a86 << 0x55d4 << "USB Single Serial" << -1;
    QTest::newRow("LCUS HID, no strings") << 0x5131 << 0x2007 << "" << int(RelayKind::LcusHid);
    QTest::newRow("Ucreatefun") << 0x0519 << 0x2018 << "HIDRelay" << int(RelayKind::Ucreatefun);
    QTest::newRow("Numato, any product") << 0x2a19 << 0x0c05 << "Numato Lab 1 Channel USB Relay Module"
                                         << int(RelayKind::Numato);
    QTest::newRow("Devantech") << 0x04d8 << 0xffee << "USB-RLY08C" << int(RelayKind::Devantech);
    QTest::newRow("another of Microchip's vendor id") << 0x04d8 << 0x000a << "CDC RS-232 Emulation Demo" << -1;
    QTest::newRow("a CP2102, an adapter only") << 0x10c4 << 0xea60 << "CP2102 USB to UART Bridge Controller" << -1;
}

void TestRelayConfig::kinds()
{
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, productName);
    QFETCH(int, kind);
    const std::optional<RelayKind> found
        = relayKindOf(std::uint16_t(vendor), std::uint16_t(product), productName.toStdString());
    QCOMPARE(found ? int(*found) : -1, kind);
}

void TestRelayConfig::theBoardFollowsEachWrite_data()
{
    QTest::addColumn<RelayKind>("kind");
    QTest::addColumn<int>("relayCount");   // the relays the board has
    QTest::addColumn<int>("relaysBefore"); // the relays when the board is opened, which its report would tell
    QTest::addColumn<bool>("tells");       // an LCUS HID board answers its status query
    QTest::addColumn<QList<int>>("writes");
    QTest::addColumn<QString>("calls");
    QTest::newRow("FTDI: bit-bang mode on all eight pins, then each value a byte, the same one not again")
        << RelayKind::Ftdi << 8 << 0x55 << false << QList<int>{0, 1, 2, 2, 4, 0x180}
        << "bitmode ff 01, pins 00, pins 01, pins 02, pins 04, pins 80";
    // Each write comes as the board takes the one before, while the
    // port's thread goes back to wait, thousands of times: a wake-up lost
    // in between shows.
    QList<int> everyByte;
    QString everyPin = "bitmode ff 01";
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value) {
            everyByte << value;
            everyPin += QString(", pins %1").arg(value, 2, 16, QChar('0'));
        }
    QTest::newRow("FTDI: every byte from 0 to 255 on the pins, four times")
        << RelayKind::Ftdi << 8 << 0xff << false << everyByte << everyPin;
    // Its report is never asked: relays on that were never switched must
    // not fool the lamps.
    QTest::newRow("HID with relays on: every relay set at first, then a relay at a time")
        << RelayKind::Hid << 8 << 0x81 << false << QList<int>{0, 1, 2, 4} << "all off, on 1, off 1, on 2, off 2, on 3";
    QTest::newRow("HID: every relay at once") << RelayKind::Hid << 8 << 0x00 << false << QList<int>{0xff, 0, 0x0f}
                                              << "all on, all off, on 1, on 2, on 3, on 4";
    QTest::newRow("HID with four relays: D4 to D7 switch nothing")
        << RelayKind::Hid << 4 << 0 << false << QList<int>{1, 0x10, 0x20, 8, 0x80, 0xff}
        << "on 1, off 2, off 3, off 4, off 1, on 4, off 4, all on";
    QTest::newRow("HID whose relays are all on but one: each one set at first")
        << RelayKind::Hid << 8 << 0xfe << false << QList<int>{1, 3}
        << "on 1, off 2, off 3, off 4, off 5, off 6, off 7, off 8, on 2";
    // Its status, which tells the relays on, is taken for their number
    // only.
    QTest::newRow("LCUS HID telling its four relays: D4 to D7 switch nothing")
        << RelayKind::LcusHid << 4 << 0x0f << true << QList<int>{0, 1, 2, 0x10, 8}
        << "states?, off 1, off 2, off 3, off 4, on 1, off 1, on 2, off 2, on 4";
    QTest::newRow("LCUS HID telling nothing: eight relays")
        << RelayKind::LcusHid << 8 << 0xff << false << QList<int>{0, 0x80}
        << "states?, off 1, off 2, off 3, off 4, off 5, off 6, off 7, off 8, on 8";
    QTest::newRow("Ucreatefun: one byte in each report")
        << RelayKind::Ucreatefun << 8 << 0x18 << false << QList<int>{0, 1, 2, 0, 0xff, 0x7f}
        << "all off, on 1, off 1, on 2, off 2, all on, off 8";
}

void TestRelayConfig::theBoardFollowsEachWrite()
{
    QFETCH(RelayKind, kind);
    QFETCH(int, relayCount);
    QFETCH(int, relaysBefore);
    QFETCH(bool, tells);
    QFETCH(QList<int>, writes);
    QFETCH(QString, calls);
    QTemporaryDir home;
    const RelayBoard listed = kind == RelayKind::Ftdi      ? ftdi("A1", "1-1")
                              : kind == RelayKind::Hid     ? hid("QWERT", "1-2", relayCount)
                              : kind == RelayKind::LcusHid ? lcusHid("1-3")
                                                           : ucreatefun("1-4");
    auto fake = fakeBoard(listed, static_cast<std::uint8_t>(relaysBefore));
    fake->has = relayCount;
    fake->tells = tells;
    auto port = portOn({fake}, home);
    for (const int value : writes) {
        port->write(VB32IO_DATA_PORT, static_cast<short>(value));
        QVERIFY2(!port->error(), port->error());
        // Each value sent before the next is written: none is replaced here.
        const std::uint8_t wanted = static_cast<std::uint8_t>(value) & relayMask(relayCount);
        QVERIFY(fake->waitFor([&] { return fake->relays == wanted && fake->waiting == 0; }));
    }
    port.reset();
    QCOMPARE(fake->shownCalls(), calls);
    QVERIFY(fake->closed);
}

void TestRelayConfig::aNewerValueReplacesOneNotSent()
{
    QTemporaryDir home;
    auto fake = fakeBoard(hid("QWERT", "1-2"));
    auto port = portOn({fake}, home, "serial=QWERT");
    port->write(VB32IO_DATA_PORT, 0);
    QVERIFY(fake->waitFor([&] { return fake->arrived == 1 && fake->calls.size() == 1; }));
    {
        std::lock_guard hold(fake->lock);
        fake->holdFrom = 1;
    }
    port->write(VB32IO_DATA_PORT, 1);
    // The port's thread is in the board with the first value...
    QVERIFY(fake->waitFor([&] { return fake->waiting == 1; }));
    // ...while these come: the last of them is the one sent next.
    for (const short value : {2, 4, 8, 16})
        port->write(VB32IO_DATA_PORT, value);
    fake->release();
    QVERIFY(fake->waitFor([&] { return fake->relays == 16; }));
    port.reset();
    QCOMPARE(fake->shownCalls(), QString("all off, on 1, off 1, on 5"));
}

void TestRelayConfig::theFirstWriteWaitsAtMostItsBound_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("waits"); // the first write waits for the board's first call: it readies the board
    QTest::addColumn<QString>("calls");
    QTest::newRow("FTDI, held in bit-bang mode") << 0 << true << "bitmode ff 01, pins 04";
    QTest::newRow("HID, held in its first command")
        << 1 << false << "on 1, off 2, off 3, off 4, off 5, off 6, off 7, off 8, off 1, on 3";
}

void TestRelayConfig::theFirstWriteWaitsAtMostItsBound()
{
    QFETCH(int, kind);
    QFETCH(bool, waits);
    QFETCH(QString, calls);
    QTemporaryDir home;
    auto fake = fakeBoard(kind ? hid("QWERT", "1-2") : ftdi("A1", "1-1"));
    fake->holdFrom = 0; // the board answers nothing
    auto port = portOn({fake}, home);
    QElapsedTimer first;
    first.start();
    port->write(VB32IO_DATA_PORT, 1);
    const qint64 took = first.elapsed();
    QVERIFY2(!port->error(), port->error());
    const qint64 bound = RelayFirstWriteBound.count();
    QVERIFY2(took < 2 * bound && (!waits || took >= bound / 2), QByteArray::number(took));
    // The writes return while the port's thread is held in its first call.
    QVERIFY(fake->waitFor([&] { return fake->waiting == 1; }));
    for (const short value : {2, 4}) {
        QElapsedTimer each;
        each.start();
        port->write(VB32IO_DATA_PORT, value);
        QVERIFY2(!port->error(), port->error());
        QVERIFY2(each.elapsed() < bound / 2, QByteArray::number(each.elapsed()));
    }
    fake->release();
    QVERIFY(fake->waitFor([&] { return fake->relays == 4; }));
    port.reset();
    QCOMPARE(fake->shownCalls(), calls);
}

void TestRelayConfig::aBoardSlowToOpenIsWaitedForAtMostTheBound_data()
{
    QTest::addColumn<QString>("lateFault"); // empty: it opens at last
    QTest::addColumn<QString>("calls");
    QTest::newRow("opens at last: the newest value sent, every relay set")
        << "" << "off 1, off 2, on 3, off 4, off 5, off 6, off 7, off 8";
    QTest::newRow("refuses at last: a later write tells") << "no rights on /dev/hidraw0" << "";
}

void TestRelayConfig::aBoardSlowToOpenIsWaitedForAtMostTheBound()
{
    QFETCH(QString, lateFault);
    QFETCH(QString, calls);
    QTemporaryDir home;
    auto fake = fakeBoard(hid("QWERT", "1-2"), 0xff);
    fake->openHeld = true; // its node's open, a serial adapter's line settings, take their time
    fake->lateFault = lateFault.toStdString();
    auto port = portOn({fake}, home);
    QElapsedTimer first;
    first.start();
    port->write(VB32IO_DATA_PORT, 0);
    const qint64 took = first.elapsed();
    const qint64 bound = RelayFirstWriteBound.count();
    QVERIFY2(took >= bound / 2 && took < 2 * bound, QByteArray::number(took));
    QVERIFY2(!port->error(), port->error());
    port->write(VB32IO_DATA_PORT, 4);
    fake->release();
    if (lateFault.isEmpty()) {
        QVERIFY(fake->waitFor([&] { return fake->relays == 4; }));
    } else {
        QElapsedTimer waited;
        waited.start();
        while (!port->error() && waited.elapsed() < 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            port->write(VB32IO_DATA_PORT, 8);
        }
        QCOMPARE(QString(port->error()), lateFault);
    }
    port.reset();
    // The first value gave way to the newer one while the board opened.
    QCOMPARE(fake->shownCalls(), calls);
}

void TestRelayConfig::theLastValueIsSentAtTheEnd()
{
    QTemporaryDir home;
    auto fake = fakeBoard(ftdi("A1", "1-1"));
    auto port = portOn({fake}, home, "path=1-1");
    fake->holdFrom = 1;
    port->write(VB32IO_DATA_PORT, 1);
    QVERIFY(fake->waitFor([&] { return fake->waiting == 1; }));
    port->write(VB32IO_DATA_PORT, 0x40);
    // Ending waits for the board: it answers while it does.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake->release();
    });
    port.reset();
    opener.join();
    QCOMPARE(fake->shownCalls(), QString("bitmode ff 01, pins 01, pins 40"));
    QVERIFY(fake->closed);
}

void TestRelayConfig::theEndWaitsAtMostItsBound_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("holdFrom");
    QTest::addColumn<QString>("calls");
    QTest::newRow("FTDI, held in a byte") << 0 << 1 << "bitmode ff 01, pins 01";
    QTest::newRow("FTDI, held in bit-bang mode") << 0 << 0 << "bitmode ff 01";
    QTest::newRow("HID, held in a report") << 1 << 1 << "on 1, off 2";
    QTest::newRow("HID, held in its first call") << 1 << 0 << "on 1";
}

void TestRelayConfig::theEndWaitsAtMostItsBound()
{
    QFETCH(int, kind);
    QFETCH(int, holdFrom);
    QFETCH(QString, calls);
    QTemporaryDir home;
    auto fake = fakeBoard(kind ? hid("QWERT", "1-2") : ftdi("A1", "1-1"));
    fake->holdFrom = holdFrom;
    auto port = portOn({fake}, home);
    port->write(VB32IO_DATA_PORT, 1);
    QVERIFY(fake->waitFor([&] { return fake->waiting == 1; }));
    port->write(VB32IO_DATA_PORT, 2); // the last value, which never reaches the board
    QElapsedTimer ending;
    ending.start();
    port.reset();
    const qint64 took = ending.elapsed();
    {
        // The end did not wait for the board...
        std::lock_guard hold(fake->lock);
        QCOMPARE(fake->waiting, 1);
    }
    // ...but for the last value, up to its bound.
    const qint64 bound = RelayEndBound.count();
    QVERIFY2(took >= bound / 2 && took < 2 * bound, QByteArray::number(took));
    // The thread left behind ends once the board answers, and sends
    // nothing more.
    fake->release();
    QVERIFY(fake->waitFor([&] { return fake->closed; }));
    QCOMPARE(fake->shownCalls(), calls);
}

void TestRelayConfig::theEndBeginsNoValueItCannotFinish_data()
{
    QTest::addColumn<int>("slowMs"); // each call's time
    QTest::addColumn<QString>("calls");
    QTest::newRow("a quick board: the last value sent") << 0 << "all off, on 1, off 1, on 2";
    // Its pace, 50 ms and more for the call the end found it in and 600
    // for each of the two the last value needs, ends past the bound.
    QTest::newRow("a slow board: the relays keep the value before") << 600 << "all off, on 1";
}

void TestRelayConfig::theEndBeginsNoValueItCannotFinish()
{
    QFETCH(int, slowMs);
    QFETCH(QString, calls);
    QTemporaryDir home;
    auto fake = fakeBoard(hid("QWERT", "1-2"));
    auto port = portOn({fake}, home);
    port->write(VB32IO_DATA_PORT, 0);
    QVERIFY(fake->waitFor([&] { return fake->calls.size() == 1; }));
    {
        std::lock_guard hold(fake->lock);
        fake->holdFrom = 1;
        fake->slowMs = slowMs;
    }
    port->write(VB32IO_DATA_PORT, 1);
    QVERIFY(fake->waitFor([&] { return fake->waiting == 1; }));
    port->write(VB32IO_DATA_PORT, 2); // waits for the call under way, as the end comes
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake->release();
    });
    port.reset();
    opener.join();
    // A thread the end left would go on with the last value: none does.
    QVERIFY(fake->waitFor([&] { return fake->closed; }));
    QCOMPARE(fake->shownCalls(), calls);
}

void TestRelayConfig::aFailedBoardIsToldOnceAndLeftAlone_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("failFrom");       // the call that fails, and each after it
    QTest::addColumn<QString>("failure");    // the library's reason
    QTest::addColumn<int>("stallMs");        // how long the failing call waits first
    QTest::addColumn<int>("presentAnswers"); // -1: the board stays
    QTest::addColumn<QString>("calls");
    QTest::addColumn<QString>("error");
    const QString hidBoard = "HID relay board \"USBRelay8\", serial \"QWERT\", USB path 1-2";
    const QString ftdiBoard = "FTDI bit-bang board, serial \"A1\", USB path 1-1";
    const QString gone = " was unplugged while the lamps were on it; plug it in again, then start again";
    // In the way to root of whoever runs the test; each way's form is
    // test_root_commands'.
    const QString dmesg = "; the kernel's log may say more (" + text(asRoot("sudo dmesg", rootWay())) + ")";
    // The first value sets each of the eight relays; the second's first
    // command (the ninth call) fails.
    const QString firstOne = "on 1, off 2, off 3, off 4, off 5, off 6, off 7, off 8, ";
    QTest::newRow("HID, gone when the transfer fails")
        << 1 << 8 << "LIBUSB_ERROR_NO_DEVICE" << 0 << 0 << firstOne + "off 1 failed" << hidBoard + gone;
    // The transfer fails as the cable is pulled; usbcore takes the board
    // away a moment later.
    QTest::newRow("HID, gone a moment after")
        << 1 << 8 << "LIBUSB_ERROR_NO_DEVICE" << 0 << 3 << firstOne + "off 1 failed" << hidBoard + gone;
    QTest::newRow("HID, still there: the board's own failure")
        << 1 << 8 << "Broken pipe" << 0 << -1 << firstOne + "off 1 failed"
        << "cannot switch the relays on " + hidBoard + ": \"Broken pipe\"" + dmesg;
    QTest::newRow("HID that stops answering")
        << 1 << 8 << "Connection timed out" << 300 << -1 << firstOne + "off 1 failed"
        << "cannot switch the relays on " + hidBoard + ": \"Connection timed out\"" + dmesg;
    QTest::newRow("HID that fails at once")
        << 1 << 0 << "Broken pipe" << 0 << -1 << "on 1 failed"
        << "cannot switch the relays on " + hidBoard + ": \"Broken pipe\"" + dmesg;
    QTest::newRow("FTDI that refuses bit-bang mode")
        << 0 << 0 << "LIBUSB_ERROR_PIPE" << 0 << -1 << "bitmode ff 01 failed"
        << "cannot put the board in bit-bang mode on " + ftdiBoard + ": \"LIBUSB_ERROR_PIPE\"" + dmesg;
    QTest::newRow("FTDI that stops answering")
        << 0 << 2 << "usb bulk write failed" << 300 << -1 << "bitmode ff 01, pins 01, pins 02 failed"
        << "cannot switch the relays on " + ftdiBoard + ": \"usb bulk write failed\"" + dmesg;
    QTest::newRow("FTDI, gone") << 0 << 2 << "usb bulk write failed" << 0 << 0
                                << "bitmode ff 01, pins 01, pins 02 failed" << ftdiBoard + gone;
}

void TestRelayConfig::aFailedBoardIsToldOnceAndLeftAlone()
{
    QFETCH(int, kind);
    QFETCH(int, failFrom);
    QFETCH(QString, failure);
    QFETCH(int, stallMs);
    QFETCH(int, presentAnswers);
    QFETCH(QString, calls);
    QFETCH(QString, error);
    QTemporaryDir home;
    auto fake = fakeBoard(kind ? hid("QWERT", "1-2") : ftdi("A1", "1-1"));
    fake->failFrom = failFrom;
    fake->failure = failure;
    fake->stallMs = stallMs;
    fake->presentAnswers = presentAnswers;
    auto port = portOn({fake}, home);
    // Each value on the relays, or the board failed, before the next.
    for (const std::uint8_t value : {1, 2}) {
        port->write(VB32IO_DATA_PORT, value);
        QVERIFY(fake->waitFor([&] { return fake->relays == value || fake->failed; }));
    }
    // A write soon after tells of it: the next one, or the one after when
    // the port's thread has not yet taken in the failure.
    QElapsedTimer waited;
    waited.start();
    while (!port->error() && waited.elapsed() < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port->write(VB32IO_DATA_PORT, 4);
    }
    QVERIFY(port->error());
    QCOMPARE(QString(port->error()), error);
    for (const short value : {8, 16, 32})
        port->write(VB32IO_DATA_PORT, value);
    QCOMPARE(QString(port->error()), error);
    port.reset();
    // Nothing was tried after the failure, not even at the end.
    QCOMPARE(fake->shownCalls(), calls);
}

void TestRelayConfig::refusalsSendNothing_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("config"); // empty: none
    QTest::addColumn<int>("boards");     // how many plugged in: 1 or 2
    QTest::addColumn<QString>("openFault");
    QTest::addColumn<QString>("error"); // how it starts
    QTest::newRow("another port") << 0x379 << "" << 1 << ""
                                  << "the relay port drives the lamps of port 888 (0x378) only";
    QTest::newRow("a refused configuration") << 888 << "board=1" << 1 << "" << "VB32IO_RELAY: unknown setting";
    QTest::newRow("two boards, none named") << 888 << "" << 2 << "" << "2 relay boards are plugged in";
    QTest::newRow("the named one absent") << 888 << "serial=NOPE" << 2 << ""
                                          << "no relay board with serial \"NOPE\"";
    QTest::newRow("the board cannot be opened") << 888 << "" << 1 << "no rights on /dev/hidraw0"
                                                << "no rights on /dev/hidraw0";
}

void TestRelayConfig::refusalsSendNothing()
{
    QFETCH(int, address);
    QFETCH(QString, config);
    QFETCH(int, boards);
    QFETCH(QString, openFault);
    QFETCH(QString, error);
    QTemporaryDir home;
    auto first = fakeBoard(hid("QWERT", "1-2"));
    auto second = fakeBoard(ftdi("A1", "1-1"));
    std::vector<std::shared_ptr<FakeBoard>> plugged{first};
    if (boards == 2)
        plugged.push_back(second);
    const std::string variable = config.toStdString();
    auto port = portOn(plugged, home, config.isEmpty() ? nullptr : variable.c_str(), openFault.toStdString());
    for (const short value : {0, 1, 2}) {
        port->write(static_cast<short>(address), value);
        QVERIFY(port->error());
        QVERIFY2(QString(port->error()).startsWith(error), port->error());
    }
    // The two boards with the other one named: the named one alone.
    port.reset();
    QCOMPARE(first->shownCalls(), QString());
    QCOMPARE(second->shownCalls(), QString());
}

QTEST_GUILESS_MAIN(TestRelayConfig)
#include "test_relay_config.moc"
