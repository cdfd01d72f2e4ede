// Only the port chosen is ever opened, claimed or asked about, and nothing
// waits on anyone: the claim is exclusive, which ppdev grants or refuses at
// once, where a shared claim would sleep until the holder lets go (and,
// since ppdev runs one request at a time for all its users, keep every
// other ppdev program waiting meanwhile).
#include "vb32io/hardware/ppdev_port.h"
#include "vb32io/vb32io.h"

#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <exception>

namespace {

// ppdev's major device number (PP_MAJOR); its minor is the port's number.
constexpr unsigned PpdevMajor = 99;

std::string systemReason(const char *call, int err)
{
    return std::string(call) + " failed: " + std::strerror(err);
}

PortProblem problem(PortFault fault, const std::string &reason = {})
{
    PortProblem found;
    found.fault = fault;
    found.reason = reason;
    return found;
}

} // namespace

PpdevPort::~PpdevPort()
{
    // Releasing writes no data: the lamps keep the last value written after
    // the program has ended.
    if (m_claimed)
        m_system.ioctl(m_fd, PPRELEASE, nullptr);
    if (m_fd >= 0)
        m_system.close(m_fd);
}

void PpdevPort::write(short address, short value)
{
    if (!m_error.empty())
        return;
    const auto wanted = static_cast<unsigned long>(static_cast<unsigned short>(address));
    if (wanted != VB32IO_DATA_PORT) {
        PortProblem refused = problem(PortFault::OtherAddress);
        refused.address = wanted;
        return fail(refused);
    }
    if (!m_tried) {
        m_tried = true;
        try {
            open();
        } catch (const std::exception &error) {
            fail(problem(PortFault::Other, error.what()));
        }
        if (!m_error.empty())
            return;
    }
    if (const long long now = m_system.coarseNow(); now - m_checked >= CheckIntervalNs) {
        if (!stillThere())
            return;
        m_checked = now;
    }
    unsigned char data = static_cast<unsigned char>(value & 0xff);
    if (const int err = m_system.ioctl(m_fd, PPWDATA, &data); err != 0)
        lose(systemReason("PPWDATA", err));
}

// The steps of opening the port, in order; the first that fails says why.
void PpdevPort::open()
{
    const LibraryConfig config = m_system.configuration();
    m_configPath = config.source.path;
    std::optional<PortWish> wish;
    if (config.text.text) {
        const ParportConfig read = readParportConfig(*config.text.text, config.source);
        if (!read.wish)
            return fail(problem(PortFault::ConfigBad, read.error));
        wish = read.wish;
    } else if (!config.text.absent) {
        return fail(problem(PortFault::ConfigBad, config.text.error));
    }

    if (!m_system.procMounted())
        return fail(problem(PortFault::ProcMissing));
    if (!m_system.sysMounted())
        return fail(problem(PortFault::SysMissing));
    const std::optional<std::vector<KernelPort>> ports = m_system.ports();
    if (!ports)
        return fail(problem(PortFault::NoDriver));
    if (ports->empty())
        return fail(problem(m_system.pcDriverLoaded() ? PortFault::NoPorts : PortFault::NoPcDriver));
    const PortChoice choice = choosePort(*ports, wish);
    if (choice.index < 0) {
        PortProblem missing = problem(wish ? PortFault::ConfiguredAbsent : PortFault::SeveralPorts);
        missing.ports = *ports;
        missing.wanted = wish ? wish->written : std::string();
        missing.source = config.source.name();
        return fail(missing);
    }
    m_port = (*ports)[choice.index];

    // The device file must be ppdev's device of that very port, and this
    // user must be allowed to open it.
    const std::string device = "/dev/" + m_port.name;
    const dev_t number = makedev(PpdevMajor, portNumber(m_port.name));
    bool isCharDevice = false;
    dev_t found = 0;
    if (const int err = m_system.statDevice(device, isCharDevice, found); err != 0) {
        PortFault fault = openFault(err);
        if (fault == PortFault::NoDevice && !m_system.ppdevLoaded())
            fault = PortFault::NoPpdev;
        return fail(problem(fault, systemReason("stat", err)));
    }
    if (!isCharDevice || found != number)
        return fail(problem(PortFault::NotPpdev));
    if (const int err = m_system.mayReadAndWrite(device); err != 0) {
        PortProblem refused = problem(openFault(err), systemReason("access", err));
        refused.rights = m_system.rightsOn(device);
        return fail(refused);
    }

    // Nobody else may be registered on the port: not a kernel driver such
    // as lp, not another program.
    const auto heldBy = [&](PortFault fault, std::vector<PortHolder> holders, const std::string &reason) {
        PortProblem held = problem(fault, reason);
        held.holders = std::move(holders);
        if (fault == PortFault::HeldByProgram)
            held.programs = m_system.programsUsing(number);
        return held;
    };
    std::vector<PortHolder> holders = m_system.holders(m_port.name);
    if (const std::optional<PortFault> fault = holderFault(holders))
        return fail(heldBy(*fault, std::move(holders), {}));

    if (const int err = m_system.open(device, m_fd); err != 0) {
        PortProblem refused = problem(openFault(err), systemReason("open", err));
        if (refused.fault == PortFault::PermissionDenied)
            refused.rights = m_system.rightsOn(device);
        return fail(refused);
    }
    // ppdev registers the claimant on the first claim; asked for exclusive
    // use, it refuses at once if anyone else is registered, and once granted
    // nobody else can register, so the claim never has anyone to wait for.
    if (const int err = m_system.ioctl(m_fd, PPEXCL, nullptr); err != 0)
        return fail(problem(PortFault::Other, systemReason("PPEXCL", err)));
    if (const int err = m_system.ioctl(m_fd, PPCLAIM, nullptr); err != 0) {
        // Whoever registered between the look and the claim.
        std::vector<PortHolder> now = m_system.holders(m_port.name);
        return fail(heldBy(claimFault(err, now), now, systemReason("PPCLAIM", err)));
    }
    m_claimed = true;
    m_device = m_system.deviceOf(m_port.name).value_or(PortDevice{});
    m_checked = m_system.coarseNow();
    if (choice.by == ChosenBy::OnlyPort)
        m_system.note(onlyPortNote(m_port, m_configPath));
}

// ppdev answers PPGETMODES from the kernel's list of live ports; once the
// port has gone it answers ENODEV. A port that comes back gets another
// number while this program still holds the old one, so the answer is
// never about some other port.
bool PpdevPort::stillThere()
{
    unsigned int modes = 0;
    const int err = m_system.ioctl(m_fd, PPGETMODES, &modes);
    if (err == 0)
        return true;
    lose(systemReason("PPGETMODES", err));
    return false;
}

void PpdevPort::lose(const std::string &reason)
{
    PortProblem lost = problem(PortFault::Lost, reason);
    lost.device = m_device;
    lost.lost = m_device.id.empty() ? LostHow::Unknown : m_system.whatBecameOf(m_device);
    fail(lost);
}

void PpdevPort::fail(PortProblem found)
{
    found.port = m_port;
    found.configPath = m_configPath;
    found.root = m_system.rootWay();
    m_error = describeFault(found);
}
