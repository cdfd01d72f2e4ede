// The relay port: the data register on a relay board, bit k on relay k+1.
//
// The first write reads the configuration and chooses the board, on the
// calling thread. A thread of the port's own then opens the board, readies
// it and switches its relays, so that a write only hands its value over
// and returns: each USB transfer takes a millisecond or more, and a board
// that does not answer holds a call for the library's or the kernel's
// timeout. The first write waits for the board to be open and ready, at
// most RelayFirstWriteBound in all, so that a board that cannot be had is
// told at once; past that, a later write tells it. A value not yet sent
// gives way to a newer one. The first value sets every relay, whatever the
// board says of them. When the port ends, that thread sends the last value
// if it has not and it can be sent within RelayEndBound at the pace of the
// board's last command, waiting at most RelayEndBound, and nothing after;
// the board is then closed as it is, so the relays keep the last state,
// as the port's lines do.
#pragma once

#include "vb32io/internal/data_port.h"
#include "vb32io/relay/relay_devices.h"

#include <chrono>
#include <memory>

// The longest the first write takes: the boards listed (a HID board's
// serial read, see usb_boards.cpp), and the board opened and readied.
inline constexpr std::chrono::milliseconds RelayFirstWriteBound{800};

// The longest the port waits, when it ends, for the last value to reach
// the board.
inline constexpr std::chrono::milliseconds RelayEndBound{1000};

// How long, after a transfer has failed, the port's thread watches for the
// board to go before it takes the failure for one of the board's own.
inline constexpr std::chrono::milliseconds RelayGoneBound{500};

// The variables the port reads its configuration from.
struct RelayEnvironment {
    const char *config = nullptr; // VB32IO_RELAY
    const char *xdgConfigHome = nullptr;
    const char *home = nullptr;
};

class RelayPort {
public:
    RelayPort(std::unique_ptr<RelayDevices> devices, RelayEnvironment environment);
    ~RelayPort();
    RelayPort(const RelayPort &) = delete;
    RelayPort &operator=(const RelayPort &) = delete;

    // Out32: never waits for the board but at the first write.
    void write(short address, short value);
    // Out32Error.
    const char *error() const { return m_fault.message(); }

private:
    struct Sender;
    bool open();

    std::shared_ptr<RelayDevices> m_devices;
    RelayEnvironment m_environment;
    std::shared_ptr<Sender> m_sender;
    PortFault m_fault;
};
