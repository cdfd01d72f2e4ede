// The lamps' connection to olad, the Open Lighting Architecture's daemon,
// through libola's full client API (OlaClient): every call of libola is in
// olad_link.cpp.
//
// No call waits for olad but open() and the destructor, each for at most
// OladAnswerBound: the socket never waits to send, and each send runs the
// answers that have come by then without waiting for more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The longest the library waits for olad: for the connection and its word
// on the universe at the first write, and for its answer to the last frame
// when the program ends.
inline constexpr std::chrono::milliseconds OladAnswerBound{250};

class OladLink {
public:
    explicit OladLink(std::uint32_t universe);
    // Waits, at most OladAnswerBound, until olad has taken every frame sent,
    // then closes: olad drops a frame that it has not read when a client's
    // connection closes, and the lamps must show the last one.
    ~OladLink();
    OladLink(const OladLink &) = delete;
    OladLink &operator=(const OladLink &) = delete;

    // Connects to olad on this machine, never starting one, and asks whether
    // an output is patched to the universe; waits at most OladAnswerBound.
    // An answer that comes later is read by a later send.
    void open();

    // Sends the frame, channel 1 first, for olad to take in order.
    void send(const std::vector<std::uint8_t> &frame);

    // The first fault, with what to do about it; empty while there is none.
    const std::string &error() const;

private:
    struct Olad;
    std::unique_ptr<Olad> m_olad;
};
