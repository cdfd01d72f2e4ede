// A serial board's port (ch341's /dev/ttyUSB*, cdc_acm's /dev/ttyACM*, or
// in the tests a pseudo-terminal) as the relay port drives it. It is
// opened without blocking, for this process alone (TIOCEXCL), and set
// raw: no echo, no canonical lines, no translation of CR and NL, no flow
// control, the modem lines ignored (CLOCAL) and left as they are at the
// close (no HUPCL), 8N1 at the family's speed. Every wait is a poll with a
// deadline, and every read takes what has come, so that nothing a board
// does (silence, a flood, a reply that never ends) holds the port's thread
// past a bound.
//
// The settings are left as the board needs them when the port closes:
// putting back the ones found would cost the adapter's line-setting
// requests as the program ends, and the next program sets its own.
#pragma once

#include "vb32io/relay/relay_devices.h"

#include <chrono>
#include <memory>
#include <string>

class TtyLink : public RelayBoardLink {
public:
    // Opens node with settings; null with reason (the system's) and error
    // (its errno) when it cannot.
    static std::unique_ptr<TtyLink> open(const std::string &node, const SerialSettings &settings, std::string &reason,
                                         int &error);
    ~TtyLink() override;
    TtyLink(const TtyLink &) = delete;
    TtyLink &operator=(const TtyLink &) = delete;

    // Takes in what came unasked, keeps the quiet the family wants, sends
    // request and waits until the port has taken it; then, when whole is
    // given, reads until it is whole, SerialAnswerLimit bytes at most, and
    // takes in what has come with it. All within bound.
    SerialAnswer exchange(std::span<const std::uint8_t> request, const AnswerWhole &whole,
                          std::chrono::milliseconds bound) override;
    // A port whose device has gone is hung up.
    bool present() override;

private:
    TtyLink(int fd, const SerialSettings &settings);

    int m_fd;
    SerialSettings m_settings;
    // When the line has been quiet long enough for the next request.
    std::chrono::steady_clock::time_point m_quietFrom;
};
