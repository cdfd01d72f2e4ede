#include "tests/vm_relay/board_firmware.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::FILE *logFile = nullptr;
std::mutex logLock;

std::vector<std::uint8_t> bytesOf(const std::string &text)
{
    return {text.begin(), text.end()};
}

// Modbus RTU's CRC16, bit by bit: polynomial 0xA001 reflected, from 0xFFFF.
// The board's own, not the library's: they agree only where both are right.
std::uint16_t crc16(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xffff;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xa001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

void appendCrc(std::vector<std::uint8_t> &frame)
{
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::uint8_t mask()
{
    return static_cast<std::uint8_t>((1u << relayCount) - 1);
}

const char *faultName(Fault fault)
{
    switch (fault) {
    case Fault::None: return "none";
    case Fault::Silent: return "silent";
    case Fault::Garbage: return "garbage";
    case Fault::Escapes: return "escapes";
    case Fault::Short: return "short";
    case Fault::Long: return "long";
    case Fault::Endless: return "endless";
    case Fault::Flood: return "flood";
    case Fault::Stop: return "stop";
    case Fault::NoEcho: return "noecho";
    case Fault::WrongCrc: return "wrongcrc";
    case Fault::Refuses: return "refuses";
    }
    return "?";
}

// The answer as the fault makes it: cut short or made longer by a byte.
std::vector<std::uint8_t> misshapen(std::vector<std::uint8_t> answer, Fault fault)
{
    if (fault == Fault::Short && !answer.empty())
        answer.pop_back();
    if (fault == Fault::Long)
        answer.push_back(0);
    return answer;
}

// LCUS boards, serial and HID: A0, the relay, its state, their sum. A
// serial board answers FF with a byte 00 or 01 for each relay; a HID board
// answers A0 0F 02 B1 with lines CH1:OFF in input reports.
class Lcus : public Firmware {
public:
    Lcus(Outbox &out, Misbehaviour misbehaviour, bool hid) : Firmware(out, misbehaviour), m_hid(hid) {}

    void take(std::span<const std::uint8_t> bytes) override
    {
        if (m_hid) {
            const int length = reportLengthOf("lcushid");
            if (static_cast<int>(bytes.size()) != length) {
                note("refused report of %zu bytes", bytes.size());
                return;
            }
            if (std::any_of(bytes.begin() + 4, bytes.end(), [](std::uint8_t b) { return b != 0; }))
                note("junk after the command: %s", hexBytes(bytes).c_str());
            frame(bytes.first(4));
            return;
        }
        m_input.insert(m_input.end(), bytes.begin(), bytes.end());
        while (!m_input.empty()) {
            if (m_input[0] == 0xff) {
                m_input.erase(m_input.begin());
                status(command("ask", "FF"));
                continue;
            }
            if (m_input[0] != 0xa0) {
                note("junk %02x", m_input[0]);
                m_input.erase(m_input.begin());
                continue;
            }
            if (m_input.size() < 4)
                return;
            frame(std::span(m_input).first(4));
            m_input.erase(m_input.begin(), m_input.begin() + 4);
        }
    }

private:
    void frame(std::span<const std::uint8_t> bytes)
    {
        const int relay = bytes[1], state = bytes[2];
        const bool sumRight = bytes[3] == ((bytes[0] + relay + state) & 0xff);
        if (m_hid && bytes[0] == 0xa0 && relay == 0x0f && state == 2 && sumRight) {
            status(command("ask", hexBytes(bytes)));
            return;
        }
        if (bytes[0] != 0xa0 || !sumRight || state > 1 || relay < 1 || relay > relayCount) {
            note("wrong command %s", hexBytes(bytes).c_str());
            return;
        }
        const Fault fault = command("command", hexBytes(bytes));
        switchRelay(relay, state == 1);
        after(fault);
    }

    void status(Fault fault)
    {
        std::string answer;
        for (int n = 1; n <= relayCount; ++n) {
            const bool on = relays >> (n - 1) & 1;
            answer += m_hid ? "CH" + std::to_string(n) + (on ? ":ON\r\n" : ":OFF\r\n") : std::string(1, char(on));
        }
        switch (fault) {
        case Fault::Silent:
            break;
        case Fault::Garbage:
            m_out.send(std::vector<std::uint8_t>{0x13, 0x37, 0xc0, 0xde, 0x42});
            break;
        case Fault::Escapes:
            m_out.send(std::string("\x1b[2J\x1b]0;CH1:ON\a\r\n"));
            break;
        case Fault::Endless:
            m_out.stream("CH1:ON CH2:ON ");
            break;
        default:
            m_out.send(answer);
        }
        after(fault);
    }

    bool m_hid;
    std::vector<std::uint8_t> m_input;
};

// Ucreatefun boards: one byte in output report 0, F1 to F8 on, 01 to 08
// off, F9 all on, 09 all off.
class Ucreatefun : public Firmware {
public:
    using Firmware::Firmware;

    void take(std::span<const std::uint8_t> bytes) override
    {
        if (static_cast<int>(bytes.size()) != reportLengthOf("ucreatefun")) {
            note("refused report of %zu bytes", bytes.size());
            return;
        }
        if (std::any_of(bytes.begin() + 1, bytes.end(), [](std::uint8_t b) { return b != 0; }))
            note("junk after the command: %s", hexBytes(bytes).c_str());
        const int code = bytes[0];
        const Fault fault = command("command", hexBytes(bytes.first(1)));
        if (code == 0xf9 || code == 0x09)
            setRelays(code == 0xf9 ? mask() : 0);
        else if ((code & 0x0f) >= 1 && (code & 0x0f) <= relayCount && (code >> 4 == 0xf || code >> 4 == 0))
            switchRelay(code & 0x0f, code >> 4 == 0xf);
        else
            note("unknown command");
        after(fault);
    }
};

// Numato modules: lines ended by CR, each echoed, then the prompt.
class Numato : public Firmware {
public:
    using Firmware::Firmware;

    void take(std::span<const std::uint8_t> bytes) override
    {
        for (const std::uint8_t byte : bytes) {
            if (byte != '\r') {
                if (m_line.size() < 64)
                    m_line += static_cast<char>(byte);
                continue;
            }
            line(m_line);
            m_line.clear();
        }
    }

private:
    void line(const std::string &text)
    {
        int relay = -1;
        char word[8] = {};
        const bool relayLine = std::sscanf(text.c_str(), "relay %7s %d", word, &relay) == 2
                               && (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0);
        const Fault fault = command(relayLine ? "command" : "ask", text.empty() ? "(empty line)" : text);
        if (relayLine && relay >= 0 && relay < relayCount)
            switchRelay(relay + 1, std::strcmp(word, "on") == 0);
        else if (!text.empty())
            note("unknown line");
        const std::string prompt = "\n\r>";
        switch (fault) {
        case Fault::Silent:
            break;
        case Fault::Garbage:
            m_out.send(std::string("\x13\x7f#@!") + prompt);
            break;
        case Fault::NoEcho:
            m_out.send(prompt);
            break;
        case Fault::Escapes:
            m_out.send("\x1b[2J\x1b]0;" + text + "\a" + prompt);
            break;
        case Fault::Endless:
            m_out.send(text);
            m_out.stream(" relay relay");
            break;
        default:
            m_out.send(text + prompt);
        }
        after(fault);
    }

    std::string m_line;
};

// Devantech modules: single bytes; 5A asks the module's ID and firmware.
class Devantech : public Firmware {
public:
    using Firmware::Firmware;

    void take(std::span<const std::uint8_t> bytes) override
    {
        for (const std::uint8_t byte : bytes) {
            if (m_setAll) {
                m_setAll = false;
                const Fault fault = command("command", "5C " + hexBytes(std::span(&byte, 1)));
                setRelays(byte & mask());
                after(fault);
                continue;
            }
            if (byte == 0x5c) {
                m_setAll = true;
                continue;
            }
            if (byte == 0x5a || byte == 0x5b) {
                const Fault fault = command("ask", hexBytes(std::span(&byte, 1)));
                answer(byte == 0x5a ? std::vector<std::uint8_t>{8, 3} : std::vector<std::uint8_t>{relays}, fault);
                continue;
            }
            const bool on = byte >= 0x64 && byte <= 0x64 + relayCount;
            const bool off = byte >= 0x6e && byte <= 0x6e + relayCount;
            if (!on && !off) {
                note("junk %02x", byte);
                continue;
            }
            const Fault fault = command("command", hexBytes(std::span(&byte, 1)));
            const int relay = byte - (on ? 0x64 : 0x6e);
            if (relay == 0)
                setRelays(on ? mask() : 0);
            else
                switchRelay(relay, on);
            after(fault);
        }
    }

private:
    void answer(std::vector<std::uint8_t> bytes, Fault fault)
    {
        if (fault == Fault::Garbage)
            bytes = {7, 1}; // another module's ID
        if (fault != Fault::Silent)
            m_out.send(misshapen(bytes, fault));
        after(fault);
    }

    bool m_setAll = false;
};

// A Modbus RTU board at ADDRESS: read coils (01), write one coil (05),
// write coils (0F), each frame checked by its CRC; a frame for another
// address, or with a wrong CRC, is left unanswered, as on a bus.
class Modbus : public Firmware {
public:
    Modbus(Outbox &out, Misbehaviour misbehaviour, int address) : Firmware(out, misbehaviour), m_address(address) {}

    void take(std::span<const std::uint8_t> bytes) override
    {
        m_input.insert(m_input.end(), bytes.begin(), bytes.end());
        for (;;) {
            const int length = frameLength();
            if (length == 0)
                return;
            if (length < 0) {
                note("junk %s", hexBytes(m_input).c_str());
                m_input.clear();
                return;
            }
            const std::vector<std::uint8_t> frame(m_input.begin(), m_input.begin() + length);
            m_input.erase(m_input.begin(), m_input.begin() + length);
            handle(frame);
        }
    }

private:
    // The length of the frame that has begun; 0 while it cannot be told,
    // -1 for no request this board knows.
    int frameLength() const
    {
        if (m_input.size() < 2)
            return 0;
        int length = -1;
        switch (m_input[1]) {
        case 0x01:
        case 0x05:
            length = 8;
            break;
        case 0x0f:
            if (m_input.size() < 7)
                return 0;
            length = 9 + m_input[6];
            break;
        }
        return length > 0 && static_cast<int>(m_input.size()) < length ? 0 : length;
    }

    void handle(const std::vector<std::uint8_t> &frame)
    {
        const std::span<const std::uint8_t> body = std::span(frame).first(frame.size() - 2);
        if (crc16(body) != (frame[frame.size() - 2] | frame.back() << 8)) {
            note("wrong crc %s", hexBytes(frame).c_str());
            return;
        }
        if (frame[0] != m_address) {
            note("for address %d: %s", frame[0], hexBytes(frame).c_str());
            return;
        }
        const int function = frame[1];
        const int first = frame[2] << 8 | frame[3];
        const Fault fault = command(function == 0x01 ? "ask" : "command", hexBytes(frame));
        std::vector<std::uint8_t> answer;
        if (function == 0x05) {
            const int value = frame[4] << 8 | frame[5];
            if (first >= relayCount || (value != 0xff00 && value != 0)) {
                answer = exception(function, first >= relayCount ? 2 : 3);
            } else {
                switchRelay(first + 1, value == 0xff00);
                answer.assign(frame.begin(), frame.end() - 2);
            }
        } else {
            const int count = frame[4] << 8 | frame[5];
            if (count < 1 || first + count > relayCount) {
                answer = exception(function, 2);
            } else if (function == 0x01) {
                answer = {static_cast<std::uint8_t>(m_address), 0x01, static_cast<std::uint8_t>((count + 7) / 8),
                          static_cast<std::uint8_t>((relays >> first) & ((1u << count) - 1))};
            } else {
                const std::uint8_t written = frame[7];
                const std::uint8_t span = static_cast<std::uint8_t>(((1u << count) - 1) << first);
                setRelays(static_cast<std::uint8_t>((relays & ~span) | ((written << first) & span)));
                answer.assign(frame.begin(), frame.begin() + 6);
            }
        }
        appendCrc(answer);
        send(answer, fault, function);
    }

    // An exception answer, without its CRC.
    std::vector<std::uint8_t> exception(int function, int code) const
    {
        return {static_cast<std::uint8_t>(m_address), static_cast<std::uint8_t>(function | 0x80),
                static_cast<std::uint8_t>(code)};
    }

    void send(std::vector<std::uint8_t> answer, Fault fault, int function)
    {
        switch (fault) {
        case Fault::Silent:
            break;
        case Fault::WrongCrc:
            answer.back() ^= 1;
            m_out.send(answer);
            break;
        case Fault::Garbage:
            // Another board's answer, whole and right, from its address.
            answer[0] = static_cast<std::uint8_t>(m_address + 2);
            answer.resize(answer.size() - 2);
            appendCrc(answer);
            m_out.send(answer);
            break;
        case Fault::Endless:
            // A byte count no frame can hold, then bytes without end.
            m_out.send(std::vector<std::uint8_t>{static_cast<std::uint8_t>(m_address), 0x01, 0xff});
            m_out.stream(std::string(16, '\0'));
            break;
        case Fault::Refuses:
            answer = exception(function, 4);
            appendCrc(answer);
            m_out.send(answer);
            break;
        default:
            m_out.send(misshapen(answer, fault));
        }
        after(fault);
    }

    int m_address;
    std::vector<std::uint8_t> m_input;
};

} // namespace

std::uint8_t relays = 0;
int relayCount = 8;

void openLog(const char *path)
{
    logFile = std::fopen(path, "a");
    if (!logFile)
        die(path);
}

void note(const char *format, ...)
{
    std::lock_guard hold(logLock);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(logFile, "%ld.%06ld ", static_cast<long>(now.tv_sec), now.tv_nsec / 1000);
    va_list args;
    va_start(args, format);
    std::vfprintf(logFile, format, args);
    va_end(args);
    std::fputc('\n', logFile);
    std::fflush(logFile);
}

void die(const char *what)
{
    std::fprintf(stderr, "usb_board: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void readRelaysFromEnvironment()
{
    if (const char *count = std::getenv("RELAYS"))
        relayCount = std::atoi(count);
    if (const char *start = std::getenv("START"))
        relays = static_cast<std::uint8_t>(std::strtoul(start, nullptr, 16)) & mask();
}

void setRelays(std::uint8_t next)
{
    for (int bit = 0; bit < 8; ++bit)
        if (((relays ^ next) >> bit) & 1)
            note("switch %d %s", bit + 1, (next >> bit) & 1 ? "on" : "off");
    relays = next;
}

void switchRelay(int relay, bool on)
{
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (relay - 1));
    if (bool(relays & bit) == on)
        note("again %d %s", relay, on ? "on" : "off");
    setRelays(on ? relays | bit : relays & ~bit);
}

Misbehaviour misbehaviourFromEnvironment()
{
    Misbehaviour misbehaviour;
    const char *given = std::getenv("FAULT");
    if (!given || !*given)
        return misbehaviour;
    const std::string text = given;
    const std::string name = text.substr(0, text.find(':'));
    for (int f = 0; f <= static_cast<int>(Fault::Refuses); ++f)
        if (name == faultName(static_cast<Fault>(f)))
            misbehaviour.fault = static_cast<Fault>(f);
    if (misbehaviour.fault == Fault::None) {
        std::fprintf(stderr, "usb_board: no fault %s\n", name.c_str());
        std::exit(2);
    }
    if (text.find(':') != std::string::npos)
        misbehaviour.from = std::atoi(text.c_str() + text.find(':') + 1);
    return misbehaviour;
}

Outbox::Outbox(Write write) : m_write(std::move(write))
{
    std::thread([this] { run(); }).detach();
}

void Outbox::send(std::vector<std::uint8_t> bytes)
{
    std::lock_guard hold(m_lock);
    m_queue.push_back(std::move(bytes));
    m_more.notify_one();
}

void Outbox::send(const std::string &text)
{
    send(bytesOf(text));
}

void Outbox::stream(const std::string &chunk)
{
    std::lock_guard hold(m_lock);
    m_stream = bytesOf(chunk);
    m_more.notify_one();
}

void Outbox::run()
{
    for (;;) {
        std::vector<std::uint8_t> next;
        {
            std::unique_lock hold(m_lock);
            m_more.wait(hold, [this] { return !m_queue.empty() || !m_stream.empty(); });
            if (!m_queue.empty()) {
                next = std::move(m_queue.front());
                m_queue.pop_front();
            } else {
                next = m_stream;
            }
        }
        if (!m_write(next))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Fault Firmware::command(const char *what, const std::string &shown)
{
    note("%s %s", what, shown.c_str());
    if (m_misbehaviour.fault == Fault::None || m_taken++ < m_misbehaviour.from)
        return Fault::None;
    if (m_taken == m_misbehaviour.from + 1)
        note("misbehaves: %s", faultName(m_misbehaviour.fault));
    return m_misbehaviour.fault;
}

void Firmware::after(Fault fault)
{
    // More at once than a program takes between two requests.
    if (fault == Fault::Flood)
        m_out.stream(std::string(1100, '!'));
    if (fault == Fault::Stop)
        m_stopped = true;
}

std::unique_ptr<Firmware> firmwareFor(const std::string &kind, Outbox &out)
{
    const Misbehaviour misbehaviour = misbehaviourFromEnvironment();
    if (kind == "lcus" || kind == "lcushid")
        return std::make_unique<Lcus>(out, misbehaviour, kind == "lcushid");
    if (kind == "ucreatefun")
        return std::make_unique<Ucreatefun>(out, misbehaviour);
    if (kind == "numato")
        return std::make_unique<Numato>(out, misbehaviour);
    if (kind == "devantech")
        return std::make_unique<Devantech>(out, misbehaviour);
    if (kind == "modbus") {
        const char *address = std::getenv("ADDRESS");
        return std::make_unique<Modbus>(out, misbehaviour, address ? std::atoi(address) : 1);
    }
    return nullptr;
}

std::vector<std::uint8_t> reportDescriptorOf(const std::string &kind)
{
    // Vendor data without a report number: an input and an output report
    // of the family's length.
    const std::uint8_t length = static_cast<std::uint8_t>(reportLengthOf(kind));
    return {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,
            0x95, length, 0x09, 0x01, 0x81, 0x02, 0x95, length, 0x09, 0x01, 0x91, 0x02, 0xc0};
}

int reportLengthOf(const std::string &kind)
{
    return kind == "lcushid" ? 64 : 8;
}

std::string hexBytes(std::span<const std::uint8_t> bytes)
{
    std::string shown;
    char byte[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", bytes[i]);
        shown += byte;
    }
    return shown;
}
