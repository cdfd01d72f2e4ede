#include "vb32io/relay/usb_boards.h"

#include "vb32io/relay/relay_faults.h"
#include "vb32io/relay/tty_link.h"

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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

const std::string UsbDevices = "/sys/bus/usb/devices/";

// libftdi's answer when the device could not be opened, and when it could
// not be claimed (ftdi_usb_open_dev).
constexpr int FtdiOpenFailed = -4;
constexpr int FtdiClaimFailed = -5;

// How long one transfer to an FTDI board may take before it is given up.
constexpr int FtdiWriteTimeoutMs = 500;

// How long the first write waits for the V-USB HID boards' serials, which
// only their feature report gives: a board that does not answer holds its
// GET_FEATURE for usbhid's own bound, 5 s.
constexpr std::chrono::milliseconds HidSerialBound{250};

// A HID report descriptor's largest size (the kernel's HID_MAX_DESCRIPTOR_SIZE).
constexpr std::size_t HidDescriptorLimit = 4096;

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

// A small binary sysfs attribute, limit bytes at most.
std::vector<std::uint8_t> binaryAttribute(const std::string &path, std::size_t limit)
{
    std::vector<std::uint8_t> bytes(limit);
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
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

// The device's interfaces' folders ("1-1.2:1.0"), in order.
std::vector<std::string> interfacesOf(const std::string &folder, const std::string &name)
{
    std::vector<std::string> interfaces;
    forEachEntry(folder, [&](const std::string &entry) {
        if (entry.rfind(name + ":", 0) == 0)
            interfaces.push_back(folder + "/" + entry);
    });
    std::sort(interfaces.begin(), interfaces.end());
    return interfaces;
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

// The device's first serial port: a USB serial driver's ttyUSB under its
// interface, or cdc_acm's ttyACM in the interface's tty class; empty when
// none has bound it.
std::string ttyOf(const std::vector<std::string> &interfaces)
{
    for (const std::string &interface : interfaces) {
        if (const std::string tty = firstEntry(interface, "ttyUSB"); !tty.empty())
            return "/dev/" + tty;
        if (const std::string tty = firstEntry(interface + "/tty", "ttyACM"); !tty.empty())
            return "/dev/" + tty;
    }
    return {};
}

// The device's first hidraw node, and its report descriptor.
std::string hidrawOf(const std::vector<std::string> &interfaces, std::vector<std::uint8_t> *descriptor = nullptr)
{
    for (const std::string &interface : interfaces) {
        std::string node;
        forEachEntry(interface, [&](const std::string &hid) {
            const std::string folder = interface + "/" + hid;
            if (const std::string raw = firstEntry(folder + "/hidraw", "hidraw"); !raw.empty() && node.empty()) {
                node = "/dev/" + raw;
                if (descriptor)
                    *descriptor = binaryAttribute(folder + "/report_descriptor", HidDescriptorLimit);
            }
        });
        if (!node.empty())
            return node;
    }
    return {};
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

    std::string writeReport(std::span<const std::uint8_t> report) override
    {
        if (hid_write(m_device, report.data(), report.size()) >= 0)
            return {};
        return narrow(hid_error(m_device));
    }

    int readReport(std::span<std::uint8_t> report, int ms) override
    {
        return hid_read_timeout(m_device, report.data(), report.size(), ms);
    }

    bool present() override { return stillPlugged(m_board); }

private:
    hid_device *m_device;
    RelayBoard m_board;
};

// A USB device as sysfs shows it: the fields every board and adapter has.
RelayBoard deviceAt(const std::string &name)
{
    const std::string folder = UsbDevices + name;
    RelayBoard board;
    board.path = name;
    board.vendorId = hexId(attribute(folder + "/idVendor"));
    board.productId = hexId(attribute(folder + "/idProduct"));
    board.product = attribute(folder + "/product");
    board.serial = attribute(folder + "/serial");
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu",
                  std::strtoul(attribute(folder + "/busnum").c_str(), nullptr, 10),
                  std::strtoul(attribute(folder + "/devnum").c_str(), nullptr, 10));
    board.usbNode = node;
    board.ttyNode = ttyOf(interfacesOf(folder, name));
    return board;
}

// Every USB device, not its interfaces nor the buses' root hubs, in the
// order of their paths.
std::vector<RelayBoard> usbDevices()
{
    std::vector<RelayBoard> devices;
    forEachEntry(UsbDevices, [&](const std::string &name) {
        if (name.find(':') == std::string::npos && name.rfind("usb", 0) != 0)
            devices.push_back(deviceAt(name));
    });
    std::sort(devices.begin(), devices.end(), [](const RelayBoard &a, const RelayBoard &b) { return a.path < b.path; });
    return devices;
}

class UsbRelayDevices : public RelayDevices {
public:
    std::vector<RelayBoard> boards() override
    {
        std::vector<RelayBoard> found;
        for (RelayBoard board : usbDevices()) {
            const std::optional<RelayKind> kind = relayKindOf(board.vendorId, board.productId, board.product);
            if (!kind)
                continue;
            board.kind = *kind;
            const std::vector<std::string> interfaces = interfacesOf(UsbDevices + board.path, board.path);
            switch (board.kind) {
            case RelayKind::Hid:
                // Its serial is in its feature report, read below.
                board.serial.clear();
                board.relays = hidRelayCount(board.product);
                board.hidNode = hidrawOf(interfaces);
                break;
            case RelayKind::LcusHid:
            case RelayKind::Ucreatefun: {
                std::vector<std::uint8_t> descriptor;
                board.hidNode = hidrawOf(interfaces, &descriptor);
                board.reportSize = hidOutputReportSize(descriptor);
                break;
            }
            default:
                break;
            }
            found.push_back(board);
        }
        readHidSerials(found);
        return found;
    }

    std::vector<RelayBoard> serialAdapters() override
    {
        std::vector<RelayBoard> adapters;
        for (const RelayBoard &device : usbDevices())
            if (!device.ttyNode.empty())
                adapters.push_back(device);
        return adapters;
    }

    std::unique_ptr<RelayBoardLink> open(const RelayBoard &board, std::string &fault) override
    {
        if (board.kind == RelayKind::Ftdi)
            return openFtdi(board, fault);
        if (isSerialKind(board.kind))
            return openSerial(board, fault);
        return openHid(board, fault);
    }

private:
    // Each V-USB HID board's serial, asked of all at once: opening is
    // quick, and each answer is waited for on a thread of its own, at most
    // HidSerialBound in all. A board that has not answered by then is
    // listed without a serial, and its thread left to usbhid's bound.
    static void readHidSerials(std::vector<RelayBoard> &boards)
    {
        struct Answers {
            std::mutex lock;
            std::condition_variable came;
            std::vector<std::optional<std::string>> serials;
        };
        auto answers = std::make_shared<Answers>();
        answers->serials.resize(boards.size());
        std::size_t asked = 0;
        for (std::size_t i = 0; i < boards.size(); ++i) {
            const RelayBoard &board = boards[i];
            if (board.kind != RelayKind::Hid || board.hidNode.empty() || !mayUse(board.hidNode) || hid_init() != 0)
                continue;
            // Opened here, one after another: hidapi keeps a failed open's
            // reason in a global of its own.
            hid_device *device = hid_open_path(board.hidNode.c_str());
            if (!device)
                continue;
            try {
                std::thread([answers, i, device] {
                    HidLink link(device, {});
                    const std::optional<HidRelayReport> report = askHidRelayBoard(link);
                    std::lock_guard hold(answers->lock);
                    answers->serials[i] = report ? report->serial : std::string();
                    answers->came.notify_all();
                }).detach();
                ++asked;
            } catch (const std::system_error &) {
                hid_close(device);
            }
        }
        std::unique_lock hold(answers->lock);
        answers->came.wait_for(hold, HidSerialBound, [&] {
            return static_cast<std::size_t>(std::count_if(answers->serials.begin(), answers->serials.end(),
                                                          [](const auto &serial) { return serial.has_value(); }))
                   == asked;
        });
        for (std::size_t i = 0; i < boards.size(); ++i)
            if (answers->serials[i])
                boards[i].serial = *answers->serials[i];
    }

    std::unique_ptr<RelayBoardLink> openSerial(const RelayBoard &board, std::string &fault)
    {
        const RootWay root = rootWay();
        const std::string &tty = board.ttyNode;
        if (tty.empty()) {
            fault = relayFailureMessage(board, "find the board's serial port", "no driver of the kernel has bound it",
                                        root);
            return nullptr;
        }
        if (const std::vector<std::string> users = programsUsing(tty); !users.empty()) {
            fault = relayBusyMessage(board, tty, users, root);
            return nullptr;
        }
        if (!mayUse(tty) && errno == EACCES) {
            fault = relaySerialRightsMessage(board, deviceRights(tty));
            return nullptr;
        }
        std::string reason;
        int error = 0;
        std::unique_ptr<TtyLink> link = TtyLink::open(tty, serialSettings(board.kind), reason, error);
        if (link)
            return link;
        if (!stillPlugged(board))
            fault = relayGoneMessage(board);
        else if (error == EBUSY)
            fault = relayBusyMessage(board, tty, programsUsing(tty), root);
        else if (error == EACCES)
            fault = relaySerialRightsMessage(board, deviceRights(tty));
        else
            fault = relayFailureMessage(board, "open the board's serial port", reason, root);
        return nullptr;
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
