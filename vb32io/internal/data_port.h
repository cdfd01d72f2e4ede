// What every build that stands in for the data port shares: the eight bits
// of the data register, and the refusal of a write to any other port.
#pragma once

#include <array>
#include <string>
#include <string_view>

// The data register has eight bits, D0 to D7: one lamp each.
inline constexpr int DataBitCount = 8;

// Each bit of the low byte of value, D0 first: 1 where it is set. Bits
// above D7 light nothing.
std::array<int, DataBitCount> dataBits(short value);

// A write to a port other than the data port 888: the lamps are D0 to D7
// of that port only. build names what drives them ("GPIO").
std::string otherPortMessage(std::string_view build, unsigned short port);
