// The pure rules of the hardware port: which of the kernel's ports is the
// one driven, how a failure is sorted, and what the user is told about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one port this library drives: the standard first parallel port of a
// PC, whose data register is at its base address. No other port is opened,
// claimed or probed.
inline constexpr unsigned long DrivenBase = 0x378;

// A port as the kernel lists it under /proc/sys/dev/parport.
struct KernelPort {
    std::string name;       // parportN; its ppdev device is /dev/parportN
    unsigned long base = 0; // I/O base address
};

// The base address at the start of a base-addr file ("888\t0\n": the base,
// then the base of the ECP registers); nullopt unless it starts with a number.
std::optional<unsigned long> parseBaseAddress(std::string_view text);

// Index of the port at the base address wanted, or -1. Only an exact match
// counts: no other port is ever driven in its place.
int choosePort(const std::vector<KernelPort> &ports, unsigned long wanted);

// N of a port named parportN (ppdev's minor number for it), or -1.
int portNumber(std::string_view name);

enum class PortFault {
    ProcMissing,      // /proc is not mounted: the kernel's ports cannot be looked up
    NoDriver,         // no parport driver loaded: no /proc/sys/dev/parport
    NotFound,         // the kernel knows no port at the base address
    NoDevice,         // the port is known, but its ppdev device file is missing
    NotPpdev,         // the device file is not ppdev's device of that port
    PermissionDenied, // this user may not open the device file
    HeldByLp,         // the kernel's printer driver lp has the port
    HeldByDriver,     // another of the kernel's drivers has the port
    HeldByProgram,    // another program has the port through ppdev
    Lost,             // the port went away: driver unbound, card removed
    OtherAddress,     // a write to an address other than the data register driven
    Other,            // anything else; the system's reason is given
};

// What is known about a failure, for its message.
struct PortProblem {
    PortFault fault = PortFault::Other;
    std::string port;                  // parportN, once found
    std::vector<KernelPort> ports;     // all the kernel listed (NotFound)
    std::vector<std::string> holders;  // the kernel's names of the port's users
    std::vector<std::string> programs; // "name (pid N)" of programs with the device open
    unsigned long address = 0;         // the address refused (OtherAddress)
    std::string reason;                // the system's reason (Other)
};

// Who keeps the port from being claimed, from the kernel's names of the
// devices registered on it (lp for the printer driver, ppdevN for a program
// using ppdev, else another driver); nullopt if the list is empty.
std::optional<PortFault> holderFault(const std::vector<std::string> &holders);

// Sorts the errno of a failed open of the device file.
PortFault openFault(int errnoValue);

// Sorts the errno of a failed exclusive claim (PPEXCL, then PPCLAIM), given
// the port's users as listed right after it. ppdev answers ENXIO both when
// someone else is registered on the port and when the port is gone.
PortFault claimFault(int errnoValue, const std::vector<std::string> &holders);

// The message for Out32Error: what is wrong, and what to do about it.
std::string describeFault(const PortProblem &problem);
