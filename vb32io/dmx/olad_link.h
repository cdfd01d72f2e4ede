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
//
// Nothing that olad does can hold the link up, spin its thread or grow its
// memory: one frame at a time waits for olad's answer, and a newer value
// waits in its place; every request is answered within OladRequestBound or
// olad is said not to answer; and every byte from olad is read as it comes
// and checked (olad_rpc.h) before libola sees it: anything that is not an
// answer to a request of the link's ends the connection, with a message.
//
// While the program runs, the link keeps the universe alive: olad's network
// outputs (E1.31, Art-Net) send a frame only when one comes, and a node
// drops a source that has been silent for a while, so the frame last sent
// goes again once nothing else has gone for DmxRefreshInterval. It waits
// its turn as any frame, gives way to a newer value, and stops at a fault
// and at the link's end.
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

// The longest any request may wait for olad's answer, from the frame sent
// to the word on the universe, before olad is said not to answer. olad
// answers in well under a millisecond; two seconds are far beyond a busy
// machine's delays, and short enough that a hung olad is told of while
// the user still looks at the lamps.
inline constexpr std::chrono::milliseconds OladRequestBound{2000};

// How long the link leaves the universe without a frame while the program
// runs: well inside E1.31's network data loss timeout of 2.5 s, after which
// a receiver drops a source that has gone silent, and rare enough to cost
// nothing (the link's thread wakes for it and for olad's answer, no more).
inline constexpr std::chrono::milliseconds DmxRefreshInterval{1000};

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

    // The same on a socket already connected to olad (or to a stand-in for
    // it, in the tests), which the link then owns.
    std::string openOn(int socket);

    // Hands the value over for the link's thread to send as a frame, and
    // returns at once. A value not yet sent gives way to a newer one: the
    // lamps show the last. The frame goes once olad has answered the one
    // before; it goes again each DmxRefreshInterval that nothing else goes.
    void send(short value);

    // The first fault, with what to do about it; null while there is none.
    // For the thread that sends.
    const char *fault() const;

private:
    std::string start(int socket); // -1: connects

    struct Olad;
    std::unique_ptr<Olad> m_olad;
    std::thread m_thread;
};
