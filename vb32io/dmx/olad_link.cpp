#include "vb32io/dmx/olad_link.h"

#include "vb32io/dmx/dmx_faults.h"
#include "vb32io/dmx/olad_rpc.h"

#include <ola/Callback.h>
#include <ola/Constants.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPConnector.h>
#include <ola/plugin_id.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

static_assert(DmxUniverseSize == ola::DMX_UNIVERSE_SIZE);

namespace {

using Clock = std::chrono::steady_clock;

// In whole milliseconds, rounded up, as the select server waits: less
// would come back at once, again and again.
ola::TimeInterval interval(Clock::duration duration)
{
    const auto milli = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return ola::TimeInterval(milli / 1000, (milli % 1000) * 1000);
}

// olad's RPC port on this machine; the client API has no other.
ola::network::IPV4SocketAddress oladAddress()
{
    return ola::network::IPV4SocketAddress(ola::network::IPV4Address::Loopback(), ola::OLA_DEFAULT_PORT);
}

// Whether an olad is on the PATH at all, for the message when none answers.
bool oladInstalled()
{
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string folder;
    while (std::getline(path, folder, ':'))
        if (!folder.empty() && access((folder + "/olad").c_str(), X_OK) == 0)
            return true;
    return false;
}

constexpr int NoValue = -1;

} // namespace

// Everything but the hand-over is the link's thread's once open() has
// returned: the select server, the client and what their callbacks keep.
struct OladLink::Olad {
    explicit Olad(const DmxConfig &config) : config(config)
    {
        wake.SetOnData(ola::NewCallback(this, &Olad::woken));
        ss.AddReadDescriptor(&wake);
    }

    ~Olad()
    {
        connector.CancelAll();
        if (watch != ola::thread::INVALID_TIMEOUT)
            ss.RemoveTimeout(watch);
        if (refresh != ola::thread::INVALID_TIMEOUT)
            ss.RemoveTimeout(refresh);
        ss.RemoveReadDescriptor(&wake);
        close(wakeFd);
        if (!channel)
            return;
        cancelRequests();
        client->Stop();
        // libola 0.10.9 frees its own wrapper of the close handler, but the
        // handler only when it has run.
        if (!closeHandlerRan)
            delete closeHandler;
        hangUp();
    }

    // libola keeps each request unanswered until the client has gone:
    // each is cancelled as olad would, and their callbacks, which libola
    // runs then, do nothing more.
    void cancelRequests()
    {
        leaving = true;
        if (libolaLetGo)
            return;
        for (const auto &[id, sent] : requests) {
            answer = rpcCancel(id);
            channel->PerformRead();
        }
        requests.clear();
    }

    // libola's side of the connection: libola writes its requests through
    // it, and reads from it only the answers that the link has checked.
    class Channel : public ola::io::ConnectedDescriptor {
    public:
        explicit Channel(Olad &olad) : m_olad(olad) {}

        ola::io::DescriptorHandle ReadDescriptor() const override { return handle(); }
        ola::io::DescriptorHandle WriteDescriptor() const override { return handle(); }

        ssize_t Send(const std::uint8_t *buffer, unsigned int size) override
        {
            return m_olad.sendRequest(std::string_view(reinterpret_cast<const char *>(buffer), size));
        }

        // libola's RPC sends each message from one buffer.
        ssize_t Send(ola::io::IOQueue *) override { return -1; }

        int Receive(std::uint8_t *buffer, unsigned int size, unsigned int &dataRead) override
        {
            dataRead = static_cast<unsigned>(m_olad.answer.copy(reinterpret_cast<char *>(buffer), size));
            m_olad.answer.erase(0, dataRead);
            return 0;
        }

        // libola closes the connection on a message that it cannot parse.
        bool Close() override
        {
            m_olad.lose(dmxNonsenseMessage(m_olad.endpoint, "not an RPC message", m_olad.root));
            return true;
        }

    protected:
        bool IsSocket() const override { return true; }

    private:
        ola::io::DescriptorHandle handle() const { return m_olad.closed ? ola::io::INVALID_DESCRIPTOR : m_olad.fd; }

        Olad &m_olad;
    };

    // Connects to olad, or takes the socket given, already connected to
    // it, then asks about the universe.
    void open(int socket)
    {
        const Clock::time_point deadline = Clock::now() + OladAnswerBound;
        if (socket >= 0) {
            connected(socket, 0);
        } else {
            // The client API's own ways to connect would start an olad of
            // its own when none answers, as the user, and wait a second
            // for it.
            connector.Connect(oladAddress(), interval(OladAnswerBound),
                              ola::NewSingleCallback(this, &Olad::connected));
            runUntil([this] { return !connecting; }, deadline);
            if (connecting)
                connector.CancelAll(); // which says it timed out
        }
        if (!client)
            return;
        client->FetchUniverseInfo(config.universe, ola::NewSingleCallback(this, &Olad::universeInfo));
        runUntil([this] { return !checking || faulted.load(); }, deadline);
    }

