// The relay port on serial boards: the real port, its thread and its
// serial link (TtyLink) on the slave side of a pseudo-terminal, which the
// port opens as it opens a board's /dev/ttyUSB* or /dev/ttyACM*, and on
// the master side a board of the test's own that takes each command as an
// LCUS board, a Numato or Devantech module or a Modbus RTU board does, and
// notes it; or misbehaves as told: silence, garbage, a wrong CRC, an
// answer too short or without end, a flood, echo games, unplugging.
#include "vb32io/relay/relay_port.h"
#include "vb32io/relay/tty_link.h"
#include "vb32io/vb32io.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

// What a board of the test's does wrong, from its command numbered from
// on (the first is 0).
enum class Fault {
    None,
    Silent,    // answers nothing
    Garbage,   // LCUS: an answer to its status query of no known form; Devantech: another module's ID
    Endless,   // an answer that does not end
    Burst,     // 2 KiB that nobody asked for, after the command
    Short,     // its answer cut short by a byte
    WrongCrc,  // Modbus: a CRC off by one bit
    Refuses,   // Modbus: exception 4, its device failed
    NoEcho,    // Numato: the prompt alone
    OtherEcho, // Numato: another line's echo
    Escapes,   // Numato: an echo after a terminal's escape
    TextAfter, // Numato: an error after the echo
    HangsUp,   // the board is unplugged: the terminal hangs up
};

// Modbus RTU's CRC16, the test's own, bit by bit.
std::uint16_t crcOf(const std::vector<std::uint8_t> &bytes, std::size_t size)
{
    std::uint16_t crc = 0xffff;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xa001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> frame)
{
    const std::uint16_t crc = crcOf(frame, frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

QString hex(std::uint8_t byte)
{
    return QString("%1").arg(byte, 2, 16, QChar('0')).toUpper();
}

QString frameHex(const std::vector<std::uint8_t> &frame)
{
    QStringList bytes;
    for (const std::uint8_t byte : frame)
        bytes << hex(byte);
    return bytes.join(' ');
}

// A board on the master side of a pseudo-terminal. Its facts are written
// out here, not taken from the port's rules.
class PtyBoard {
public:
    // A board of relays relays, all on as it is found.
    PtyBoard(RelayKind kind, int relays, Fault fault = Fault::None, int faultFrom = 0)
        : m_kind(kind), m_relayCount(relays), m_fault(fault), m_faultFrom(faultFrom),
          m_relays(static_cast<std::uint8_t>((1u << relays) - 1))
    {
    }

    ~PtyBoard()
    {
        stop();
        for (const int fd : {m_master, m_slave})
            if (fd >= 0)
                ::close(fd);
    }

    // Ends the board's thread; cpu() then tells what it took.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard hold(m_lock);
            m_stop = true;
        }
        m_thread.join();
    }

    bool start()
    {
        char name[64] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            return false;
        m_slavePath = name;
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] { run(); });
        return true;
    }

    // As the system would list it.
    RelayBoard board() const
    {
        RelayBoard board;
        board.kind = m_kind;
        board.path = "9-1";
        board.product = m_kind == RelayKind::LcusSerial ? "USB Serial" : "Relay Module";
        board.ttyNode = m_slavePath;
        board.vendorId = 0x1a86;
        board.productId = 0x7523;
        return board;
    }

    std::string slavePath() const { return m_slavePath; }
    int slave() const { return m_slave; }

    QString notes()
    {
        std::lock_guard hold(m_lock);
        return m_notes.join(", ");
    }

    qsizetype noteCount()
    {
        std::lock_guard hold(m_lock);
        return m_notes.size();
    }

    // Waits at most 10 s for the relays to be wanted.
    bool waitForRelays(std::uint8_t wanted)
    {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_relays == wanted; });
    }

    // Waits at most 10 s for the board to have sent its burst.
    bool waitForBurst()
    {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_burstSent; });
    }

    std::uint8_t relays()
    {
        std::lock_guard hold(m_lock);
        return m_relays;
    }

    // The processor time the board's thread took, once it has ended.
    std::chrono::nanoseconds cpu() const { return m_cpu; }

