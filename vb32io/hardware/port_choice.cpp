#include "vb32io/hardware/port_choice.h"

#include <cerrno>
#include <cstdio>

namespace {

std::string hex(unsigned long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

std::string listOf(const std::vector<FoundPort> &ports)
{
    std::string list;
    for (const FoundPort &port : ports) {
        if (!list.empty())
            list += ", ";
        list += hex(port.base);
        if (!port.device.empty())
            list += " (" + port.device + ")";
    }
    return list;
}

} // namespace

int choosePort(const std::vector<FoundPort> &ports, unsigned long wanted)
{
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (ports[i].base == wanted)
            return static_cast<int>(i);
    return -1;
}

PortFault classifyFault(int errnoValue, int deviceAccessErrno, bool claiming)
{
    if (deviceAccessErrno == EACCES || deviceAccessErrno == EPERM)
        return PortFault::PermissionDenied;
    if (deviceAccessErrno == ENOENT || deviceAccessErrno == ENODEV || deviceAccessErrno == ENXIO)
        return PortFault::NoDevice;
    if (errnoValue == EBUSY || (claiming && errnoValue == ENXIO))
        return PortFault::Busy;
    if (errnoValue == EACCES || errnoValue == EPERM)
        return PortFault::PermissionDenied;
    if (errnoValue == ENODEV || errnoValue == ENXIO || errnoValue == ENOENT)
        return PortFault::NoDevice;
    return PortFault::Other;
}

std::string describeFault(PortFault fault, unsigned long base, const std::string &device,
                          const std::vector<FoundPort> &ports, const std::vector<std::string> &holders,
                          const std::string &reason)
{
    const std::string port = hex(base);
    const std::string name = device.empty() ? "the port at " + port : device;
    switch (fault) {
    case PortFault::NotFound:
        if (ports.empty())
            return "no parallel port at " + port + " (no parallel port found at all)";
        return "no parallel port at " + port + " (ports found: " + listOf(ports) + ")";
    case PortFault::NoDevice:
        if (device.empty())
            return "no parallel port at " + port
                   + " (the kernel knows none there: load the parport_pc and ppdev modules)";
        return "no parallel port at " + port + ": " + device +
               " is missing or does not answer (load the ppdev and parport_pc modules)";
    case PortFault::PermissionDenied:
        return "permission denied on " + name + ": add the user to group lp, then log in again";
    case PortFault::Busy: {
        std::string programs;
        for (const std::string &holder : holders) {
            if (holder == "lp")
                return name + " (" + port + ") is held by the kernel's printer driver lp: "
                       "unload it (modprobe -r lp) and keep it from loading at boot";
            programs += (programs.empty() ? "" : ", ") + holder;
        }
        return name + " (" + port + ") is in use by another program"
               + (programs.empty() ? std::string() : " (" + programs + ")")
               + ": close it, then start again";
    }
    case PortFault::Other:
        break;
    }
    return "cannot open the parallel port at " + port + " on " + name + ": " + reason;
}
