#include "vb32io/relay/relay_protocols.h"

#include "vb32io/internal/message_text.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace {

RelayTransfer transferOf(std::initializer_list<std::uint8_t> bytes)
{
    RelayTransfer transfer;
    std::copy(bytes.begin(), bytes.end(), transfer.bytes.begin());
    transfer.size = static_cast<int>(bytes.size());
    return transfer;
}

// A V-USB HID board's feature report: the command, the relay, and zeros.
RelayTransfer hidReport(std::uint8_t code, int relay)
{
    RelayTransfer report = transferOf({code, static_cast<std::uint8_t>(relay)});
    report.size = HidReportSize;
    return report;
}

// A Modbus frame: bytes, then their CRC, low byte first.
RelayTransfer modbusFrame(std::initializer_list<std::uint8_t> bytes)
{
    RelayTransfer frame = transferOf(bytes);
    const std::uint16_t crc = modbusCrc(frame.view());
    frame.bytes[frame.size++] = static_cast<std::uint8_t>(crc & 0xff);
    frame.bytes[frame.size++] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

std::uint8_t byteOf(int value)
{
    return static_cast<std::uint8_t>(value);
}

// One board's command that sets relay (from 1) on or off.
RelayTransfer relayCommand(const RelayBoard &board, int relay, bool on)
{
    const std::uint8_t n = byteOf(relay);
    switch (board.kind) {
    case RelayKind::Hid:
        return hidReport(on ? HidRelayOn : HidRelayOff, relay);
    case RelayKind::Ucreatefun:
        return transferOf({byteOf(on ? UcreatefunOn + n : n)});
    case RelayKind::Numato:
        return numatoLine((on ? "relay on " : "relay off ") + std::to_string(relay - 1));
    case RelayKind::Devantech:
        return transferOf({byteOf((on ? DevantechAllOn : DevantechAllOff) + n)});
    case RelayKind::Modbus:
        return modbusFrame({byteOf(board.modbusAddress), ModbusWriteCoil, 0, byteOf(relay - 1),
                            byteOf(on ? 0xff : 0), 0});
    default:
        return lcusCommand(relay, on ? 1 : 0);
    }
}

// The command that sets every relay at once to after, where the board has
// one; for the V-USB and Ucreatefun boards only all on or all off. A board
// of one relay gets that relay's own.
std::optional<RelayTransfer> allCommand(const RelayBoard &board, std::uint8_t after)
{
    const std::uint8_t mask = relayMask(board.relays);
    const bool oneWay = after == mask || after == 0;
    if (board.relays <= 1)
        return std::nullopt;
    switch (board.kind) {
    case RelayKind::Hid:
        if (oneWay)
            return hidReport(after ? HidAllOn : HidAllOff, 0);
        break;
    case RelayKind::Ucreatefun:
        if (oneWay)
            return transferOf({byteOf(after ? UcreatefunOn + UcreatefunAll : UcreatefunAll)});
        break;
    case RelayKind::Devantech:
        return transferOf({DevantechSetAll, after});
    case RelayKind::Modbus:
        return modbusFrame({byteOf(board.modbusAddress), ModbusWriteCoils, 0, 0, 0, byteOf(board.relays),
                            byteOf((board.relays + 7) / 8), after});
    default:
        break;
    }
    return std::nullopt;
}

std::string bytesWord(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// One format, kept whole among the library's strings: a short literal
// appended alone may be stored by the code's own instructions, cut into
// pieces (" whe", "re "), which lintian takes for misspelt words.
std::string lengthProblem(std::size_t got, const std::string &due)
{
    char text[96];
    std::snprintf(text, sizeof text, "an answer of %s where %s are due", bytesWord(got).c_str(), due.c_str());
    return text;
}

std::string hexByte(std::uint8_t byte)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

std::string text(std::span<const std::uint8_t> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

bool lineEnd(char c)
{
    return c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text, bool (*drop)(char))
{
    while (!text.empty() && drop(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && drop(text.back()))
        text.remove_suffix(1);
    return text;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
    });
}

// "CH3:ON" is relay 3 on; other text is no line of a status.
bool statusLine(std::string_view line, int relay)
{
    const std::string head = "CH" + std::to_string(relay) + ":";
    if (line.size() <= head.size() || !equalsIgnoringCase(line.substr(0, head.size()), head))
        return false;
    const std::string_view state = trimmed(line.substr(head.size()), blank);
    return equalsIgnoringCase(state, "ON") || equalsIgnoringCase(state, "OFF");
}

std::string modbusExceptionMeaning(int code)
{
    switch (code) {
    case 1:
        return "illegal function: the board does not know it";
    case 2:
        return "illegal data address: the board has no such coil";
    case 3:
        return "illegal data value";
    case 4:
        return "server device failure";
    case 6:
        return "server device busy";
    }
    return "an exception the protocol does not define";
}

// How long a Modbus answer to request is, from what came of it: the
// exception's five bytes, or the function's own length; 0 when it cannot
// be told yet, -1 when what came is no answer to request.
int modbusAnswerLength(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer)
{
    if (!answer.empty() && answer[0] != request[0])
        return -1;
    if (answer.size() < 2)
        return 0;
    if (answer[1] == (request[1] | ModbusException))
        return 5;
    if (answer[1] != request[1])
        return -1;
    if (request[1] == ModbusReadCoils)
        return answer.size() < 3 ? 0 : 5 + answer[2];
    return 8;
}

std::string modbusProblem(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer)
{
    if (answer.size() < 2)
        return "an answer of " + bytesWord(answer.size()) + ", too short for a Modbus frame";
    if (answer[0] != request[0])
        return "an answer from address " + std::to_string(answer[0]) + ", not " + std::to_string(request[0]);
    if (answer[1] != request[1] && answer[1] != (request[1] | ModbusException))
        return "an answer to function " + hexByte(answer[1] & ~ModbusException) + ", not " + hexByte(request[1]);
    const int length = modbusAnswerLength(request, answer);
    if (length <= 0 || static_cast<std::size_t>(length) != answer.size())
        return lengthProblem(answer.size(), length > 0 ? std::to_string(length) : std::string("more"));
    const std::uint16_t crc = modbusCrc(answer.first(answer.size() - 2));
    const std::uint16_t given = static_cast<std::uint16_t>(answer[answer.size() - 2] | answer[answer.size() - 1] << 8);
    if (crc != given)
        return "a wrong CRC (" + hexByte(given & 0xff) + " " + hexByte(given >> 8) + " where the bytes before it give "
               + hexByte(crc & 0xff) + " " + hexByte(crc >> 8) + ")";
    if (const int code = modbusExceptionCode(request, answer))
        return "it refused the request: exception " + std::to_string(code) + ", " + modbusExceptionMeaning(code);
    switch (request[1]) {
    case ModbusWriteCoil:
        if (!std::equal(answer.begin(), answer.end(), request.begin()))
            return "not the echo of the request that writing one coil answers";
        break;
    case ModbusWriteCoils:
        if (!std::equal(answer.begin(), answer.begin() + 6, request.begin()))
            return "not the coils written";
        break;
    case ModbusReadCoils:
        if (answer[2] != (request[5] + 7) / 8)
            return "a byte count of " + std::to_string(answer[2]) + " for " + std::to_string(request[5]) + " coils";
        break;
    }
    return {};
}

std::string numatoProblem(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer)
{
    const std::string sent = text(request.first(request.size() - 1)); // without its CR
    const std::string got = text(answer);
    const std::size_t prompt = got.find('>');
    const std::string_view before = trimmed(std::string_view(got).substr(0, prompt), lineEnd);
    if (prompt == std::string::npos)
        return "no prompt \">\"";
    if (prompt + 1 < got.size())
        return "more after its prompt \">\": " + quotedForMessage(got.substr(prompt + 1));
    if (before == sent)
        return {};
    if (before.substr(0, sent.size()) == sent)
        return "text after its echo of the line: " + quotedForMessage(trimmed(before.substr(sent.size()), lineEnd));
    return "its echo " + quotedForMessage(before) + " is not the line sent";
}

} // namespace

std::vector<RelayTransfer> relayTransfers(const RelayBoard &board, std::optional<std::uint8_t> before,
                                          std::uint8_t after)
{
    if (before == after)
        return {};
    if (board.kind == RelayKind::Ftdi)
        return {transferOf({after})};
    const std::uint8_t mask = relayMask(board.relays);
    const std::uint8_t changed = before ? (*before ^ after) & mask : mask;
    if (changed == mask)
        if (const std::optional<RelayTransfer> all = allCommand(board, after))
            return {*all};
    std::vector<RelayTransfer> transfers;
    for (int bit = 0; bit < board.relays; ++bit)
        if (changed & (1u << bit))
            transfers.push_back(relayCommand(board, bit + 1, (after >> bit) & 1u));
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

int hidOutputReportSize(std::span<const std::uint8_t> descriptor)
{
    // The global items that size a report, as Push and Pop keep them.
    struct Globals {
        std::uint64_t size = 0;
        std::uint64_t count = 0;
        std::uint64_t id = 0;
    };
    std::vector<Globals> stack(1);
    std::uint64_t bits = 0;
    for (std::size_t at = 0; at < descriptor.size();) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == 0xfe) { // a long item: its data's length follows
            if (at + 1 >= descriptor.size())
                break;
            at += 3 + descriptor[at + 1];
            continue;
        }
        const std::size_t length = (prefix & 3) == 3 ? 4 : prefix & 3;
        if (at + 1 + length > descriptor.size())
            break;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < length; ++i)
            value |= static_cast<std::uint64_t>(descriptor[at + 1 + i]) << (8 * i);
        Globals &now = stack.back();
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == 1 && tag == 7)
            now.size = value;
        else if (type == 1 && tag == 8)
            now.id = value;
        else if (type == 1 && tag == 9)
            now.count = value;
        else if (type == 1 && tag == 10)
            stack.push_back(now);
        else if (type == 1 && tag == 11 && stack.size() > 1)
            stack.pop_back();
        else if (type == 0 && tag == 9 && now.id == 0)
            bits += std::min<std::uint64_t>(now.size * now.count, 1u << 16);
        at += 1 + length;
    }
    return static_cast<int>(std::min<std::uint64_t>((bits + 7) / 8, 4096));
}

