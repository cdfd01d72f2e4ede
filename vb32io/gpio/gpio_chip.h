// One GPIO chip and the eight lines requested on it, through the kernel's
// GPIO character device. Every call of libgpiod (its v1 API, as Debian 12
// and Raspberry Pi OS 12 ship it) is in gpio_chip.cpp, so that a move to
// libgpiod's v2 API changes that file only.
#pragma once

#include "vb32io/gpio/gpio_config.h"
#include "vb32io/gpio/gpio_faults.h"

#include <array>
#include <string>
#include <vector>

struct gpiod_chip;
struct gpiod_line;

class GpioChip {
public:
    GpioChip() = default;
    // Closing the chip hands its lines back to the kernel as they are: the
    // character device neither drives nor turns a released line.
    ~GpioChip();
    GpioChip(const GpioChip &) = delete;
    GpioChip &operator=(const GpioChip &) = delete;

    // The chips' device files present, /dev/gpiochipN, in the order of N.
    static std::vector<std::string> devices();

    // Opens the chip behind path: 0, or errno (ENOTTY: no GPIO chip).
    int open(const std::string &path);
    GpioChipSeen seen() const;

    // The name of each line, by offset; "" where the line has none.
    std::vector<std::string> lineNames() const;

    // Requests the lines, D0 first, in one bulk request, then makes them
    // outputs set to levels; a line in use leaves all eight untouched.
    // 0, or errno (EBUSY: one is in use).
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
    gpiod_chip *m_chip = nullptr;
    std::array<gpiod_line *, GpioLineCount> m_lines{};
    bool m_requested = false;
};
