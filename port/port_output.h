// The one way the program acts on hardware: a write to the parallel port.
#pragma once

#include "vb32io/vb32io.h"

#include <stdexcept>

// The lamps' port, by the name the program uses for it.
inline constexpr short DataPort = VB32IO_DATA_PORT;

// The file name of the port library, looked up on the system's loader path.
inline constexpr const char *PortLibraryName = "libvb32io.so";

// A value could not be put on the port: the port library or its routine
// Out32 is missing, or the library says the port cannot be reached.
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes value to the I/O port through Out32 of the port library. The
// library is bound at the first call and kept until the program ends; later
// calls go straight to the routine found. Throws PortError on failure.
void portWrite(short port, short value);
