// The seam between the relay port's rules and the boards: what the port
// asks of the USB stack. usb_boards.cpp answers it with sysfs, libftdi and
// hidapi; the tests answer it with boards of their own.
#pragma once

#include "vb32io/relay/relay_config.h"

#include <memory>
#include <optional>
#include <string>

// An open board.
class RelayBoardLink {
public:
    virtual ~RelayBoardLink() = default;
    // The relays' states as the board tells them, bit n-1 for relay n;
    // null when the board cannot tell (an FTDI board's pins).
    virtual std::optional<std::uint8_t> states() = 0;
    // One transfer; empty when it was done, else the reason it was not.
    virtual std::string transfer(const RelayTransfer &transfer) = 0;
    // Whether the board is still plugged in, for a transfer that failed.
    virtual bool present() = 0;
    // Closes without touching the relays: they keep their last state.
};

class RelayDevices {
public:
    virtual ~RelayDevices() = default;
    // Every relay board plugged in, of both kinds.
    virtual std::vector<RelayBoard> boards() = 0;
    // Opens board for the lamps; null with fault set when it cannot, fault
    // then being the whole message.
    virtual std::unique_ptr<RelayBoardLink> open(const RelayBoard &board, std::string &fault) = 0;
};
