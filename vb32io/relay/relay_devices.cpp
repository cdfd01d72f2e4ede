#include "vb32io/relay/relay_devices.h"

#include "vb32io/relay/relay_faults.h"

#include <algorithm>
#include <vector>

namespace {

const std::string NotThisBoard = "not a call of this board's library";

// hidapi's reports carry the report's number first.
using HidBuffer = std::array<std::uint8_t, 1 + HidReportSize>;

// An input report's largest size on a full-speed interrupt endpoint.
constexpr std::size_t InputReportLimit = 64;

// A serial exchange's outcome: the system's failure, then what the board
// did wrong, judged by its family's rules.
RelayFault judged(const RelayBoard &board, std::span<const std::uint8_t> request, const SerialAnswer &answer,
                  std::chrono::milliseconds bound)
{
    if (!answer.failure.empty())
        return {answer.failure, false};
    const std::string shown = shownBytes(board.kind, request);
    if (answer.unasked > SerialUnaskedLimit)
        return {relayFloodReason(SerialUnaskedLimit), true};
    if (answer.unsent > 0)
        return {relayUnsentReason(shown, answer.unsent, bound), true};
    if (!serialAnswerAwaited(board.kind, request))
        return {};
    if (!answer.whole && answer.bytes.size() >= SerialAnswerLimit)
        return {relayEndlessAnswerReason(shown, SerialAnswerLimit), true};
    if (answer.bytes.empty())
        return {relayNoAnswerReason(board, shown, bound), true};
    std::string problem = serialAnswerProblem(board.kind, request, answer.bytes);
    if (problem.empty() && !answer.whole)
        problem = "it stopped short";
    if (!problem.empty())
        return {relayBadAnswerReason(shown, shownBytes(board.kind, answer.bytes), problem), true};
    return {};
}

// Sends request to a serial board, and its answer where one is due.
SerialAnswer asked(const RelayBoard &board, RelayBoardLink &link, std::span<const std::uint8_t> request,
                   std::chrono::milliseconds bound)
{
    const RelayKind kind = board.kind;
    const std::vector<std::uint8_t> sent(request.begin(), request.end());
    AnswerWhole whole;
    if (serialAnswerAwaited(kind, request))
        whole = [kind, sent](std::span<const std::uint8_t> answer) { return serialAnswerWhole(kind, sent, answer); };
    return link.exchange(request, whole, bound);
}

RelayFault askedAndJudged(const RelayBoard &board, RelayBoardLink &link, std::span<const std::uint8_t> request,
                          std::chrono::milliseconds bound, SerialAnswer &answer)
{
    answer = asked(board, link, request, bound);
    return judged(board, request, answer, bound);
}

// An output report: the command, then zeros to the report's length that
// the board's descriptor gives.
std::string sendOutputReport(const RelayBoard &board, RelayBoardLink &link, std::span<const std::uint8_t> command)
{
    std::vector<std::uint8_t> report(1 + std::max<std::size_t>(command.size(), board.reportSize), 0);
    report[0] = HidReportNumber;
    std::copy(command.begin(), command.end(), report.begin() + 1);
    return link.writeReport(report);
}

// An LCUS board's relays, as its answer to the status query tells them;
// a note when the answer tells nothing known.
void takeLcusStatus(RelayBoard &board, std::span<const std::uint8_t> answer, RelayStart &start)
{
    if (const std::optional<int> relays = lcusStatusRelays(answer))
        board.relays = *relays;
    else if (!answer.empty())
        start.note = lcusStatusNote(board, shownBytes(board.kind, answer));
}

void askLcusSerial(RelayBoard &board, RelayBoardLink &link, RelayStart &start)
{
    const std::uint8_t query[] = {LcusSerialStatus};
    const SerialAnswer answer = asked(board, link, query, LcusStatusBound);
    if (!answer.failure.empty() || answer.unasked > SerialUnaskedLimit || answer.unsent > 0) {
        start.fault = judged(board, query, answer, LcusStatusBound);
        return;
    }
    if (!answer.whole && answer.bytes.size() >= SerialAnswerLimit) {
        start.fault = {relayEndlessAnswerReason(shownBytes(board.kind, query), SerialAnswerLimit), true};
        return;
    }
    takeLcusStatus(board, answer.bytes, start);
}

void askLcusHid(RelayBoard &board, RelayBoardLink &link, RelayStart &start)
{
    const RelayTransfer query = lcusCommand(LcusAllRelays, LcusTell);
    if (const std::string reason = sendOutputReport(board, link, query.view()); !reason.empty()) {
        start.fault = {reason, false};
        return;
    }
    std::vector<std::uint8_t> answer;
    const auto deadline = std::chrono::steady_clock::now() + LcusStatusBound;
    while (!lcusStatusWhole(answer)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (answer.size() >= SerialAnswerLimit) {
            start.fault = {relayEndlessAnswerReason(shownBytes(board.kind, query.view()), SerialAnswerLimit), true};
            return;
        }
        std::array<std::uint8_t, InputReportLimit> report{};
        const int got = link.readReport(report, static_cast<int>(left.count()));
        if (got < 0) {
            start.fault = {"the board's input report could not be read", false};
            return;
        }
        answer.insert(answer.end(), report.begin(), report.begin() + std::min<int>(got, report.size()));
    }
    takeLcusStatus(board, answer, start);
}

void askDevantech(RelayBoard &board, RelayBoardLink &link, RelayStart &start)
{
    const std::uint8_t query[] = {DevantechVersion};
    SerialAnswer answer;
    start.fault = askedAndJudged(board, link, query, SerialAnswerBound, answer);
    if (!start.fault)
        board.relays = devantechRelays(answer.bytes[0]);
}

// A Modbus board's coils from 0: eight asked, and fewer where it has not
// so many.
void askModbus(RelayBoard &board, RelayBoardLink &link, RelayStart &start)
{
    for (const int count : {8, 4, 2, 1}) {
        const RelayTransfer query = modbusReadCoils(board.modbusAddress, count);
        SerialAnswer answer;
        start.fault = askedAndJudged(board, link, query.view(), SerialAnswerBound, answer);
        const int coils = modbusCoilsAnswered(query.view(), answer.bytes);
        if (coils > 0 || (start.fault && coils < 0) || count == 1) {
            if (coils > 0)
                board.relays = coils;
            return;
        }
        start.fault = {};
    }
}

} // namespace

