#include "vb32io/relay/relay_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {

constexpr const char *Example = "serial=A50285BI";

std::string kindName(RelayKind kind)
{
    switch (kind) {
    case RelayKind::Ftdi:
        return "FTDI bit-bang board";
    case RelayKind::Hid:
        return "HID relay board";
    case RelayKind::LcusSerial:
        return "LCUS serial relay board";
    case RelayKind::LcusHid:
        return "LCUS HID relay board";
    case RelayKind::Ucreatefun:
        return "Ucreatefun HID relay board";
    case RelayKind::Numato:
        return "Numato relay module";
    case RelayKind::Devantech:
        return "Devantech relay module";
    case RelayKind::Modbus:
        break;
    }
    return "USB serial adapter";
}

// The families whose product string tells one model or maker from
// another; a CH340's ("USB Serial") and an LCUS HID board's (none) do not.
bool showsProduct(RelayKind kind)
{
    return kind == RelayKind::Hid || kind == RelayKind::Numato || kind == RelayKind::Devantech
           || kind == RelayKind::Modbus;
}

std::string usbId(const RelayBoard &board)
{
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", board.vendorId, board.productId);
    return id;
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

constexpr std::string_view HidRelayStem = "USBRelay";

// A Modbus address in decimal digits; 0 for anything else.
int modbusAddress(std::string_view text)
{
    int address = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, address);
    return error == std::errc() && stop == end && address >= ModbusFirstAddress && address <= ModbusLastAddress
               ? address
               : 0;
}

} // namespace

ConfigSource relayConfigSource(const char *variable, const char *xdgConfigHome, const char *home)
{
    return configSource(RelayConfigVariable, "relay.conf", variable, xdgConfigHome, home);
}

std::optional<RelayKind> relayKindOf(std::uint16_t vendor, std::uint16_t product, std::string_view productName)
{
    if (vendor == FtdiVendor && product == FtdiProduct)
        return RelayKind::Ftdi;
    if (vendor == HidRelayVendor && product == HidRelayProduct && isHidRelayProduct(productName))
        return RelayKind::Hid;
    if (vendor == Ch340Vendor && product == Ch340Product)
        return RelayKind::LcusSerial;
    if (vendor == LcusHidVendor && product == LcusHidProduct)
        return RelayKind::LcusHid;
    if (vendor == UcreatefunVendor && product == UcreatefunProduct)
        return RelayKind::Ucreatefun;
    if (vendor == NumatoVendor)
        return RelayKind::Numato;
    if (vendor == DevantechVendor && product == DevantechProduct)
        return RelayKind::Devantech;
    return std::nullopt;
}

bool isSerialKind(RelayKind kind)
{
    return kind == RelayKind::LcusSerial || kind == RelayKind::Numato || kind == RelayKind::Devantech
           || kind == RelayKind::Modbus;
}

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
             "board plugged in; name a Modbus board by its address (modbus=" + std::to_string(ModbusFirstAddress)
           + " to " + std::to_string(ModbusLastAddress)
           + "), with its USB serial adapter's serial or path when there are several; for example: " + Example;
}

RelayConfigReading readRelayConfig(std::string_view text, const ConfigSource &source)
{
    const Settings read = readSettings(text, source, {"serial", "path", "modbus"});
    if (!read.settings)
        return {std::nullopt, read.error + ". " + relayConfigHowTo()};
    RelayWish wish;
    for (const Setting &setting : *read.settings) {
        if (setting.key == "modbus") {
            wish.modbus = modbusAddress(setting.value);
            if (wish.modbus == 0)
                return {std::nullopt, source.name() + ": modbus " + quotedForMessage(setting.value)
                                          + " is not a Modbus address from " + std::to_string(ModbusFirstAddress)
                                          + " to " + std::to_string(ModbusLastAddress) + ". " + relayConfigHowTo()};
        } else {
            (setting.key == "serial" ? wish.serial : wish.path) = setting.value;
        }
    }
    if (!wish.serial.empty() && !wish.path.empty())
        return {std::nullopt, source.name() + ": name the board by its serial or by its path, not both. "
                                  + relayConfigHowTo()};
    if (read.settings->empty())
        return {};
    return {wish, {}};
}

