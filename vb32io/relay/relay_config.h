// The pure rules of the relay port: where its configuration comes from,
// which board drives the lamps, and how messages name a board. What each
// board is sent is in relay_protocols.h. Nothing here talks to a board, so
// every rule can be tested as a table.
#pragma once

#include "vb32io/internal/data_port.h"
#include "vb32io/internal/library_config.h"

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

// The families of board, each with a USB id of its own but the Modbus
// boards, which sit behind any USB serial adapter.
enum class RelayKind {
    Ftdi,       // an FT245R or FT232R in bit-bang mode, 0403:6001, through libftdi1
    Hid,        // a USBRelay1 to USBRelay8 (V-USB), 16c0:05df: feature reports through hidapi
    LcusSerial, // an LCUS-1 to LCUS-8, CH340 1a86:7523: four-byte commands through ch341's tty
    LcusHid,    // an LCUS board without a serial chip, 5131:2007: the same commands as output reports
    Ucreatefun, // a Ucreatefun board (CH551G), 0519:2018: one byte in output report 0
    Numato,     // a Numato Lab module, vendor 2a19: text lines through cdc_acm's tty
    Devantech,  // a Devantech USB-RLY08C, -RLY16 or -RLY02, 04d8:ffee: single bytes through cdc_acm's tty
    Modbus,     // a Modbus RTU relay board at an address, behind a USB serial adapter
};

inline constexpr std::uint16_t FtdiVendor = 0x0403;
inline constexpr std::uint16_t FtdiProduct = 0x6001;
inline constexpr std::uint16_t HidRelayVendor = 0x16c0;
inline constexpr std::uint16_t HidRelayProduct = 0x05df;
inline constexpr std::uint16_t Ch340Vendor = 0x1a86;
inline constexpr std::uint16_t Ch340Product = 0x7523;
inline constexpr std::uint16_t LcusHidVendor = 0x5131;
inline constexpr std::uint16_t LcusHidProduct = 0x2007;
inline constexpr std::uint16_t UcreatefunVendor = 0x0519;
inline constexpr std::uint16_t UcreatefunProduct = 0x2018;
inline constexpr std::uint16_t NumatoVendor = 0x2a19; // every product id of the maker
inline constexpr std::uint16_t DevantechVendor = 0x04d8;
inline constexpr std::uint16_t DevantechProduct = 0xffee;

// The family a USB id names; null for any other device. The HID boards'
// id 16c0:05df is shared by many small devices, so their product string
// is asked too.
std::optional<RelayKind> relayKindOf(std::uint16_t vendor, std::uint16_t product, std::string_view productName);

// Whether a family's board is driven through a serial port (a tty).
bool isSerialKind(RelayKind kind);

// A board plugged in, as the system shows it; for a Modbus board, the USB
// serial adapter it is behind.
struct RelayBoard {
    RelayKind kind = RelayKind::Ftdi;
    std::string serial;  // as the board gives it; empty when it gives none or cannot be asked
    std::string path;    // its USB bus path, as sysfs names it: 1-1.2
    std::string product; // its product string: "FT245R USB FIFO", "USBRelay8"
    int relays = DataBitCount;
    std::string usbNode; // /dev/bus/usb/001/004
    std::string hidNode; // /dev/hidraw0 (HID boards)
    std::string ttyNode; // /dev/ttyUSB0: a serial board's, an adapter's, or an FTDI board's while ftdi_sio holds it
    std::uint16_t vendorId = 0;  // the USB id
    std::uint16_t productId = 0;
    int reportSize = 0;    // an output report's length (LCUS HID, Ucreatefun) as the board's descriptor gives it; 0: not given
    int modbusAddress = 0; // a Modbus board's address, 1 to 247
};

// Whether a device with the HID boards' USB id is one: that id is shared
// by many small devices, and the relay boards' product strings all start
// "USBRelay".
bool isHidRelayProduct(std::string_view product);

// How many relays a HID board has, from its product string: N of
// "USBRelayN" (1 to 8), else eight.
int hidRelayCount(std::string_view product);

// The lowest and highest Modbus address a board may have: 0 is the bus's
// broadcast, which no board answers.
inline constexpr int ModbusFirstAddress = 1;
inline constexpr int ModbusLastAddress = 247;

// The board the lamps are on, as the user names it.
struct RelayWish {
    std::string serial; // at most one of the two...
    std::string path;
    int modbus = 0; // ...of the USB serial adapter when this is set: the Modbus board's address; 0: none
};

struct RelayConfigReading {
    std::optional<RelayWish> wish; // null: refused, or no board named
    std::string error;             // set when refused: the whole message, with an example
};

// Reads a configuration's settings: serial or path, one of the two, or
// neither for the only board plugged in; modbus for a Modbus board, with
// serial or path for its adapter.
RelayConfigReading readRelayConfig(std::string_view text, const ConfigSource &source);

// What the user may set, with a complete example; ends every message about
// the configuration.
std::string relayConfigHowTo();

// The board chosen, or why none is.
struct RelayChoice {
    std::optional<RelayBoard> board;
    std::string error;
};

// The board wished for, else the only board plugged in; for a Modbus
// board, boards are the USB serial adapters, and the board is on the one
// named or the only one. Several without a wish, or none that matches it,
// are refused with the list and the line that picks each.
RelayChoice chooseRelayBoard(const std::vector<RelayBoard> &boards, const std::optional<RelayWish> &wish,
                             const ConfigSource &source);

// "HID relay board \"USBRelay8\", serial \"QWERT\", USB path 1-2": how
// every message names a board.
std::string describeRelayBoard(const RelayBoard &board);

// The line of the configuration that picks board out of boards: its
// serial when that is unique and can be written in a setting, else its
// path; a Modbus board's with its address first.
std::string relayPickLine(const RelayBoard &board, const std::vector<RelayBoard> &boards);

// The bits of the data register that a board of relays relays drives:
// D0 up to the last relay's.
std::uint8_t relayMask(int relays);

// Said once on stderr when the board has fewer than eight relays: which
// data bits light nothing. Empty when it has eight.
std::string missingRelaysNote(const RelayBoard &board);

// Said once on stderr when no board (or no adapter) is named and the only
// one is driven.
std::string onlyBoardNote(const RelayBoard &board, const ConfigSource &source);