private:
    void run()
    {
        std::vector<std::uint8_t> input;
        for (;;) {
            {
                std::lock_guard hold(m_lock);
                if (m_stop)
                    break;
            }
            if (m_master < 0) { // unplugged
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (m_streaming)
                stream();
            pollfd watched{m_master, POLLIN, 0};
            if (poll(&watched, 1, m_streaming ? 1 : 10) <= 0)
                continue;
            std::uint8_t buffer[256];
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got <= 0) {
                // No slave open for a moment (the port between its opens).
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            input.insert(input.end(), buffer, buffer + got);
            take(input);
        }
        timespec spent{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        m_cpu = std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    }

    // Notes a command; whether the fault applies to it.
    bool note(const QString &what)
    {
        std::lock_guard hold(m_lock);
        m_notes << what;
        m_changed.notify_all();
        return m_fault != Fault::None && m_notes.size() - 1 >= m_faultFrom;
    }

    void set(int relay, bool on)
    {
        std::lock_guard hold(m_lock);
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (relay - 1));
        m_relays = on ? m_relays | bit : m_relays & ~bit;
        m_changed.notify_all();
    }

    void setAll(std::uint8_t relays)
    {
        std::lock_guard hold(m_lock);
        m_relays = relays & static_cast<std::uint8_t>((1u << m_relayCount) - 1);
        m_changed.notify_all();
    }

    void send(const std::vector<std::uint8_t> &bytes) { send(bytes.data(), bytes.size()); }
    void send(const std::string &bytes) { send(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()); }
    void send(const std::uint8_t *bytes, std::size_t size)
    {
        for (std::size_t sent = 0; sent < size && m_master >= 0;) {
            const ssize_t wrote = ::write(m_master, bytes + sent, size - sent);
            if (wrote > 0)
                sent += static_cast<std::size_t>(wrote);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A fault that is the same for every family, else false.
    bool misbehave()
    {
        switch (m_fault) {
        case Fault::Silent:
            return true;
        case Fault::Endless:
            m_streaming = true;
            return true;
        case Fault::HangsUp:
            ::close(m_master);
            m_master = -1;
            return true;
        default:
            return false;
        }
    }

    // The rest of an answer without end, a piece each millisecond: no
    // prompt, no line that tells a relay, no frame.
    void stream()
    {
        const std::string piece(64, m_kind == RelayKind::Modbus ? '\0' : 'z');
        if (::write(m_master, piece.data(), piece.size()) < 0)
            return; // full: the port reads no more of it
    }

    void burst()
    {
        send(std::string(2048, 'x'));
        std::lock_guard hold(m_lock);
        m_burstSent = true;
        m_changed.notify_all();
    }

    void take(std::vector<std::uint8_t> &input)
    {
        switch (m_kind) {
        case RelayKind::LcusSerial:
            return takeLcus(input);
        case RelayKind::Numato:
            return takeNumato(input);
        case RelayKind::Devantech:
            return takeDevantech(input);
        default:
            return takeModbus(input);
        }
    }

    void takeLcus(std::vector<std::uint8_t> &input)
    {
        while (!input.empty()) {
            if (input[0] == 0xff) {
                input.erase(input.begin());
                if (note("status?") && (misbehave() || m_fault == Fault::Garbage)) {
                    if (m_fault == Fault::Garbage)
                        send(std::string("\x1b[2J\a relays?"));
                    continue;
                }
                std::string answer;
                for (int n = 1; n <= m_relayCount; ++n)
                    answer += textStatus() ? "CH" + std::to_string(n) + (relays() >> (n - 1) & 1 ? ":ON\r\n" : ":OFF\r\n")
                                           : std::string(1, char(relays() >> (n - 1) & 1));
                send(answer);
                continue;
            }
            if (input[0] != 0xa0) {
                note("junk " + hex(input[0]));
                input.erase(input.begin());
                continue;
            }
            if (input.size() < 4)
                return;
            const int relay = input[1];
            const int state = input[2];
            const bool sumRight = input[3] == ((0xa0 + relay + state) & 0xff);
            input.erase(input.begin(), input.begin() + 4);
            if (!sumRight || state > 1 || relay < 1 || relay > m_relayCount) {
                note(QString("wrong command for relay %1").arg(relay));
                continue;
            }
            const bool faulty = note(QString(state ? "on %1" : "off %1").arg(relay));
            set(relay, state);
            if (faulty && m_fault == Fault::Burst)
                burst();
            else if (faulty)
                misbehave();
        }
    }

    // A board of one or two relays tells them in lines, one of eight in
    // bytes.
    bool textStatus() const { return m_relayCount <= 2; }

    void takeNumato(std::vector<std::uint8_t> &input)
    {
        for (auto end = std::find(input.begin(), input.end(), '\r'); end != input.end();
             end = std::find(input.begin(), input.end(), '\r')) {
            const std::string line(input.begin(), end);
            input.erase(input.begin(), end + 1);
            const bool faulty = note(line.empty() ? QString("(empty line)") : QString::fromStdString(line));
            int relay = -1;
            char word[8] = {};
            if (std::sscanf(line.c_str(), "relay %7s %d", word, &relay) == 2 && relay >= 0 && relay < m_relayCount
                && (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0))
                set(relay + 1, std::strcmp(word, "on") == 0);
            if (faulty && misbehave()) {
                if (m_fault == Fault::Endless)
                    send(line);
                continue;
            }
            const std::string prompt = "\n\r>";
            switch (faulty ? m_fault : Fault::None) {
            case Fault::NoEcho:
                send(">");
                break;
            case Fault::OtherEcho:
                send("relay on 9" + prompt);
                break;
            case Fault::Escapes:
                send("\x1b]0;" + line + prompt);
                break;
            case Fault::TextAfter:
                send(line + "\n\rInvalid relay number" + prompt);
                break;
            default:
                send(line + prompt);
                if (faulty && m_fault == Fault::Burst)
                    burst();
            }
        }
    }

    void takeDevantech(std::vector<std::uint8_t> &input)
    {
        while (!input.empty()) {
            const std::uint8_t command = input[0];
            if (command == 0x5c && input.size() < 2)
                return;
            bool faulty = false;
            if (command == 0x5a) {
                faulty = note("id?");
                const std::uint8_t id = m_relayCount == 2 ? 10 : 8;
                if (!(faulty && misbehave()))
                    send(faulty && m_fault == Fault::Garbage ? std::vector<std::uint8_t>{7, 1}
                         : faulty && m_fault == Fault::Short ? std::vector<std::uint8_t>{id}
                                                             : std::vector<std::uint8_t>{id, 3});
            } else if (command == 0x5c) {
                faulty = note("set " + hex(input[1]));
                setAll(input[1]);
                input.erase(input.begin());
            } else if (command >= 0x65 && command < 0x65 + m_relayCount) {
                faulty = note(QString("on %1").arg(command - 0x64));
                set(command - 0x64, true);
            } else if (command >= 0x6f && command < 0x6f + m_relayCount) {
                faulty = note(QString("off %1").arg(command - 0x6e));
                set(command - 0x6e, false);
            } else {
                note("junk " + hex(command));
            }
            input.erase(input.begin());
            if (faulty && command != 0x5a) {
                if (m_fault == Fault::Burst)
                    burst();
                else
                    misbehave();
            }
        }
    }

    static constexpr std::uint8_t Address = 5;

    void takeModbus(std::vector<std::uint8_t> &input)
    {
        while (input.size() >= 8) {
            const std::uint8_t function = input[1];
            const std::size_t size = function == 0x0f ? 9 + input[6] : 8;
            if (input.size() < size)
                return;
            std::vector<std::uint8_t> frame(input.begin(), input.begin() + static_cast<long>(size));
            input.erase(input.begin(), input.begin() + static_cast<long>(size));
            if (crcOf(frame, size - 2) != (frame[size - 2] | frame[size - 1] << 8)) {
                note("a wrong CRC");
                continue;
            }
            if (frame[0] != Address) {
                note(QString("for address %1").arg(frame[0]));
                continue;
            }
            const int first = frame[2] << 8 | frame[3];
            const int count = frame[4] << 8 | frame[5];
            std::vector<std::uint8_t> answer;
            bool faulty = false;
            const auto exception = [&](std::uint8_t code) {
                answer = withCrc({Address, static_cast<std::uint8_t>(function | 0x80), code});
            };
            if (function == 0x01) {
                faulty = note(QString("read %1 coils").arg(count));
                if (first + count > m_relayCount)
                    exception(2);
                else
                    answer = withCrc({Address, 0x01, 0x01, static_cast<std::uint8_t>(relays() & ((1u << count) - 1))});
            } else if (function == 0x05) {
                const bool on = frame[4] == 0xff;
                faulty = note(QString("coil %1 %2").arg(first).arg(on ? "on" : "off"));
                if (first >= m_relayCount)
                    exception(2);
                else {
                    set(first + 1, on);
                    answer = frame;
                }
            } else if (function == 0x0f) {
                faulty = note(QString("coils %1 to %2: %3").arg(first).arg(first + count - 1).arg(hex(frame[7])));
                if (first + count > m_relayCount)
                    exception(2);
                else {
                    setAll(frame[7]);
                    answer = withCrc({Address, 0x0f, frame[2], frame[3], frame[4], frame[5]});
                }
            } else {
                exception(1);
            }
            if (faulty && misbehave()) {
                if (m_fault == Fault::Endless)
                    send(std::vector<std::uint8_t>{Address, 0x01, 0xff});
                continue;
            }
            if (faulty && m_fault == Fault::WrongCrc)
                answer.back() ^= 0x01;
            else if (faulty && m_fault == Fault::Short)
                answer.pop_back();
            else if (faulty && m_fault == Fault::Refuses)
                exception(4);
            send(answer);
        }
    }

    const RelayKind m_kind;
    const int m_relayCount;
    const Fault m_fault;
    const int m_faultFrom;
    int m_master = -1;
    int m_slave = -1; // held, so that the master has a slave before the port opens its own
    std::string m_slavePath;
    std::thread m_thread;
    bool m_streaming = false;
    std::chrono::nanoseconds m_cpu{};

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    QStringList m_notes;
    std::uint8_t m_relays;
    bool m_burstSent = false;
};

// The port's side of the seam: the pseudo-terminal's slave as the board's
// serial port, opened by the real link.
class PtyDevices : public RelayDevices {
public:
    explicit PtyDevices(RelayBoard board) : m_board(std::move(board)) {}
    std::vector<RelayBoard> boards() override
    {
        if (m_board.kind == RelayKind::Modbus)
            return {};
        return {m_board};
    }
    std::vector<RelayBoard> serialAdapters() override { return {m_board}; }
    std::unique_ptr<RelayBoardLink> open(const RelayBoard &board, std::string &fault) override
    {
        std::string reason;
        int error = 0;
        std::unique_ptr<TtyLink> link = TtyLink::open(board.ttyNode, serialSettings(board.kind), reason, error);
        if (!link)
            fault = "cannot open " + board.ttyNode + ": " + reason;
        return link;
    }

private:
    RelayBoard m_board;
};

std::unique_ptr<RelayPort> portOn(PtyBoard &board, RelayKind kind, const QTemporaryDir &home, const char *config)
{
    static std::string path;
    path = home.path().toStdString();
    RelayBoard listed = board.board();
    listed.kind = kind;
    return std::make_unique<RelayPort>(std::make_unique<PtyDevices>(listed),
                                       RelayEnvironment{config, path.c_str(), path.c_str()});
}

// How each family's board describes itself in the port's messages.
QString described(RelayKind kind, const PtyBoard &board)
{
    const QString tty = QString::fromStdString(board.slavePath());
    switch (kind) {
    case RelayKind::LcusSerial:
        return "LCUS serial relay board on " + tty + ", no serial known, USB path 9-1";
    case RelayKind::Numato:
        return "Numato relay module \"Relay Module\" on " + tty + ", no serial known, USB path 9-1";
    case RelayKind::Devantech:
        return "Devantech relay module \"Relay Module\" on " + tty + ", no serial known, USB path 9-1";
    default:
        return "Modbus relay board at address 5 on USB serial adapter \"Relay Module\" (1a86:7523) on " + tty
               + ", no serial known, USB path 9-1";
    }
}

// The chase after the load step's 0, one lamp a tick, and D0 again.
const QList<int> Chase{0, 1, 2, 4, 8, 16, 32, 64, 128, 1};

// One lamp to the next through the chase, as commands switch them:
// off(k) then on(k + 1), k from 1; the last back to relay 1.
QString chaseSteps(int relays, const std::function<QString(bool, int)> &command)
{
    QStringList steps{command(true, 1)};
    for (int k = 1; k < relays; ++k)
        steps << command(false, k) << command(true, k + 1);
    return steps.join(", ");
}

std::chrono::nanoseconds processCpu()
{
    timespec spent{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(RelayKind)

class TestRelaySerial : public QObject {
    Q_OBJECT
private slots:
    void thePortIsRaw();
    void boardsFollowTheChase_data();
    void boardsFollowTheChase();
    void misbehavingBoards_data();
    void misbehavingBoards();
};

// The port as the link leaves it for the board, seen from the test's own
// open of the same terminal.
void TestRelaySerial::thePortIsRaw()
{
    PtyBoard board(RelayKind::Modbus, 8);
    QVERIFY(board.start());
    termios cooked{};
    QVERIFY(tcgetattr(board.slave(), &cooked) == 0);
    cooked.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    cooked.c_iflag |= IXON | IXOFF | ICRNL | INLCR;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_cflag |= HUPCL | CRTSCTS | PARENB | CSTOPB;
    cfsetspeed(&cooked, B115200);
    QVERIFY(tcsetattr(board.slave(), TCSANOW, &cooked) == 0);
    std::string reason;
    int error = 0;
    const std::unique_ptr<TtyLink> link
        = TtyLink::open(board.slavePath(), serialSettings(RelayKind::Modbus), reason, error);
    QVERIFY2(link, reason.c_str());
    termios line{};
    QVERIFY(tcgetattr(board.slave(), &line) == 0);
    QCOMPARE(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), tcflag_t(0));
    QCOMPARE(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), tcflag_t(0));
    QCOMPARE(line.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CLOCAL | CREAD), tcflag_t(CS8 | CLOCAL | CREAD));
    QCOMPARE(cfgetospeed(&line), speed_t(B9600));
    QCOMPARE(cfgetispeed(&line), speed_t(B9600));
    QCOMPARE(int(line.c_cc[VMIN]), 1);
    QCOMPARE(int(line.c_cc[VTIME]), 0);
    // The port is the link's alone: a second open is refused, but to root.
    const int again = ::open(board.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (geteuid() != 0)
        QCOMPARE(again < 0 ? errno : 0, EBUSY);
    if (again >= 0)
        ::close(again);
}

void TestRelaySerial::boardsFollowTheChase_data()
{
    QTest::addColumn<RelayKind>("kind");
    QTest::addColumn<int>("relays"); // the board's
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("notes");

    const auto lcus = [](bool on, int n) { return QString(on ? "on %1" : "off %1").arg(n); };
    const QString allOff = "off 1, off 2, off 3, off 4, off 5, off 6, off 7, off 8";
    QTest::newRow("LCUS telling its eight relays in bytes")
        << RelayKind::LcusSerial << 8 << Fault::None << "" << "status?, " + allOff + ", " + chaseSteps(8, lcus)
               + ", on 1, off 8";
    QTest::newRow("LCUS telling its two relays in lines: D2 to D7 switch nothing")
        << RelayKind::LcusSerial << 2 << Fault::None << "" << "status?, off 1, off 2, on 1, off 1, on 2, off 2, on 1";
    QTest::newRow("LCUS telling nothing: eight relays") << RelayKind::LcusSerial << 8 << Fault::Silent << ""
                                                        << "status?, " + allOff + ", " + chaseSteps(8, lcus)
                                                               + ", on 1, off 8";
    QTest::newRow("LCUS telling what is no status: eight relays")
        << RelayKind::LcusSerial << 8 << Fault::Garbage << "" << "status?, " + allOff + ", " + chaseSteps(8, lcus)
               + ", on 1, off 8";

    const auto numato = [](bool on, int n) { return QString(on ? "relay on %1" : "relay off %1").arg(n - 1); };
    QStringList numatoOff;
    for (int n = 0; n < 8; ++n)
        numatoOff << QString("relay off %1").arg(n);
    QTest::newRow("Numato, eight relays")
        << RelayKind::Numato << 8 << Fault::None << ""
        << "(empty line), " + numatoOff.join(", ") + ", " + chaseSteps(8, numato) + ", relay on 0, relay off 7";

    QTest::newRow("Devantech USB-RLY08")
        << RelayKind::Devantech << 8 << Fault::None << "" << "id?, set 00, " + chaseSteps(8, lcus) + ", on 1, off 8";
    // Every relay changes from D0 to D1: both set at once.
    QTest::newRow("Devantech USB-RLY02: D2 to D7 switch nothing")
        << RelayKind::Devantech << 2 << Fault::None << "" << "id?, set 00, on 1, set 02, off 2, on 1";

    const auto coil = [](bool on, int n) { return QString("coil %1 %2").arg(n - 1).arg(on ? "on" : "off"); };
    QTest::newRow("Modbus at address 5, eight coils")
        << RelayKind::Modbus << 8 << Fault::None << "modbus=5"
        << "read 8 coils, coils 0 to 7: 00, " + chaseSteps(8, coil) + ", coil 0 on, coil 7 off";
    QTest::newRow("Modbus with four coils, on the only adapter")
        << RelayKind::Modbus << 4 << Fault::None << "modbus=5"
        << "read 8 coils, read 4 coils, coils 0 to 3: 00, " + chaseSteps(4, coil) + ", coil 3 off, coil 0 on";
    QTest::newRow("Modbus, its adapter by path") << RelayKind::Modbus << 1 << Fault::None << "modbus=5; path=9-1"
                                                 << "read 8 coils, read 4 coils, read 2 coils, read 1 coils, coil 0 "
                                                    "off, coil 0 on, coil 0 off, coil 0 on";
}

void TestRelaySerial::boardsFollowTheChase()
{
    QFETCH(RelayKind, kind);
    QFETCH(int, relays);
    QFETCH(Fault, fault);
    QFETCH(QString, config);
    QFETCH(QString, notes);
    PtyBoard board(kind, relays, fault, 0);
    QVERIFY(board.start());
    QTemporaryDir home;
    const QByteArray variable = config.toUtf8();
    auto port = portOn(board, kind, home, config.isEmpty() ? nullptr : variable.constData());
    for (const int value : Chase) {
        port->write(VB32IO_DATA_PORT, static_cast<short>(value));
        QVERIFY2(!port->error(), port->error());
        // Each value on the relays before the next: none is replaced here.
        QVERIFY2(board.waitForRelays(static_cast<std::uint8_t>(value & ((1 << relays) - 1))), qPrintable(board.notes()));
    }
    port.reset();
    QCOMPARE(board.notes(), notes);
}

void TestRelaySerial::misbehavingBoards_data()
{
    QTest::addColumn<RelayKind>("kind");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("from"); // the command it misbehaves from, counted from 0
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("error"); // after "cannot " and before the board, then after its description

    const QString allOff = "off 1, off 2, off 3, off 4, off 5, off 6, off 7, off 8";
    const QString switching = "switch the relays";
    QTest::newRow("LCUS whose status does not end")
        << RelayKind::LcusSerial << Fault::Endless << 0 << "status?"
        << "ask the board how many relays it has|: its answer to FF does not end: 256 bytes came without its end";
    QTest::newRow("LCUS flooding after a command")
        << RelayKind::LcusSerial << Fault::Burst << 8 << "status?, " + allOff
        << switching + "|: it sends what it was not asked for: more than 1024 bytes";
    // Unplugged as it takes the first value's last command: the next
    // value meets it gone.
    QTest::newRow("LCUS unplugged") << RelayKind::LcusSerial << Fault::HangsUp << 8 << "status?, " + allOff
                                    << "|unplugged";

    const QString off0 = "(empty line), relay off 0";
    QTest::newRow("Numato, silent") << RelayKind::Numato << Fault::Silent << 1 << off0
                                    << switching + "|: it did not answer \"relay off 0\\r\" within 500 ms";
    QTest::newRow("Numato, a prompt without the echo")
        << RelayKind::Numato << Fault::NoEcho << 1 << off0
        << switching + "|: its answer to \"relay off 0\\r\", \">\", is not the one due: its echo \"\" is not the line sent";
    QTest::newRow("Numato, another line's echo")
        << RelayKind::Numato << Fault::OtherEcho << 1 << off0
        << switching + "|: its answer to \"relay off 0\\r\", \"relay on 9\\n\\r>\", is not the one due: its echo "
                       "\"relay on 9\" is not the line sent";
    QTest::newRow("Numato, an echo after an escape")
        << RelayKind::Numato << Fault::Escapes << 1 << off0
        << switching + "|: its answer to \"relay off 0\\r\", \"\\e]0;relay off 0\\n\\r>\", is not the one due: its "
                       "echo \"\\e]0;relay off 0\" is not the line sent";
    QTest::newRow("Numato, an error after the echo")
        << RelayKind::Numato << Fault::TextAfter << 1 << off0
        << switching + "|: its answer to \"relay off 0\\r\", \"relay off 0\\n\\rInvalid relay number\\n\\r>\", is not "
                       "the one due: text after its echo of the line: \"Invalid relay number\"";
    QTest::newRow("Numato, an echo without end")
        << RelayKind::Numato << Fault::Endless << 1 << off0
        << switching + "|: its answer to \"relay off 0\\r\" does not end: 256 bytes came without its end";
    QTest::newRow("Numato unplugged") << RelayKind::Numato << Fault::HangsUp << 1 << off0 << "|unplugged";

    QTest::newRow("Devantech, silent") << RelayKind::Devantech << Fault::Silent << 0 << "id?"
                                       << "ask the board its module ID|: it did not answer 5A within 500 ms";
    QTest::newRow("Devantech, one byte of its ID")
        << RelayKind::Devantech << Fault::Short << 0 << "id?"
        << "ask the board its module ID|: its answer to 5A, 08, is not the one due: an answer of 1 byte where 2 are due";
    QTest::newRow("Devantech, another module")
        << RelayKind::Devantech << Fault::Garbage << 0 << "id?"
        << "ask the board its module ID|: its answer to 5A, 07 01, is not the one due: module ID 7, which is no relay "
           "module known (USB-RLY08: 8, USB-RLY16: 9, USB-RLY02: 10, USB-RLY16L: 15)";
    QTest::newRow("Devantech flooding after a command") << RelayKind::Devantech << Fault::Burst << 1 << "id?, set 00"
                                                        << switching + "|: it sends what it was not asked for: more "
                                                                       "than 1024 bytes";

    const QString read8 = frameHex(withCrc({5, 1, 0, 0, 0, 8}));
    const QString allOffFrame = frameHex(withCrc({5, 0x0f, 0, 0, 0, 8, 1, 0}));
    const std::vector<std::uint8_t> coilsRead = withCrc({5, 1, 1, 0xff}); // all on, as found
    std::vector<std::uint8_t> wrongCrc = coilsRead;
    wrongCrc.back() ^= 1;
    std::vector<std::uint8_t> cutShort = withCrc({5, 0x0f, 0, 0, 0, 8});
    cutShort.pop_back();
    const QString coils = "read 8 coils, coils 0 to 7: 00";
    QTest::newRow("Modbus, silent")
        << RelayKind::Modbus << Fault::Silent << 0 << "read 8 coils"
        << "read the board's coils|: it did not answer " + read8 + " within 500 ms; check that the board has power, "
           "that its address is 5, that it speaks at 9600 baud, 8 data bits, no parity, 1 stop bit, and that the "
           "adapter's A and B go to the board's A and B";
    QTest::newRow("Modbus, a wrong CRC")
        << RelayKind::Modbus << Fault::WrongCrc << 0 << "read 8 coils"
        << "read the board's coils|: its answer to " + read8 + ", " + frameHex(wrongCrc)
               + ", is not the one due: a wrong CRC (" + frameHex({wrongCrc.end() - 2, wrongCrc.end()})
               + " where the bytes before it give " + frameHex({coilsRead.end() - 2, coilsRead.end()}) + ")";
    QTest::newRow("Modbus, an answer cut short")
        << RelayKind::Modbus << Fault::Short << 1 << coils
        << switching + "|: its answer to " + allOffFrame + ", " + frameHex(cutShort)
               + ", is not the one due: an answer of 7 bytes where 8 are due";
    QTest::newRow("Modbus, refusing to write")
        << RelayKind::Modbus << Fault::Refuses << 1 << coils
        << switching + "|: its answer to " + allOffFrame + ", " + frameHex(withCrc({5, 0x8f, 4}))
               + ", is not the one due: it refused the request: exception 4, server device failure";
    QTest::newRow("Modbus, an answer without end")
        << RelayKind::Modbus << Fault::Endless << 0 << "read 8 coils"
        << "read the board's coils|: its answer to " + read8 + " does not end: 256 bytes came without its end";
    QTest::newRow("Modbus unplugged") << RelayKind::Modbus << Fault::HangsUp << 2 << coils + ", coil 0 on"
                                      << "|unplugged";
}

void TestRelaySerial::misbehavingBoards()
{
    QFETCH(RelayKind, kind);
    QFETCH(Fault, fault);
    QFETCH(int, from);
    QFETCH(QString, notes);
    QFETCH(QString, error);
    QElapsedTimer wall;
    wall.start();
    const auto spentBefore = processCpu();
    PtyBoard board(kind, 8, fault, from);
    QVERIFY(board.start());
    QTemporaryDir home;
    auto port = portOn(board, kind, home, kind == RelayKind::Modbus ? "modbus=5" : nullptr);
    // The first value on the board, or its failure, before the next: the
    // same value again changes nothing. The next comes once a burst is
    // there, which it meets.
    const int firstCommands = kind == RelayKind::Devantech || kind == RelayKind::Modbus ? 2 : 9;
    for (short value : {0, 1})
        while (!port->error() && wall.elapsed() < 10000) {
            port->write(VB32IO_DATA_PORT, value);
            if (value == 0 && board.noteCount() >= firstCommands) {
                if (fault == Fault::Burst)
                    QVERIFY2(board.waitForBurst(), qPrintable(board.notes()));
                break;
            }
            QTest::qWait(5);
        }
    QVERIFY(port->error());
    const QString told = port->error();
    for (const short value : {2, 4, 8})
        port->write(VB32IO_DATA_PORT, value);
    QCOMPARE(QString(port->error()), told);
    QElapsedTimer ending;
    ending.start();
    port.reset();
    QVERIFY2(ending.elapsed() < 2 * RelayEndBound.count(), QByteArray::number(ending.elapsed()));
    // Nothing was sent after the failure, not even at the end.
    QCOMPARE(board.notes(), notes);
    const QStringList parts = error.split('|');
    const QString expected
        = parts[1] == "unplugged"
              ? described(kind, board) + " was unplugged while the lamps were on it; plug it in again, then start again"
              : "cannot " + parts[0] + " on " + described(kind, board) + parts[1];
    QCOMPARE(told, expected);
    // No spin while the board misbehaved: the port's side of the process
    // took a small part of the time.
    board.stop();
    const auto portSide
        = std::chrono::duration_cast<std::chrono::milliseconds>(processCpu() - spentBefore - board.cpu());
    QVERIFY2(portSide.count() < 300 + wall.elapsed() / 3,
             qPrintable(QString("%1 ms of processor time in %2 ms").arg(portSide.count()).arg(wall.elapsed())));
}

QTEST_GUILESS_MAIN(TestRelaySerial)
#include "test_relay_serial.moc"
