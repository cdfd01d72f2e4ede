// The DMX port's link to olad (vb32io/dmx/olad_link.cpp), with its thread,
// against a stand-in for olad on the other end of a socket pair, in the
// test's own process: the frames in the order written, a newer value in
// place of one not yet sent, the last frame's answer waited for at the end
// and no longer than the bound; the last frame sent again while nothing
// else goes, about each DmxRefreshInterval, never behind a frame that waits
// for its answer, nor after a fault or the end; and for each way that olad
// can misbehave, one message that stays, the connection closed, no core
// spun and no wait polled.
#include "tests/olad_wire.h"
#include "vb32io/dmx/dmx_config.h"
#include "vb32io/dmx/dmx_faults.h"
#include "vb32io/dmx/olad_link.h"
#include "vb32io/dmx/olad_rpc.h"

#include <QDir>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t Universe = 5;
const DmxConfig Config{Universe, 1, DmxFullLevel};
// What the messages name, whatever the socket the link is on.
const std::string Endpoint = "127.0.0.1:9010";
// A peer that does nothing wrong gets these, one a period: 1, 2 ... 100.
constexpr int Writes = 100;
constexpr std::chrono::milliseconds FaultBound = OladRequestBound + 5s;
// How late a refresh may come on a busy machine: the interval and this is
// E1.31's network data loss timeout, after which a node drops the source.
constexpr std::chrono::milliseconds RefreshMargin{1500};

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

// A field of a protobuf message: its number, and its value (a number, or
// the length of its bytes).
struct Field {
    quint64 number = 0;
    quint64 value = 0;
    QByteArray bytes;
};

