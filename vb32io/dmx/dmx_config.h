// The pure rules of the DMX port: where its configuration comes from, how
// it is read, and which channel each bit of the data register sets, at
// what level. Nothing here talks to olad, so every rule can be tested as a
// table.
#pragma once

#include "vb32io/internal/data_port.h"
#include "vb32io/internal/library_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The environment variable that holds the whole configuration; when it is
// set and not empty, the configuration file is not read.
inline constexpr const char *DmxConfigVariable = "VB32IO_DMX";

// A universe has 512 channels, numbered from 1; the eight lamps take eight
// in a row, so the first of them is at most 505.
inline constexpr int DmxUniverseSize = 512;
inline constexpr int DmxLastFirstChannel = DmxUniverseSize - DataBitCount + 1;

// The level of a channel at full.
inline constexpr int DmxFullLevel = 255;

// The variable when it is set and not empty, else the file vireluce/dmx.conf
// of the user's configuration folder. Null arguments are unset variables.
ConfigSource dmxConfigSource(const char *variable, const char *xdgConfigHome, const char *home);

// Where the lamps are; as it stands, what is used without a configuration.
struct DmxConfig {
    std::uint32_t universe = 1; // olad's universe number
    int channel = 1;            // D0's channel; D7's is the seventh after it
    int level = DmxFullLevel;   // a lit lamp's level, 1 to 255; a dark one's is 0
};

struct DmxConfigReading {
    std::optional<DmxConfig> config;
    std::string error; // set when config is not: the whole message, with an example
};

// Reads a configuration's settings: universe and channel, each exactly
// once, and level if a lit lamp is not to be at full. Anything else is
// refused: nothing is sent on a guess.
DmxConfigReading readDmxConfig(std::string_view text, const ConfigSource &source);

// What the user may set, with a complete example; ends every message about
// the configuration.
std::string dmxConfigHowTo();

// The line said on stderr when there is no configuration: where the lamps
// are then.
std::string dmxDefaultNote(const ConfigSource &source);

// The frame for a value written to the data register, channel 1 first:
// channel (channel + k) is at level where bit k is set and at 0 where it
// is not; the channels before the eight are at 0, and none after them is
// in the frame.
std::vector<std::uint8_t> dmxFrame(short value, const DmxConfig &config);
