#include "vb32io/hardware/kernel_ports.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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

// The start of a small file of the kernel's, such as base-addr or comm.
std::string readText(const std::string &file)
{
    std::string text;
    if (std::FILE *in = std::fopen(file.c_str(), "re")) {
        char buffer[256];
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
        text.assign(buffer, got);
        std::fclose(in);
    }
    return text;
}

bool isPid(const std::string &name)
{
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

bool procMounted()
{
    struct statfs info {};
    return statfs("/proc", &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

std::optional<std::vector<KernelPort>> listKernelPorts()
{
    std::vector<KernelPort> ports;
    const bool listed = forEachEntry(ParportFolder, [&ports](const std::string &name, unsigned char) {
        // A port that has gone may leave its folder behind, without
        // base-addr, while a program still has a device registered on it.
        if (portNumber(name) < 0)
            return;
        if (const std::optional<unsigned long> base = parseBaseAddress(readText(ParportFolder + name + "/base-addr")))
            ports.push_back({name, *base});
    });
    if (!listed)
        return std::nullopt;
    std::sort(ports.begin(), ports.end(),
              [](const KernelPort &a, const KernelPort &b) { return portNumber(a.name) < portNumber(b.name); });
    return ports;
}

std::vector<std::string> portHolders(const std::string &port)
{
    std::vector<std::string> holders;
    // One folder per registered device; the file "active" names the one
    // that has the port claimed.
    forEachEntry(ParportFolder + port + "/devices", [&holders](const std::string &name, unsigned char type) {
        if (type == DT_DIR)
            holders.push_back(name);
    });
    std::sort(holders.begin(), holders.end());
    return holders;
}

std::vector<std::string> programsUsing(dev_t device)
{
    std::vector<std::string> programs;
    char self[24];
    std::snprintf(self, sizeof self, "%d", static_cast<int>(getpid()));
    forEachEntry("/proc", [&](const std::string &pid, unsigned char) {
        if (!isPid(pid) || pid == self)
            return;
        const std::string process = "/proc/" + pid;
        bool open = false;
        // Another user's process cannot be looked into: its folder fd is not ours to read.
        forEachEntry(process + "/fd", [&](const std::string &fd, unsigned char) {
            struct stat target {};
            if (!open && stat((process + "/fd/" + fd).c_str(), &target) == 0 && S_ISCHR(target.st_mode)
                && target.st_rdev == device)
                open = true;
        });
        if (!open)
            return;
        std::string name = readText(process + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        programs.push_back(name + " (pid " + pid + ")");
    });
    return programs;
}
