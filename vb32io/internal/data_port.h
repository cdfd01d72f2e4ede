// What every build that stands in for the data port shares: the eight bits
// of the data register, the refusal of a write to any other port, and the
// failure that stays.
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

// A build's first failure, which stays: every later write is refused, and
// Out32Error gives the same message until the program ends.
class PortFault {
public:
    // Whether a write to port is the lamps': not after a failure, and not
    // to another port than the data port, which is the failure then.
    bool forLamps(unsigned short port, std::string_view build);
    // Keeps message, unless there is a failure already.
    void set(const std::string &message);
    bool isSet() const { return !m_message.empty(); }
    // For Out32Error: null while there is none.
    const char *message() const { return isSet() ? m_message.c_str() : nullptr; }

private:
    std::string m_message;
};
