#include "vb32io/hardware/port_choice.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace {

std::string hex(unsigned long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string list;
    for (const std::string &item : items)
        list += (list.empty() ? "" : ", ") + item;
    return list;
}

std::string portList(const std::vector<KernelPort> &ports)
{
    std::vector<std::string> items;
    for (const KernelPort &port : ports)
        items.push_back(port.name + " at " + hex(port.base));
    return joined(items);
}

bool isProgram(const std::string &holder)
{
    return holder.rfind("ppdev", 0) == 0;
}

} // namespace

std::optional<unsigned long> parseBaseAddress(std::string_view text)
{
    unsigned long base = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), base);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    if (end != text.data() + text.size() && *end != '\t' && *end != ' ' && *end != '\n')
        return std::nullopt;
    return base;
}

int choosePort(const std::vector<KernelPort> &ports, unsigned long wanted)
{
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (ports[i].base == wanted)
            return static_cast<int>(i);
    return -1;
}

int portNumber(std::string_view name)
{
    constexpr std::string_view prefix = "parport";
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size())
        return -1;
    int number = -1;
    const char *digits = name.data() + prefix.size();
    const auto [end, error] = std::from_chars(digits, name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || (digits[0] == '0' && end - digits > 1))
        return -1;
    return number;
}

std::optional<PortFault> holderFault(const std::vector<std::string> &holders)
{
    if (holders.empty())
        return std::nullopt;
    for (const std::string &holder : holders)
        if (holder == "lp")
            return PortFault::HeldByLp;
    for (const std::string &holder : holders)
        if (!isProgram(holder))
            return PortFault::HeldByDriver;
    return PortFault::HeldByProgram;
}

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

PortFault claimFault(int errnoValue, const std::vector<std::string> &holders)
{
    if (errnoValue == ENXIO || errnoValue == EBUSY)
        return holderFault(holders).value_or(PortFault::Lost);
    if (errnoValue == ENODEV)
        return PortFault::Lost;
    return PortFault::Other;
}

std::string describeFault(const PortProblem &problem)
{
    const std::string base = hex(DrivenBase);
    const std::string device = "/dev/" + problem.port;
    const std::string held = device + " (the port at " + base + ")";
    // Someone with no port at all may only want to see the program.
    const std::string withoutPort = ". To try Vireluce without a port, start vireluce-simulated";
    switch (problem.fault) {
    case PortFault::ProcMissing:
        return "/proc is not mounted, so the kernel's parallel ports cannot be looked up: "
               "mount it (sudo mount -t proc proc /proc), then start again";
    case PortFault::NoDriver:
        return "no parallel port at " + base + ": the kernel's parallel-port driver is not loaded; "
               "load it (sudo modprobe parport_pc ppdev), and if the port is still missing, "
               "enable it in the BIOS setup at " + base + withoutPort;
    case PortFault::NotFound:
        if (problem.ports.empty())
            return "no parallel port at " + base + ": the kernel's driver found no parallel port at all; "
                   "enable the port in the BIOS setup at " + base +
                   ", then load the driver again (sudo modprobe -r parport_pc; sudo modprobe parport_pc)" +
                   withoutPort;
        return "no parallel port at " + base + ": the kernel knows only " + portList(problem.ports) +
               "; set the port to " + base + " in the BIOS setup (Vireluce drives no other address)" +
               withoutPort;
    case PortFault::NoDevice:
        return "the port at " + base + " is " + problem.port + ", but " + device +
               " is missing: load the ppdev module (sudo modprobe ppdev)";
    case PortFault::NotPpdev:
        return device + " is not the kernel's ppdev device of " + problem.port + " (the port at " + base +
               "): remove it and reload the ppdev module (sudo modprobe -r ppdev; sudo modprobe ppdev)";
    case PortFault::PermissionDenied:
        return "permission denied on " + held + ": add the user to group lp "
               "(sudo adduser \"$USER\" lp), then log out and in again";
    case PortFault::HeldByLp:
        return held + " is held by the kernel's printer driver lp: unload it (sudo modprobe -r lp) "
               "and keep it from loading at boot: take lp out of /etc/modules and "
               "/etc/modules-load.d/cups-filters.conf, or add the line \"blacklist lp\" to "
               "/etc/modprobe.d/vireluce.conf";
    case PortFault::HeldByDriver: {
        std::vector<std::string> drivers;
        for (const std::string &holder : problem.holders)
            if (!isProgram(holder))
                drivers.push_back(holder);
        const std::string names = joined(drivers);
        return held + " is held by the kernel's driver " + names + ": unload it (sudo modprobe -r " +
               names + "), then start again";
    }
    case PortFault::HeldByProgram:
        if (!problem.programs.empty())
            return held + " is in use by another program: " + joined(problem.programs) +
                   "; close it, then start again";
        return held + " is in use by another program through ppdev (the kernel lists it as " +
               joined(problem.holders) + "); find it with \"sudo fuser -v " + device +
               "\", close it, then start again";
    case PortFault::Lost:
        return "the parallel port at " + base +
               (problem.port.empty() ? std::string() : " (" + problem.port + ")") +
               " has gone away: its driver was unbound or the card removed, and nothing more is "
               "written; reconnect it or reload its driver (sudo modprobe parport_pc), "
               "then start again";
    case PortFault::OtherAddress:
        return "refused a write to " + hex(problem.address) +
               ": this port library drives only the data register of the parallel port at " + base;
    case PortFault::Other:
        break;
    }
    return "cannot use the parallel port at " + base +
           (problem.port.empty() ? std::string() : " through " + device) + ": " + problem.reason +
           "; the kernel's log may say more (sudo dmesg)";
}
