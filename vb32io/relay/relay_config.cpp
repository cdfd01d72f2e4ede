#include "vb32io/relay/relay_config.h"

#include <algorithm>

namespace {

constexpr const char *Example = "serial=A50285BI";

std::string kindName(RelayKind kind)
{
    return kind == RelayKind::Ftdi ? "FTDI bit-bang board" : "HID relay board";
}

// A serial as a setting can hold it: no blanks, separators or comment
// signs, printable ASCII only.
bool writableInSetting(std::string_view serial)
{
    return !serial.empty() && std::all_of(serial.begin(), serial.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != ';' && c != '#' && c != '=';
    });
}

std::string boardList(const std::vector<RelayBoard> &boards)
{
    std::string list;
    for (const RelayBoard &board : boards)
        list += "; " + describeRelayBoard(board) + ": " + relayPickLine(board, boards);
    return list;
}

std::string bitLabel(int bit)
{
    return "D" + std::to_string(bit);
}

} // namespace

ConfigSource relayConfigSource(const char *variable, const char *xdgConfigHome, const char *home)
{
    return configSource(RelayConfigVariable, "relay.conf", variable, xdgConfigHome, home);
}

namespace {
constexpr std::string_view HidRelayStem = "USBRelay";

} // namespace

bool isHidRelayProduct(std::string_view product)
{
    return product.substr(0, HidRelayStem.size()) == HidRelayStem;
}

int hidRelayCount(std::string_view product)
{
    constexpr std::string_view stem = HidRelayStem;
    if (product.size() == stem.size() + 1 && product.substr(0, stem.size()) == stem) {
        const char last = product.back();
        if (last >= '1' && last <= '0' + DataBitCount)
            return last - '0';
    }
    return DataBitCount;
}

std::string relayConfigHowTo()
{
    return "Name the board by its serial or by its USB bus path, in the variable " + std::string(RelayConfigVariable)
           + " or in the file vireluce/relay.conf of your configuration folder, or name none to use the only "
             "board plugged in; for example: "
           + Example;
}

RelayConfigReading readRelayConfig(std::string_view text, const ConfigSource &source)
{
    const Settings read = readSettings(text, source, {"serial", "path"});
    if (!read.settings)
        return {std::nullopt, read.error + ". " + relayConfigHowTo()};
    if (read.settings->empty())
        return {};
    if (read.settings->size() > 1)
        return {std::nullopt, source.name() + ": name the board by its serial or by its path, not both. "
                                  + relayConfigHowTo()};
    const Setting &setting = read.settings->front();
    RelayWish wish;
    (setting.key == "serial" ? wish.serial : wish.path) = setting.value;
    return {wish, {}};
}

std::string describeRelayBoard(const RelayBoard &board)
{
    std::string text = kindName(board.kind);
    if (board.kind == RelayKind::Hid && !board.product.empty())
        text += " " + quotedForMessage(board.product);
    text += board.serial.empty() ? ", no serial known" : ", serial " + quotedForMessage(board.serial);
    return text + ", USB path " + board.path;
}

std::string relayPickLine(const RelayBoard &board, const std::vector<RelayBoard> &boards)
{
    const auto sameSerial = std::count_if(boards.begin(), boards.end(),
                                          [&](const RelayBoard &other) { return other.serial == board.serial; });
    if (writableInSetting(board.serial) && sameSerial == 1)
        return "serial=" + board.serial;
    return "path=" + board.path;
}

