// A relay board played in user space through FunctionFS, for the test
// machine: the kernel's dummy_hcd shows the gadget to the machine's own
// USB host side, where usbcore, ftdi_sio, usbhid and hidraw meet it as a
// real board. Each relay change is noted in a log, one line each:
//   usb_board ftdi FFS_DIR LOG          an FT245R: vendor requests (SIO_*) on
//                                        ep0, each byte of bulk OUT sets the pins
//   usb_board hid FFS_DIR LOG SERIAL    a USBRelay board: feature reports on ep0
//                                        (its relay count is in the gadget's
//                                        product string, read from RELAYS=N);
//                                        as its firmware, it takes feature
//                                        report 0 of 8 bytes only
// The log has "ready" once the descriptors are written, then lines such as
// "reset", "bitmode 01 ff", "byte 04", "switch 3 on", "command fd 02",
// "get", "disable", "refused set type 3 number 1 length 9".
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::FILE *logFile = nullptr;
std::mutex logLock;

void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...)
{
    std::lock_guard hold(logLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(logFile, format, args);
    va_end(args);
    std::fputc('\n', logFile);
    std::fflush(logFile);
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "usb_board: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void writeAll(int fd, const void *data, std::size_t size, const char *what)
{
    if (write(fd, data, size) != static_cast<ssize_t>(size))
        die(what);
}

// The relays as the board has them, bit n-1 for relay n.
std::uint8_t relays = 0;
int relayCount = 8;

void setRelays(std::uint8_t next)
{
    for (int bit = 0; bit < 8; ++bit)
        if (((relays ^ next) >> bit) & 1)
            note("switch %d %s", bit + 1, (next >> bit) & 1 ? "on" : "off");
    relays = next;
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
    // Device-level vendor requests (the FTDI chip's) come to us too.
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
        const std::uint8_t bit = n >= 1 && n <= relayCount ? 1u << (n - 1) : 0;
        if ((report[0] == 0xff || report[0] == 0xfd) && !bit)
            note("no relay %d", n);
        if (report[0] == 0xff && bit && (relays & bit))
            note("again %d on", n);
        if (report[0] == 0xfd && bit && !(relays & bit))
            note("again %d off", n);
        switch (report[0]) {
        case 0xff: setRelays(relays | bit); break;
        case 0xfd: setRelays(relays & ~bit); break;
        case 0xfe: setRelays(all); break;
        case 0xfc: setRelays(0); break;
        default: note("unknown command");
        }
        return;
    }
    if (cls && setup.bRequest == 0x0a) { // SET_IDLE
        accept(ep0, nullptr, 0);
        return;
    }
    note("request %02x %02x %04x", setup.bRequestType, setup.bRequest, setup.wValue);
    stall(ep0, setup);
}

void readPins(const std::string &folder)
{
    for (;;) {
        const int ep = open((folder + "/ep2").c_str(), O_RDWR);
        if (ep < 0)
            die("ep2");
        std::uint8_t data[512];
        for (;;) {
            const ssize_t got = read(ep, data, sizeof data);
            if (got < 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                note("byte %02x", data[i]);
                if (bitbang)
                    setRelays(data[i]);
            }
        }
        close(ep);
        usleep(10000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string kind = argv[1], folder = argv[2];
    logFile = std::fopen(argv[3], "a");
    if (!logFile)
        die(argv[3]);
    const std::string serial = argc > 4 ? argv[4] : "";
    if (const char *count = std::getenv("RELAYS"))
        relayCount = std::atoi(count);
    const int ep0 = open((folder + "/ep0").c_str(), O_RDWR);
    if (ep0 < 0)
        die("ep0");
    if (kind == "ftdi") {
        const FtdiFunction fs{interfaceOf(2, 0xff), endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, 64, 0),
                              endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, 64, 0)};
        const FtdiFunction hs{interfaceOf(2, 0xff), endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, 512, 0),
                              endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, 512, 0)};
        writeDescriptors(ep0, fs, hs, 2, 0);
        std::thread(readPins, folder).detach();
    } else {
        const HidDescriptor hid{9, 0x21, 0x0111, 0, 1, 0x22, sizeof ReportDescriptor};
        const HidFunction fs{interfaceOf(1, 0x03), hid, endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 8, 10)};
        const HidFunction hs{interfaceOf(1, 0x03), hid, endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 8, 7)};
        writeDescriptors(ep0, fs, hs, 1, 1); // and the HID descriptor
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
                else
                    hidSetup(ep0, event.u.setup, serial);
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