// The fields of a message of numbers and bytes, as OLA's are; nothing when
// it is not one.
std::optional<std::vector<Field>> fields(const QByteArray &message)
{
    std::vector<Field> found;
    qsizetype at = 0;
    auto varint = [&]() -> std::optional<quint64> {
        quint64 value = 0;
        for (int shift = 0; shift < 64 && at < message.size(); shift += 7) {
            const auto byte = quint8(message[at++]);
            value |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
        return std::nullopt;
    };
    while (at < message.size()) {
        const std::optional<quint64> key = varint();
        const std::optional<quint64> value = key ? varint() : std::nullopt;
        if (!value || (*key & 7) > 2 || (*key & 7) == 1)
            return std::nullopt;
        Field field{*key >> 3, *value, {}};
        if ((*key & 7) == 2) {
            if (*value > quint64(message.size() - at))
                return std::nullopt;
            field.bytes = message.mid(at, qsizetype(*value));
            at += qsizetype(*value);
        }
        found.push_back(field);
    }
    return found;
}

const Field *field(const std::vector<Field> &fields, quint64 number)
{
    for (const Field &f : fields)
        if (f.number == number)
            return &f;
    return nullptr;
}

QByteArray answer(quint64 id, const QByteArray &reply, RpcType type = RpcType::Response)
{
    return framed(number(1, quint64(type)) + number(2, id) + bytes(4, reply));
}

// PortInfo: port_id 1, priority_capability 2, universe 3, active 4,
// description 5.
QByteArray port(const QByteArray &description, bool patched)
{
    return number(1, 0) + number(2, 0) + bytes(5, description)
           + (patched ? number(3, Universe) + number(4, 1) : QByteArray());
}

// UniverseInfoReply, one UniverseInfo (1): universe 1, name 2, merge_mode
// 3, input_port_count 4, output_port_count 5, rdm_devices 6, input_ports 7,
// output_ports 8.
QByteArray universeInfo(bool output)
{
    return bytes(1, number(1, Universe) + bytes(2, "Universe 5") + number(3, 1) + number(4, !output)
                        + number(5, output) + number(6, 0) + bytes(output ? 8 : 7, port("patched", true)));
}

// DeviceInfoReply, one DeviceInfo (1): device_alias 1, plugin_id 2,
// device_name 3, input_port 4, output_port 5, device_id 6: an Art-Net
// node's input on the universe, its output free.
QByteArray deviceList()
{
    return bytes(1, number(1, 3) + number(2, 2) + bytes(3, "ArtNet [127.0.0.1]") + bytes(4, port("in", true))
                        + bytes(5, port("out", false)) + bytes(6, "2-1"));
}

// The value that a frame (DmxData: universe 1, data 2) shows on the eight
// channels from Config's.
int shownValue(const QByteArray &dmxData)
{
    const std::optional<std::vector<Field>> message = fields(dmxData);
    const Field *data = message ? field(*message, 2) : nullptr;
    int value = 0;
    for (int bit = 0; data && bit < DataBitCount; ++bit)
        if (Config.channel - 1 + bit < data->bytes.size() && data->bytes[Config.channel - 1 + bit] != 0)
            value |= 1 << bit;
    return value;
}

// The frames as written: each repeat of the frame before it, which the
// link sends again while nothing else goes, left out (no two writes in a
// row are the same here).
std::vector<int> written(const std::vector<int> &frames)
{
    std::vector<int> changes;
    std::unique_copy(frames.begin(), frames.end(), std::back_inserter(changes));
    return changes;
}

// Whether frames are the values, each once, then only the last of them
// again: the refresh, which never comes between two values written.
bool sentThenRefreshed(const std::vector<int> &frames, const std::vector<int> &values)
{
    return !values.empty() && frames.size() >= values.size()
           && std::equal(values.begin(), values.end(), frames.begin())
           && std::all_of(frames.begin() + values.size(), frames.end(), [&](int f) { return f == values.back(); });
}

QString shown(const std::vector<int> &frames)
{
    QStringList list;
    for (const int value : frames)
        list << QString::number(value);
    return list.join(' ');
}

// olad's end of the socket pair, served on a thread of its own as its
// behaviour says. It keeps the value of each frame that it reads.
class Peer {
public:
    enum Behaviour {
        AsOlad,             // answers every request as olad does
        InPieces,           // the same, each answer a byte at a time
        Holds,              // answers no frame until released
        Refuses,            // refuses every frame
        RefusesAndGoes,     // refuses the first, then closes the connection
        NoOutput,           // the universe has an input and no output
        Silent,             // reads every request, answers none
        Deaf,               // reads nothing
        Stalls,             // answers the first request, then none
        StallsAfterAFrame,  // answers the first frame, then no other
        HangsUp,            // closes the connection at the first request
        HangsUpAfter,       // answers the first request, then closes
        HangsUpLater,       // closes it at the fourth frame
        OtherProtocol,      // answers the first request in another protocol
        Flood,              // answers it with data without end
        Huge,               // with a header for a message of 268435455 bytes
        TooShort,           // with a header for a message of 1 byte
        ARequest,           // with a request
        Unasked,            // with an answer to another request
        StrayAfterUniverse, // with its answer and bytes that nothing asked for
        StrayAfterFrame,    // answers the first frame so
    };

    explicit Peer(Behaviour behaviour) : m_behaviour(behaviour)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            qFatal("socketpair: %s", std::strerror(errno));
        m_fd = ends[0];
        m_linkEnd = ends[1];
        m_thread = std::thread([this] { serve(); });
    }

    ~Peer()
    {
        {
            std::lock_guard hold(m_lock);
            m_stopping = true;
        }
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }

    // For the link, which owns it then.
    int linkEnd() const { return m_linkEnd; }

    // What the peer has seen of the link.
    struct Seen {
        std::vector<int> frames;       // each frame's value, as read
        bool closed = false;           // the connection is closed
        bool closedUnanswered = false; // ...while a frame of its waited for an answer
        bool overlapped = false;       // a frame came before the one before it was answered
        int sends = 0;                 // what the peer sent, each a wake-up for the link
    };

    Seen seen()
    {
        std::lock_guard hold(m_lock);
        return m_seen;
    }

    // Whether done(seen) came to hold within the bound.
    template <typename Done>
    bool waitFor(Done done, std::chrono::milliseconds bound = 10s)
    {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, bound, [&] { return done(m_seen); });
    }

    // From now on, frames are answered.
    void release()
    {
        std::lock_guard hold(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    struct Request {
        quint64 id = 0;
        QByteArray name;
        QByteArray message;
    };

    void serve()
    {
        bool first = true;
        bool unanswered = false; // a frame, until anything is sent in answer
        std::optional<Request> request;
        while (m_behaviour != Deaf && (request = read())) {
            const bool frame = request->name == "UpdateDmxData";
            if (frame)
                note([&] {
                    m_seen.frames.push_back(shownValue(request->message));
                    m_seen.overlapped |= unanswered;
                });
            const int sends = seen().sends;
            if (!respond(*request, first, frame))
                break;
            unanswered = frame ? seen().sends == sends : unanswered;
            first = false;
        }
        watchLink(false);
    }

    // Answers as the behaviour says; false once this end is done.
    bool respond(const Request &request, bool first, bool frame)
    {
        const QByteArray asOlad = answerAsOlad(request);
        switch (m_behaviour) {
        case AsOlad:
        case NoOutput:
            return send(asOlad);
        case InPieces:
            for (const char byte : asOlad) {
                std::this_thread::sleep_for(200us);
                if (!send(QByteArray(1, byte)))
                    return false;
            }
            return true;
        case Holds:
            return (!frame || watchLink(true)) && send(asOlad);
        case Refuses:
            return send(frame ? answer(request.id, "universe 5 is closed", RpcType::ResponseFailed) : asOlad);
        case Silent:
        case Deaf:
            return true;
        case Stalls:
            return !first || send(asOlad);
        case StallsAfterAFrame:
            return (frame && seen().frames.size() > 1) || send(asOlad);
        case RefusesAndGoes:
            if (!frame)
                return send(asOlad);
            send(answer(request.id, "universe 5 is closed", RpcType::ResponseFailed));
            shutdown(m_fd, SHUT_RDWR);
            return false;
        case HangsUp:
            shutdown(m_fd, SHUT_RDWR);
            return false;
        case HangsUpAfter:
            send(asOlad);
            shutdown(m_fd, SHUT_RDWR);
            return false;
        case HangsUpLater:
            if (seen().frames.size() < 4)
                return send(asOlad);
            shutdown(m_fd, SHUT_RDWR);
            return false;
        case Flood:
            while (send(QByteArray(65536, '\xff'))) {
            }
            return false;
        case OtherProtocol:
            return !first || send("HTTP/1.1 400 Bad Request\r\n\r\n");
        case Huge:
            return !first || send(framed({}, OladRpcVersion, 0x0fffffff) + QByteArray(64, '\0'));
        case TooShort:
            return !first || send(framed("\x08"));
        case ARequest:
            return !first || send(framed(number(1, quint64(RpcType::Request)) + number(2, request.id)));
        case Unasked:
            return !first || send(answer(request.id + 1000, universeInfo(true)));
        case StrayAfterUniverse:
            return send(first ? asOlad + "\x01\x02\x03" : asOlad);
        case StrayAfterFrame:
            return send(frame && seen().frames.size() == 1 ? asOlad + "\x01\x02\x03" : asOlad);
        }
        return false;
    }

    QByteArray answerAsOlad(const Request &request) const
    {
        if (request.name == "GetUniverseInfo")
            return answer(request.id, universeInfo(m_behaviour != NoOutput));
        if (request.name == "GetDeviceInfo")
            return answer(request.id, deviceList());
        if (request.name == "UpdateDmxData")
            return answer(request.id, {}); // an Ack
        return answer(request.id, "Not Implemented", RpcType::ResponseFailed);
    }

    // The next whole request, or nothing once the link has closed its end.
    std::optional<Request> read()
    {
        while (true) {
            quint32 header = 0;
            if (m_buffer.size() >= qsizetype(sizeof header)) {
                std::memcpy(&header, m_buffer.constData(), sizeof header);
                const qsizetype length = header & 0x0fffffff;
                if (m_buffer.size() >= qsizetype(sizeof header) + length) {
                    const std::optional<std::vector<Field>> message = fields(m_buffer.mid(sizeof header, length));
                    m_buffer.remove(0, sizeof header + length);
                    const Field *id = message ? field(*message, 2) : nullptr;
                    const Field *name = message ? field(*message, 3) : nullptr;
                    const Field *call = message ? field(*message, 4) : nullptr;
                    if (header >> 28 != OladRpcVersion || !id || !name)
                        qFatal("the link sent what is not a request of OLA's RPC");
                    return Request{id->value, name->bytes, call ? call->bytes : QByteArray()};
                }
            }
            char chunk[4096];
            const ssize_t got = recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(chunk, got);
        }
    }

    bool send(const QByteArray &data)
    {
        for (qsizetype at = 0; at < data.size();) {
            const ssize_t sent = ::send(m_fd, data.constData() + at, data.size() - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += sent;
            note([this] { ++m_seen.sends; });
        }
        return true;
    }

    // Watches the link's end without reading it until the link closes it
    // (false) or the test ends, or, with a frame held, until released.
    bool watchLink(bool holding)
    {
        while (true) {
            {
                std::lock_guard hold(m_lock);
                if (m_stopping || (holding && m_released))
                    return true;
            }
            pollfd link{m_fd, POLLRDHUP, 0};
            if (poll(&link, 1, 5) > 0) {
                note([&] {
                    m_seen.closed = true;
                    m_seen.closedUnanswered |= holding;
                });
                return false;
            }
        }
    }

    template <typename Change>
    void note(Change change)
    {
        std::lock_guard hold(m_lock);
        change();
        m_changed.notify_all();
    }

    const Behaviour m_behaviour;
    int m_fd = -1;
    int m_linkEnd = -1;
    QByteArray m_buffer; // read from the link, not yet a whole request
    std::mutex m_lock;
    std::condition_variable m_changed;
    Seen m_seen;
    bool m_released = false;
    bool m_stopping = false;
    std::thread m_thread; // last: it starts once all else is there
};

bool closed(const Peer::Seen &seen)
{
    return seen.closed;
}

auto framesRead(std::size_t count)
{
    return [count](const Peer::Seen &seen) { return written(seen.frames).size() == count; };
}

auto moreFramesThan(std::size_t count)
{
    return [count](const Peer::Seen &seen) { return seen.frames.size() > count; };
}

// The first fault that the link tells of, once it has; empty if none came
// within FaultBound.
QString faultTold(const OladLink &link)
{
    QElapsedTimer waited;
    waited.start();
    while (!link.fault() && waited.elapsed() < FaultBound.count())
        std::this_thread::sleep_for(10ms);
    return link.fault() ? QString(link.fault()) : QString();
}

// What the link's thread has used so far: its processor time and how
// often it slept (its voluntary context switches).
struct ThreadUse {
    double seconds = 0;
    long wakeUps = 0;
};

// The link's thread's use, once it has started and taken its name.
std::optional<ThreadUse> linkThreadUse()
{
    QElapsedTimer waited;
    waited.start();
    do {
        for (const QString &task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const std::string folder = "/proc/self/task/" + task.toStdString();
            std::string name;
            std::getline(std::ifstream(folder + "/comm"), name);
            if (name != "olad link")
                continue;
            std::string stat;
            std::getline(std::ifstream(folder + "/stat"), stat);
            // After the name: state (3), ... utime (14), stime (15).
            std::istringstream after(stat.substr(stat.rfind(')') + 2));
            const std::vector<std::string> values{std::istream_iterator<std::string>(after), {}};
            ThreadUse use;
            use.seconds = (std::stod(values.at(11)) + std::stod(values.at(12))) / double(sysconf(_SC_CLK_TCK));
            std::ifstream status(folder + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    use.wakeUps = std::stol(line.substr(line.find(':') + 1));
            return use;
        }
        std::this_thread::sleep_for(1ms);
    } while (waited.elapsed() < 10000);
    return std::nullopt;
}

} // namespace

class TestOladLink : public QObject {
    Q_OBJECT
private slots:
    void peers_data();
    void peers();
    void eachWriteGoesOnItsOwn();
    void aNewerValueReplacesOneNotSent();
    void theEndWaitsForTheLastAnswer_data();
    void theEndWaitsForTheLastAnswer();
    void theLastFrameGoesAgainWhileIdle_data();
    void theLastFrameGoesAgainWhileIdle();
    void noRefreshBehindAnUnansweredFrameNorAfterAFault_data();
    void noRefreshBehindAnUnansweredFrameNorAfterAFault();
};

void TestOladLink::peers_data()
{
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<int>("period"); // between writes, in milliseconds
    QTest::addColumn<QString>("message"); // empty: none
    // Whether the link closes the connection as it tells of the fault;
    // else at its end.
    QTest::addColumn<bool>("closes");

    const RootWay root = rootWay();
    const QString notAnswering = text(dmxNotAnsweringMessage(Endpoint, OladRequestBound.count(), root));
    const auto nonsense = [&](const std::string &what) { return text(dmxNonsenseMessage(Endpoint, what, root)); };
    const QString strayBytes = nonsense("data that nothing asked for");
    const QString gone = text(dmxGoneMessage(root));

    QTest::newRow("answers as olad does") << int(Peer::AsOlad) << 10 << QString() << false;
    QTest::newRow("the same, the writes back to back") << int(Peer::AsOlad) << 0 << QString() << false;
    QTest::newRow("answers a byte at a time") << int(Peer::InPieces) << 10 << QString() << false;
    QTest::newRow("refuses the frames")
        << int(Peer::Refuses) << 10 << text(dmxRefusedMessage(Universe, "universe 5 is closed")) << false;
    QTest::newRow("a universe with an input and no output")
        << int(Peer::NoOutput) << 10
        << text(dmxUnpatchedMessage(Universe, {{3, 0, "ArtNet [127.0.0.1]", false, false, 0}})) << false;
    QTest::newRow("reads and never answers") << int(Peer::Silent) << 10 << notAnswering << true;
    QTest::newRow("reads nothing") << int(Peer::Deaf) << 10 << notAnswering << true;
    QTest::newRow("answers the first request, then stalls") << int(Peer::Stalls) << 10 << notAnswering << true;
    QTest::newRow("refuses a frame, then goes away: the first fault stays")
        << int(Peer::RefusesAndGoes) << 10 << text(dmxRefusedMessage(Universe, "universe 5 is closed")) << true;
    QTest::newRow("closes at the first request") << int(Peer::HangsUp) << 10 << gone << true;
    // The first write comes long after: the link reads the close on its
    // own, whether or not a request waits.
    QTest::newRow("goes away while nothing is asked") << int(Peer::HangsUpAfter) << 200 << gone << true;
    QTest::newRow("goes away at the fourth frame") << int(Peer::HangsUpLater) << 10 << gone << true;
    QTest::newRow("another protocol's answer")
        << int(Peer::OtherProtocol) << 10 << nonsense("not OLA's RPC: a header of version 5") << true;
    QTest::newRow("a flood of data")
        << int(Peer::Flood) << 10 << nonsense("not OLA's RPC: a header of version 15") << true;
    QTest::newRow("a length that no message has")
        << int(Peer::Huge) << 10 << nonsense("a message of 268435455 bytes") << true;
    QTest::newRow("a message too short to be one")
        << int(Peer::TooShort) << 10 << nonsense("a message of 1 bytes") << true;
    QTest::newRow("a request for an answer")
        << int(Peer::ARequest) << 10 << nonsense("a message of type 1, which is no answer") << true;
    QTest::newRow("an answer to a request never made")
        << int(Peer::Unasked) << 10 << nonsense("an answer to a request never made") << true;
    QTest::newRow("stray bytes after the universe's answer")
        << int(Peer::StrayAfterUniverse) << 10 << strayBytes << true;
    // The next write long after, so that no frame waits for its answer
    // when the bytes are read, however late the link's thread reads them.
    QTest::newRow("stray bytes after a frame's answer") << int(Peer::StrayAfterFrame) << 200 << strayBytes << true;
}

void TestOladLink::peers()
{
    QFETCH(int, behaviour);
    QFETCH(int, period);
    QFETCH(QString, message);
    QFETCH(bool, closes);
    Peer peer{Peer::Behaviour(behaviour)};
    auto link = std::make_unique<OladLink>(Config);
    QString told = text(link->openOn(peer.linkEnd()));
    if (told.isEmpty()) {
        const std::optional<ThreadUse> before = linkThreadUse();
        QVERIFY(before);
        QElapsedTimer ran;
        ran.start();
        // As the chase writes, until the link tells of a fault; a peer
        // that does nothing wrong gets the values 1 to Writes.
        int written = 0;
        while (told.isEmpty() && (message.isEmpty() ? written < Writes : ran.elapsed() < FaultBound.count())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(period));
            link->send(short(written % 255 + 1));
            ++written;
            if (const char *fault = link->fault())
                told = fault;
        }
        // The newest value goes without the end's help.
        const auto lastWritten = [](const Peer::Seen &seen) {
            return !seen.frames.empty() && seen.frames.back() == Writes;
        };
        if (message.isEmpty())
            QVERIFY2(peer.waitFor(lastWritten), qPrintable(shown(peer.seen().frames)));
        const std::optional<ThreadUse> after = linkThreadUse();
        QVERIFY(after);
        const double seconds = ran.elapsed() / 1000.0, used = after->seconds - before->seconds;
        const long wakeUps = after->wakeUps - before->wakeUps;
        QVERIFY2(used < 0.05 + 0.25 * seconds, qPrintable(QString("%1 s of processor time in %2 s, a spin")
                                                              .arg(used).arg(seconds)));
        // Each write and each piece of olad's answers may wake the link's
        // thread a few times; a wait that polls wakes it far more often.
        const int events = written + peer.seen().sends;
        QVERIFY2(wakeUps < 40 + 3 * events, qPrintable(QString("%1 wake-ups for %2 writes and answers in %3 s: a wait "
                                                               "that polls").arg(wakeUps).arg(events).arg(seconds)));
        if (!message.isEmpty() && told == message) {
            // The first fault stays.
            for (const short value : {1, 2, 3})
                link->send(value);
            QCOMPARE(QString(link->fault()), message);
        }
    }
    QCOMPARE(told, message);
    if (closes)
        QVERIFY2(peer.waitFor(closed), "the link left the connection open");
    const std::size_t framesAtFault = peer.seen().frames.size();
    link.reset();
    QVERIFY2(peer.waitFor(closed), "the link left the connection open");
    const std::vector<int> frames = peer.seen().frames;
    // One frame at a time waits for olad's answer.
    QVERIFY(!peer.seen().overlapped);
    if (!message.isEmpty()) {
        // Nothing more went to olad once the fault was told, not even at the end.
        QCOMPARE(frames.size(), framesAtFault);
    } else {
        // In the order written, the last one last, and only that one again.
        const std::vector<int> writes = written(frames);
        QVERIFY2(std::is_sorted(writes.begin(), writes.end()) && sentThenRefreshed(frames, writes)
                     && writes.back() == Writes,
                 qPrintable(shown(frames)));
    }
}

void TestOladLink::eachWriteGoesOnItsOwn()
{
    Peer peer{Peer::AsOlad};
    OladLink link(Config);
    QCOMPARE(text(link.openOn(peer.linkEnd())), QString());
    // Each to a link that has nothing else to do: no later write, nor the
    // end, may be what sends it. A thousand, for a wake-up lost to a race
    // to show.
    for (std::size_t written = 1; written <= 1000; ++written) {
        const short value = short(written % 255 + 1);
        link.send(value);
        QVERIFY2(peer.waitFor(framesRead(written)), qPrintable(QString("write %1 not sent").arg(written)));
        QCOMPARE(peer.seen().frames.back(), int(value));
    }
    QVERIFY(!link.fault());
}

void TestOladLink::aNewerValueReplacesOneNotSent()
{
    Peer peer{Peer::Holds};
    const int socket = peer.linkEnd();
    OladLink link(Config);
    QCOMPARE(text(link.openOn(socket)), QString());
    // A peer that stops reading never holds up the link's thread.
    QVERIFY(fcntl(socket, F_GETFL) & O_NONBLOCK);
    link.send(1);
    // The peer has the first frame and holds its answer...
    QVERIFY(peer.waitFor(framesRead(1)));
    // ...while these come: the last of them is the one sent next.
    for (const short value : {2, 4, 8, 16}) {
        std::this_thread::sleep_for(20ms); // for the link's thread to take each
        link.send(value);
    }
    peer.release();
    QVERIFY2(peer.waitFor(framesRead(2)), qPrintable(shown(peer.seen().frames)));
    QVERIFY2(sentThenRefreshed(peer.seen().frames, {1, 16}), qPrintable(shown(peer.seen().frames)));
    QVERIFY(!peer.seen().overlapped);
    QVERIFY(!link.fault());
}

void TestOladLink::theEndWaitsForTheLastAnswer_data()
{
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("frames");
    QTest::newRow("answered while the end waits") << true << "1 64";
    QTest::newRow("never answered") << false << "1";
}

void TestOladLink::theEndWaitsForTheLastAnswer()
{
    QFETCH(bool, answered);
    QFETCH(QString, frames);
    Peer peer{Peer::Holds};
    auto link = std::make_unique<OladLink>(Config);
    QCOMPARE(text(link->openOn(peer.linkEnd())), QString());
    link->send(1);
    QVERIFY(peer.waitFor(framesRead(1)));
    // The last value waits for the answer to the first.
    link->send(64);
    std::thread releaser;
    if (answered)
        releaser = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            peer.release();
        });
    QElapsedTimer ending;
    ending.start();
    link.reset();
    const qint64 took = ending.elapsed();
    if (releaser.joinable())
        releaser.join();
    QVERIFY(peer.waitFor(closed));
    QCOMPARE(shown(peer.seen().frames), frames);
    // Closed with a frame unanswered only once the end's bound has passed,
    // which is well before olad is said not to answer.
    QCOMPARE(peer.seen().closedUnanswered, !answered);
    QVERIFY2(took < OladRequestBound.count() / 2, qPrintable(QString("the end took %1 ms").arg(took)));
}

