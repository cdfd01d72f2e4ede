// DMX port: puts the data register's eight bits on eight channels of a DMX
// universe through olad, the Open Lighting Architecture's daemon, which
// sends them on through the output patched to that universe (a USB-DMX
// interface, an Art-Net node). Bit k sets channel (first + k): to the
// configured level when it is 1, to 0 when it is 0, all eight in one frame.
//
// The first write reads the configuration, connects to olad and asks
// whether the universe has an output, waiting for olad at most
// OladAnswerBound; every later write hands its value to the link's thread,
// which sends the frame, and waits for nothing. When the program ends, the
// library waits for olad's answer to the last frame, at most
// OladAnswerBound again: olad keeps a universe's levels after its client
// has gone, so the lamps show the last value written, as the port's lines
// do.
#include "vb32io/dmx/dmx_config.h"
#include "vb32io/dmx/olad_link.h"
#include "vb32io/vb32io.h"

#include <cstdlib>
#include <memory>

namespace {

class DmxPort {
public:
    void write(short address, short value)
    {
        if (!m_fault.forLamps(static_cast<unsigned short>(address), "DMX"))
            return;
        if (!m_link && !open())
            return;
        m_link->send(value);
        if (const char *fault = m_link->fault())
            m_fault.set(fault);
    }

    const char *error() const { return m_fault.message(); }

private:
    // Reads the configuration and opens the link to olad; on any failure
    // m_fault says why and no frame is sent.
    bool open()
    {
        const char *value = std::getenv(DmxConfigVariable);
        const ConfigSource source = dmxConfigSource(value, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
        const ConfigText read = readConfigText(source, value);
        DmxConfig config;
        if (read.absent) {
            noteOnStderr(dmxDefaultNote(source));
        } else if (!read.text) {
            m_fault.set(read.error + ". " + dmxConfigHowTo());
            return false;
        } else {
            const DmxConfigReading reading = readDmxConfig(*read.text, source);
            if (!reading.config) {
                m_fault.set(reading.error);
                return false;
            }
            config = *reading.config;
        }
        auto link = std::make_unique<OladLink>(config);
        if (const std::string fault = link->open(); !fault.empty()) {
            m_fault.set(fault);
            return false;
        }
        m_link = std::move(link);
        return true;
    }

    std::unique_ptr<OladLink> m_link;
    PortFault m_fault;
};

// Made at the first write, on the chase thread; ended when the program
// ends, once that thread has stopped: that is when the link waits for
// olad's answer to the last frame.
DmxPort &dmxPort()
{
    static DmxPort port;
    return port;
}

} // namespace

extern "C" void Out32(short port, short value)
{
    dmxPort().write(port, value);
}

extern "C" const char *Out32Error(void)
{
    return dmxPort().error();
}
