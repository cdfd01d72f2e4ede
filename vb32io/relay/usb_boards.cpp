#include "vb32io/relay/usb_boards.h"

#include "vb32io/relay/relay_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hidapi/hidapi.h>
#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>

namespace {

const std::string UsbDevices = "/sys/bus/usb/devices/";

// libftdi's answer when the device could not be opened, and when it could
// not be claimed (ftdi_usb_open_dev).
constexpr int FtdiOpenFailed = -4;
constexpr int FtdiClaimFailed = -5;

// How long one transfer to an FTDI board may take before it is given up.
constexpr int FtdiWriteTimeoutMs = 500;

// A small sysfs attribute's first line; empty when there is none.
std::string attribute(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    if (line.size() > 256)
        line.resize(256);
    return line;
}

void forEachEntry(const std::string &folder, const std::function<void(const std::string &)> &visit)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            visit(entry->d_name);
    closedir(dir);
}

bool exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::uint16_t hexId(const std::string &text)
{
    return static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// The first entry of folder whose name starts with prefix; empty if none.
std::string firstEntry(const std::string &folder, const std::string &prefix)
{
    std::string found;
    forEachEntry(folder, [&](const std::string &name) {
        if (found.empty() && name.rfind(prefix, 0) == 0)
            found = name;
    });
    return found;
}

// The programs other than this one that have the device node open, as
// "name (pid N)"; another user's processes cannot be looked into.
std::vector<std::string> programsUsing(const std::string &node)
{
    std::vector<std::string> programs;
    struct stat wanted {};
    if (node.empty() || stat(node.c_str(), &wanted) != 0)
        return programs;
    const std::string self = std::to_string(getpid());
    forEachEntry("/proc", [&](const std::string &pid) {
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos)
            return;
        const std::string process = "/proc/" + pid;
        bool open = false;
        forEachEntry(process + "/fd", [&](const std::string &fd) {
            struct stat target {};
            if (!open && stat((process + "/fd/" + fd).c_str(), &target) == 0 && S_ISCHR(target.st_mode)
                && target.st_rdev == wanted.st_rdev)
                open = true;
        });
        if (open)
            programs.push_back(quotedForMessage(attribute(process + "/comm")) + " (pid " + pid + ")");
    });
    return programs;
}

// The copy of the rule that the build puts beside this library; empty for
// an installed library, which has none.
std::string ruleBesideLibrary()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void *>(&ruleBesideLibrary), &info) == 0 || !info.dli_fname)
        return {};
    std::string folder = info.dli_fname;
    folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
    char real[PATH_MAX];
    if (folder.empty() || !realpath(folder.c_str(), real))
        return {};
    const std::string copy = std::string(real) + "/" + RelayRuleName;
    return exists(copy) ? copy : std::string();
}

RelayRights rightsOn(const std::string &node)
{
    RelayRights rights;
    rights.node = deviceRights(node);
    for (const char *folder : {"/etc/udev/rules.d/", "/run/udev/rules.d/", "/usr/local/lib/udev/rules.d/",
                               "/usr/lib/udev/rules.d/", "/lib/udev/rules.d/"})
        rights.ruleInstalled = rights.ruleInstalled || exists(folder + std::string(RelayRuleName));
    rights.ruleCopy = ruleBesideLibrary();
    const GroupMembership plugdev = groupMembership(RelayGroup);
    rights.inPlugdev = plugdev.inDatabase;
    rights.plugdevInSession = plugdev.inSession;
    rights.root = rootWay();
    return rights;
}

bool mayUse(const std::string &node)
{
    return access(node.c_str(), R_OK | W_OK) == 0;
}

// Whether the board at path is still the one plugged in there.
bool stillPlugged(const RelayBoard &board)
{
    const std::string folder = UsbDevices + board.path;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", std::strtoul(attribute(folder + "/busnum").c_str(), nullptr, 10),
                  std::strtoul(attribute(folder + "/devnum").c_str(), nullptr, 10));
    return exists(folder) && board.usbNode == node;
}

