#include "vb32io/relay/relay_faults.h"

#include "vb32io/internal/library_config.h"

namespace {

std::string joined(const std::vector<std::string> &items)
{
    std::string list;
    for (std::size_t i = 0; i < items.size(); ++i)
        list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return list;
}

const std::string Replug = "unplug the board and plug it in again (udev applies its rules when a board comes)";

} // namespace

std::string relayRightsMessage(const RelayBoard &board, const RelayRights &rights)
{
    const DeviceRights &node = rights.node;
    std::string head = "no rights on " + node.device;
    if (!node.group.empty())
        head += " (group " + node.group + ", mode " + octalMode(node.mode) + ")";
    head += ", the device of " + describeRelayBoard(board) + ": ";
    const std::string user = node.user.empty() ? "$USER" : node.user;
    const std::string join = "add user " + user + " to group " + RelayGroup + " ("
                             + asRoot("sudo adduser " + shellWord(user) + " " + RelayGroup, rights.root)
                             + "), then log out and in again";
    if (rights.ruleInstalled) {
        if (node.group != RelayGroup)
            return head + "the rule " + RelayRuleName + " that gives relay boards to group " + RelayGroup
                   + " and to the user at the seat is installed, but was not applied to this board: " + Replug
                   + ", then start again";
        if (rights.inPlugdev && !rights.plugdevInSession)
            return head + "user " + user + " is in group " + RelayGroup
                   + ", but this session began before that: log out and in again";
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

std::string relayBusyMessage(const RelayBoard &board, const std::string &node,
                             const std::vector<std::string> &programs, RootWay root)
{
    const std::string head = describeRelayBoard(board) + " is in use by another program";
    if (!programs.empty())
        return head + ": " + joined(programs) + " (through " + node + "); close it, then start again";
    return head + " (through " + node + "), which the system does not name to this user; find it with "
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

std::string relayThreadFailureMessage(const std::string &reason)
{
    return "cannot start the thread that talks to the relay board: " + reason;
}
