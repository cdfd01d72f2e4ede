/*
 * Sorts failures of the hardware port into PortFault values and turns each into one message that
 * says what is wrong and how to put it right. openFault, claimFault and holderFault do the sorting
 * from an errno and the port's holders; the caller puts the result with the other facts into a
 * PortProblem, and describeFault builds the text from it. Longer messages have helpers of their
 * own, and commands for root go through asRoot with the problem's RootWay. Nothing here runs a
 * command or looks at the system, so a message is only as good as the fields filled in beforehand.
 */
#include "vb32io/hardware/parport_faults.h"
#include "vb32io/vb32io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// The longest result for a 64-bit value is 0x, 16 digits and the terminator, 19 characters, so 24
// are enough. 888 gives "0x378".
std::string hex(unsigned long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// The separator last stands only before the final item: with " and ", three items give "a, b and
// c" and two give "a and b". One item stands alone, and an empty list gives an empty string.
std::string joined(const std::vector<std::string> &items, const std::string &last = ", ")
{
    std::string list;
    for (std::size_t i = 0; i < items.size(); ++i)
        list += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    return list;
}

// "parport1 at 0xd000 (PCI device 0000:03:00.0)".
std::string portEntry(const KernelPort &port)
{
    return port.name + " at " + hex(port.base) + (port.what.empty() ? "" : " (" + port.what + ")");
}

std::string portList(const std::vector<KernelPort> &ports)
{
    std::vector<std::string> items;
    for (const KernelPort &port : ports)
        items.push_back(portEntry(port));
    return joined(items, " and ");
}

// How messages name the port driven: "parport1 (the port at 0xd000)".
std::string portLabel(const KernelPort &port)
{
    return port.name + " (the port at " + hex(port.base) + ")";
}

std::string devicePath(const KernelPort &port)
{
    return "/dev/" + port.name;
}

// The line of the configuration that names a port: by its base address,
// which stays the same when ports are numbered in another order at boot.
std::string configLine(const KernelPort &port)
{
    return "port=" + hex(port.base);
}

// A command that writes that line into the configuration file.
std::string pinCommand(const KernelPort &port, const std::string &configPath)
{
    // configPath must contain a slash, since the text before the last one is the folder to make.
    // The folder comes first in the command because the shell's > does not create it.
    const std::string folder = configPath.substr(0, configPath.rfind('/'));
    return "mkdir -p " + shellWord(folder) + " && echo " + configLine(port) + " > " + shellWord(configPath);
}

const std::string LoadDrivers = "sudo modprobe -a parport_pc ppdev";

const std::string WithoutPort = ". To try Vireluce without a port, start vireluce-simulated";

// Picks the smallest step that helps. A user already in the group needs only a new session; a
// device that group lp may use needs the user added to lp; otherwise the device must go to lp
// first and the user join as well. A device of group root therefore gets both commands, whatever
// its mode.
std::string rightsFix(const PortProblem &problem)
{
    const DeviceRights &rights = problem.rights;
    const std::string device = devicePath(problem.port);
    const std::string user = shellWord(rights.user);
    const std::string head = "permission denied on " + device + " (" + portLabel(problem.port) + "; group "
                             + rights.group + ", mode " + octalMode(rights.mode) + "): ";
    if (groupMayUse(rights) && rights.inGroup && !rights.groupInSession)
        return head + "user " + rights.user + " is in group " + rights.group
               + ", but this session began before that: log out and in again, then start again";
    const std::string join = "add user " + rights.user + " to group lp ("
                             + asRoot("sudo adduser " + user + " lp", problem.root) + "), then log out and in again";
    if (groupMayUse(rights) && rights.group == "lp")
        return head + join;
    // udev gives the ppdev devices to group lp on Debian; this one has
    // been given to another, or to root alone.
    return head + "give it to group lp, as udev does ("
           + asRoot("sudo chgrp lp " + device + " && sudo chmod 0660 " + device, problem.root) + "), " + join;
}

// Expects at least one holder that is not a program, which is what holderFault makes sure of when
// it answers HeldByDriver; otherwise the list of names would be empty.
std::string heldByDriver(const PortProblem &problem)
{
    std::vector<std::string> names;
    std::vector<std::string> modules;
    std::vector<std::string> stuck; // built in, or of no module that sysfs names
    bool builtIn = true;
    for (const PortHolder &holder : problem.holders) {
        if (isProgram(holder))
            continue;
        std::string name = (holder.name == "lp" ? "the kernel's printer driver " : "the kernel's driver ") + holder.name;
        // A holder without a module cannot be unloaded by name. builtIn stays true only while each
        // such holder is marked as built in, so one unknown among them changes the wording for the
        // whole group.
        if (holder.module.empty()) {
            stuck.push_back(holder.name);
            builtIn = builtIn && holder.builtIn;
        } else {
            // The module is named only where it differs from the holder: lp stays as it is, while
            // plip0 becomes "plip0 (module plip)".
            if (holder.module != holder.name)
                name += " (module " + holder.module + ")";
            // Two holders may share a module, such as plip0 and plip1; it must appear once in the
            // rmmod command.
            if (std::find(modules.begin(), modules.end(), holder.module) == modules.end())
                modules.push_back(holder.module);
        }
        names.push_back(name);
    }
    const std::string head = portLabel(problem.port) + " is held by " + joined(names, " and ");
    // One stuck driver decides the message even if others have modules, because unloading those
    // would still leave the port held.
    if (!stuck.empty()) {
        return head + ": " + joined(stuck, " and ") + (stuck.size() == 1 ? " is" : " are")
               + (builtIn ? " built into the kernel" : " of no module that the kernel names")
               + ", so no command can free the port while it runs; name another port in "
               + pathForMessage(problem.configPath) + ", or boot a kernel without that driver";
    }
    // Each module gets a leading space, so the words can follow "sudo rmmod" or the printf format
    // directly. For lp and plip the shell's printf repeats its format for each argument and writes
    // two blacklist lines; a single module needs only echo.
    std::string words;
    for (const std::string &module : modules)
        words += " " + module;
    const std::string blacklist = modules.size() == 1 ? "echo \"blacklist " + modules.front() + "\""
                                                      : "printf \"blacklist %s\\n\"" + words;
    return head + ": unload it (" + asRoot("sudo rmmod" + words, problem.root) + ") and keep it from loading at boot ("
           + asRoot(blacklist + " | sudo tee /etc/modprobe.d/vireluce-parport.conf", problem.root)
           + "), then start again";
}

std::string lostPort(const PortProblem &problem)
{
    const PortDevice &device = problem.device;
    const std::string head = portLabel(problem.port) + " has gone away, and nothing more is written";
    // Unbound, DriverGone and DeviceGone put fields of problem.device into the text, so these must
    // be filled in by then. Unknown uses none of them and leaves the switch for the general
    // sentence at the end.
    switch (problem.lost) {
    case LostHow::Unbound:
        // The id is piped into tee because a shell redirection would be opened with the user's own
        // rights, not with those of sudo. For a PCI card the path becomes
        // /sys/bus/pci/drivers/parport_pc/bind.
        return head + ": its driver " + device.driver + " was unbound from its device " + device.id
               + "; bind it again ("
               + asRoot("echo " + shellWord(device.id) + " | sudo tee /sys/bus/" + device.bus + "/drivers/"
                            + device.driver + "/bind",
                        problem.root)
               + "), then start again";
    case LostHow::DriverGone:
        return head + ": its driver " + device.driver + " was unloaded; load it again ("
               + asRoot("sudo modprobe " + device.module, problem.root) + "), then start again";
    case LostHow::DeviceGone:
        return head + ": its device " + device.id
               + " is gone, as when a card is pulled out. No command can bring it back: put the card back, "
                 "then start again";
    case LostHow::StillBound:
        return head + ": its driver let go of it and took it again; start again";
    case LostHow::Unknown:
        break;
    }
    return head + ": its driver was unbound or the card removed; start again once it is back";
}

} // namespace

