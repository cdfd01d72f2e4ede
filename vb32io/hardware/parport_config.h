// The hardware port's configuration and its choice of port: where the
// configuration comes from, how it is read, and which of the kernel's ports
// stands for the data port 888. Nothing here touches a port, so every rule
// can be tested as a table.
#pragma once

#include "vb32io/internal/library_config.h"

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

// What the user may set, with examples; ends every message about the
// configuration (configPath: the file, wherever the configuration came from).
std::string parportConfigHowTo(const std::string &configPath);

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
