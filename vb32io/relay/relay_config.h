// The pure rules of the relay port: where its configuration comes from,
// which board drives the lamps, and what each write tells that board.
// Nothing here talks to a board, so every rule can be tested as a table.
#pragma once

#include "vb32io/internal/data_port.h"
#include "vb32io/internal/library_config.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The environment variable that holds the whole configuration; when it is
// set and not empty, the configuration file is not read.
inline constexpr const char *RelayConfigVariable = "VB32IO_RELAY";

// The variable when it is set and not empty, else the file
// vireluce/relay.conf of the user's configuration folder. Null arguments
// are unset variables.
ConfigSource relayConfigSource(const char *variable, const char *xdgConfigHome, const char *home);

// The two kinds of board, each with a USB id of its own.
enum class RelayKind {
    Ftdi, // an FT245R or FT232R in bit-bang mode, 0403:6001: one byte sets all eight pins
    Hid,  // a USBRelay1 to USBRelay8, 16c0:05df: one feature report switches one relay
};

inline constexpr std::uint16_t FtdiVendor = 0x0403;
inline constexpr std::uint16_t FtdiProduct = 0x6001;
inline constexpr std::uint16_t HidRelayVendor = 0x16c0;
inline constexpr std::uint16_t HidRelayProduct = 0x05df;

// A board plugged in, as the system shows it.
struct RelayBoard {
    RelayKind kind = RelayKind::Ftdi;
    std::string serial;  // as the board gives it; empty when it gives none or cannot be asked
    std::string path;    // its USB bus path, as sysfs names it: 1-1.2
    std::string product; // its product string: "FT245R USB FIFO", "USBRelay8"
    int relays = DataBitCount;
    std::string usbNode; // /dev/bus/usb/001/004
    std::string hidNode; // /dev/hidraw0 (HID boards)
    std::string ttyNode; // /dev/ttyUSB0 while ftdi_sio holds an FTDI board
};

// Whether a device with the HID boards' USB id is one: that id is shared
// by many small devices, and the relay boards' product strings all start
// "USBRelay".
bool isHidRelayProduct(std::string_view product);

// How many relays a HID board has, from its product string: N of
// "USBRelayN" (1 to 8), else eight.
int hidRelayCount(std::string_view product);

// The board the lamps are on, as the user names it.
struct RelayWish {
    std::string serial; // one of the two is set
    std::string path;
};

struct RelayConfigReading {
    std::optional<RelayWish> wish; // null: refused, or no board named
    std::string error;             // set when refused: the whole message, with an example
};

// Reads a configuration's settings: serial or path, one of the two, or
// neither for the only board plugged in.
RelayConfigReading readRelayConfig(std::string_view text, const ConfigSource &source);

// What the user may set, with a complete example; ends every message about
// the configuration.
std::string relayConfigHowTo();

// The board chosen, or why none is.
struct RelayChoice {
    std::optional<RelayBoard> board;
    std::string error;
};

// The board wished for, else the only board plugged in. Several without a
// wish, or none that matches it, are refused with the list of boards and
// the line that picks each.
RelayChoice chooseRelayBoard(const std::vector<RelayBoard> &boards, const std::optional<RelayWish> &wish,
                             const ConfigSource &source);

// "HID relay board \"USBRelay8\", serial \"QWERT\", USB path 1-2": how
// every message names a board.
std::string describeRelayBoard(const RelayBoard &board);

// The line of the configuration that picks board out of boards: its
// serial when that is unique and can be written in a setting, else its path.
std::string relayPickLine(const RelayBoard &board, const std::vector<RelayBoard> &boards);

// The bits of the data register that a board of relays relays drives:
// D0 up to the last relay's.
std::uint8_t relayMask(int relays);

// Said once on stderr when the board has fewer than eight relays: which
// data bits light nothing. Empty when it has eight.
std::string missingRelaysNote(const RelayBoard &board);

// Said once on stderr when no board is named and the only one is driven.
std::string onlyBoardNote(const RelayBoard &board, const ConfigSource &source);

// libftdi's BITMODE_BITBANG: asynchronous bit-bang, each byte written sets
// the pins that are driven.
inline constexpr std::uint8_t FtdiBitbangMode = 0x01;

// A HID relay board's one feature report: unnumbered (hidapi's report
// number 0, which the kernel does not send) and eight bytes long.
inline constexpr std::uint8_t HidReportNumber = 0;
inline constexpr int HidReportSize = 8;

// One USB transfer to a board: the byte of an FTDI board's pins, or a HID
// board's eight-byte feature report.
struct RelayTransfer {
    std::array<std::uint8_t, HidReportSize> bytes{};
    int size = 0;
    bool operator==(const RelayTransfer &) const = default;
};

// HID commands, the first byte of a feature report; n (from 1) follows.
inline constexpr std::uint8_t HidRelayOn = 0xff;
inline constexpr std::uint8_t HidRelayOff = 0xfd;
inline constexpr std::uint8_t HidAllOn = 0xfe;
inline constexpr std::uint8_t HidAllOff = 0xfc;

// What takes the board's relays from state before (null: not known) to
// state after, both already masked: an FTDI board gets the byte, a HID
// board one command for each relay whose bit changes, or one for all when
// every relay changes the same way. Nothing when nothing changes.
std::vector<RelayTransfer> relayTransfers(RelayKind kind, int relays, std::optional<std::uint8_t> before,
                                          std::uint8_t after);

// A HID board's answer to GET_FEATURE: its serial in the first five bytes,
// the relays' states (bit n-1 for relay n) in the eighth.
struct HidRelayReport {
    std::string serial;
    std::uint8_t states = 0;
};
std::optional<HidRelayReport> readHidRelayReport(const std::uint8_t *bytes, int size);
