#include "vb32io/hardware/kernel_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

namespace {

const std::string ParportFolder = "/proc/sys/dev/parport/";

// Calls each(name, type) for every entry of folder but . and ..; false if
// the folder cannot be read.
bool forEachEntry(const std::string &folder, const std::function<void(const std::string &, unsigned char)> &each)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return false;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            each(name, entry->d_type);
    }
    closedir(dir);
    return true;
}

// The start of a small file of the kernel's, such as base-addr or comm,
// without its line end.
std::string readText(const std::string &file)
{
    std::string text;
    if (std::FILE *in = std::fopen(file.c_str(), "re")) {
        char buffer[256];
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
        text.assign(buffer, got);
        std::fclose(in);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The last part of where a sysfs link points: its driver, bus or module.
std::string linkName(const std::string &link)
{
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return {};
    const std::string path(target, static_cast<std::size_t>(length));
    return path.substr(path.rfind('/') + 1);
}

bool isPid(const std::string &name)
{
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool mountedAs(const char *path, long magic)
{
    struct statfs info {};
    return statfs(path, &info) == 0 && static_cast<long>(info.f_type) == magic;
}

// The device behind a port (the board's PnP device, a PCI card...): the
// parent of ppdev's device of the port, the one sysfs place that names it.
std::optional<PortDevice> sysfsDevice(const std::string &port)
{
    const std::string device = "/sys/class/ppdev/" + port + "/device";
    PortDevice found;
    found.id = linkName(device);
    if (found.id.empty())
        return std::nullopt;
    found.bus = linkName(device + "/subsystem");
    found.driver = linkName(device + "/driver");
    found.module = linkName(device + "/driver/module");
    if (found.module.empty())
        found.module = found.driver;
    return found;
}

// What sysfs says a port is, for a list of ports to choose from.
std::string describePort(const std::string &port)
{
    const std::optional<PortDevice> device = sysfsDevice(port);
    if (!device)
        return {};
    const std::string folder = "/sys/bus/" + device->bus + "/devices/" + device->id;
    if (device->bus == "pci") {
        const std::string vendor = readText(folder + "/vendor");
        const std::string product = readText(folder + "/device");
        return "PCI card " + device->id + (vendor.empty() ? "" : ", " + vendor.substr(vendor.find('x') + 1) + ":"
                                                                    + product.substr(product.find('x') + 1));
    }
    if (device->bus == "pnp") {
        const std::string ids = readText(folder + "/id");
        return "the board's port, " + (ids.empty() ? "" : ids.substr(0, ids.find('\n')) + " ") + device->id;
    }
    return device->bus + " device " + device->id;
}

class LinuxPortSystem final : public PortSystem {
public:
    LibraryConfig configuration() override
    {
        const char *value = std::getenv(ParportConfigVariable);
        LibraryConfig config;
        config.source = parportConfigSource(value, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
        config.text = readConfigText(config.source, value);
        return config;
    }

    void note(const std::string &line) override { noteOnStderr(line); }

    bool procMounted() override { return mountedAs("/proc", PROC_SUPER_MAGIC); }
    bool sysMounted() override { return mountedAs("/sys", SYSFS_MAGIC); }

    std::optional<std::vector<KernelPort>> ports() override
    {
        std::vector<KernelPort> ports;
        const bool listed = forEachEntry(ParportFolder, [&ports](const std::string &name, unsigned char) {
            // A port that has gone may leave its folder behind, without
            // base-addr, while a program still has a device registered on it.
            if (portNumber(name) < 0)
                return;
            if (const std::optional<unsigned long> base = parseBaseAddress(readText(ParportFolder + name + "/base-addr")))
                ports.push_back({name, *base, describePort(name)});
        });
        if (!listed)
            return std::nullopt;
        std::sort(ports.begin(), ports.end(),
                  [](const KernelPort &a, const KernelPort &b) { return portNumber(a.name) < portNumber(b.name); });
        return ports;
    }

    bool pcDriverLoaded() override { return exists("/sys/module/parport_pc"); }
    bool ppdevLoaded() override { return exists("/sys/class/ppdev"); }

    std::vector<PortHolder> holders(const std::string &port) override
    {
        std::vector<PortHolder> holders;
        // One folder per registered device.
        forEachEntry(ParportFolder + port + "/devices", [&](const std::string &name, unsigned char type) {
            if (type == DT_DIR)
                holders.push_back(holderOn(port, name));
        });
        std::sort(holders.begin(), holders.end(),
                  [](const PortHolder &a, const PortHolder &b) { return a.name < b.name; });
        return holders;
    }

    std::vector<std::string> programsUsing(dev_t device) override
    {
        std::vector<std::string> programs;
        const std::string self = std::to_string(getpid());
        forEachEntry("/proc", [&](const std::string &pid, unsigned char) {
            if (!isPid(pid) || pid == self)
                return;
            const std::string process = "/proc/" + pid;
            bool open = false;
            // Another user's process cannot be looked into: its fd folder is not ours to read.
            forEachEntry(process + "/fd", [&](const std::string &fd, unsigned char) {
                struct stat target {};
                if (!open && stat((process + "/fd/" + fd).c_str(), &target) == 0 && S_ISCHR(target.st_mode)
                    && target.st_rdev == device)
                    open = true;
            });
            if (open)
                programs.push_back(readText(process + "/comm") + " (pid " + pid + ")");
        });
        return programs;
    }

    std::optional<PortDevice> deviceOf(const std::string &port) override { return sysfsDevice(port); }

    LostHow whatBecameOf(const PortDevice &device) override
    {
        if (!sysMounted() || device.bus.empty())
            return LostHow::Unknown;
        const std::string folder = "/sys/bus/" + device.bus + "/devices/" + device.id;
        if (!exists(folder))
            return LostHow::DeviceGone;
        if (!device.driver.empty() && !exists("/sys/bus/" + device.bus + "/drivers/" + device.driver))
            return LostHow::DriverGone;
        if (!exists(folder + "/driver"))
            return LostHow::Unbound;
        return LostHow::StillBound;
    }

    DeviceRights rightsOn(const std::string &path) override { return deviceRights(path); }
    RootWay rootWay() override { return ::rootWay(); }

    int statDevice(const std::string &path, bool &isCharDevice, dev_t &number) override
    {
        struct stat file {};
        if (stat(path.c_str(), &file) != 0)
            return errno;
        isCharDevice = S_ISCHR(file.st_mode);
        number = file.st_rdev;
        return 0;
    }

    int mayReadAndWrite(const std::string &path) override
    {
        return access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
    }

    int open(const std::string &path, int &fd) override
    {
        fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 ? 0 : errno;
    }

    int ioctl(int fd, unsigned long request, void *argument) override
    {
        return ::ioctl(fd, request, argument) == 0 ? 0 : errno;
    }

    void close(int fd) override { ::close(fd); }

    // Not steady_clock: the coarse clock is cheaper, and it is read on every
    // write (see CheckIntervalNs).
    long long coarseNow() override
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    }

private:
    // The driver registered on port under name, with its module: sysfs has
    // the port on the parport bus, with a device "name.N" below it for each
    // driver registered, linked to its driver and so to its module.
    static PortHolder holderOn(const std::string &port, const std::string &name)
    {
        PortHolder holder{name, {}, false};
        const std::string folder = "/sys/bus/parport/devices/" + port + "/";
        forEachEntry(folder, [&](const std::string &entry, unsigned char) {
            if (!holder.module.empty() || entry.rfind(name + ".", 0) != 0)
                return;
            const std::string driver = folder + entry + "/driver";
            holder.module = linkName(driver + "/module");
            holder.builtIn = holder.module.empty() && !linkName(driver).empty();
        });
        return holder;
    }
};

} // namespace

PortSystem &linuxPortSystem()
{
    static LinuxPortSystem system;
    return system;
}
