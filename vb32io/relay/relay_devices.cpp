#include "vb32io/relay/relay_devices.h"

#include <algorithm>

namespace {

const std::string NotThisBoard = "not a call of this board's library";

// hidapi's feature reports carry the report's number first.
using HidBuffer = std::array<std::uint8_t, 1 + HidReportSize>;

} // namespace

std::string RelayBoardLink::setBitmode(std::uint8_t, std::uint8_t)
{
    return NotThisBoard;
}

std::string RelayBoardLink::writeData(std::span<const std::uint8_t>)
{
    return NotThisBoard;
}

std::string RelayBoardLink::sendFeatureReport(std::span<const std::uint8_t>)
{
    return NotThisBoard;
}

int RelayBoardLink::getFeatureReport(std::span<std::uint8_t>)
{
    return -1;
}

std::string startRelayBoard(RelayKind kind, RelayBoardLink &link)
{
    return kind == RelayKind::Ftdi ? link.setBitmode(relayMask(DataBitCount), FtdiBitbangMode) : std::string();
}

std::optional<HidRelayReport> askHidRelayBoard(RelayBoardLink &link)
{
    HidBuffer buffer{HidReportNumber};
    const int got = link.getFeatureReport(buffer);
    if (got < 1)
        return std::nullopt;
    return readHidRelayReport(buffer.data() + 1, std::min(got, static_cast<int>(buffer.size())) - 1);
}

std::optional<std::uint8_t> relayBoardStates(RelayKind kind, RelayBoardLink &link)
{
    if (kind == RelayKind::Ftdi)
        return std::nullopt;
    const std::optional<HidRelayReport> report = askHidRelayBoard(link);
    if (!report)
        return std::nullopt;
    return report->states;
}

std::string sendRelayTransfer(RelayKind kind, RelayBoardLink &link, const RelayTransfer &transfer)
{
    if (kind == RelayKind::Ftdi)
        return link.writeData(std::span(transfer.bytes).first(transfer.size));
    HidBuffer buffer{HidReportNumber};
    std::copy_n(transfer.bytes.begin(), std::min(transfer.size, HidReportSize), buffer.begin() + 1);
    return link.sendFeatureReport(buffer);
}