std::string describeRelayBoard(const RelayBoard &board)
{
    std::string text;
    if (board.kind == RelayKind::Modbus)
        text = "Modbus relay board at address " + std::to_string(board.modbusAddress) + " on ";
    text += kindName(board.kind);
    if (showsProduct(board.kind) && !board.product.empty())
        text += " " + quotedForMessage(board.product);
    if (board.kind == RelayKind::Modbus)
        text += " (" + usbId(board) + ")";
    if (isSerialKind(board.kind) && !board.ttyNode.empty())
        text += " on " + pathForMessage(board.ttyNode);
    text += board.serial.empty() ? ", no serial known" : ", serial " + quotedForMessage(board.serial);
    return text + ", USB path " + board.path;
}

std::string relayPickLine(const RelayBoard &board, const std::vector<RelayBoard> &boards)
{
    const std::string address
        = board.kind == RelayKind::Modbus ? "modbus=" + std::to_string(board.modbusAddress) + "; " : "";
    const auto sameSerial = std::count_if(boards.begin(), boards.end(),
                                          [&](const RelayBoard &other) { return other.serial == board.serial; });
    if (writableInSetting(board.serial) && sameSerial == 1)
        return address + "serial=" + board.serial;
    return address + "path=" + board.path;
}

RelayChoice chooseRelayBoard(const std::vector<RelayBoard> &given, const std::optional<RelayWish> &wish,
                             const ConfigSource &source)
{
    const bool modbus = wish && wish->modbus != 0;
    std::vector<RelayBoard> boards = given;
    for (RelayBoard &board : boards)
        if (modbus) {
            board.kind = RelayKind::Modbus;
            board.modbusAddress = wish->modbus;
        }
    const std::string where = " in " + source.name();
    const std::string onModbus
        = modbus ? " for the Modbus relay board at address " + std::to_string(wish->modbus) + " (named" + where + ")" : "";
    const std::string thing = modbus ? "USB serial adapter" : "relay board";
    if (boards.empty()) {
        if (modbus)
            return {std::nullopt, "no USB serial adapter is plugged in" + onModbus
                                      + ": no USB device has a serial port (/dev/ttyUSB*, /dev/ttyACM*). Plug the "
                                        "adapter in (lsusb lists what is plugged in), then start again"};
        return {std::nullopt,
                "no relay board is plugged in: none with the USB id of a board this library drives, an FTDI bit-bang "
                "board (0403:6001), a HID relay board (16c0:05df), an LCUS serial board (1a86:7523) or HID board "
                "(5131:2007), a Ucreatefun board (0519:2018), a Numato module (2a19) or a Devantech module "
                "(04d8:ffee); a Modbus board is named by its address (modbus=1). Plug the board in (lsusb lists "
                "what is plugged in), then start again"};
    }
    if (!wish || (wish->serial.empty() && wish->path.empty())) {
        if (boards.size() == 1)
            return {boards.front(), {}};
        return {std::nullopt, std::to_string(boards.size()) + " " + thing + "s are plugged in" + onModbus
                                  + ": name the one for the lamps" + (modbus ? "" : where)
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
    const std::string one = modbus ? "adapter" : "board";
    const std::string plugged = boards.size() == 1 ? "the " + one + " plugged in is " : "the " + one + "s plugged in are ";
    if (matching.empty())
        return {std::nullopt, "no " + thing + " with " + named + " (the " + one + " named" + where + ") is plugged in; "
                                  + plugged + boardList(boards).substr(2) + ". Plug it in or name another"};
    return {std::nullopt, std::to_string(matching.size()) + " " + thing + "s have " + named + " (the " + one
                              + " named" + where + "): name one by its USB path instead" + boardList(matching)};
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
    if (board.kind == RelayKind::Modbus)
        return "no USB serial adapter named (" + source.name()
               + " names none): the Modbus board is on the only one plugged in, " + describeRelayBoard(board);
    return "no relay board named (" + std::string(RelayConfigVariable) + " is not set and " + source.path
           + " names none): the lamps are on the only one plugged in, " + describeRelayBoard(board);
}
