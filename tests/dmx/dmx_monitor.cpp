// A second client of olad for the DMX test, on libola's full client API
// like the library, never starting an olad of its own:
//   dmx_monitor watch UNIVERSE   registers for the universe, says
//                                "@@ registered", then "@@ frame L1 L2 ..."
//                                for every frame olad passes on (channel 1
//                                first), until olad goes
//   dmx_monitor fetch UNIVERSE   says "@@ levels L1 L2 ..." as olad holds
//                                them now, then ends
#include <ola/Callback.h>
#include <ola/Constants.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

ola::io::SelectServer ss;

void say(const std::string &line)
{
    std::printf("@@ %s\n", line.c_str());
    std::fflush(stdout);
}

std::string levels(const ola::DmxBuffer &buffer)
{
    std::string text;
    for (unsigned channel = 0; channel < buffer.Size(); ++channel)
        text += " " + std::to_string(buffer.Get(channel));
    return text;
}

void failed(const ola::client::Result &result)
{
    say("failed " + result.Error());
    std::exit(1);
}

void registered(const ola::client::Result &result)
{
    if (!result.Success())
        failed(result);
    say("registered");
}

void frame(const ola::client::DMXMetadata &, const ola::DmxBuffer &buffer)
{
    say("frame" + levels(buffer));
}

void fetched(const ola::client::Result &result, const ola::client::DMXMetadata &, const ola::DmxBuffer &buffer)
{
    if (!result.Success())
        failed(result);
    say("levels" + levels(buffer));
    ss.Terminate();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "watch") != 0 && std::strcmp(argv[1], "fetch") != 0)) {
        std::fprintf(stderr, "usage: dmx_monitor watch|fetch UNIVERSE\n");
        return 2;
    }
    // A plain connection: the client API's wrapper could start an olad.
    const std::unique_ptr<ola::network::TCPSocket> socket(ola::network::TCPSocket::Connect(
        ola::network::IPV4SocketAddress(ola::network::IPV4Address::Loopback(), ola::OLA_DEFAULT_PORT)));
    if (!socket) {
        say("failed no olad");
        return 1;
    }
    ss.AddReadDescriptor(socket.get());
    const auto client = std::make_unique<ola::client::OlaClient>(socket.get());
    client->Setup();
    // When olad goes, so does the monitor.
    client->SetCloseHandler(ola::NewSingleCallback(&ss, &ola::io::SelectServer::Terminate));
    const unsigned universe = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (std::strcmp(argv[1], "watch") == 0) {
        client->SetDMXCallback(ola::NewCallback(&frame));
        client->RegisterUniverse(universe, ola::client::REGISTER, ola::NewSingleCallback(&registered));
    } else {
        client->FetchDMX(universe, ola::NewSingleCallback(&fetched));
    }
    ss.Run();
    ss.RemoveReadDescriptor(socket.get());
    return 0;
}
