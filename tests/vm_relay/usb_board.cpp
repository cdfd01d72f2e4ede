// A relay board played in user space for the test machine: the kernel's
// dummy_hcd shows the gadget to the machine's own USB host side, where
// usbcore and the host drivers (ftdi_sio, ch341, usbhid and hidraw,
// cdc_acm) meet it as a real board. Each relay change is noted in a log,
// one line each, after the moment:
//   usb_board ftdi FFS_DIR LOG          an FT245R through FunctionFS: vendor
//                                        requests (SIO_*) on ep0, each byte of
//                                        bulk OUT sets the pins
//   usb_board hid FFS_DIR LOG SERIAL    a USBRelay board through FunctionFS:
//                                        feature reports on ep0 (its relay
//                                        count is in the gadget's product
//                                        string, read from RELAYS=N); as its
//                                        firmware, it takes feature report 0
//                                        of 8 bytes only
//   usb_board lcus|modbus FFS_DIR LOG   a CH340 chip through FunctionFS (its
//                                        vendor requests on ep0, bulk IN, bulk
//                                        OUT, interrupt IN), with an LCUS
//                                        board's firmware or a Modbus board at
//                                        ADDRESS behind it, at the line the
//                                        driver set at its probe (9600 8N1)
//   usb_board lcushid|ucreatefun HIDG LOG
//                                        a HID board's firmware on the kernel's
//                                        hid gadget function (/dev/hidg*)
//   usb_board numato|devantech TTYGS LOG
//                                        a CDC-ACM module's firmware on the
//                                        kernel's acm gadget function
//                                        (/dev/ttyGS*)
//   usb_board hid-function KIND FOLDER  sets a configfs hid function up for
//                                        KIND (lcushid, ucreatefun)
// START, RELAYS and FAULT are read as board_firmware.h says. The log has
// "ready" once the board is there, then lines such as "reset", "bitmode 01
// ff", "byte 04", "switch 3 on", "command A0 03 01 A4", "ask FF", "get",
// "disable", "refused set type 3 number 1 length 9".
#include "tests/vm_relay/board_firmware.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

void writeAll(int fd, const void *data, std::size_t size, const char *what)
{
    if (write(fd, data, size) != static_cast<ssize_t>(size))
        die(what);
}

template <typename Function>
struct __attribute__((packed)) Descriptors {
    usb_functionfs_descs_head_v2 header;
    __le32 fsCount;
    __le32 hsCount;
    Function fs;
    Function hs;
};

struct __attribute__((packed)) FtdiFunction {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in;
    usb_endpoint_descriptor_no_audio out;
};

struct __attribute__((packed)) HidDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    __le16 bcdHID;
    std::uint8_t bCountryCode;
    std::uint8_t bNumDescriptors;
    std::uint8_t bReportType;
    __le16 wReportLength;
};

struct __attribute__((packed)) HidFunction {
    usb_interface_descriptor interface;
    HidDescriptor hid;
    usb_endpoint_descriptor_no_audio in;
};

// Eight bytes of vendor data in a feature report without a number: the
// board's one report, which its firmware alone takes.
const std::uint8_t ReportDescriptor[] = {
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00,
    0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0xb1, 0x02, 0xc0,
};
constexpr int FeatureReport = 0x03;
constexpr std::size_t ReportSize = 8;

usb_endpoint_descriptor_no_audio endpoint(std::uint8_t address, std::uint8_t type, std::uint16_t size,
                                          std::uint8_t interval)
{
    return {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, type, size, interval};
}

template <typename Function>
void writeDescriptors(int ep0, const Function &fs, const Function &hs, int endpoints, int extra)
{
    Descriptors<Function> descriptors{};
    descriptors.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    descriptors.header.length = sizeof descriptors;
    // Device-level vendor requests (the FTDI and CH340 chips') come to us too.
    descriptors.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP;
    descriptors.fsCount = descriptors.hsCount = 1 + endpoints + extra;
    descriptors.fs = fs;
    descriptors.hs = hs;
    writeAll(ep0, &descriptors, sizeof descriptors, "descriptors");
    struct __attribute__((packed)) {
        usb_functionfs_strings_head header;
        __le16 language;
        char text[6];
    } strings{{FUNCTIONFS_STRINGS_MAGIC, sizeof strings, 1, 1}, 0x0409, "board"};
    writeAll(ep0, &strings, sizeof strings, "strings");
}

