// What the hardware port tells the user when it cannot drive the lamps: how
// a failure is sorted (who holds the port, what an errno means), and each
// message, which says what is wrong and gives the commands that put it
// right.
#pragma once

#include "vb32io/hardware/parport_config.h"
#include "vb32io/internal/device_rights.h"
#include "vb32io/internal/root_command.h"

#include <optional>
#include <string>
#include <vector>

// A kernel driver registered on the port.
struct PortHolder {
    std::string name;   // as /proc/sys/dev/parport/parportN/devices lists it: lp, plip0, ppdev1
    std::string module; // the module of its driver, as sysfs names it; empty when unknown
    bool builtIn = false; // its driver is built into the kernel
};

// Whether a holder is a program using the port through ppdev.
bool isProgram(const PortHolder &holder);

enum class PortFault {
    ConfigBad,        // the configuration is refused (its message is in reason)
    ProcMissing,      // /proc is not mounted: the kernel's ports cannot be looked up
    SysMissing,       // /sys is not mounted: what holds a port cannot be told
    NoDriver,         // no parport driver loaded: no /proc/sys/dev/parport
    NoPcDriver,       // parport is loaded, but not parport_pc, which finds the ports
    NoPorts,          // the drivers are loaded and found no port at all
    ConfiguredAbsent, // the configuration names a port the kernel does not know
    SeveralPorts,     // no port at 0x378 and several others: which one is not said
    NoPpdev,          // the port is known, but ppdev is not loaded
    NoDevice,         // ppdev is loaded, but the port's device file is missing
    NotPpdev,         // the device file is not ppdev's device of that port
    PermissionDenied, // this user may not open the device file
    HeldByDriver,     // one of the kernel's drivers (lp, plip...) has the port
    HeldByProgram,    // another program has the port through ppdev
    Lost,             // the port went away: driver unbound, card removed
    OtherAddress,     // a write to an address other than the data port
    Other,            // anything else; the system's reason is given
};

// What became of the device behind a port that went away.
enum class LostHow {
    Unknown,     // nothing could be told (no sysfs, say)
    Unbound,     // the device is there, its driver unbound from it
    DriverGone,  // the driver itself was unloaded
    DeviceGone,  // the device is gone: a card pulled out
    StillBound,  // the device and its driver are back: starting again will do
};

// The device a port belongs to, as sysfs shows it.
struct PortDevice {
    std::string bus;    // pnp, pci, platform
    std::string id;     // 00:05, 0000:03:00.0, parport_pc.956
    std::string driver; // parport_pc
    std::string module; // the driver's module: parport_pc
};

// What is known about a failure, for its message.
struct PortProblem {
    PortFault fault = PortFault::Other;
    KernelPort port;                   // the port driven, once chosen
    std::string configPath;            // where the configuration file would be
    std::string wanted;                // the port as configured (ConfiguredAbsent)
    std::string source;                // VB32IO_PARPORT or the file (ConfiguredAbsent)
    std::vector<KernelPort> ports;     // all the kernel listed
    std::vector<PortHolder> holders;   // the kernel's drivers registered on the port
    std::vector<std::string> programs; // "name (pid N)" of programs with the device open
    DeviceRights rights;               // PermissionDenied
    PortDevice device;                 // Lost
    LostHow lost = LostHow::Unknown;   // Lost
    unsigned long address = 0;         // the address refused (OtherAddress)
    std::string reason;                // the system's reason (Other), the refusal (ConfigBad)
    RootWay root = RootWay::Sudo;      // how the user runs the commands given as root
};

// Who keeps the port from being claimed, from the drivers registered on it
// (ppdevN for a program using ppdev, else a kernel driver); nullopt if none.
std::optional<PortFault> holderFault(const std::vector<PortHolder> &holders);

// Sorts the errno of a failed open of the device file.
PortFault openFault(int errnoValue);

// Sorts the errno of a failed exclusive claim (PPEXCL, then PPCLAIM), given
// the port's users as listed right after it. ppdev answers ENXIO both when
// someone else is registered on the port and when the port is gone.
PortFault claimFault(int errnoValue, const std::vector<PortHolder> &holders);

// The line said on stderr when the only port, not at 0x378, is driven.
std::string onlyPortNote(const KernelPort &port, const std::string &configPath);

// The message for Out32Error: what is wrong, and what to do about it.
std::string describeFault(const PortProblem &problem);
