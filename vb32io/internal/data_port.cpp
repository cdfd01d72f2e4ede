#include "vb32io/internal/data_port.h"

#include "vb32io/vb32io.h"

#include <cstdio>

namespace {

std::string hex(unsigned port)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%x", port);
    return text;
}

} // namespace

std::array<int, DataBitCount> dataBits(short value)
{
    std::array<int, DataBitCount> bits{};
    const auto word = static_cast<unsigned short>(value);
    for (int bit = 0; bit < DataBitCount; ++bit)
        bits[bit] = (word >> bit) & 1u;
    return bits;
}

std::string otherPortMessage(std::string_view build, unsigned short port)
{
    return "the " + std::string(build) + " port drives the lamps of port " + std::to_string(VB32IO_DATA_PORT)
           + " (" + hex(VB32IO_DATA_PORT) + ") only; refused a write to port " + std::to_string(port) + " ("
           + hex(port) + ")";
}

bool PortFault::forLamps(unsigned short port, std::string_view build)
{
    if (port != VB32IO_DATA_PORT)
        set(otherPortMessage(build, port));
    return !isSet();
}

void PortFault::set(const std::string &message)
{
    if (m_message.empty())
        m_message = message;
}
