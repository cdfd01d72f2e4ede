// What the GPIO port tells the user when it cannot drive the lamps: each
// message names the chip and the line, and says what to do.
#pragma once

#include "vb32io/internal/device_rights.h"

#include <string>
#include <vector>

// A chip as the kernel shows it (and gpiodetect lists it).
struct GpioChipSeen {
    std::string name;  // gpiochip0
    std::string label; // pinctrl-bcm2711, 9030000.pl061
    unsigned lines = 0;
};

// The command-line tools of libgpiod (Debian's package gpiod) as the
// user's release ships them: 1.x takes the chip as the first argument
// (gpioinfo gpiochip0), 2.x as an option (gpioinfo -c gpiochip0), and
// takes a bare argument for a line's name.
enum class GpioTools { V1, V2 };

// The command that lists the lines of chip (its name, gpiochip0).
std::string gpioinfoCommand(GpioTools tools, const std::string &chip);

// "gpiochip0 [pinctrl-bcm2711]": how every message names a chip.
std::string describeGpioChip(const GpioChipSeen &chip);

// The chip named in the configuration (source: VB32IO_GPIO or the file)
// is not there; chips are those found, so the user can pick one.
std::string noGpioChipMessage(const std::string &wanted, const std::string &source,
                              const std::vector<GpioChipSeen> &chips);

// More than one chip carries the label wanted.
std::string ambiguousGpioChipMessage(const std::string &wanted, const std::string &source,
                                     const std::vector<GpioChipSeen> &matching);

// The path names a file that is not a GPIO chip.
std::string notAGpioChipMessage(const std::string &path, const std::string &source);

// Line Dk names no line of the chip: an offset past its end or an unknown
// name, for which the message gives the command that lists the lines.
std::string noGpioLineMessage(const GpioChipSeen &chip, int index, const std::string &line,
                              const std::string &source, GpioTools tools);

// The line name is given to several lines of the chip (offsets).
std::string ambiguousGpioLineMessage(const GpioChipSeen &chip, int index, const std::string &line,
                                     const std::vector<unsigned> &offsets, const std::string &source);

// Two of the configured lines (indices first and second) are one line of the chip.
std::string sameGpioLineMessage(const GpioChipSeen &chip, int first, int second, unsigned offset,
                                const std::string &source);

// No rights on the chip's device: join the group that owns it, or, when
// only root may use it, give it to a group with a udev rule.
std::string gpioRightsMessage(const DeviceRights &rights);

// The line for Dk is held by a kernel driver or another program; consumer
// is the name it was requested under (may be empty).
std::string gpioLineBusyMessage(const GpioChipSeen &chip, int index, unsigned offset,
                                const std::string &lineName, const std::string &consumer);

// The chip went away while its lines were held.
std::string gpioChipGoneMessage(const GpioChipSeen &chip, const std::string &reason);

// Anything else a call into the GPIO character device answered.
std::string gpioFailureMessage(const GpioChipSeen &chip, const std::string &what, const std::string &reason);
