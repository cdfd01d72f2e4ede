// Hardware port: drives the data register of a parallel port through the
// kernel's ppdev driver, so a user in group lp needs no root. The port is
// the one the library's configuration names, else the one at 0x378, else
// the machine's only parallel port.
#include "vb32io/hardware/ppdev_port.h"
#include "vb32io/vb32io.h"

namespace {

PpdevPort &hardwarePort()
{
    static PpdevPort port(linuxPortSystem());
    return port;
}

} // namespace

extern "C" VB32IO_EXPORT void Out32(short port, short value)
{
    hardwarePort().write(port, value);
}

extern "C" VB32IO_EXPORT const char *Out32Error(void)
{
    return hardwarePort().error();
}
