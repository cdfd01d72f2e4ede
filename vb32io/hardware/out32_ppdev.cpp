// Hardware port: drives the data register of the parallel port at 0x378
// through the kernel's ppdev driver, so a user in group lp needs no root.
//
// Only that port is ever opened, claimed or asked about: it is found by its
// base address in the kernel's own list, not by trying devices in turn. And
// nothing waits on anyone: the claim is exclusive, which ppdev grants or
// refuses at once, where a shared claim would sleep until the holder lets go
// (and, since ppdev runs one request at a time for all its users, keep every
// other ppdev program waiting meanwhile).
#include "vb32io/hardware/kernel_ports.h"
#include "vb32io/hardware/port_choice.h"
#include "vb32io/vb32io.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

namespace {

// ppdev's major device number (PP_MAJOR); its minor is the port's number.
constexpr unsigned PpdevMajor = 99;

// A port that goes away (driver unbound, card removed) leaves ppdev taking
// writes that reach nothing, with no error. So the kernel is asked whether
// the port is still there before a write, at most once per interval: a
// burst of writes pays for one question per interval, while the writes of
// the fastest chase, 10 ms apart, are each checked first. The clock read on
// every write is the coarse one, which the kernel keeps in memory that the
// program reads, with no system call; it steps once per kernel tick, 4 ms on
// Debian, so two writes 10 ms apart always read at least 6 ms apart (on a
// kernel ticking every 10 ms, a loss shows one write later at worst).
constexpr long long CheckIntervalNs = 5'000'000;

long long coarseNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

std::string systemReason(const char *call, int err)
{
    return std::string(call) + " failed: " + std::strerror(err);
}

PortProblem problem(PortFault fault, const std::string &port = {}, const std::string &reason = {})
{
    PortProblem found;
    found.fault = fault;
    found.port = port;
    found.reason = reason;
    return found;
}

// The steps of opening the port, in order. Each does one thing and says
// what went wrong, if anything.

// The kernel's port at the base address driven.
std::optional<PortProblem> findPort(KernelPort &found)
{
    if (!procMounted())
        return problem(PortFault::ProcMissing);
    const std::optional<std::vector<KernelPort>> ports = listKernelPorts();
    if (!ports)
        return problem(PortFault::NoDriver);
    const int chosen = choosePort(*ports, DrivenBase);
    if (chosen < 0) {
        PortProblem missing = problem(PortFault::NotFound);
        missing.ports = *ports;
        return missing;
    }
    found = (*ports)[chosen];
    return std::nullopt;
}

// The port's device file is ppdev's device of that very port, and this user
// may open it.
std::optional<PortProblem> checkDevice(const KernelPort &port, const std::string &device, dev_t number)
{
    struct stat file {};
    if (stat(device.c_str(), &file) != 0) {
        const int err = errno;
        return problem(openFault(err), port.name, systemReason("stat", err));
    }
    if (!S_ISCHR(file.st_mode) || file.st_rdev != number)
        return problem(PortFault::NotPpdev, port.name);
    if (access(device.c_str(), R_OK | W_OK) != 0) {
        const int err = errno;
        return problem(openFault(err), port.name, systemReason("access", err));
    }
    return std::nullopt;
}

// Nobody else is registered on the port: not the printer driver lp, not
// another driver, not another program.
std::optional<PortProblem> checkHolders(const KernelPort &port, dev_t device)
{
    std::vector<std::string> holders = portHolders(port.name);
    const std::optional<PortFault> fault = holderFault(holders);
    if (!fault)
        return std::nullopt;
    PortProblem held = problem(*fault, port.name);
    held.holders = std::move(holders);
    if (*fault == PortFault::HeldByProgram)
        held.programs = programsUsing(device);
    return held;
}

std::optional<PortProblem> openDevice(const KernelPort &port, const std::string &device, int &fd)
{
    fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return problem(openFault(err), port.name, systemReason("open", err));
    }
    return std::nullopt;
}