std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text > 0 && *text < 0x80 ? static_cast<char>(*text) : '?';
    return out.empty() ? "no reason given" : out;
}

static_assert(FtdiBitbangMode == BITMODE_BITBANG);

class FtdiLink : public RelayBoardLink {
public:
    FtdiLink(ftdi_context *ftdi, RelayBoard board) : m_ftdi(ftdi), m_board(std::move(board)) {}
    // Frees the context only: no reset, and bit-bang mode stays.
    ~FtdiLink() override { ftdi_free(m_ftdi); }

    std::string setBitmode(std::uint8_t pins, std::uint8_t mode) override
    {
        if (ftdi_set_bitmode(m_ftdi, pins, mode) == 0)
            return {};
        return ftdi_get_error_string(m_ftdi);
    }

    std::string writeData(std::span<const std::uint8_t> bytes) override
    {
        const int size = static_cast<int>(bytes.size());
        if (ftdi_write_data(m_ftdi, bytes.data(), size) == size)
            return {};
        return ftdi_get_error_string(m_ftdi);
    }

    bool present() override { return stillPlugged(m_board); }

private:
    ftdi_context *m_ftdi;
    RelayBoard m_board;
};

class HidLink : public RelayBoardLink {
public:
    HidLink(hid_device *device, RelayBoard board) : m_device(device), m_board(std::move(board)) {}
    ~HidLink() override { hid_close(m_device); }

    std::string sendFeatureReport(std::span<const std::uint8_t> report) override
    {
        if (hid_send_feature_report(m_device, report.data(), report.size()) >= 0)
            return {};
        return narrow(hid_error(m_device));
    }

    int getFeatureReport(std::span<std::uint8_t> report) override
    {
        return hid_get_feature_report(m_device, report.data(), report.size());
    }

    bool present() override { return stillPlugged(m_board); }

private:
    hid_device *m_device;
    RelayBoard m_board;
};

class UsbRelayDevices : public RelayDevices {
public:
    std::vector<RelayBoard> boards() override
    {
        std::vector<RelayBoard> found;
        forEachEntry(UsbDevices, [&](const std::string &name) {
            if (name.find(':') != std::string::npos)
                return;
            const std::string folder = UsbDevices + name;
            const std::uint16_t vendor = hexId(attribute(folder + "/idVendor"));
            const std::uint16_t product = hexId(attribute(folder + "/idProduct"));
            RelayBoard board;
            if (vendor == FtdiVendor && product == FtdiProduct)
                board.kind = RelayKind::Ftdi;
            else if (vendor == HidRelayVendor && product == HidRelayProduct
                     && isHidRelayProduct(attribute(folder + "/product")))
                board.kind = RelayKind::Hid;
            else
                return;
            board.path = name;
            board.product = attribute(folder + "/product");
            char node[32];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu",
                          std::strtoul(attribute(folder + "/busnum").c_str(), nullptr, 10),
                          std::strtoul(attribute(folder + "/devnum").c_str(), nullptr, 10));
            board.usbNode = node;
            const std::string interface = folder + "/" + name + ":1.0";
            if (board.kind == RelayKind::Ftdi) {
                board.serial = attribute(folder + "/serial");
                if (const std::string tty = firstEntry(interface, "ttyUSB"); !tty.empty())
                    board.ttyNode = "/dev/" + tty;
            } else {
                board.relays = hidRelayCount(board.product);
                forEachEntry(interface, [&](const std::string &hid) {
                    if (const std::string raw = firstEntry(interface + "/" + hid + "/hidraw", "hidraw");
                        !raw.empty() && board.hidNode.empty())
                        board.hidNode = "/dev/" + raw;
                });
                board.serial = hidSerial(board.hidNode);
            }
            found.push_back(board);
        });
        std::sort(found.begin(), found.end(), [](const RelayBoard &a, const RelayBoard &b) { return a.path < b.path; });
        return found;
    }

    std::unique_ptr<RelayBoardLink> open(const RelayBoard &board, std::string &fault) override
    {
        return board.kind == RelayKind::Ftdi ? openFtdi(board, fault) : openHid(board, fault);
    }

