// The seam between the relay port and the USB libraries: the boards
// plugged in, and an open board's library calls, each with the bytes the
// library is given. usb_boards.cpp answers it with sysfs, libftdi and
// hidapi, passing each call on as it is; the tests answer it with boards
// of their own, which take each call as a board of its kind would. What
// each kind of board is sent through it is decided here, and nowhere else.
#pragma once

#include "vb32io/relay/relay_config.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

// An open board. Each call gives empty when it was done, else the
// library's reason; a call of another kind of board's library is refused.
class RelayBoardLink {
public:
    virtual ~RelayBoardLink() = default;
    // libftdi's ftdi_set_bitmode: the pins driven (bit n for pin Dn) and
    // the mode.
    virtual std::string setBitmode(std::uint8_t pins, std::uint8_t mode);
    // libftdi's ftdi_write_data: in bit-bang mode each byte sets the pins.
    virtual std::string writeData(std::span<const std::uint8_t> bytes);
    // hidapi's hid_send_feature_report: the report's number, then the
    // report.
    virtual std::string sendFeatureReport(std::span<const std::uint8_t> report);
    // hidapi's hid_get_feature_report, report[0] being the number asked
    // for: how many bytes it read, the number first; -1 when it failed.
    virtual int getFeatureReport(std::span<std::uint8_t> report);
    // Whether the board is still plugged in, for a call that failed.
    virtual bool present() = 0;
    // Closes without touching the relays: they keep their last state.
};

class RelayDevices {
public:
    virtual ~RelayDevices() = default;
    // Every relay board plugged in, of both kinds.
    virtual std::vector<RelayBoard> boards() = 0;
    // Opens board for the lamps; null with fault set when it cannot, fault
    // then being the whole message. Sends nothing to the board of its own.
    virtual std::unique_ptr<RelayBoardLink> open(const RelayBoard &board, std::string &fault) = 0;
};

// Readies an open board for the lamps: an FTDI board's eight pins driven
// in bit-bang mode; a HID board needs nothing. Empty when done.
std::string startRelayBoard(RelayKind kind, RelayBoardLink &link);

// A HID board's answer to GET_FEATURE; null when it gives none.
std::optional<HidRelayReport> askHidRelayBoard(RelayBoardLink &link);

// The relays' states as the board tells them; null when it cannot (an
// FTDI board's pins, a HID board that does not answer).
std::optional<std::uint8_t> relayBoardStates(RelayKind kind, RelayBoardLink &link);

// One transfer: an FTDI board's byte, a HID board's feature report.
std::string sendRelayTransfer(RelayKind kind, RelayBoardLink &link, const RelayTransfer &transfer);