    // The link's thread: sends what is handed over until the link ends,
    // then waits for olad's answer to the last frame.
    void run()
    {
        // Not the select server's Run(): once it has been told to end, it
        // polls every millisecond, as it would in the wait below.
        while (!ending.load())
            ss.RunOnce(interval(std::chrono::hours(1)));
        runUntil([this] { return closed || faulted.load() || (!frameInFlight && latest.load() == NoValue); },
                 Clock::now() + OladAnswerBound);
    }

    // On the sending thread: never waits, for a lock or for olad.
    void handOver(short value)
    {
        latest.store(static_cast<unsigned short>(value));
        ring();
    }

    void end()
    {
        ending.store(true);
        ring();
    }

    void ring()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }

    void woken()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof count);
        sendLatest();
    }

    // One frame at a time waits for olad's answer; the value handed over
    // meanwhile waits in latest, where a newer one replaces it.
    void sendLatest()
    {
        if (frameInFlight || closed || faulted.load())
            return;
        if (const int value = latest.exchange(NoValue); value != NoValue)
            sendFrame(static_cast<short>(value));
    }

    void sendFrame(short value)
    {
        const std::vector<std::uint8_t> frame = dmxFrame(value, config);
        const ola::DmxBuffer buffer(frame.data(), static_cast<unsigned>(frame.size()));
        frameInFlight = true;
        shown = value;
        lastSent = Clock::now();
        client->SendDMX(config.universe, buffer,
                        ola::client::SendDMXArgs(ola::NewSingleCallback(this, &Olad::answered)));
    }

    // Keeps a timeout for the refresh once a frame has gone: one at a time,
    // none while a frame waits for olad's answer (the answer comes back
    // here), none after a fault or once the link is ending.
    void keepAlive()
    {
        if (refresh != ola::thread::INVALID_TIMEOUT || !shown || frameInFlight || closed || faulted.load()
            || ending.load())
            return;
        // At least a millisecond: a timeout due now would come back at once.
        const Clock::duration left = std::max<Clock::duration>(std::chrono::milliseconds(1),
                                                               lastSent + DmxRefreshInterval - Clock::now());
        refresh = ss.RegisterSingleTimeout(interval(left), ola::NewSingleCallback(this, &Olad::refreshDue));
    }

    // Due an interval after the frame before it; a frame sent since moves it
    // on from here, not as it goes: the select server keeps a timeout that
    // is removed until it would have been due, and wakes for it.
    void refreshDue()
    {
        refresh = ola::thread::INVALID_TIMEOUT;
        if (Clock::now() < lastSent + DmxRefreshInterval) {
            keepAlive();
            return;
        }
        if (frameInFlight || closed || faulted.load() || ending.load())
            return;
        // A value handed over meanwhile goes in its place.
        const int value = latest.exchange(NoValue);
        sendFrame(value != NoValue ? static_cast<short>(value) : *shown);
    }

    // Runs olad's answers until done() holds or the deadline has passed.
    template <typename Done>
    void runUntil(Done done, Clock::time_point deadline)
    {
        for (Clock::time_point now = Clock::now(); !done() && now < deadline; now = Clock::now())
            ss.RunOnce(interval(deadline - now));
    }

    // The first fault stays; the sending thread reads it once it is said.
    void fail(const std::string &message)
    {
        if (faulted.load())
            return;
        error = message;
        faulted.store(true, std::memory_order_release);
    }

    // Says why, and closes the connection: nothing more goes to olad.
    void lose(const std::string &message)
    {
        fail(message);
        hangUp();
    }

    void hangUp()
    {
        if (closed || !channel)
            return;
        closed = true;
        ss.RemoveReadDescriptor(wire.get());
        close(fd);
    }

    // A refused frame is told of once it is known not to be the universe's
    // fault, which says more, nor the connection's: a frame that cannot be
    // sent is refused first and closes the connection right after.
    void settle()
    {
        if (!closed && !checking && !refusal.empty())
            fail(dmxRefusedMessage(config.universe, refusal));
    }

    void connected(int socket, int err)
    {
        connecting = false;
        if (socket < 0) {
            if (err == ECONNREFUSED)
                fail(dmxNotRunningMessage(endpoint, oladInstalled(), root));
            else if (err == ETIMEDOUT)
                fail(dmxNoAnswerMessage(endpoint, OladAnswerBound.count()));
            else
                fail(dmxConnectFailureMessage(endpoint, std::strerror(err)));
            return;
        }
        fd = socket;
        // Never waits to send, whatever olad reads (libola's connector
        // leaves it so; the link depends on it).
        ola::io::ConnectedDescriptor::SetNonBlocking(fd);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        channel = std::make_unique<Channel>(*this);
        wire = std::make_unique<ola::io::UnmanagedFileDescriptor>(fd);
        wire->SetOnData(ola::NewCallback(this, &Olad::readable));
        ss.AddReadDescriptor(wire.get());
        client = std::make_unique<ola::client::OlaClient>(channel.get());
        client->Setup();
        closeHandler = ola::NewSingleCallback(this, &Olad::closedInLibola);
        client->SetCloseHandler(closeHandler);
    }

    // Each request of libola's, sent whole or not at all: a socket that
    // cannot take one at once has olad reading nothing.
    ssize_t sendRequest(std::string_view message)
    {
        if (closed) {
            libolaLetGo = true;
            return -1;
        }
        if (const RpcFrame frame = readRpcFrame(message);
            frame.status == RpcFrame::Complete && frame.type == static_cast<std::uint32_t>(RpcType::Request)) {
            requests[frame.id] = Clock::now();
            watchRequests();
        }
        const ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(message.size()))
            return sent;
        libolaLetGo = true; // libola lets go of a connection whose send failed
        if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            lose(dmxNotAnsweringMessage(endpoint, OladRequestBound.count(), root));
        else
            lose(dmxGoneMessage(root));
        return -1;
    }

    // Each wake-up reads what olad sent, or closes: bytes left where they
    // are would wake the thread again at once, for good.
    void readable()
    {
        if (closed)
            return;
        char chunk[16384];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (got <= 0) {
            lose(dmxGoneMessage(root));
            return;
        }
        incoming.append(chunk, static_cast<std::size_t>(got));
        while (!incoming.empty() && !closed) {
            if (requests.empty()) {
                lose(dmxNonsenseMessage(endpoint, "data that nothing asked for", root));
                return;
            }
            const RpcFrame frame = readRpcFrame(incoming);
            if (frame.status == RpcFrame::Incomplete)
                return;
            if (frame.status == RpcFrame::Nonsense) {
                lose(dmxNonsenseMessage(endpoint, frame.nonsense, root));
                return;
            }
            if (!isRpcAnswer(frame.type)) {
                lose(dmxNonsenseMessage(endpoint, "a message of type " + std::to_string(frame.type)
                                                       + ", which is no answer", root));
                return;
            }
            if (requests.erase(frame.id) == 0) {
                lose(dmxNonsenseMessage(endpoint, "an answer to a request never made", root));
                return;
            }
            answer.assign(incoming, 0, frame.size);
            incoming.erase(0, frame.size);
            channel->PerformRead(); // libola reads the answer and runs its callback
        }
    }

    // Keeps a timeout for the oldest request unanswered.
    void watchRequests()
    {
        if (watch != ola::thread::INVALID_TIMEOUT || requests.empty())
            return;
        const Clock::time_point oldest = std::min_element(requests.begin(), requests.end(), [](auto &a, auto &b) {
                                             return a.second < b.second;
                                         })->second;
        const Clock::duration left = std::max(Clock::duration::zero(), oldest + OladRequestBound - Clock::now());
        watch = ss.RegisterSingleTimeout(interval(left),
                                         ola::NewSingleCallback(this, &Olad::requestsDue));
    }

    void requestsDue()
    {
        watch = ola::thread::INVALID_TIMEOUT;
        if (closed)
            return;
        const Clock::time_point now = Clock::now();
        for (const auto &[id, sent] : requests)
            if (now - sent >= OladRequestBound) {
                lose(dmxNotAnsweringMessage(endpoint, OladRequestBound.count(), root));
                return;
            }
        watchRequests();
    }

    void universeInfo(const ola::client::Result &result, const ola::client::OlaUniverse &found)
    {
        if (leaving)
            return;
        // olad answers "Universe doesn't exist" for one that has no port.
        if (result.Success() && found.OutputPortCount() > 0) {
            checking = false;
            settle();
            return;
        }
        if (!closed)
            client->FetchDeviceInfo(ola::OLA_PLUGIN_ALL, ola::NewSingleCallback(this, &Olad::devices));
    }

    void devices(const ola::client::Result &result, const std::vector<ola::client::OlaDevice> &found)
    {
        if (leaving)
            return;
        checking = false;
        // The connection has closed, which says so itself, or olad would
        // not say: the universe has no output all the same.
        if (!result.Success()) {
            if (!closed)
                fail(dmxUnlistedMessage(config.universe, result.Error()));
            return;
        }
        std::vector<DmxOutput> outputs;
        for (const ola::client::OlaDevice &device : found)
            for (const ola::client::OlaOutputPort &port : device.OutputPorts())
                outputs.push_back({device.Alias(), port.Id(), device.Name(), device.PluginId() == ola::OLA_PLUGIN_DUMMY,
                                   port.IsActive(), port.Universe()});
        fail(dmxUnpatchedMessage(config.universe, outputs));
    }

    void answered(const ola::client::Result &result)
    {
        if (leaving)
            return;
        frameInFlight = false;
        if (!result.Success() && refusal.empty())
            refusal = result.Error();
        settle();
        sendLatest();
        keepAlive();
    }

    // libola closes the connection itself only when a request could not be
    // sent, which has said why.
    void closedInLibola()
    {
        closeHandlerRan = true;
        lose(dmxGoneMessage(root));
    }

    const DmxConfig config;
    const std::string endpoint = oladAddress().ToString();
    // How the user runs a command as root, for the messages: looked up as
    // the link is made, on the writing thread, so that a fault found later
    // looks nothing up on the link's thread. A process's first lookup in
    // the user database loads its modules (libnss_systemd, say) and grows
    // the memory by hundreds of kilobytes, which would come mid-run.
    const RootWay root = rootWay();
    ola::io::SelectServer ss;
    ola::network::TCPConnector connector{&ss};
    int fd = -1;
    std::unique_ptr<Channel> channel;
    std::unique_ptr<ola::io::UnmanagedFileDescriptor> wire; // the socket, as the select server watches it
    std::unique_ptr<ola::client::OlaClient> client;
    ola::SingleUseCallback0<void> *closeHandler = nullptr; // the client's
    bool closeHandlerRan = false;
    bool libolaLetGo = false; // a send failed, and libola reads the connection no more
    bool leaving = false;     // the link is ending: libola's callbacks do nothing
    bool connecting = true;
    bool checking = true; // until olad has said whether the universe has an output
    bool closed = false;
    bool frameInFlight = false; // a frame sent that olad has not answered yet
    std::string refusal;        // olad's answer to the first frame it refused
    // The last frame sent, which goes again once nothing else has gone for
    // DmxRefreshInterval, and when it went; the timeout for its refresh.
    std::optional<short> shown;
    Clock::time_point lastSent;
    ola::thread::timeout_id refresh = ola::thread::INVALID_TIMEOUT;
    // The requests sent and not yet answered, by id, with when each went:
    // the word on the universe, the device list, one frame.
    std::map<std::uint32_t, Clock::time_point> requests;
    ola::thread::timeout_id watch = ola::thread::INVALID_TIMEOUT;
    std::string incoming; // read from olad, not yet a whole message
    std::string answer;   // one checked answer, for libola to read

    // Shared with the sending thread.
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int wakeError = wakeFd < 0 ? errno : 0;
    ola::io::UnmanagedFileDescriptor wake{wakeFd};
    std::atomic<int> latest{NoValue}; // the value handed over and not yet sent
    std::atomic<bool> ending{false};
    std::atomic<bool> faulted{false};
    std::string error; // set before faulted, and never again
};

OladLink::OladLink(const DmxConfig &config) : m_olad(std::make_unique<Olad>(config)) {}

OladLink::~OladLink()
{
    if (!m_thread.joinable())
        return;
    m_olad->end();
    m_thread.join();
}

std::string OladLink::open()
{
    return start(-1);
}

std::string OladLink::openOn(int socket)
{
    return start(socket);
}

std::string OladLink::start(int socket)
{
    if (m_olad->wakeFd < 0) {
        if (socket >= 0)
            close(socket);
        return dmxThreadFailureMessage(std::strerror(m_olad->wakeError));
    }
    m_olad->open(socket);
    if (m_olad->faulted.load())
        return m_olad->error;
    try {
        m_thread = std::thread([olad = m_olad.get()] {
            // Named, so that its share of the processor can be told apart.
            pthread_setname_np(pthread_self(), "olad link");
            olad->run();
        });
    } catch (const std::system_error &error) {
        return dmxThreadFailureMessage(error.code().message());
    }
    return {};
}

void OladLink::send(short value)
{
    m_olad->handOver(value);
}

const char *OladLink::fault() const
{
    return m_olad->faulted.load(std::memory_order_acquire) ? m_olad->error.c_str() : nullptr;
}