private:
    // A HID board gives its serial only in its feature report; empty when
    // it cannot be asked.
    static std::string hidSerial(const std::string &node)
    {
        if (node.empty() || !mayUse(node) || hid_init() != 0)
            return {};
        hid_device *device = hid_open_path(node.c_str());
        if (!device)
            return {};
        HidLink link(device, {});
        const std::optional<HidRelayReport> report = askHidRelayBoard(link);
        return report ? report->serial : std::string();
    }

    static bool refusedForRights(const std::string &node, std::string &fault, const RelayBoard &board)
    {
        if (mayUse(node) || errno != EACCES)
            return false;
        fault = relayRightsMessage(board, rightsOn(node));
        return true;
    }

    std::unique_ptr<RelayBoardLink> openFtdi(const RelayBoard &board, std::string &fault)
    {
        const RootWay root = rootWay();
        // Opening detaches ftdi_sio, which would take the serial port away
        // from a program that has it open.
        if (!board.ttyNode.empty())
            if (const std::vector<std::string> users = programsUsing(board.ttyNode); !users.empty()) {
                fault = relayBusyMessage(board, board.ttyNode, users, root);
                return nullptr;
            }
        if (refusedForRights(board.usbNode, fault, board))
            return nullptr;
        ftdi_context *ftdi = ftdi_new();
        if (!ftdi) {
            fault = relayFailureMessage(board, "start libftdi", "out of memory", root);
            return nullptr;
        }
        ftdi->usb_write_timeout = FtdiWriteTimeoutMs;
        ftdi_device_list *list = nullptr;
        libusb_device *device = nullptr;
        if (ftdi_usb_find_all(ftdi, &list, FtdiVendor, FtdiProduct) >= 0)
            for (ftdi_device_list *item = list; item && !device; item = item->next)
                if (busPath(item->dev) == board.path)
                    device = item->dev;
        const int result = device ? ftdi_usb_open_dev(ftdi, device) : FtdiOpenFailed;
        ftdi_list_free(&list);
        if (result == 0)
            return std::make_unique<FtdiLink>(ftdi, board);
        const std::string reason = ftdi_get_error_string(ftdi);
        ftdi_free(ftdi);
        if (!stillPlugged(board))
            fault = relayGoneMessage(board);
        else if (result == FtdiClaimFailed)
            fault = relayBusyMessage(board, board.usbNode, programsUsing(board.usbNode), root);
        else if (!refusedForRights(board.usbNode, fault, board))
            fault = relayFailureMessage(board, "open the board", reason, root);
        return nullptr;
    }

    std::unique_ptr<RelayBoardLink> openHid(const RelayBoard &board, std::string &fault)
    {
        const RootWay root = rootWay();
        if (board.hidNode.empty()) {
            fault = relayFailureMessage(board, "find the board's hidraw device", "the kernel's usbhid has not bound it",
                                        root);
            return nullptr;
        }
        if (const std::vector<std::string> users = programsUsing(board.hidNode); !users.empty()) {
            fault = relayBusyMessage(board, board.hidNode, users, root);
            return nullptr;
        }
        if (refusedForRights(board.hidNode, fault, board))
            return nullptr;
        hid_device *device = hid_init() == 0 ? hid_open_path(board.hidNode.c_str()) : nullptr;
        if (!device) {
            fault = stillPlugged(board) ? relayFailureMessage(board, "open the board", narrow(hid_error(nullptr)), root)
                                        : relayGoneMessage(board);
            return nullptr;
        }
        auto link = std::make_unique<HidLink>(device, board);
        return link;
    }

    // "1-1.2": the bus and the ports on the way, as sysfs names the device.
    static std::string busPath(libusb_device *device)
    {
        std::uint8_t ports[8];
        const int count = libusb_get_port_numbers(device, ports, sizeof ports);
        std::string path = std::to_string(libusb_get_bus_number(device));
        for (int i = 0; i < count; ++i)
            path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
        return path;
    }
};

} // namespace

std::unique_ptr<RelayDevices> usbRelayDevices()
{
    return std::make_unique<UsbRelayDevices>();
}
