// Relay port: puts the data register's eight bits on the relays of a USB
// relay board, bit k on relay k+1: an FTDI bit-bang board (FT245R, FT232R)
// through libftdi1; a HID relay board (USBRelay1 to USBRelay8, LCUS HID,
// Ucreatefun) through hidapi's hidraw backend; an LCUS serial board, a
// Numato or Devantech module or a Modbus RTU board through its serial port.
// The rules are in relay_config.*, relay_protocols.*, relay_faults.* and
// relay_port.*, the serial link in tty_link.*; every call into the USB
// libraries and every look at sysfs is in usb_boards.cpp.
#include "vb32io/relay/relay_port.h"
#include "vb32io/relay/usb_boards.h"
#include "vb32io/vb32io.h"

#include <cstdlib>

namespace {

// Made at the first write, on the chase thread; ended when the program
// ends, once that thread has stopped: that is when the last value is sent.
RelayPort &relayPort()
{
    static RelayPort port(usbRelayDevices(), {std::getenv(RelayConfigVariable), std::getenv("XDG_CONFIG_HOME"),
                                              std::getenv("HOME")});
    return port;
}

} // namespace

extern "C" void Out32(short port, short value)
{
    relayPort().write(port, value);
}

extern "C" const char *Out32Error(void)
{
    return relayPort().error();
}