RelayChoice chooseRelayBoard(const std::vector<RelayBoard> &boards, const std::optional<RelayWish> &wish,
                             const ConfigSource &source)
{
    if (boards.empty())
        return {std::nullopt,
                "no relay board is plugged in: none with the USB id of an FTDI bit-bang board (0403:6001) or of a "
                "HID relay board (16c0:05df). Plug the board in (lsusb lists what is plugged in), then start again"};
    const std::string where = " in " + source.name();
    if (!wish) {
        if (boards.size() == 1)
            return {boards.front(), {}};
        return {std::nullopt, std::to_string(boards.size())
                                  + " relay boards are plugged in: name the one for the lamps" + where
                                  + " with the line that picks it" + boardList(boards)};
    }
    std::vector<RelayBoard> matching;
    for (const RelayBoard &board : boards)
        if (wish->serial.empty() ? board.path == wish->path : board.serial == wish->serial)
            matching.push_back(board);
    const std::string named = wish->serial.empty() ? "USB path " + quotedForMessage(wish->path)
                                                   : "serial " + quotedForMessage(wish->serial);
    if (matching.size() == 1)
        return {matching.front(), {}};
    const std::string plugged = boards.size() == 1 ? "the board plugged in is " : "the boards plugged in are ";
    if (matching.empty())
        return {std::nullopt, "no relay board with " + named + " (the board named" + where + ") is plugged in; "
                                  + plugged + boardList(boards).substr(2) + ". Plug it in or name another"};
    return {std::nullopt, std::to_string(matching.size()) + " relay boards have " + named + " (the board named"
                              + where + "): name one by its USB path instead" + boardList(matching)};
}

std::uint8_t relayMask(int relays)
{
    return static_cast<std::uint8_t>((1u << std::clamp(relays, 0, DataBitCount)) - 1);
}

std::string missingRelaysNote(const RelayBoard &board)
{
    if (board.relays >= DataBitCount)
        return {};
    const std::string none = board.relays + 1 == DataBitCount
                                 ? bitLabel(DataBitCount - 1) + " has no relay and its lamp stays dark"
                                 : bitLabel(board.relays) + " to " + bitLabel(DataBitCount - 1)
                                       + " have no relay and their lamps stay dark";
    const std::string has = board.relays == 1 ? "1 relay, for D0" : std::to_string(board.relays) + " relays, for D0 to "
                                                                         + bitLabel(board.relays - 1);
    return describeRelayBoard(board) + " has " + has + ": " + none;
}

std::string onlyBoardNote(const RelayBoard &board, const ConfigSource &source)
{
    return "no relay board named (" + std::string(RelayConfigVariable) + " is not set and " + source.path
           + " names none): the lamps are on the only one plugged in, " + describeRelayBoard(board);
}

std::vector<RelayTransfer> relayTransfers(RelayKind kind, int relays, std::optional<std::uint8_t> before,
                                          std::uint8_t after)
{
    if (before == after)
        return {};
    if (kind == RelayKind::Ftdi) {
        RelayTransfer pins;
        pins.bytes[0] = after;
        pins.size = 1;
        return {pins};
    }
    const std::uint8_t mask = relayMask(relays);
    const std::uint8_t changed = before ? (*before ^ after) & mask : mask;
    const auto command = [](std::uint8_t code, std::uint8_t relay) {
        RelayTransfer report;
        report.bytes[0] = code;
        report.bytes[1] = relay;
        report.size = static_cast<int>(report.bytes.size());
        return report;
    };
    if (changed == mask && relays > 1 && (after == mask || after == 0))
        return {command(after ? HidAllOn : HidAllOff, 0)};
    std::vector<RelayTransfer> transfers;
    for (int bit = 0; bit < relays; ++bit)
        if (changed & (1u << bit))
            transfers.push_back(command((after >> bit) & 1u ? HidRelayOn : HidRelayOff,
                                        static_cast<std::uint8_t>(bit + 1)));
    return transfers;
}

std::optional<HidRelayReport> readHidRelayReport(const std::uint8_t *bytes, int size)
{
    if (size < HidReportSize)
        return std::nullopt;
    HidRelayReport report;
    for (int i = 0; i < 5 && bytes[i] != 0; ++i)
        report.serial += static_cast<char>(bytes[i]);
    report.states = bytes[7];
    return report;
}
