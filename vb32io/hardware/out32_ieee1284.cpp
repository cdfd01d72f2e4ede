// Hardware port: drives the data register of a real parallel port through
// libieee1284, which uses the kernel's ppdev driver, so a user in group lp
// needs no root.
#include "vb32io/hardware/port_choice.h"
#include "vb32io/vb32io.h"

#include <ieee1284.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The ppdev device of the kernel's port at base, such as /dev/parport0, or
// "" if the kernel's parport driver knows no port there. libieee1284 names
// the device only when this user can open it, so ask the kernel directly.
std::string kernelDevice(unsigned long base)
{
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/sys/dev/parport", error)) {
        std::ifstream file(entry.path() / "base-addr");
        unsigned long listed = 0;
        if (file >> listed && listed == base)
            return "/dev/" + entry.path().filename().string();
    }
    return {};
}

// The kernel's names of the drivers and programs registered on the port
// behind device (/dev/parportN): lp for the printer driver, ppdevN for a
// program using ppdev.
std::vector<std::string> portHolders(const std::string &device)
{
    std::vector<std::string> holders;
    const std::string name = std::filesystem::path(device).filename().string();
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/sys/dev/parport/" + name + "/devices", error))
        if (entry.is_directory(error))
            holders.push_back(entry.path().filename().string());
    return holders;
}

class HardwarePort {
public:
    ~HardwarePort()
    {
        // Releasing writes only the control register: the lamps keep the
        // last value written after the program has ended.
        if (m_claimed)
            ieee1284_release(m_port);
        if (m_open)
            ieee1284_close(m_port);
        if (m_listed)
            ieee1284_free_ports(&m_list);
    }

    void write(short address, short value)
    {
        const auto base = static_cast<unsigned long>(static_cast<unsigned short>(address));
        if (!m_tried) {
            m_tried = true;
            m_base = base;
            open();
        }
        if (!m_error.empty())
            return;
        if (base != m_base) {
            // One port per run: never drive an address other than the one opened.
            m_error = "only the port at the first address written is driven; refused a write to another address";
            return;
        }
        ieee1284_write_data(m_port, static_cast<unsigned char>(value & 0xff));
    }

    const char *error() const { return m_error.empty() ? nullptr : m_error.c_str(); }

private:
    void open()
    {
        // Ask the kernel first, before libieee1284 touches the device: a
        // port that another driver or program has registered can block a
        // claim for as long as that one holds it, and without the rights
        // libieee1284 would fall back to other ways in.
        const std::string kernelPort = kernelDevice(m_base);
        if (!kernelPort.empty()) {
            if (::access(kernelPort.c_str(), R_OK | W_OK) != 0) {
                const int err = errno; // EACCES: no rights; ENOENT: ppdev not loaded
                m_error = describeFault(classifyFault(err, err, false), m_base, kernelPort, {}, {},
                                        std::strerror(err));
                return;
            }
            if (const std::vector<std::string> holders = portHolders(kernelPort); !holders.empty()) {
                m_error = describeFault(PortFault::Busy, m_base, kernelPort, {}, holders, "");
                return;
            }
        }
        if (const int rc = ieee1284_find_ports(&m_list, 0); rc != E1284_OK) {
            m_error = "cannot list the parallel ports (libieee1284 error " + std::to_string(rc) + ")";
            return;
        }
        m_listed = true;
        std::vector<FoundPort> ports;
        for (int i = 0; i < m_list.portc; ++i) {
            const parport *p = m_list.portv[i];
            // Ports that the kernel's parport driver does not know are only
            // guesses of libieee1284 (through /dev/port): no device of their own.
            const bool ppdev = p->filename && std::strncmp(p->filename, "/dev/parport", 12) == 0;
            ports.push_back({p->base_addr, ppdev ? p->filename : ""});
        }
        const int chosen = choosePort(ports, m_base);
        if (chosen < 0) {
            m_error = describeFault(PortFault::NotFound, m_base, "", ports, {}, "");
            return;
        }
        m_port = m_list.portv[chosen];
        const std::string device = ports[chosen].device.empty() ? kernelPort : ports[chosen].device;

        int capabilities = 0;
        errno = 0;
        if (const int rc = ieee1284_open(m_port, F1284_EXCL, &capabilities); rc != E1284_OK) {
            fail(rc, errno, device, ports, "ieee1284_open", false);
            return;
        }
        m_open = true;
        errno = 0;
        if (const int rc = ieee1284_claim(m_port); rc != E1284_OK) {
            fail(rc, errno, device, ports, "ieee1284_claim", true);
            return;
        }
        m_claimed = true;
    }

    void fail(int code, int err, const std::string &device, const std::vector<FoundPort> &ports,
              const char *call, bool claiming)
    {
        int accessErrno = 0;
        if (!device.empty() && ::access(device.c_str(), R_OK | W_OK) != 0)
            accessErrno = errno;
        const PortFault fault =
            device.empty() ? PortFault::NoDevice : classifyFault(err, accessErrno, claiming);
        std::string reason = std::string(call) + " failed (libieee1284 error " + std::to_string(code) + ")";
        if (err != 0)
            reason += ": " + std::string(std::strerror(err));
        m_error = describeFault(fault, m_base, device, ports, portHolders(device), reason);
    }

    parport_list m_list{};
    parport *m_port = nullptr;
    unsigned long m_base = 0;
    bool m_tried = false;
    bool m_listed = false;
    bool m_open = false;
    bool m_claimed = false;
    std::string m_error;
};

HardwarePort &hardwarePort()
{
    static HardwarePort port;
    return port;
}

} // namespace

extern "C" void Out32(short port, short value)
{
    hardwarePort().write(port, value);
}

extern "C" const char *Out32Error(void)
{
    return hardwarePort().error();
}