usb_interface_descriptor interfaceOf(std::uint8_t endpoints, std::uint8_t cls)
{
    return {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, endpoints, cls, 0, 0, 1};
}

void stall(int ep0, const usb_ctrlrequest &setup)
{
    // The wrong direction stalls the request.
    char none;
    if (setup.bRequestType & USB_DIR_IN)
        [[maybe_unused]] auto r = read(ep0, &none, 0);
    else
        [[maybe_unused]] auto w = write(ep0, &none, 0);
}

void answer(int ep0, const void *data, std::size_t size, const usb_ctrlrequest &setup)
{
    writeAll(ep0, data, std::min<std::size_t>(size, setup.wLength), "answer");
}

// An OUT request's data (or none): reading it acknowledges it.
std::size_t accept(int ep0, std::uint8_t *data, std::size_t size)
{
    const ssize_t got = read(ep0, data, size);
    return got < 0 ? 0 : static_cast<std::size_t>(got);
}

bool bitbang = false;

void ftdiSetup(int ep0, const usb_ctrlrequest &setup)
{
    const int request = setup.bRequest;
    if ((setup.bRequestType & USB_TYPE_MASK) != USB_TYPE_VENDOR) {
        stall(ep0, setup);
        return;
    }
    if (setup.bRequestType & USB_DIR_IN) {
        std::uint8_t zeros[64] = {};
        if (request == 0x0c) // SIO_READ_PINS
            zeros[0] = relays;
        if (request == 0x05) { // SIO_GET_MODEM_STATUS
            zeros[0] = 0x01;
            zeros[1] = 0x60;
        }
        note("in %02x", request);
        answer(ep0, zeros, sizeof zeros, setup);
        return;
    }
    std::uint8_t data[64];
    accept(ep0, data, sizeof data);
    switch (request) {
    case 0x00:
        note("reset %d", setup.wValue);
        break;
    case 0x0b: // SIO_SET_BITMODE: mode << 8 | mask
        bitbang = (setup.wValue >> 8) == 0x01;
        note("bitmode %02x %02x", setup.wValue >> 8, setup.wValue & 0xff);
        break;
    default:
        note("out %02x %04x", request, setup.wValue);
    }
}

void hidSetup(int ep0, const usb_ctrlrequest &setup, const std::string &serial)
{
    const bool standard = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD;
    const bool cls = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
    if (standard && setup.bRequest == USB_REQ_GET_DESCRIPTOR && (setup.wValue >> 8) == 0x22) {
        answer(ep0, ReportDescriptor, sizeof ReportDescriptor, setup);
        return;
    }
    const bool getReport = cls && setup.bRequest == 0x01; // GET_REPORT
    const bool setReport = cls && setup.bRequest == 0x09; // SET_REPORT
    if (getReport || setReport) {
        // As the firmware does: a report other than its own, or a command
        // of another length than the report's, is refused (stalled).
        const int type = setup.wValue >> 8, number = setup.wValue & 0xff;
        if (type != FeatureReport || number != 0 || (setReport && setup.wLength != ReportSize)) {
            note("refused %s type %d number %d length %d", getReport ? "get" : "set", type, number, setup.wLength);
            stall(ep0, setup);
            return;
        }
    }
    if (getReport) {
        std::uint8_t report[ReportSize] = {};
        std::memcpy(report, serial.data(), std::min<std::size_t>(serial.size(), 5));
        report[7] = relays;
        note("get");
        // A board answers as much of its report as the host asks for.
        if (setup.wLength < ReportSize)
            note("get short %d", setup.wLength);
        answer(ep0, report, sizeof report, setup);
        return;
    }
    if (setReport) {
        std::uint8_t report[ReportSize] = {};
        accept(ep0, report, sizeof report);
        note("command %02x %02x", report[0], report[1]);
        const std::uint8_t all = static_cast<std::uint8_t>((1u << relayCount) - 1);
        const int n = report[1];
        const bool one = report[0] == 0xff || report[0] == 0xfd;
        if (one && (n < 1 || n > relayCount))
            note("no relay %d", n);
        else if (one)
            switchRelay(n, report[0] == 0xff);
        else if (report[0] == 0xfe || report[0] == 0xfc)
            setRelays(report[0] == 0xfe ? all : 0);
        else
            note("unknown command");
        return;
    }
    if (cls && setup.bRequest == 0x0a) { // SET_IDLE
        accept(ep0, nullptr, 0);
        return;
    }
    note("request %02x %02x %04x", setup.bRequestType, setup.bRequest, setup.wValue);
    stall(ep0, setup);
}

