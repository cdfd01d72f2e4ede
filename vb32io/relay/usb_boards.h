// The relay boards as the system has them: found through sysfs, FTDI boards
// driven with libftdi1, HID relay boards with hidapi's hidraw backend.
#pragma once

#include "vb32io/relay/relay_devices.h"

#include <memory>

std::unique_ptr<RelayDevices> usbRelayDevices();
