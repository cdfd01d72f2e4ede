// The seam between the relay port and the boards: the boards plugged in,
// and an open board's calls, each with the bytes it is given: libftdi's
// and hidapi's calls, and a serial board's exchanges on its tty.
// usb_boards.cpp answers it with sysfs, libftdi, hidapi and TtyLink,
// passing each call on as it is; the tests answer it with boards of their
// own, which take each call as a board of its kind would. What each kind
// of board is sent through it is decided here, and nowhere else.
#pragma once

#include "vb32io/relay/relay_config.h"
#include "vb32io/relay/relay_protocols.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

// The most a serial board's answer may hold, and what may come from it
// unasked between two requests: past that it is a flood, not an answer.
inline constexpr std::size_t SerialAnswerLimit = 256;
inline constexpr std::size_t SerialUnaskedLimit = 1024;

// The longest a serial board may take to answer a request (a Numato
// module's prompt, a Devantech module's ID, a Modbus board's frame), and
// to take what it is sent: they answer in milliseconds.
inline constexpr std::chrono::milliseconds SerialAnswerBound{500};
inline constexpr std::chrono::milliseconds SerialSendBound{500};

// How long an LCUS board's answer to its status query is waited for: many
// boards give none.
inline constexpr std::chrono::milliseconds LcusStatusBound{200};

// How long a Numato module's answer to an empty line is taken in, when the
// port starts a fresh command line on it.
inline constexpr std::chrono::milliseconds FreshLineBound{100};

// What a serial board sent back for one exchange.
struct SerialAnswer {
    std::vector<std::uint8_t> bytes; // its answer, SerialAnswerLimit bytes at most
    bool whole = false;              // the answer awaited is whole, or none was awaited and all was sent
    std::size_t unsent = 0;          // what the board had not taken of the request when the bound ran out
    std::size_t unasked = 0;         // what had come unasked before the request (SerialUnaskedLimit + 1 at most)
    std::string failure;             // the system's reason when a call failed (the port gone, an I/O error)
};

// Whether an answer, as far as it has come, is whole.
using AnswerWhole = std::function<bool(std::span<const std::uint8_t>)>;

// A serial family's line: its speed, a byte's time on the wire (none for
// a USB CDC module, which has no wire) and the quiet before each request.
struct SerialSettings {
    int baud = 9600;
    std::chrono::microseconds byteTime{0};
    std::chrono::microseconds silence{0};
};

SerialSettings serialSettings(RelayKind kind);

// An open board. Each library call gives empty when it was done, else the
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
    // hidapi's hid_write: the report's number, then an output report.
    virtual std::string writeReport(std::span<const std::uint8_t> report);
    // hidapi's hid_read_timeout: an input report, waiting at most ms; how
    // many bytes it read, 0 when none came in time, -1 when it failed.
    virtual int readReport(std::span<std::uint8_t> report, int ms);
    // A serial board's tty: sends request, and when whole is given reads
    // the answer until whole says it is whole, all within bound.
    virtual SerialAnswer exchange(std::span<const std::uint8_t> request, const AnswerWhole &whole,
                                  std::chrono::milliseconds bound);
    // Whether the board is still plugged in, for a call that failed.
    virtual bool present() = 0;
    // Closes without touching the relays: they keep their last state.
};

class RelayDevices {
public:
    virtual ~RelayDevices() = default;
    // Every relay board plugged in, of the families with a USB id of their
    // own.
    virtual std::vector<RelayBoard> boards() = 0;
    // Every USB device with a serial port, which a Modbus board may be
    // behind.
    virtual std::vector<RelayBoard> serialAdapters() = 0;
    // Opens board for the lamps; null with fault set when it cannot, fault
    // then being the whole message. Sends nothing to the board of its own.
    // Called on the port's thread: opening a serial port asks the adapter
    // for its line settings, which a board may hold up.
    virtual std::unique_ptr<RelayBoardLink> open(const RelayBoard &board, std::string &fault) = 0;
};

// Why a call to a board did not go through.
struct RelayFault {
    std::string reason;     // the library's or the system's reason, or what the board did wrong; empty: done
    bool fromBoard = false; // the board's own doing (an answer it should not have given, or none)
    explicit operator bool() const { return !reason.empty(); }
};

// How a board was readied.
struct RelayStart {
    RelayFault fault;
    std::string what; // what was being done, for a message
    std::string note; // to say once on stderr: a board's answer that tells nothing known
};

// Readies an open board for the lamps, on the port's thread: an FTDI
// board's eight pins driven in bit-bang mode; an LCUS board asked its
// relays, for their number only; a fresh command line on a Numato module;
// a Devantech module's ID and a Modbus board's coils asked. board.relays
// becomes what the board tells.
RelayStart startRelayBoard(RelayBoard &board, RelayBoardLink &link);

// A V-USB HID board's answer to GET_FEATURE; null when it gives none.
std::optional<HidRelayReport> askHidRelayBoard(RelayBoardLink &link);

// One command, and for a serial board its answer judged.
RelayFault sendRelayTransfer(const RelayBoard &board, RelayBoardLink &link, const RelayTransfer &transfer);