// Bulk OUT (ep2), each transfer to take; the endpoint is opened again
// once the bus has gone and come back.
void readBulkOut(const std::string &folder, const std::function<void(std::span<const std::uint8_t>)> &take,
                 const std::function<bool()> &stopped = [] { return false; })
{
    for (;;) {
        const int ep = open((folder + "/ep2").c_str(), O_RDWR);
        if (ep < 0)
            die("ep2");
        std::uint8_t data[512];
        for (;;) {
            while (stopped())
                pause();
            const ssize_t got = read(ep, data, sizeof data);
            if (got < 0)
                break;
            take(std::span(data, static_cast<std::size_t>(got)));
        }
        close(ep);
        usleep(10000);
    }
}

void readPins(const std::string &folder)
{
    readBulkOut(folder, [](std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) {
            note("byte %02x", byte);
            if (bitbang)
                setRelays(byte);
        }
    });
}

// A CH340 chip: its vendor requests on ep0, and bulk IN (ep1), bulk OUT
// (ep2) and interrupt IN (ep3), the endpoints ch341 looks for.
struct __attribute__((packed)) Ch340Function {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in;
    usb_endpoint_descriptor_no_audio out;
    usb_endpoint_descriptor_no_audio status;
};

// What READ_VERSION answers: 0x30 and later take the line control in one
// register (0x25), as ch341 writes it.
constexpr std::uint8_t Ch340Version = 0x31;
constexpr std::uint8_t Ch340ReadVersion = 0x5f, Ch340ReadRegister = 0x95, Ch340SerialInit = 0xa1,
                       Ch340WriteRegister = 0x9a, Ch340ModemControl = 0xa4;

// The chip's registers as the driver wrote them, two to a WRITE_REG, and
// the modem status it reads (registers 06 and 07: no line active).
std::mutex chipLock;
std::uint8_t registers[256] = {};
// The line's registers (prescaler and divisor 12, 13; line control 18,
// 25) as the driver set them at its probe, before its first MODEM_CTRL:
// its default, 9600 baud, 8N1. The board behind the chip reads bytes at
// that line only.
constexpr std::uint8_t LineRegisters[] = {0x12, 0x13, 0x18, 0x25};
std::string probeLine;

std::string lineNow()
{
    std::string line;
    char pair[8];
    for (const std::uint8_t r : LineRegisters) {
        std::snprintf(pair, sizeof pair, "%s%02x=%02x", line.empty() ? "" : " ", r, registers[r]);
        line += pair;
    }
    return line;
}

