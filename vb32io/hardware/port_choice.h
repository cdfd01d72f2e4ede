// The pure rules of the hardware port: which of the kernel's ports stands
// for the data port 888, how a failure is sorted, and what the user is told
// about it.
#pragma once

#include "vb32io/internal/device_rights.h"
#include "vb32io/internal/library_config.h"
#include "vb32io/internal/root_command.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The environment variable that holds the whole configuration; when it is
// set and not empty, the file vireluce/parport.conf is not read.
inline constexpr const char *ParportConfigVariable = "VB32IO_PARPORT";

// A port as the kernel lists it under /proc/sys/dev/parport.
struct KernelPort {
    std::string name;       // parportN; its ppdev device is /dev/parportN
    unsigned long base = 0; // I/O base address
    std::string what;       // what sysfs says it is: "PCI device 0000:03:00.0 ...", or empty
};

// The port the configuration names: by the kernel's name, or by base address.
struct PortWish {
    std::string name;                 // parportN, or empty
    std::optional<unsigned long> base; // when named by address
    std::string written;              // as the user wrote it
};

struct ParportConfig {
    std::optional<PortWish> wish; // null: no configuration, or a refused one
    std::string error;            // set when refused: the whole message
};

// The variable when set and not empty, else vireluce/parport.conf of the
// user's configuration folder. Null arguments are unset variables.
ConfigSource parportConfigSource(const char *variable, const char *xdgConfigHome, const char *home);

// Reads a configuration's settings: one, port, naming the port by device
// (/dev/parport1 or parport1) or by base address (0xd010, or decimal).
ParportConfig readParportConfig(std::string_view text, const ConfigSource &source);

// The base address at the start of a base-addr file ("888\t0\n": the base,
// then the base of the ECP registers); nullopt unless it starts with a number.
std::optional<unsigned long> parseBaseAddress(std::string_view text);

// N of a port named parportN (ppdev's minor number for it), or -1.
int portNumber(std::string_view name);

// How the port driven was chosen.
enum class ChosenBy {
    Configuration, // the configuration names it
    Standard,      // the port at 0x378
    OnlyPort,      // the machine's only parallel port, at another address
};

struct PortChoice {
    int index = -1; // into the kernel's ports; -1 when none is chosen
    ChosenBy by = ChosenBy::Standard;
};

// The port the configuration names, else the one at 0x378, else the only
// port there is. With several ports and none of them at 0x378, none: the
// user must say which.
PortChoice choosePort(const std::vector<KernelPort> &ports, const std::optional<PortWish> &wish);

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
