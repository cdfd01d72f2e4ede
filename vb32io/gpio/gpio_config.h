// The pure rules of the GPIO port: where its configuration comes from, how
// it is read, and which line each bit of the data register drives. Nothing
// here touches a chip, so every rule can be tested as a table.
#pragma once

#include "vb32io/internal/data_port.h"
#include "vb32io/internal/library_config.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Each bit of the data register drives one line.
inline constexpr int GpioLineCount = DataBitCount;

// The environment variable that holds the whole configuration; when it is
// set and not empty, the configuration file is not read.
inline constexpr const char *GpioConfigVariable = "VB32IO_GPIO";

// The variable when it is set and not empty, else the file vireluce/gpio.conf
// of the user's configuration folder. Null arguments are unset variables.
ConfigSource gpioConfigSource(const char *variable, const char *xdgConfigHome, const char *home);

// What the user named: a chip and eight lines, D0 first, as written.
struct GpioConfig {
    std::string chip;                               // a path, a name such as gpiochip0, or a label
    std::array<std::string, GpioLineCount> lines;   // an offset such as 17 or a line name such as GPIO17
};

struct GpioConfigReading {
    std::optional<GpioConfig> config;
    std::string error; // set when config is not: the whole message, with an example
};

// Reads a configuration's settings. Two, each exactly once: chip, and lines
// with eight lines separated by commas or spaces. Anything else is refused:
// nothing is driven on a guess.
GpioConfigReading readGpioConfig(std::string_view text, const ConfigSource &source);

// The message when the variable is not set and the file does not exist.
std::string missingGpioConfigMessage(const ConfigSource &source);

// What the user must do, with a complete example; ends every message about
// the configuration.
std::string gpioConfigHowTo();

// "D3": how messages name the data bit of line index (D0 = 0).
std::string gpioLineLabel(int index);

// A name as messages show it: in double quotes, cut short and escaped.
std::string gpioQuoted(std::string_view name);

// A literal's text as a string, copied by a call that the compiler neither
// inlines nor clones for its argument, so that the literal stays whole in
// the library. Copied inline, a literal of known length is built from
// pieces of 16 bytes (amd64) or 8, and a piece cut in mid-word, as "nam" of
// "named", is what lintian's spelling check reads as a misspelling.
[[gnu::noipa]] std::string gpioText(const char *literal);

// A line as named in the configuration: an offset when it is all digits
// (at most nine), else a line name.
std::optional<unsigned> gpioLineOffset(std::string_view token);

// Where two of the configured lines are the same line of the chip (named
// once by offset and once by name, say): the two indices (D0 = 0), or
// nullopt when all eight differ.
std::optional<std::pair<int, int>> sameGpioLineTwice(const std::array<unsigned, GpioLineCount> &offsets);

// The chips' device files in folder (/dev): gpiochipN, in the order of N.
std::vector<std::string> gpioChipDevices(const std::string &folder = "/dev");

// The device file of a chip named by path (/dev/gpiochip0) or by name
// (gpiochip0); nullopt when the chip is named by its label.
std::optional<std::string> gpioChipPath(std::string_view chip);
