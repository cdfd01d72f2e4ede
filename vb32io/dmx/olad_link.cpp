#include "vb32io/dmx/olad_link.h"

#include "vb32io/dmx/dmx_faults.h"

#include <ola/Callback.h>
#include <ola/Constants.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPConnector.h>
#include <ola/network/TCPSocket.h>
#include <ola/plugin_id.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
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
        ss.RemoveReadDescriptor(&wake);
        close(wakeFd);
        if (!socket)
            return;
        client->Stop();
        // libola 0.10.9 frees its own wrapper of the close handler, but the
        // handler only when it has run, which it has once olad has closed.
        if (!closed)
            delete closeHandler;
        ss.RemoveReadDescriptor(socket.get());
        socket->Close();
    }

    void open()
    {
        const Clock::time_point deadline = Clock::now() + OladAnswerBound;
        // The client API's own ways to connect would start an olad of its
        // own when none answers, as the user, and wait a second for it.
        connector.Connect(oladAddress(), interval(OladAnswerBound), ola::NewSingleCallback(this, &Olad::connected));
        runUntil([this] { return !connecting; }, deadline);
        if (connecting)
            connector.CancelAll(); // which says it timed out
        if (!client)
            return;
        client->FetchUniverseInfo(config.universe, ola::NewSingleCallback(this, &Olad::universeInfo));
        runUntil([this] { return !checking; }, deadline);
    }

    // The link's thread: sends what is handed over until the link ends,
    // then waits for olad's answer to the last frame.
    void run()
    {
        ss.Run();
        runUntil([this] { return unanswered == 0 || closed; }, Clock::now() + OladAnswerBound);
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
        if (const int value = latest.exchange(NoValue); value != NoValue && !faulted.load())
            sendFrame(static_cast<short>(value));
        if (ending.load())
            ss.Terminate();
    }

    void sendFrame(short value)
    {
        const std::vector<std::uint8_t> frame = dmxFrame(value, config);
        const ola::DmxBuffer buffer(frame.data(), static_cast<unsigned>(frame.size()));
        ++unanswered;
        client->SendDMX(config.universe, buffer,
                        ola::client::SendDMXArgs(ola::NewSingleCallback(this, &Olad::answered)));
        settle();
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

    // A refused frame is told of once it is known not to be the universe's
    // fault, which says more, nor the connection's: a frame that cannot be
    // sent is refused first and closes the connection right after.
    void settle()
    {
        if (!closed && !checking && !refusal.empty())
            fail(dmxRefusedMessage(config.universe, refusal));
    }

    void connected(int fd, int err)
    {
        connecting = false;
        const std::string endpoint = oladAddress().ToString();
        if (fd < 0) {
            if (err == ECONNREFUSED)
                fail(dmxNotRunningMessage(endpoint, oladInstalled(), rootWay()));
            else if (err == ETIMEDOUT)
                fail(dmxNoAnswerMessage(endpoint, OladAnswerBound.count()));
            else
                fail(dmxConnectFailureMessage(endpoint, std::strerror(err)));
            return;
        }
        socket = std::make_unique<ola::network::TCPSocket>(fd);
        // A frame that the socket cannot take at once closes the connection
        // rather than hold up the link's thread.
        ola::io::ConnectedDescriptor::SetNonBlocking(socket->WriteDescriptor());
        socket->SetNoDelay();
        ss.AddReadDescriptor(socket.get());
        client = std::make_unique<ola::client::OlaClient>(socket.get());
        client->Setup();
        closeHandler = ola::NewSingleCallback(this, &Olad::closedByOlad);
        client->SetCloseHandler(closeHandler);
    }

    void universeInfo(const ola::client::Result &result, const ola::client::OlaUniverse &found)
    {
        // olad answers "Universe doesn't exist" for one that has no port.
        if (result.Success() && found.OutputPortCount() > 0) {
            checking = false;
            return;
        }
        client->FetchDeviceInfo(ola::OLA_PLUGIN_ALL, ola::NewSingleCallback(this, &Olad::devices));
    }

    void devices(const ola::client::Result &result, const std::vector<ola::client::OlaDevice> &found)
    {
        checking = false;
        // Not listed: the connection has closed, which says so itself.
        if (!result.Success())
            return;
        std::vector<DmxOutput> outputs;
        for (const ola::client::OlaDevice &device : found)
            for (const ola::client::OlaOutputPort &port : device.OutputPorts())
                outputs.push_back({device.Alias(), port.Id(), device.Name(), device.PluginId() == ola::OLA_PLUGIN_DUMMY,
                                   port.IsActive(), port.Universe()});
        fail(dmxUnpatchedMessage(config.universe, outputs));
    }

    void answered(const ola::client::Result &result)
    {
        --unanswered;
        if (!result.Success() && refusal.empty())
            refusal = result.Error();
        settle();
    }

    void closedByOlad()
    {
        closed = true;
        fail(dmxGoneMessage(rootWay()));
    }

    const DmxConfig config;
    ola::io::SelectServer ss;
    ola::network::TCPConnector connector{&ss};
    std::unique_ptr<ola::network::TCPSocket> socket;
    std::unique_ptr<ola::client::OlaClient> client;
    ola::SingleUseCallback0<void> *closeHandler = nullptr; // the client's
    bool connecting = true;
    bool checking = true; // until olad has said whether the universe has an output
    bool closed = false;
    long unanswered = 0;  // frames sent that olad has not answered yet
    std::string refusal;  // olad's answer to the first frame it refused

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
    if (m_olad->wakeFd < 0)
        return dmxThreadFailureMessage(std::strerror(m_olad->wakeError));
    m_olad->open();
    if (m_olad->faulted.load())
        return m_olad->error;
    try {
        m_thread = std::thread([olad = m_olad.get()] { olad->run(); });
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
