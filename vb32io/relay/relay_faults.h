// What the relay port tells the user when it cannot drive the board: each
// message names the board and says what to do, with commands that work on
// this machine.
#pragma once

#include "vb32io/internal/root_command.h"
#include "vb32io/internal/device_rights.h"
#include "vb32io/relay/relay_config.h"

#include <chrono>
#include <string>
#include <vector>

// The udev rule that gives relay boards to the user at the seat and to
// group plugdev, under the name the package installs it by.
inline constexpr const char *RelayRuleName = "60-vireluce-relay.rules";
// The group the rule gives the boards to.
inline constexpr const char *RelayGroup = "plugdev";
// The group Debian's udev gives serial ports to, /dev/ttyUSB* and
// /dev/ttyACM* among them, 0660: the serial boards need no rule of ours.
inline constexpr const char *SerialGroup = "dialout";

// What is known about this machine and this user when a board's device
// node cannot be opened.
struct RelayRights {
    DeviceRights node;     // the node refused: the usbfs node, or the hidraw node of a HID board
    bool ruleInstalled = false;
    std::string ruleCopy;  // the rule beside a library built from the sources; empty for the package's
    bool inPlugdev = false;        // the user is in group plugdev in the group database...
    bool plugdevInSession = false; // ...and this process has it
    RootWay root = RootWay::Su;    // how the user runs the commands given as root
};

// This user may not open the board's node: what is missing, and the
// commands that put it right.
std::string relayRightsMessage(const RelayBoard &board, const RelayRights &rights);

// This user may not open a serial board's port (node: its rights): the
// group to join, with the command in the user's way to root.
std::string relaySerialRightsMessage(const RelayBoard &board, const DeviceRights &node);

// Another program holds the board (programs: "name (pid N)"; empty when
// the system does not say who).
std::string relayBusyMessage(const RelayBoard &board, const std::string &node,
                             const std::vector<std::string> &programs, RootWay root);

// The board was unplugged while the lamps were on it.
std::string relayGoneMessage(const RelayBoard &board);

// Anything else the board or the USB stack answered: what was being done,
// and the library's reason; the kernel's log, which only root may read on
// Debian, in root's way.
std::string relayFailureMessage(const RelayBoard &board, const std::string &what, const std::string &reason,
                                RootWay root);

// A serial board that misbehaves: what it did, each a reason for
// relayAnswerMessage, the request and its answer as shownBytes shows them.
std::string relayNoAnswerReason(const RelayBoard &board, const std::string &request, std::chrono::milliseconds bound);
std::string relayUnsentReason(const std::string &request, std::size_t unsent, std::chrono::milliseconds bound);
std::string relayBadAnswerReason(const std::string &request, const std::string &answer, const std::string &problem);
std::string relayEndlessAnswerReason(const std::string &request, std::size_t limit);
std::string relayFloodReason(std::size_t limit);

// What the board did that it should not have (reason), while the port was
// doing what.
std::string relayAnswerMessage(const RelayBoard &board, const std::string &what, const std::string &reason);

// Said once on stderr when an LCUS board's answer to its status query is
// none of the forms known: its relays are then driven as eight.
std::string lcusStatusNote(const RelayBoard &board, const std::string &answer);

// The library's own thread, which talks to the board, cannot be had.
std::string relayThreadFailureMessage(const std::string &reason);
