// What the hardware port asks of the system: what the kernel tells about its
// parallel ports (from /proc and /sys), the calls on the port's device file,
// the library's configuration, and its one note on stderr. One class is the
// real system; the tests give the port another.
#pragma once

#include "vb32io/hardware/parport_faults.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The library's configuration, where it comes from and what it says.
struct LibraryConfig {
    ConfigSource source;
    ConfigText text;
};

class PortSystem {
public:
    virtual ~PortSystem() = default;

    virtual LibraryConfig configuration() = 0;
    // Says one line on stderr, in the program's name.
    virtual void note(const std::string &line) = 0;

    // True when /proc and /sys are the kernel's own file systems.
    virtual bool procMounted() = 0;
    virtual bool sysMounted() = 0;
    // The ports listed under /proc/sys/dev/parport, by number, with what
    // sysfs says each is; nullopt when that folder is missing, as it is
    // while no parport driver is loaded.
    virtual std::optional<std::vector<KernelPort>> ports() = 0;
    // Whether the driver of the board's and PCI cards' ports is loaded.
    virtual bool pcDriverLoaded() = 0;
    // Whether ppdev is loaded: it has its class of devices.
    virtual bool ppdevLoaded() = 0;
    // The kernel drivers registered on the port named, with their modules.
    virtual std::vector<PortHolder> holders(const std::string &port) = 0;
    // "name (pid N)" of each other process that has the character device
    // open, as far as this user may look into other processes.
    virtual std::vector<std::string> programsUsing(dev_t device) = 0;
    // The device behind the port, its bus and its driver; nullopt without one.
    virtual std::optional<PortDevice> deviceOf(const std::string &port) = 0;
    // What became of that device once its port went away.
    virtual LostHow whatBecameOf(const PortDevice &device) = 0;
    // How this user stands towards a device file.
    virtual DeviceRights rightsOn(const std::string &path) = 0;
    // How this user runs the commands that the messages give as root.
    virtual RootWay rootWay() = 0;

    // The device calls, each answering 0 or an errno.
    virtual int statDevice(const std::string &path, bool &isCharDevice, dev_t &number) = 0;
    virtual int mayReadAndWrite(const std::string &path) = 0;
    virtual int open(const std::string &path, int &fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void *argument) = 0;
    virtual void close(int fd) = 0;
    // A monotonic clock cheap enough to read on every write, in ns.
    virtual long long coarseNow() = 0;
};

// The machine this library runs on.
PortSystem &linuxPortSystem();