RelayTransfer lcusCommand(int relay, std::uint8_t state)
{
    const std::uint8_t n = byteOf(relay);
    return transferOf({LcusStart, n, state, byteOf(LcusStart + n + state)});
}

std::optional<int> lcusStatusRelays(std::span<const std::uint8_t> answer)
{
    if (answer.empty())
        return std::nullopt;
    if (answer.size() <= 2 * DataBitCount
        && std::all_of(answer.begin(), answer.end(), [](std::uint8_t byte) { return byte <= 1; }))
        return std::min<int>(static_cast<int>(answer.size()), DataBitCount);
    std::string all;
    for (const std::uint8_t byte : answer)
        if (byte != 0)
            all += static_cast<char>(byte);
    int relays = 0;
    std::string_view rest = all;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
        const std::string_view line = trimmed(rest.substr(0, end), blank);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty())
            continue;
        if (!statusLine(line, relays + 1))
            return std::nullopt;
        ++relays;
    }
    if (relays == 0)
        return std::nullopt;
    return std::min(relays, DataBitCount);
}

bool lcusStatusWhole(std::span<const std::uint8_t> answer)
{
    return lcusStatusRelays(answer).value_or(0) >= DataBitCount;
}

RelayTransfer numatoLine(std::string_view line)
{
    RelayTransfer transfer;
    const std::size_t size = std::min(line.size(), transfer.bytes.size() - 1);
    std::copy_n(line.begin(), size, transfer.bytes.begin());
    transfer.bytes[size] = '\r';
    transfer.size = static_cast<int>(size + 1);
    return transfer;
}

