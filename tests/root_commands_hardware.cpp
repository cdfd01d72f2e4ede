// The hardware port's messages that give commands, for test_root_commands.
#include "tests/root_commands.h"
#include "vb32io/hardware/parport_faults.h"

namespace {

// The hardware port's message for fault on parport0, set as set says.
MakeMessage portFault(PortFault fault, const std::function<void(PortProblem &)> &set = {})
{
    return [=](RootWay way) {
        PortProblem problem;
        problem.fault = fault;
        problem.port = {"parport0", 0x378, {}};
        problem.configPath = "/home/lamp/.config/vireluce/parport.conf";
        problem.rights = {"/dev/parport0", "lp", 0660, UserName, false, false, way};
        problem.device = {"pnp", "00:05", "parport_pc", "parport_pc"};
        problem.reason = "PPCLAIM failed: Input/output error";
        problem.root = way;
        if (set)
            set(problem);
        return describeFault(problem);
    };
}

} // namespace

void hardwareRows(const std::function<void(const char *, const MakeMessage &, const QStringList &)> &row)
{
    const auto heldBy = [](std::vector<PortHolder> holders) {
        return [=](PortProblem &p) { p.holders = holders; };
    };
    const auto lost = [](LostHow how) { return [=](PortProblem &p) { p.lost = how; }; };
    const QString blacklist = " | sudo tee /etc/modprobe.d/vireluce-parport.conf";
    row("ppdev: /proc not mounted", portFault(PortFault::ProcMissing), {"sudo mount -t proc proc /proc"});
    row("ppdev: /sys not mounted", portFault(PortFault::SysMissing), {"sudo mount -t sysfs sysfs /sys"});
    row("ppdev: no parport driver", portFault(PortFault::NoDriver), {"sudo modprobe -a parport_pc ppdev"});
    row("ppdev: no parport_pc", portFault(PortFault::NoPcDriver), {"sudo modprobe -a parport_pc ppdev"});
    row("ppdev: ppdev not loaded", portFault(PortFault::NoPpdev), {"sudo modprobe ppdev"});
    row("ppdev: no device file", portFault(PortFault::NoDevice),
        {"sudo mknod -m 0660 /dev/parport0 c 99 0 && sudo chgrp lp /dev/parport0"});
    row("ppdev: another device file", portFault(PortFault::NotPpdev),
        {"sudo rm /dev/parport0 && sudo mknod -m 0660 /dev/parport0 c 99 0 && sudo chgrp lp /dev/parport0"});
    row("ppdev: group lp", portFault(PortFault::PermissionDenied), {"sudo adduser lamp lp"});
    row("ppdev: root's alone",
        portFault(PortFault::PermissionDenied, [](PortProblem &p) { p.rights.group = "root", p.rights.mode = 0600; }),
        {"sudo chgrp lp /dev/parport0 && sudo chmod 0660 /dev/parport0", "sudo adduser lamp lp"});
    row("ppdev: held by lp", portFault(PortFault::HeldByDriver, heldBy({{"lp", "lp", false}})),
        {"sudo rmmod lp", "echo \"blacklist lp\"" + blacklist});
    row("ppdev: held by two drivers",
        portFault(PortFault::HeldByDriver, heldBy({{"lp", "lp", false}, {"plip0", "plip", false}})),
        {"sudo rmmod lp plip", "printf \"blacklist %s\\n\" lp plip" + blacklist});
    row("ppdev: a program out of sight", portFault(PortFault::HeldByProgram, heldBy({{"ppdev0", "ppdev", false}})),
        {"sudo fuser -v /dev/parport0"});
    row("ppdev: driver unbound", portFault(PortFault::Lost, lost(LostHow::Unbound)),
        {"echo 00:05 | sudo tee /sys/bus/pnp/drivers/parport_pc/bind"});
    row("ppdev: driver unloaded", portFault(PortFault::Lost, lost(LostHow::DriverGone)), {"sudo modprobe parport_pc"});
    row("ppdev: anything else", portFault(PortFault::Other), {"sudo dmesg"});
}
