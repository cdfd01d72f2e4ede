// What the relay boards played in the test machine do on their side of
// the link, whatever carries it (a CH340 chip's bulk endpoints, a CDC-ACM
// gadget's tty, a HID gadget's reports): the relays and the board's log,
// what each family's firmware takes and answers, and what it does wrong
// when the scenario says so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// The board's log, one line each after the moment (CLOCK_MONOTONIC, in
// seconds), which the host sets against the moments the programs give.
void openLog(const char *path);
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(const char *what);

// The relays as the board has them, bit n-1 for relay n; each switch is
// noted ("switch 3 on"), and a command for a relay already so too ("again
// 3 on"). START (hex) gives the relays on at the start, as a board that
// kept them from before has them, and RELAYS their number.
extern std::uint8_t relays;
extern int relayCount;
void readRelaysFromEnvironment();
void setRelays(std::uint8_t next);
void switchRelay(int relay, bool on);

// What a board does wrong, from its command FROM on (counted from 0, every
// command and question it takes), as FAULT=NAME:FROM says.
enum class Fault {
    None,
    Silent,   // answers nothing
    Garbage,  // answers bytes of no known form (Modbus: another address's frame)
    Escapes,  // answers text with a terminal's escapes
    Short,    // its answer a byte short
    Long,     // its answer a byte long
    Endless,  // an answer that never ends
    Flood,    // after the command, bytes nobody asked for, without end
    Stop,     // takes the command, then nothing more: its link stops reading
    NoEcho,   // Numato: the prompt without the echo of the line
    WrongCrc, // Modbus: its answer's CRC a bit off
    Refuses,  // Modbus: exception 4, its device failed
};

struct Misbehaviour {
    Fault fault = Fault::None;
    int from = 0;
};
Misbehaviour misbehaviourFromEnvironment();

// What the board sends to the host, in order, from a thread of its own: a
// write waits until the host reads, which it does only while its port is
// open.
class Outbox {
public:
    using Write = std::function<bool(std::span<const std::uint8_t>)>;
    explicit Outbox(Write write);
    void send(std::vector<std::uint8_t> bytes);
    void send(const std::string &text);
    // From now on the chunk again and again, without end.
    void stream(const std::string &chunk);

private:
    void run();

    Write m_write;
    std::mutex m_lock;
    std::condition_variable m_more;
    std::deque<std::vector<std::uint8_t>> m_queue;
    std::vector<std::uint8_t> m_stream;
};

class Firmware {
public:
    Firmware(Outbox &out, Misbehaviour misbehaviour) : m_out(out), m_misbehaviour(misbehaviour) {}
    virtual ~Firmware() = default;
    // What the host sent: a serial board's bytes as they come, or one
    // output report of a HID board.
    virtual void take(std::span<const std::uint8_t> bytes) = 0;
    // The board takes nothing more: its link stops reading.
    bool stopped() const { return m_stopped.load(); }

protected:
    // Notes a command that switches relays ("command A0 01 01 A2") or a
    // question ("ask FF"); the fault the board shows for it, or None.
    Fault command(const char *what, const std::string &shown);
    // After a command's answer: a flood begun, or the link stopped.
    void after(Fault fault);

    Outbox &m_out;

private:
    Misbehaviour m_misbehaviour;
    int m_taken = 0;
    std::atomic<bool> m_stopped{false};
};

// The firmware of a family: lcus (serial), lcushid, ucreatefun, numato,
// devantech, modbus (at ADDRESS); null for another name.
std::unique_ptr<Firmware> firmwareFor(const std::string &kind, Outbox &out);

// A HID family's report descriptor and the length of its reports, for the
// kernel's hid gadget function.
std::vector<std::uint8_t> reportDescriptorOf(const std::string &kind);
int reportLengthOf(const std::string &kind);

std::string hexBytes(std::span<const std::uint8_t> bytes);
