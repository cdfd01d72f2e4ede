// One GPIO chip and the eight lines requested on it, through the kernel's
// GPIO character device. Every call of libgpiod is behind this class, in
// one of two device links, which CMake picks by the libgpiod it finds:
// gpio_chip_v1.cpp on libgpiod 1.x (Debian 12, Raspberry Pi OS bookworm)
// and gpio_chip_v2.cpp on libgpiod 2.x (Debian 13, Raspberry Pi OS trixie).
// Both behave alike; what each API needs for that is in its own file.
#pragma once

#include "vb32io/gpio/gpio_config.h"
#include "vb32io/gpio/gpio_faults.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

class GpioChip {
public:
    GpioChip();
    // Closing the chip hands its lines back to the kernel as they are: the
    // character device neither drives nor turns a released line.
    ~GpioChip();
    GpioChip(const GpioChip &) = delete;
    GpioChip &operator=(const GpioChip &) = delete;

    // The command-line tools that come with this libgpiod, whose syntax
    // the messages use.
    static GpioTools tools();

    // Opens the chip behind path: 0, or errno (ENOTTY: no GPIO chip).
    int open(const std::string &path);
    GpioChipSeen seen() const;

    // The name of each line, by offset; "" where the line has none.
    std::vector<std::string> lineNames() const;

    // Requests the lines, D0 first, in one request that leaves them as they
    // are, then makes them outputs set to levels: a line in use leaves all
    // eight untouched. 0, or errno (EBUSY: one is in use).
    int request(const std::array<unsigned, GpioLineCount> &offsets,
                const std::array<int, GpioLineCount> &levels, const char *consumer);

    struct LineUse {
        bool used = false;
        std::string consumer; // the name it was requested under
    };
    // Who holds the line at offset now, as the kernel tells it.
    LineUse use(unsigned offset) const;

    // Sets the requested lines, D0 first, all in one call: 0, or errno
    // (ENODEV: the chip is gone).
    int set(const std::array<int, GpioLineCount> &levels);

private:
    struct Device; // each link's own handles
    std::unique_ptr<Device> m_device;
};
