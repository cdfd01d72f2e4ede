// The example at the end of a port library build's how-to, which every
// refusal of its configuration shows: each build's test reads it back.
#pragma once

#include <string>

// What follows "for example: " in howTo; empty when it has no example.
inline std::string configExample(const std::string &howTo)
{
    const std::string marker = "for example: ";
    const std::size_t at = howTo.find(marker);
    return at == std::string::npos ? std::string() : howTo.substr(at + marker.size());
}
