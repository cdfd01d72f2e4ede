// What the DMX port tells the user when the lamps cannot be reached through
// olad, the daemon of the Open Lighting Architecture: each message says
// what is wrong and gives the commands that put it right.
#pragma once

#include "vb32io/internal/root_command.h"

#include <cstdint>
#include <string>
#include <vector>

// How olad is started, for the messages that need it running: as the
// system's service of the package ola, or as the user. The commands that
// need root are given in root's form for the user (rootWay()).
std::string dmxStartOladHowTo(RootWay root);

// Nothing answers on olad's port (endpoint, "127.0.0.1:9010"); installed
// tells whether olad is on this machine at all.
std::string dmxNotRunningMessage(const std::string &endpoint, bool installed, RootWay root);

// olad did not take the connection within the bound, in milliseconds.
std::string dmxNoAnswerMessage(const std::string &endpoint, long long milliseconds);

// The connection to olad could not be made for another reason.
std::string dmxConnectFailureMessage(const std::string &endpoint, const std::string &reason);

// A request of the lamps' went unanswered for the bound, in milliseconds.
std::string dmxNotAnsweringMessage(const std::string &endpoint, long long milliseconds, RootWay root);

// What came from olad's port was not an answer to the lamps' requests (what,
// "a message of 300000000 bytes"), so the connection is closed.
std::string dmxNonsenseMessage(const std::string &endpoint, const std::string &what, RootWay root);

// olad closed the connection while the lamps were on it.
std::string dmxGoneMessage(RootWay root);

// An output port of one of olad's devices, as the client API lists them.
struct DmxOutput {
    unsigned device = 0;       // its alias, as ola_patch --device takes it
    unsigned port = 0;         // as ola_patch --port takes it
    std::string deviceName;    // "Enttec Usb Pro Device", "ArtNet [192.168.1.20]"
    bool dummy = false;        // the Dummy plugin's, which drives nothing
    bool patched = false;      // patched to a universe, which is then...
    std::uint32_t universe = 0;
};

// The configured universe has no output port patched to it, so no frame
// would leave olad; outputs are all of olad's output ports, so that the
// message can give the command that patches the first one that drives
// something.
std::string dmxUnpatchedMessage(std::uint32_t universe, const std::vector<DmxOutput> &outputs);

// The universe has no output patched to it, and olad refused to list its
// devices (error, olad's own words).
std::string dmxUnlistedMessage(std::uint32_t universe, const std::string &error);

// The library's own thread, which talks to olad, cannot be had (reason:
// the system's).
std::string dmxThreadFailureMessage(const std::string &reason);

// olad answered a frame with an error.
std::string dmxRefusedMessage(std::uint32_t universe, const std::string &error);
