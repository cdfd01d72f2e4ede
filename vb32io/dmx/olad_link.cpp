#include "vb32io/dmx/olad_link.h"

#include "vb32io/dmx/dmx_config.h"
#include "vb32io/dmx/dmx_faults.h"

#include <ola/Callback.h>
#include <ola/Constants.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPConnector.h>
#include <ola/network/TCPSocket.h>
#include <ola/plugin_id.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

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

} // namespace

struct OladLink::Olad {
    explicit Olad(std::uint32_t universe) : universe(universe) {}

    ~Olad()
    {
        connector.CancelAll();
        if (!socket)
            return;
        client->Stop();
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
        client->FetchUniverseInfo(universe, ola::NewSingleCallback(this, &Olad::universeInfo));
        runUntil([this] { return !checking; }, deadline);
    }

    void send(const std::vector<std::uint8_t> &frame)
    {
        // The answers that have come, and a connection that has closed.
        ss.RunOnce(ola::TimeInterval(0, 0));
        settle();
        if (!error.empty())
            return;
        const ola::DmxBuffer buffer(frame.data(), static_cast<unsigned>(frame.size()));
        ++unanswered;
        client->SendDMX(universe, buffer, ola::client::SendDMXArgs(ola::NewSingleCallback(this, &Olad::answered)));
        settle();
    }

    void finish()
    {
        const Clock::time_point deadline = Clock::now() + OladAnswerBound;
        runUntil([this] { return unanswered == 0 || closed; }, deadline);
    }

    // Runs olad's answers until done() holds or the deadline has passed.
    template <typename Done>
    void runUntil(Done done, Clock::time_point deadline)
    {
        for (Clock::time_point now = Clock::now(); !done() && now < deadline; now = Clock::now())
            ss.RunOnce(interval(deadline - now));
    }

    void fail(const std::string &message)
    {
        if (error.empty())
            error = message;
    }

    // A refused frame is told of once it is known not to be the universe's
    // fault, which says more, nor the connection's: a frame that cannot be
    // sent is refused first and closes the connection right after.
    void settle()
    {
        if (!closed && !checking && !refusal.empty())
            fail(dmxRefusedMessage(universe, refusal));
    }

    void connected(int fd, int err)
    {
        connecting = false;
        const std::string endpoint = oladAddress().ToString();
        if (fd < 0) {
            if (err == ECONNREFUSED)
                fail(dmxNotRunningMessage(endpoint, oladInstalled()));
            else if (err == ETIMEDOUT)
                fail(dmxNoAnswerMessage(endpoint, OladAnswerBound.count()));
            else
                fail(dmxConnectFailureMessage(endpoint, std::strerror(err)));
            return;
        }
        socket = std::make_unique<ola::network::TCPSocket>(fd);
        // A frame that the socket cannot take at once closes the connection
        // rather than hold up the chase.
        ola::io::ConnectedDescriptor::SetNonBlocking(socket->WriteDescriptor());
        socket->SetNoDelay();
        ss.AddReadDescriptor(socket.get());
        client = std::make_unique<ola::client::OlaClient>(socket.get());
        client->Setup();
        client->SetCloseHandler(ola::NewSingleCallback(this, &Olad::closedByOlad));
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
        fail(dmxUnpatchedMessage(universe, outputs));
    }

    void answered(const ola::client::Result &result)
    {
        --unanswered;
        if (!result.Success() && refusal.empty())
            refusal = result.Error();
    }

    void closedByOlad()
    {
        closed = true;
        fail(dmxGoneMessage());
    }

    const std::uint32_t universe;
    ola::io::SelectServer ss;
    ola::network::TCPConnector connector{&ss};
    std::unique_ptr<ola::network::TCPSocket> socket;
    std::unique_ptr<ola::client::OlaClient> client;
    bool connecting = true;
    bool checking = true; // until olad has said whether the universe has an output
    bool closed = false;
    long unanswered = 0;  // frames sent that olad has not answered yet
    std::string refusal; // olad's answer to the first frame it refused
    std::string error;
};

OladLink::OladLink(std::uint32_t universe) : m_olad(std::make_unique<Olad>(universe)) {}

OladLink::~OladLink()
{
    m_olad->finish();
}

void OladLink::open()
{
    m_olad->open();
}

void OladLink::send(const std::vector<std::uint8_t> &frame)
{
    m_olad->send(frame);
}

const std::string &OladLink::error() const
{
    return m_olad->error;
}
