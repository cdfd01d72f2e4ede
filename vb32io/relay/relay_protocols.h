// What each family of relay board is sent, and how its answers are
// judged: the bytes for each change of the relays, and for each answer
// whether it is whole and what is wrong with it. Pure rules: the port's
// thread sends these through the seam of relay_devices.h.
#pragma once

#include "vb32io/relay/relay_config.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// libftdi's BITMODE_BITBANG: asynchronous bit-bang, each byte written sets
// the pins that are driven.
inline constexpr std::uint8_t FtdiBitbangMode = 0x01;

// A V-USB HID relay board's one feature report: unnumbered (hidapi's
// report number 0, which the kernel does not send) and eight bytes long.
inline constexpr std::uint8_t HidReportNumber = 0;
inline constexpr int HidReportSize = 8;

// V-USB HID commands, the first byte of a feature report; n (from 1)
// follows.
inline constexpr std::uint8_t HidRelayOn = 0xff;
inline constexpr std::uint8_t HidRelayOff = 0xfd;
inline constexpr std::uint8_t HidAllOn = 0xfe;
inline constexpr std::uint8_t HidAllOff = 0xfc;

// LCUS commands, serial and HID alike: 0xA0, the relay (from 1), 1 on or
// 0 off, then the sum of the three, modulo 256.
inline constexpr std::uint8_t LcusStart = 0xa0;
// The serial boards' status query: one byte; an eight-relay board answers
// a byte 00 or 01 for each relay, a one- or two-relay board lines
// "CH1:OFF", many nothing.
inline constexpr std::uint8_t LcusSerialStatus = 0xff;
// The HID boards' status query, an LCUS command for the relay 0x0F, "all",
// with the state 2, "tell": it answers lines "CH1:OFF" in input reports.
inline constexpr std::uint8_t LcusAllRelays = 0x0f;
inline constexpr std::uint8_t LcusTell = 0x02;

// Ucreatefun commands, one byte of output report 0: 0xF0 + n (from 1) on,
// n off, and for all relays 0xF9 on and 0x09 off.
inline constexpr std::uint8_t UcreatefunOn = 0xf0;
inline constexpr std::uint8_t UcreatefunAll = 0x09;

// Devantech commands, single bytes: the module's ID and firmware asked,
// all relays set by the byte after, all on and relay n (from 1) on, all
// off and relay n off.
inline constexpr std::uint8_t DevantechVersion = 0x5a;
inline constexpr std::uint8_t DevantechSetAll = 0x5c;
inline constexpr std::uint8_t DevantechAllOn = 0x64;
inline constexpr std::uint8_t DevantechAllOff = 0x6e;

// Modbus RTU's functions: read coils, write one coil, write several coils;
// an exception answer has the function's top bit set.
inline constexpr std::uint8_t ModbusReadCoils = 0x01;
inline constexpr std::uint8_t ModbusWriteCoil = 0x05;
inline constexpr std::uint8_t ModbusWriteCoils = 0x0f;
inline constexpr std::uint8_t ModbusException = 0x80;

// The most bytes one transfer holds: a Modbus frame that writes eight
// coils is ten, a Numato line twelve.
inline constexpr int RelayTransferLimit = 16;

// One command to a board: the byte of an FTDI board's pins, a HID board's
// report (without hidapi's report number), a serial board's bytes.
struct RelayTransfer {
    std::array<std::uint8_t, RelayTransferLimit> bytes{};
    int size = 0;
    std::span<const std::uint8_t> view() const { return std::span(bytes).first(static_cast<std::size_t>(size)); }
    bool operator==(const RelayTransfer &) const = default;
};

// What takes the board's relays from state before (null: not known) to
// state after, both already masked. Nothing when nothing changes. An FTDI
// board gets the byte; the others one command for each relay whose bit
// changes, or one for all when every relay changes (for the V-USB and
// Ucreatefun boards only when all go the same way), so that no relay is
// switched where its bit did not change. With before not known every
// relay is set: a board's own word on its relays is never taken.
std::vector<RelayTransfer> relayTransfers(const RelayBoard &board, std::optional<std::uint8_t> before,
                                          std::uint8_t after);

// A V-USB HID board's answer to GET_FEATURE: its serial in the first five
// bytes, the relays' states (bit n-1 for relay n) in the eighth.
struct HidRelayReport {
    std::string serial;
    std::uint8_t states = 0;
};
std::optional<HidRelayReport> readHidRelayReport(const std::uint8_t *bytes, int size);

// The length in bytes of the unnumbered output report that a HID report
// descriptor declares; 0 when it declares none (or numbered ones only).
int hidOutputReportSize(std::span<const std::uint8_t> descriptor);

// An LCUS command: the relay (from 1, or LcusAllRelays) and its state.
RelayTransfer lcusCommand(int relay, std::uint8_t state);

// How many relays an LCUS board's answer to its status query tells: a byte
// 00 or 01 for each relay, or a line CHn:ON or CHn:OFF for each, n from 1
// (NUL bytes of HID reports and blanks around the lines are no part of it).
// Null when it tells none of these; more than eight are driven as eight.
std::optional<int> lcusStatusRelays(std::span<const std::uint8_t> answer);

// Whether an LCUS status answer is whole: eight relays told.
bool lcusStatusWhole(std::span<const std::uint8_t> answer);

// A Numato command line, ended by CR.
RelayTransfer numatoLine(std::string_view line);

// Modbus RTU's CRC16 (polynomial 0xA001 reflected, from 0xFFFF), sent low
// byte first.
std::uint16_t modbusCrc(std::span<const std::uint8_t> bytes);

// The Modbus request that reads count coils from coil 0 at address.
RelayTransfer modbusReadCoils(int address, int count);

// Whether a serial board's answer to request can be judged: whole, or
// already wrong. request is what relayTransfers or the board's start sent.
bool serialAnswerWhole(RelayKind kind, std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer);

// Whether a serial board answers request at all.
bool serialAnswerAwaited(RelayKind kind, std::span<const std::uint8_t> request);

// What is wrong with a whole answer to request; empty when it is the one
// due. A Modbus exception is told with its code's meaning.
std::string serialAnswerProblem(RelayKind kind, std::span<const std::uint8_t> request,
                                std::span<const std::uint8_t> answer);

// The exception code of a Modbus answer; 0 when it is none.
int modbusExceptionCode(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer);

// The relays a Devantech module has, from its module ID; 0 for an ID of no
// relay module known.
int devantechRelays(int moduleId);

// The relays a Modbus board has, from its answer to modbusReadCoils of
// count coils: count when it answered the coils, 0 when it refused them as
// an address it does not have (exception 2), so that fewer may be asked;
// -1 for any other answer, which serialAnswerProblem judges.
int modbusCoilsAnswered(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer);

// Bytes as a message shows them: a text family's as quoted text, any
// other's in hex ("A0 01 01 A2"), at most sixteen.
std::string shownBytes(RelayKind kind, std::span<const std::uint8_t> bytes);