void TestOladLink::theLastFrameGoesAgainWhileIdle_data()
{
    QTest::addColumn<int>("writes"); // 1, 2 ... writes, one each 10 ms
    QTest::newRow("after one write") << 1;
    QTest::newRow("after a chase") << 150; // for longer than the interval
}

void TestOladLink::theLastFrameGoesAgainWhileIdle()
{
    QFETCH(int, writes);
    Peer peer{Peer::AsOlad};
    auto link = std::make_unique<OladLink>(Config);
    QCOMPARE(text(link->openOn(peer.linkEnd())), QString());
    std::vector<int> values;
    for (int value = 1; value <= writes; ++value) {
        std::this_thread::sleep_for(10ms);
        link->send(short(value));
        values.push_back(value);
    }
    QVERIFY(peer.waitFor([writes](const Peer::Seen &seen) {
        return !seen.frames.empty() && seen.frames.back() == writes;
    }));
    // Nothing again while the writes went.
    QCOMPARE(shown(peer.seen().frames), shown(values));
    const std::optional<ThreadUse> before = linkThreadUse();
    QVERIFY(before);
    QElapsedTimer idle;
    idle.start();
    // The last frame comes again within the interval and a margin...
    QVERIFY2(peer.waitFor(moreFramesThan(values.size()), DmxRefreshInterval + RefreshMargin),
             qPrintable(QString("nothing again within %1 ms").arg((DmxRefreshInterval + RefreshMargin).count())));
    // ...and again, about each interval: counted over a span of a few.
    while (idle.elapsed() < 3500)
        std::this_thread::sleep_for(10ms);
    const std::vector<int> frames = peer.seen().frames;
    const double span = idle.elapsed() / 1000.0, interval = DmxRefreshInterval.count() / 1000.0;
    const std::optional<ThreadUse> after = linkThreadUse();
    QVERIFY(after);
    const long refreshes = long(frames.size() - values.size());
    QVERIFY2(sentThenRefreshed(frames, values), qPrintable(shown(frames)));
    QVERIFY2(refreshes >= 2 && refreshes <= span / interval + 1,
             qPrintable(QString("%1 refreshes in %2 s").arg(refreshes).arg(span)));
    // Each refresh wakes the link's thread for its time and for olad's
    // answer; the wait between them sleeps.
    const long wakeUps = after->wakeUps - before->wakeUps;
    qInfo("%ld refreshes in %.2f s idle, the link's thread woken %ld times", refreshes, span, wakeUps);
    QVERIFY2(wakeUps <= 3 * refreshes + 4,
             qPrintable(QString("%1 wake-ups for %2 refreshes in %3 s").arg(wakeUps).arg(refreshes).arg(span)));
    QVERIFY(after->seconds - before->seconds < 0.05 + 0.1 * span);
    QVERIFY(!peer.seen().overlapped);
    // Ended right after a refresh, a second before the next is due: the
    // end sends nothing more.
    const std::size_t seen = peer.seen().frames.size();
    QVERIFY(peer.waitFor(moreFramesThan(seen), DmxRefreshInterval + RefreshMargin));
    const std::size_t atTheEnd = peer.seen().frames.size();
    link.reset();
    QVERIFY(peer.waitFor(closed));
    QCOMPARE(peer.seen().frames.size(), atTheEnd);
    QVERIFY(!peer.seen().overlapped);
}