void ch340Setup(int ep0, const usb_ctrlrequest &setup)
{
    const bool vendor = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_VENDOR;
    const bool in = setup.bRequestType & USB_DIR_IN;
    const int request = setup.bRequest;
    std::lock_guard hold(chipLock);
    if (vendor && in && (request == Ch340ReadVersion || request == Ch340ReadRegister)) {
        std::uint8_t two[2] = {Ch340Version, 0};
        if (request == Ch340ReadRegister) {
            two[0] = registers[setup.wValue & 0xff];
            two[1] = registers[setup.wValue >> 8];
        }
        note("chip %02x %04x", request, setup.wValue);
        answer(ep0, two, sizeof two, setup);
        return;
    }
    if (vendor && !in && setup.wLength == 0
        && (request == Ch340SerialInit || request == Ch340WriteRegister || request == Ch340ModemControl)) {
        accept(ep0, nullptr, 0);
        note("chip %02x %04x %04x", request, setup.wValue, setup.wIndex);
        if (request == Ch340WriteRegister) {
            registers[setup.wValue & 0xff] = setup.wIndex & 0xff;
            registers[setup.wValue >> 8] = setup.wIndex >> 8;
        }
        if (request == Ch340ModemControl && probeLine.empty())
            probeLine = lineNow();
        return;
    }
    note("request %02x %02x %04x", setup.bRequestType, setup.bRequest, setup.wValue);
    stall(ep0, setup);
}

// Bulk OUT to the board behind the chip, as the line carries it.
void readLine(const std::string &folder, Firmware &firmware)
{
    readBulkOut(
        folder,
        [&firmware](std::span<const std::uint8_t> bytes) {
            std::unique_lock hold(chipLock);
            const std::string line = lineNow(), atProbe = probeLine;
            hold.unlock();
            if (line != atProbe)
                note("garbled: %zu bytes at the line %s, not %s", bytes.size(), line.c_str(), atProbe.c_str());
            else
                firmware.take(bytes);
        },
        [&firmware] { return firmware.stopped(); });
}

// Bulk IN: the board's answers, read by the driver while its port is open.
bool writeLine(const std::string &folder, std::span<const std::uint8_t> bytes)
{
    static const int ep = open((folder + "/ep1").c_str(), O_RDWR);
    return ep >= 0 && write(ep, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A HID board's firmware on the hid gadget function's node: one output
// report a read, answers in input reports of the report's length.
int playHid(const std::string &kind, const std::string &node)
{
    const int fd = open(node.c_str(), O_RDWR);
    if (fd < 0)
        die(node.c_str());
    const std::size_t length = static_cast<std::size_t>(reportLengthOf(kind));
    Outbox out([fd, length](std::span<const std::uint8_t> bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += length) {
            std::vector<std::uint8_t> report(length, 0);
            std::copy_n(bytes.begin() + at, std::min(length, bytes.size() - at), report.begin());
            if (write(fd, report.data(), length) != static_cast<ssize_t>(length))
                return false;
        }
        return true;
    });
    const std::unique_ptr<Firmware> firmware = firmwareFor(kind, out);
    note("ready");
    std::uint8_t report[1024];
    for (;;) {
        while (firmware->stopped())
            pause();
        const ssize_t got = read(fd, report, sizeof report);
        if (got < 0 && errno != EINTR)
            die("hidg");
        if (got > 0)
            firmware->take(std::span(report, static_cast<std::size_t>(got)));
    }
}

int openRaw(const std::string &node)
{
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY);
    termios line{};
    if (fd < 0 || tcgetattr(fd, &line) != 0)
        die(node.c_str());
    cfmakeraw(&line);
    tcsetattr(fd, TCSANOW, &line);
    return fd;
}

