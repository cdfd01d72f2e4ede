#include "vb32io/relay/relay_faults.h"

#include "vb32io/internal/library_config.h"

#include <cstdio>

namespace {

std::string joined(const std::vector<std::string> &items)
{
    std::string list;
    for (std::size_t i = 0; i < items.size(); ++i)
        list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return list;
}

const std::string Replug = "unplug the board and plug it in again (udev applies its rules when a board comes)";

const std::string LogInAgain = ", but this session began before that: log out and in again";

std::string noRightsHead(const DeviceRights &node, const std::string &whose)
{
    std::string head = "no rights on " + node.device;
    if (!node.group.empty())
        head += " (group " + node.group + ", mode " + octalMode(node.mode) + ")";
    return head + ", " + whose + ": ";
}

std::string userOf(const DeviceRights &node)
{
    return node.user.empty() ? "$USER" : node.user;
}

std::string joinGroup(const DeviceRights &node, const std::string &group, RootWay root)
{
    const std::string user = userOf(node);
    return "add user " + user + " to group " + group + " (" + asRoot("sudo adduser " + shellWord(user) + " " + group, root)
           + "), then log out and in again";
}

// " (through NODE)", from one format kept whole among the library's
// strings: a short literal appended alone may be stored by the code's own
// instructions, cut into pieces (" (throug", "h "), which lintian takes for
// a misspelt word (GCC 16).
std::string throughNode(const std::string &node)
{
    const char *format = " (through %s)";
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, node.c_str())), '\0');
    std::snprintf(text.data(), text.size() + 1, format, node.c_str());
    return text;
}

} // namespace

std::string relayRightsMessage(const RelayBoard &board, const RelayRights &rights)
{
    const DeviceRights &node = rights.node;
    const std::string head = noRightsHead(node, "the device of " + describeRelayBoard(board));
    const std::string user = userOf(node);
    const std::string join = joinGroup(node, RelayGroup, rights.root);
    if (rights.ruleInstalled) {
        if (node.group != RelayGroup)
            return head + "the rule " + RelayRuleName + " that gives relay boards to group " + RelayGroup
                   + " and to the user at the seat is installed, but was not applied to this board: " + Replug
                   + ", then start again";
        if (rights.inPlugdev && !rights.plugdevInSession)
            return head + "user " + user + " is in group " + RelayGroup + LogInAgain;
        return head + "it is given to the user at the seat and to group " + RelayGroup
               + ", and this session is neither: " + join;
    }
    const std::string target = "/etc/udev/rules.d/" + std::string(RelayRuleName);
    const std::string reload = "udevadm control --reload";
    const std::string what = "the rule that gives relay boards to group " + std::string(RelayGroup)
                             + " and to the user at the seat";
    std::string install;
    if (!rights.ruleCopy.empty()) {
        install = "install " + what + " from the build: "
                  + asRoot("sudo install -m 0644 " + shellWord(rights.ruleCopy) + " " + target + " && sudo " + reload,
                         rights.root);
    } else {
        // From a source tree the user stands in, by a path from there:
        // su without its - keeps the folder (and the user's PATH, which has
        // install and udevadm), so no folder's name goes into root's command.
        const std::string copy = "packaging/" + std::string(RelayRuleName);
        const std::string fromTree
            = rights.root != RootWay::Su
                  ? asRoot("sudo install -m 0644 " + copy + " " + target + " && sudo " + reload, rights.root)
                  : "su -c '" + ("install -m 0644 " + copy + " " + target + " && " + reload) + "'";
        install = "install the package vireluce-relay, which brings " + what + " ("
                  + asRoot("sudo apt install vireluce-relay", rights.root) + "), or, at the top of the source tree, its copy "
                  + copy + " (" + fromTree + ")";
    }
    std::string fix = head + "no udev rule gives relay boards to this user. " + install + "; then " + Replug;
    if (!rights.inPlugdev)
        fix += "; away from the seat (over ssh), also " + join;
    return fix + ", then start again";
}

std::string relaySerialRightsMessage(const RelayBoard &board, const DeviceRights &node)
{
    const std::string head = noRightsHead(node, "the serial port of " + describeRelayBoard(board));
    if (!groupMayUse(node))
        return head + "only root may use it, where Debian's own udev rules give serial ports to group "
               + SerialGroup + ", mode 0660: a rule of this machine's, in /etc/udev/rules.d, has changed that";
    if (node.inGroup && !node.groupInSession)
        return head + "user " + userOf(node) + " is in group " + node.group + LogInAgain;
    return head + joinGroup(node, node.group, node.root);
}

std::string relayBusyMessage(const RelayBoard &board, const std::string &node,
                             const std::vector<std::string> &programs, RootWay root)
{
    const std::string head = describeRelayBoard(board) + " is in use by another program";
    if (!programs.empty())
        return head + ": " + joined(programs) + throughNode(node) + "; close it, then start again";
    return head + throughNode(node) + ", which the system does not name to this user; find it with "
           + quotedForMessage(asRoot("sudo fuser -v " + node, root)) + ", close it, then start again";
}

std::string relayGoneMessage(const RelayBoard &board)
{
    return describeRelayBoard(board) + " was unplugged while the lamps were on it; plug it in again, then start again";
}

std::string relayFailureMessage(const RelayBoard &board, const std::string &what, const std::string &reason,
                                RootWay root)
{
    return "cannot " + what + " on " + describeRelayBoard(board) + ": " + quotedForMessage(reason)
           + "; the kernel's log may say more (" + asRoot("sudo dmesg", root) + ")";
}

std::string relayNoAnswerReason(const RelayBoard &board, const std::string &request, std::chrono::milliseconds bound)
{
    std::string reason = "it did not answer " + request + " within " + std::to_string(bound.count()) + " ms";
    if (board.kind == RelayKind::Modbus)
        reason += "; check that the board has power, that its address is " + std::to_string(board.modbusAddress)
                  + ", that it speaks at 9600 baud, 8 data bits, no parity, 1 stop bit, and that the adapter's A and B "
                    "go to the board's A and B";
    return reason;
}

std::string relayUnsentReason(const std::string &request, std::size_t unsent, std::chrono::milliseconds bound)
{
    return "it does not take what it is sent: " + std::to_string(unsent) + " bytes of " + request
           + " were still waiting after " + std::to_string(bound.count()) + " ms";
}

std::string relayBadAnswerReason(const std::string &request, const std::string &answer, const std::string &problem)
{
    return "its answer to " + request + ", " + answer + ", is not the one due: " + problem;
}

std::string relayEndlessAnswerReason(const std::string &request, std::size_t limit)
{
    return "its answer to " + request + " does not end: " + std::to_string(limit) + " bytes came without its end";
}

std::string relayFloodReason(std::size_t limit)
{
    return "it sends what it was not asked for: more than " + std::to_string(limit) + " bytes";
}

std::string relayAnswerMessage(const RelayBoard &board, const std::string &what, const std::string &reason)
{
    return "cannot " + what + " on " + describeRelayBoard(board) + ": " + reason;
}

std::string lcusStatusNote(const RelayBoard &board, const std::string &answer)
{
    return describeRelayBoard(board) + " answered its status query with " + answer
           + ", which is none of the forms known (a byte 00 or 01 for each relay, or a line CH1:OFF for each): "
             "its relays are driven as eight";
}

std::string relayThreadFailureMessage(const std::string &reason)
{
    return "cannot start the thread that talks to the relay board: " + reason;
}