// Claims the port for this program alone. ppdev registers the claimant on
// the first claim; asked for exclusive use, it refuses at once if anyone
// else is registered, and once granted nobody else can register, so the
// claim itself never has anyone to wait for.
std::optional<PortProblem> claim(const KernelPort &port, int fd, dev_t device)
{
    if (ioctl(fd, PPEXCL) != 0) {
        const int err = errno;
        return problem(PortFault::Other, port.name, systemReason("PPEXCL", err));
    }
    if (ioctl(fd, PPCLAIM) == 0)
        return std::nullopt;
    const int err = errno;
    // Whoever registered between the check and the claim.
    std::vector<std::string> holders = portHolders(port.name);
    PortProblem refused = problem(claimFault(err, holders), port.name, systemReason("PPCLAIM", err));
    refused.holders = std::move(holders);
    if (refused.fault == PortFault::HeldByProgram)
        refused.programs = programsUsing(device);
    return refused;
}

class HardwarePort {
public:
    HardwarePort() = default;
    HardwarePort(const HardwarePort &) = delete;
    HardwarePort &operator=(const HardwarePort &) = delete;

    ~HardwarePort()
    {
        // Releasing writes no data: the lamps keep the last value written
        // after the program has ended.
        if (m_claimed)
            ioctl(m_fd, PPRELEASE);
        if (m_fd >= 0)
            close(m_fd);
    }

    void write(short address, short value)
    {
        if (!m_error.empty())
            return;
        const auto wanted = static_cast<unsigned long>(static_cast<unsigned short>(address));
        if (wanted != DrivenBase) {
            PortProblem refused = problem(PortFault::OtherAddress);
            refused.address = wanted;
            return fail(refused);
        }
        if (!m_tried) {
            m_tried = true;
            try {
                open();
            } catch (const std::exception &error) {
                fail(problem(PortFault::Other, {}, error.what()));
            }
            if (!m_error.empty())
                return;
        }
        if (const long long now = coarseNanoseconds(); now - m_checked >= CheckIntervalNs) {
            if (!stillThere())
                return;
            m_checked = now;
        }
        unsigned char data = static_cast<unsigned char>(value & 0xff);
        if (ioctl(m_fd, PPWDATA, &data) != 0) {
            const int err = errno;
            fail(problem(PortFault::Lost, m_port, systemReason("PPWDATA", err)));
        }
    }

    const char *error() const { return m_error.empty() ? nullptr : m_error.c_str(); }

private:
    void open()
    {
        KernelPort port;
        if (const auto found = findPort(port))
            return fail(*found);
        const std::string device = "/dev/" + port.name;
        const dev_t number = makedev(PpdevMajor, portNumber(port.name));
        if (const auto found = checkDevice(port, device, number))
            return fail(*found);
        if (const auto found = checkHolders(port, number))
            return fail(*found);
        if (const auto found = openDevice(port, device, m_fd))
            return fail(*found);
        if (const auto found = claim(port, m_fd, number))
            return fail(*found);
        m_claimed = true;
        m_port = port.name;
        m_checked = coarseNanoseconds();
    }

    // ppdev answers PPGETMODES from the kernel's list of live ports; once
    // the port has gone it answers ENODEV. A port that comes back gets
    // another number while this program still holds the old one, so the
    // answer is never about some other port.
    bool stillThere()
    {
        unsigned int modes = 0;
        if (ioctl(m_fd, PPGETMODES, &modes) == 0)
            return true;
        const int err = errno;
        fail(problem(PortFault::Lost, m_port, systemReason("PPGETMODES", err)));
        return false;
    }

    void fail(const PortProblem &problem) { m_error = describeFault(problem); }

    int m_fd = -1;
    bool m_tried = false;
    bool m_claimed = false;
    std::string m_port;
    long long m_checked = 0;
    std::string m_error;
};

HardwarePort &hardwarePort()
{
    static HardwarePort port;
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