// Tests the start of the name only, as ppdev's entries carry a number: ppdev1 is a program, lp and
// plip0 are not.
bool isProgram(const PortHolder &holder)
{
    return holder.name.rfind("ppdev", 0) == 0;
}

// A kernel driver outweighs programs, wherever it stands in the list: ppdev1 with lp gives
// HeldByDriver. HeldByProgram thus means that each holder is a ppdev entry.
std::optional<PortFault> holderFault(const std::vector<PortHolder> &holders)
{
    if (holders.empty())
        return std::nullopt;
    for (const PortHolder &holder : holders)
        if (!isProgram(holder))
            return PortFault::HeldByDriver;
    return PortFault::HeldByProgram;
}

// The result decides which fields describeFault needs: PermissionDenied calls for rights, and
// Other, as for EMFILE, for a reason text.
PortFault openFault(int errnoValue)
{
    switch (errnoValue) {
    case EACCES:
    case EPERM:
    case EROFS:
        return PortFault::PermissionDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return PortFault::NoDevice;
    default:
        return PortFault::Other;
    }
}

// The holders settle what ENXIO and EBUSY mean: with lp listed the result is HeldByDriver, with an
// empty list it is Lost. A stale list would therefore blame the wrong cause. ENODEV is Lost
// whatever the list says.
PortFault claimFault(int errnoValue, const std::vector<PortHolder> &holders)
{
    if (errnoValue == ENXIO || errnoValue == EBUSY)
        return holderFault(holders).value_or(PortFault::Lost);
    if (errnoValue == ENODEV)
        return PortFault::Lost;
    return PortFault::Other;
}

