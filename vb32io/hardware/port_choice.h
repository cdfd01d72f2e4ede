// The pure rules of the hardware port: which of the ports found is the one
// asked for, and what to tell the user when it cannot be driven.
#pragma once

#include <string>
#include <vector>

struct FoundPort {
    unsigned long base = 0; // I/O base address
    std::string device;     // its ppdev device, such as /dev/parport0; empty if none
};

// Index of the port whose base address is wanted, or -1. Only an exact
// match counts: no other address is ever driven in its place.
int choosePort(const std::vector<FoundPort> &ports, unsigned long wanted);

// Why opening or claiming the port failed, as seen from the outside.
enum class PortFault {
    NotFound,        // no port at that base address in the list
    NoDevice,        // listed, but no device file, or the port did not answer
    PermissionDenied,// the device file exists but this user may not open it
    Busy,            // another program or the kernel's printer driver holds it
    Other,           // anything else; the system's reason is given
};

// Sorts a failure of ieee1284_open (claiming false) or ieee1284_claim
// (claiming true): errnoValue is errno after the call, deviceAccessErrno the
// errno of access(device, R_OK | W_OK), 0 if that succeeded. The port is
// opened for exclusive use, and ppdev answers ENXIO when it cannot grant
// that because some other driver or program has the port.
PortFault classifyFault(int errnoValue, int deviceAccessErrno, bool claiming);

// The message for Out32Error: names the port and the device and says what
// to do. holders are the kernel's names of the port's users (lp for the
// printer driver, ppdevN for a program), as listed under
// /proc/sys/dev/parport/parportN/devices.
std::string describeFault(PortFault fault, unsigned long base, const std::string &device,
                          const std::vector<FoundPort> &ports, const std::vector<std::string> &holders,
                          const std::string &reason);