SerialSettings serialSettings(RelayKind kind)
{
    // At 9600 baud a byte, its start and stop bits, takes 10 bits' time.
    constexpr std::chrono::microseconds byte9600{1042};
    switch (kind) {
    case RelayKind::LcusSerial:
        return {9600, byte9600, {}};
    case RelayKind::Modbus:
        // Modbus RTU's frames are told apart by 3.5 characters of silence.
        return {9600, byte9600, byte9600 * 7 / 2};
    default:
        return {};
    }
}

std::string RelayBoardLink::setBitmode(std::uint8_t, std::uint8_t)
{
    return NotThisBoard;
}

std::string RelayBoardLink::writeData(std::span<const std::uint8_t>)
{
    return NotThisBoard;
}

std::string RelayBoardLink::sendFeatureReport(std::span<const std::uint8_t>)
{
    return NotThisBoard;
}

int RelayBoardLink::getFeatureReport(std::span<std::uint8_t>)
{
    return -1;
}

std::string RelayBoardLink::writeReport(std::span<const std::uint8_t>)
{
    return NotThisBoard;
}

int RelayBoardLink::readReport(std::span<std::uint8_t>, int)
{
    return -1;
}

SerialAnswer RelayBoardLink::exchange(std::span<const std::uint8_t>, const AnswerWhole &, std::chrono::milliseconds)
{
    SerialAnswer answer;
    answer.failure = NotThisBoard;
    return answer;
}

RelayStart startRelayBoard(RelayBoard &board, RelayBoardLink &link)
{
    RelayStart start;
    switch (board.kind) {
    case RelayKind::Ftdi:
        start.what = "put the board in bit-bang mode";
        start.fault = {link.setBitmode(relayMask(DataBitCount), FtdiBitbangMode), false};
        break;
    case RelayKind::LcusSerial:
        start.what = "ask the board how many relays it has";
        askLcusSerial(board, link, start);
        break;
    case RelayKind::LcusHid:
        start.what = "ask the board how many relays it has";
        askLcusHid(board, link, start);
        break;
    case RelayKind::Numato: {
        // Whatever a program before left on its command line is ended, and
        // what the module says to it let go.
        start.what = "start a command line on the board";
        const std::uint8_t line[] = {'\r'};
        const SerialAnswer answer = link.exchange(line, [](std::span<const std::uint8_t>) { return false; },
                                                  FreshLineBound);
        if (!answer.failure.empty() || answer.unasked > SerialUnaskedLimit || answer.unsent > 0)
            start.fault = judged(board, line, answer, FreshLineBound);
        else if (answer.bytes.size() >= SerialAnswerLimit)
            start.fault = {relayEndlessAnswerReason(shownBytes(board.kind, line), SerialAnswerLimit), true};
        break;
    }
    case RelayKind::Devantech:
        start.what = "ask the board its module ID";
        askDevantech(board, link, start);
        break;
    case RelayKind::Modbus:
        start.what = "read the board's coils";
        askModbus(board, link, start);
        break;
    case RelayKind::Hid:
    case RelayKind::Ucreatefun:
        break;
    }
    return start;
}

std::optional<HidRelayReport> askHidRelayBoard(RelayBoardLink &link)
{
    HidBuffer buffer{HidReportNumber};
    const int got = link.getFeatureReport(buffer);
    if (got < 1)
        return std::nullopt;
    return readHidRelayReport(buffer.data() + 1, std::min(got, static_cast<int>(buffer.size())) - 1);
}

RelayFault sendRelayTransfer(const RelayBoard &board, RelayBoardLink &link, const RelayTransfer &transfer)
{
    switch (board.kind) {
    case RelayKind::Ftdi:
        return {link.writeData(transfer.view()), false};
    case RelayKind::Hid: {
        HidBuffer buffer{HidReportNumber};
        std::copy_n(transfer.bytes.begin(), std::min(transfer.size, HidReportSize), buffer.begin() + 1);
        return {link.sendFeatureReport(buffer), false};
    }
    case RelayKind::LcusHid:
    case RelayKind::Ucreatefun:
        return {sendOutputReport(board, link, transfer.view()), false};
    default: {
        const std::chrono::milliseconds bound
            = serialAnswerAwaited(board.kind, transfer.view()) ? SerialAnswerBound : SerialSendBound;
        SerialAnswer answer;
        return askedAndJudged(board, link, transfer.view(), bound, answer);
    }
    }
}