// A CDC-ACM module's firmware on the acm gadget function's tty, raw; the
// tty hangs up as the module is unplugged, and is opened again.
int playAcm(const std::string &kind, const std::string &node)
{
    std::atomic<int> fd = openRaw(node);
    Outbox out([&fd](std::span<const std::uint8_t> bytes) {
        return write(fd.load(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    });
    const std::unique_ptr<Firmware> firmware = firmwareFor(kind, out);
    note("ready");
    std::uint8_t data[512];
    for (;;) {
        while (firmware->stopped())
            pause();
        const ssize_t got = read(fd.load(), data, sizeof data);
        if (got > 0) {
            firmware->take(std::span(data, static_cast<std::size_t>(got)));
        } else if (got == 0 || errno != EINTR) {
            note("hangup");
            const int old = fd.exchange(openRaw(node));
            close(old);
        }
    }
}

// The configfs hid function's attributes for a HID family.
int setUpHidFunction(const std::string &kind, const std::string &folder)
{
    const std::vector<std::uint8_t> descriptor = reportDescriptorOf(kind);
    std::ofstream(folder + "/protocol") << "0";
    std::ofstream(folder + "/subclass") << "0";
    std::ofstream(folder + "/report_length") << reportLengthOf(kind);
    std::ofstream report(folder + "/report_desc", std::ios::binary);
    report.write(reinterpret_cast<const char *>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
    report.flush();
    return report ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "hid-function") == 0)
        return setUpHidFunction(argv[2], argv[3]);
    if (argc < 4)
        return 2;
    const std::string kind = argv[1], folder = argv[2];
    openLog(argv[3]);
    const std::string serial = argc > 4 ? argv[4] : "";
    readRelaysFromEnvironment();
    if (kind == "numato" || kind == "devantech")
        return playAcm(kind, folder);
    if (kind == "lcushid" || kind == "ucreatefun")
        return playHid(kind, folder);
    const int ep0 = open((folder + "/ep0").c_str(), O_RDWR);
    if (ep0 < 0)
        die("ep0");
    std::unique_ptr<Outbox> out;
    std::unique_ptr<Firmware> firmware;
    if (kind == "ftdi") {
        const FtdiFunction fs{interfaceOf(2, 0xff), endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, 64, 0),
                              endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, 64, 0)};
        const FtdiFunction hs{interfaceOf(2, 0xff), endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, 512, 0),
                              endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, 512, 0)};
        writeDescriptors(ep0, fs, hs, 2, 0);
        std::thread(readPins, folder).detach();
    } else if (kind == "hid") {
        const HidDescriptor hid{9, 0x21, 0x0111, 0, 1, 0x22, sizeof ReportDescriptor};
        const HidFunction fs{interfaceOf(1, 0x03), hid, endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 8, 10)};
        const HidFunction hs{interfaceOf(1, 0x03), hid, endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 8, 7)};
        writeDescriptors(ep0, fs, hs, 1, 1); // and the HID descriptor
    } else {
        out = std::make_unique<Outbox>([folder](std::span<const std::uint8_t> bytes) { return writeLine(folder, bytes); });
        firmware = firmwareFor(kind, *out);
        if (!firmware)
            return 2;
        const Ch340Function fs{interfaceOf(3, 0xff), endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, 64, 0),
                               endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, 64, 0),
                               endpoint(3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 8, 1)};
        const Ch340Function hs{interfaceOf(3, 0xff), endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, 512, 0),
                               endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, 512, 0),
                               endpoint(3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 8, 4)};
        registers[0x06] = 0xff;
        registers[0x07] = 0xee;
        writeDescriptors(ep0, fs, hs, 3, 0);
        std::thread(readLine, folder, std::ref(*firmware)).detach();
    }
    note("ready");
    for (;;) {
        usb_functionfs_event events[4];
        const ssize_t got = read(ep0, events, sizeof events);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            die("events");
        }
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof events[0]); ++i) {
            const usb_functionfs_event &event = events[i];
            switch (event.type) {
            case FUNCTIONFS_SETUP:
                if (kind == "ftdi")
                    ftdiSetup(ep0, event.u.setup);
                else if (kind == "hid")
                    hidSetup(ep0, event.u.setup, serial);
                else
                    ch340Setup(ep0, event.u.setup);
                break;
            case FUNCTIONFS_UNBIND:
                note("unbind");
                break;
            case FUNCTIONFS_ENABLE:
                note("enable");
                break;
            case FUNCTIONFS_DISABLE:
                note("disable");
                break;
            default:
                break;
            }
        }
    }
}
