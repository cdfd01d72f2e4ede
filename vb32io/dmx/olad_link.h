// The lamps' connection to olad, the Open Lighting Architecture's daemon,
// through libola's full client API (OlaClient): every call of libola is in
// olad_link.cpp.
//
// open() connects on the calling thread; from then on a thread of the
// link's own talks to olad, so that a write only hands its value over and
// returns: sending a frame to olad costs a loopback TCP write and reading
// olad's answer, a hundred microseconds and more where a thread has just
// woken, which the chase thread is spared. Only open() and the destructor
// wait for olad, each for at most OladAnswerBound.
#pragma once

#include "vb32io/dmx/dmx_config.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

// The longest the library waits for olad: for the connection and its word
// on the universe at the first write, and for its answer to the last frame
// when the program ends.
inline constexpr std::chrono::milliseconds OladAnswerBound{250};

class OladLink {
public:
    explicit OladLink(const DmxConfig &config);
    // Waits, at most OladAnswerBound, until olad has taken the last value
    // handed over, then closes: olad drops a frame that it has not read when
    // a client's connection closes, and the lamps must show the last one.
    ~OladLink();
    OladLink(const OladLink &) = delete;
    OladLink &operator=(const OladLink &) = delete;

    // Connects to olad on this machine, never starting one, and asks whether
    // an output is patched to the universe, waiting at most OladAnswerBound;
    // an answer that comes later is read by the link's thread, which starts
    // here. The fault, or empty.
    std::string open();

    // Hands the value over for the link's thread to send as a frame, and
    // returns at once. A value not yet sent gives way to a newer one: the
    // lamps show the last.
    void send(short value);

    // The first fault, with what to do about it; null while there is none.
    // For the thread that sends.
    const char *fault() const;

private:
    struct Olad;
    std::unique_ptr<Olad> m_olad;
    std::thread m_thread;
};