// With a single port at 0xd000 the suggested line is port=0xd000. Once that is in the file,
// choosePort finds the port by configuration, and a second port no longer leaves the choice open.
std::string onlyPortNote(const KernelPort &port, const std::string &configPath)
{
    return "no parallel port at " + hex(VB32IO_DATA_PORT) + ", so the lamps are on " + portEntry(port)
           + ", the only parallel port here; to keep them there when another port is added, pin it ("
           + pinCommand(port, configPath) + ")";
}

// Each case reads only some of the fields, so the caller must fill in those that belong to the
// fault. Cases that return never reach the last sentence; only Other breaks out to it.
std::string describeFault(const PortProblem &problem)
{
    // Both are built even when no port has been chosen and port.name is empty; the cases for such
    // faults must not use them.
    const std::string device = devicePath(problem.port);
    const std::string label = portLabel(problem.port);
    switch (problem.fault) {
    // The refusal from readParportConfig already names its source and ends with the how-to, so it
    // goes out unchanged.
    case PortFault::ConfigBad:
        return problem.reason;
    case PortFault::ProcMissing:
        return "/proc is not mounted, so the kernel's parallel ports cannot be looked up: "
               "mount it ("
               + asRoot("sudo mount -t proc proc /proc", problem.root) + "), then start again";
    case PortFault::SysMissing:
        return "/sys is not mounted, so the kernel's parallel ports cannot be told apart: "
               "mount it ("
               + asRoot("sudo mount -t sysfs sysfs /sys", problem.root) + "), then start again";
    case PortFault::NoDriver:
        return "no parallel port: the kernel's parallel-port drivers are not loaded; load them ("
               + asRoot(LoadDrivers, problem.root) + "), then start again" + WithoutPort;
    case PortFault::NoPcDriver:
        return "no parallel port: the kernel's module parport is loaded, but not parport_pc, the driver of "
               "the ports on the board and on PCI cards; load it ("
               + asRoot(LoadDrivers, problem.root) + "), then start again" + WithoutPort;
    case PortFault::NoPorts:
        return "no parallel port: the kernel's driver parport_pc is loaded and found none. No command can "
               "help from here: turn the board's parallel port on in the firmware setup, or fit a "
               "parallel-port card, then start again (a USB printer cable will not do: it has no data "
               "lines to drive)" + WithoutPort;
    case PortFault::ConfiguredAbsent: {
        const std::string known = problem.ports.empty() ? "the kernel knows no parallel port at all"
                                                        : "the kernel knows " + portList(problem.ports);
        std::string fix;
        // With no ports known there is nothing to offer, and the message goes straight on to the
        // how-to.
        if (!problem.ports.empty()) {
            std::vector<std::string> lines;
            for (const KernelPort &port : problem.ports)
                lines.push_back(configLine(port) + " for " + port.name);
            fix = "; name one of them, with " + joined(lines, " or ");
        }
        return "no parallel port " + quotedForMessage(problem.wanted) + " (the port in " + problem.source + "): "
               + known + fix + ". " + parportConfigHowTo(problem.configPath);
    }
    case PortFault::SeveralPorts: {
        std::vector<std::string> lines;
        for (const KernelPort &port : problem.ports)
            lines.push_back(configLine(port) + " for " + port.name);
        // Needs a list that is not empty. The first port serves only as the example for the
        // command; the user may have to put another one's line in its place.
        const KernelPort &first = problem.ports.front();
        return "no parallel port at " + hex(VB32IO_DATA_PORT) + ", and " + std::to_string(problem.ports.size())
               + " others: " + portList(problem.ports) + ". Say which one has the lamps, with one line in "
               + pathForMessage(problem.configPath) + ": " + joined(lines, " or ") + "; for " + first.name + ", say ("
               + pinCommand(first, problem.configPath) + "), then start again";
    }
    case PortFault::NoPpdev:
        return label + " is there, but the kernel's driver ppdev, through which Vireluce drives it, is not "
               "loaded: load it ("
               + asRoot("sudo modprobe ppdev", problem.root) + "), then start again";
    case PortFault::NoDevice: {
        // mknod takes the major number 99 and then the port's own number as the minor: parport1
        // gives "c 99 1".
        const std::string number = std::to_string(portNumber(problem.port.name));
        return label + " is there and ppdev is loaded, but its device file " + device
               + " is missing: make it again ("
               + asRoot("sudo mknod -m 0660 " + device + " c 99 " + number + " && sudo chgrp lp " + device,
                        problem.root)
               + "), then start again";
    }
    case PortFault::NotPpdev: {
        const std::string number = std::to_string(portNumber(problem.port.name));
        // The wrong file has to be removed first, since mknod fails when the path already exists.
        return device + " is not the kernel's ppdev device of " + label + ": put the right one in its place "
               "("
               + asRoot("sudo rm " + device + " && sudo mknod -m 0660 " + device + " c 99 " + number
                            + " && sudo chgrp lp " + device,
                        problem.root)
               + "), then start again";
    }
    case PortFault::PermissionDenied:
        return rightsFix(problem);
    case PortFault::HeldByDriver:
        return heldByDriver(problem);
    case PortFault::HeldByProgram: {
        std::vector<std::string> names;
        for (const PortHolder &holder : problem.holders)
            names.push_back(holder.name);
        // programs can be empty although the port is held, as this user may not be able to look
        // into another user's processes. The message then falls back on the ppdev entries and on
        // fuser run as root.
        if (!problem.programs.empty())
            return label + " is in use by another program: " + joined(problem.programs)
                   + "; close it, then start again";
        return label + " is in use by another program through ppdev (the kernel lists it as " + joined(names)
               + "); find it with \"" + asRoot("sudo fuser -v " + device, problem.root)
               + "\", close it, then start again";
    }
    case PortFault::Lost:
        return lostPort(problem);
    case PortFault::OtherAddress:
        return "refused a write to " + hex(problem.address) + ": this port library drives only the data port "
               + hex(VB32IO_DATA_PORT);
    case PortFault::Other:
        break;
    }
    // A failure before a port was chosen leaves port.name empty, and the message then speaks of
    // the parallel port in general.
    return "cannot use " + (problem.port.name.empty() ? "the parallel port" : label + " through " + device) + ": "
           + problem.reason + "; the kernel's log may say more (" + asRoot("sudo dmesg", problem.root) + ")";
}
