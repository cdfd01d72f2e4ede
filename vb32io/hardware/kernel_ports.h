// What the kernel tells about its parallel ports, read from /proc: the
// ports it knows, who is registered on one, and which processes have a
// device open. Nothing here opens a port or its device.
#pragma once

#include "vb32io/hardware/port_choice.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// True when /proc is the kernel's proc file system.
bool procMounted();

// The ports listed under /proc/sys/dev/parport, by name; nullopt when that
// folder is missing, as it is while no parport driver is loaded.
std::optional<std::vector<KernelPort>> listKernelPorts();

// The kernel's names of the devices registered on the port named (lp for
// the printer driver, ppdevN for a program using ppdev).
std::vector<std::string> portHolders(const std::string &port);

// "name (pid N)" of each other process that has the character device open,
// as far as this user may look into other processes.
std::vector<std::string> programsUsing(dev_t device);