std::uint16_t modbusCrc(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xffff;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xa001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

RelayTransfer modbusReadCoils(int address, int count)
{
    return modbusFrame({byteOf(address), ModbusReadCoils, 0, 0, 0, byteOf(count)});
}

bool serialAnswerAwaited(RelayKind kind, std::span<const std::uint8_t> request)
{
    switch (kind) {
    case RelayKind::LcusSerial:
        return request.size() == 1 && request[0] == LcusSerialStatus;
    case RelayKind::Devantech:
        return request.size() == 1 && request[0] == DevantechVersion;
    case RelayKind::Numato:
    case RelayKind::Modbus:
        return true;
    default:
        return false;
    }
}

bool serialAnswerWhole(RelayKind kind, std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer)
{
    switch (kind) {
    case RelayKind::LcusSerial:
        return lcusStatusWhole(answer);
    case RelayKind::Numato:
        return std::find(answer.begin(), answer.end(), '>') != answer.end();
    case RelayKind::Devantech:
        return answer.size() >= 2;
    case RelayKind::Modbus: {
        const int length = modbusAnswerLength(request, answer);
        return length < 0 || (length > 0 && answer.size() >= static_cast<std::size_t>(length));
    }
    default:
        return true;
    }
}

std::string serialAnswerProblem(RelayKind kind, std::span<const std::uint8_t> request,
                                std::span<const std::uint8_t> answer)
{
    switch (kind) {
    case RelayKind::Numato:
        return numatoProblem(request, answer);
    case RelayKind::Devantech:
        if (answer.size() != 2)
            return lengthProblem(answer.size(), "2");
        if (devantechRelays(answer[0]) == 0)
            return "module ID " + std::to_string(answer[0])
                   + ", which is no relay module known (USB-RLY08: 8, USB-RLY16: 9, USB-RLY02: 10, USB-RLY16L: 15)";
        return {};
    case RelayKind::Modbus:
        return modbusProblem(request, answer);
    default:
        return {};
    }
}

int modbusExceptionCode(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer)
{
    if (answer.size() != 5 || request.size() < 2 || answer[0] != request[0]
        || answer[1] != (request[1] | ModbusException) || modbusCrc(answer.first(3)) != (answer[3] | answer[4] << 8))
        return 0;
    return answer[2];
}

int devantechRelays(int moduleId)
{
    switch (moduleId) {
    case 8:  // USB-RLY08, -RLY08B, -RLY08C
    case 9:  // USB-RLY16: eight 16 A relays
    case 15: // USB-RLY16L: eight latching relays
        return 8;
    case 10: // USB-RLY02
        return 2;
    }
    return 0;
}

int modbusCoilsAnswered(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer)
{
    if (modbusExceptionCode(request, answer) == 2)
        return 0;
    return modbusProblem(request, answer).empty() ? request[5] : -1;
}

std::string shownBytes(RelayKind kind, std::span<const std::uint8_t> bytes)
{
    if (kind == RelayKind::Numato)
        return quotedForMessage(text(bytes));
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 16); ++i)
        shown += (i == 0 ? "" : " ") + hexByte(bytes[i]);
    if (bytes.size() > 16)
        shown += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return shown;
}