void TestOladLink::noRefreshBehindAnUnansweredFrameNorAfterAFault_data()
{
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<QString>("frames"); // written, one each half interval
    QTest::addColumn<QString>("message");
    const QString notAnswering = text(dmxNotAnsweringMessage(Endpoint, OladRequestBound.count(), rootWay()));
    // Each frame unanswered waits twice the interval, until olad is said
    // not to answer.
    QTest::newRow("the first frame never answered") << int(Peer::Silent) << "1" << notAnswering;
    // The second, while the refresh of the first is due.
    QTest::newRow("the second frame never answered") << int(Peer::StallsAfterAFrame) << "1 2" << notAnswering;
    QTest::newRow("refused") << int(Peer::Refuses) << "1"
                             << text(dmxRefusedMessage(Universe, "universe 5 is closed"));
}

void TestOladLink::noRefreshBehindAnUnansweredFrameNorAfterAFault()
{
    QFETCH(int, behaviour);
    QFETCH(QString, frames);
    QFETCH(QString, message);
    Peer peer{Peer::Behaviour(behaviour)};
    OladLink link(Config);
    QCOMPARE(text(link.openOn(peer.linkEnd())), QString());
    for (const QString &value : frames.split(' ')) {
        link.send(value.toShort());
        std::this_thread::sleep_for(DmxRefreshInterval / 2);
    }
    QCOMPARE(faultTold(link), message);
    // Past the time a refresh would have come after the fault.
    std::this_thread::sleep_for(DmxRefreshInterval + 500ms);
    QCOMPARE(shown(peer.seen().frames), frames);
    QVERIFY(!peer.seen().overlapped);
}

QTEST_APPLESS_MAIN(TestOladLink)
#include "test_olad_link.moc"
