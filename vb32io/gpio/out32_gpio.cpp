// GPIO port: puts the data register's eight bits on eight GPIO output lines
// of a chip that the user names (a Raspberry Pi's header, say), through the
// kernel's GPIO character device. Bit k drives the line configured for Dk.
//
// The first write opens the chip, requests all eight lines at once as they
// are, and only once all are held makes them outputs set to that write's
// levels; every later write sets all eight in one call. Nothing is ever
// waited for: a line in use is refused at once. The lines stay requested
// until the program ends; then the kernel releases them without changing
// them, so the lamps keep the last value (unless the chip's own driver
// resets released pins: see README).
#include "vb32io/gpio/gpio_chip.h"
#include "vb32io/gpio/gpio_config.h"
#include "vb32io/gpio/gpio_faults.h"
#include "vb32io/vb32io.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

// Whether path is there but is no GPIO chip's device, as sysfs has it: a
// file, a folder, a serial port.
bool isSomethingElse(const std::string &path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISCHR(info.st_mode))
        return true;
    const std::string subsystem = "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":"
                                  + std::to_string(minor(info.st_rdev)) + "/subsystem";
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(subsystem, error);
    // Without sysfs the open's own answer (ENOTTY) has to do.
    return !error && target.filename() != "gpio";
}

std::string reason(int err)
{
    return std::strerror(err);
}

class GpioPort {
public:
    void write(short address, short value)
    {
        if (!m_fault.forLamps(static_cast<unsigned short>(address), "GPIO"))
            return;
        const std::array<int, GpioLineCount> levels = dataBits(value);
        if (!m_chip) {
            open(levels);
            return;
        }
        if (const int err = m_chip->set(levels); err != 0)
            m_fault.set(err == ENODEV ? gpioChipGoneMessage(m_seen, reason(err))
                                      : gpioFailureMessage(m_seen, "set the lines", reason(err)));
    }

    const char *error() const { return m_fault.message(); }

private:
    // Reads the configuration, finds the chip and its eight lines, and
    // requests them set to levels. On any failure m_fault says why and
    // m_chip stays null: nothing is driven.
    void open(const std::array<int, GpioLineCount> &levels)
    {
        const char *value = std::getenv(GpioConfigVariable);
        const ConfigSource source = gpioConfigSource(value, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
        const ConfigText read = readConfigText(source, value);
        if (!read.text) {
            m_fault.set(read.absent ? missingGpioConfigMessage(source) : read.error + ". " + gpioConfigHowTo());
            return;
        }
        const std::string &text = *read.text;
        const GpioConfigReading reading = readGpioConfig(text, source);
        if (!reading.config) {
            m_fault.set(reading.error);
            return;
        }
        const GpioConfig &config = *reading.config;

        auto chip = openChip(config.chip, source.name());
        if (!chip)
            return;
        m_seen = chip->seen();

        std::array<unsigned, GpioLineCount> offsets{};
        const std::vector<std::string> names = chip->lineNames();
        for (int i = 0; i < GpioLineCount; ++i) {
            const std::string &line = config.lines[i];
            std::vector<unsigned> matching;
            if (const std::optional<unsigned> offset = gpioLineOffset(line)) {
                if (*offset < names.size())
                    matching.push_back(*offset);
            } else {
                for (unsigned at = 0; at < names.size(); ++at)
                    if (names[at] == line)
                        matching.push_back(at);
            }
            if (matching.empty()) {
                m_fault.set(noGpioLineMessage(m_seen, i, line, source.name(), GpioChip::tools()));
                return;
            }
            if (matching.size() > 1) {
                m_fault.set(ambiguousGpioLineMessage(m_seen, i, line, matching, source.name()));
                return;
            }
            offsets[i] = matching.front();
        }
        if (const auto same = sameGpioLineTwice(offsets)) {
            m_fault.set(sameGpioLineMessage(m_seen, same->first, same->second, offsets[same->first], source.name()));
            return;
        }

        const char *consumer = program_invocation_short_name && *program_invocation_short_name
                                   ? program_invocation_short_name : "vb32io";
        if (const int err = chip->request(offsets, levels, consumer); err != 0) {
            m_fault.set(requestFailure(*chip, offsets, names, err));
            return;
        }
        m_chip = std::move(chip);
    }

    // The chip named by path, name or label, or null with m_fault set.
    std::unique_ptr<GpioChip> openChip(const std::string &wanted, const std::string &source)
    {
        if (const std::optional<std::string> path = gpioChipPath(wanted)) {
            // Rights are only advised on for what is a GPIO chip.
            if (isSomethingElse(*path)) {
                m_fault.set(notAGpioChipMessage(*path, source));
                return nullptr;
            }
            auto chip = std::make_unique<GpioChip>();
            if (const int err = chip->open(*path); err != 0) {
                m_fault.set(openFailure(*path, wanted, source, err));
                return nullptr;
            }
            return chip;
        }
        // By label: look at every chip this user may open.
        std::unique_ptr<GpioChip> found;
        std::vector<GpioChipSeen> matching;
        std::string denied;
        for (const std::string &device : gpioChipDevices()) {
            auto chip = std::make_unique<GpioChip>();
            if (const int err = chip->open(device); err != 0) {
                if ((err == EACCES || err == EPERM) && denied.empty())
                    denied = device;
                continue;
            }
            if (chip->seen().label == wanted) {
                matching.push_back(chip->seen());
                found = std::move(chip);
            }
        }
        if (matching.size() > 1) {
            m_fault.set(ambiguousGpioChipMessage(wanted, source, matching));
            return nullptr;
        }
        if (!found) {
            // A chip this user may not open may well be the one meant.
            m_fault.set(!denied.empty() ? gpioRightsMessage(deviceRights(denied))
                                        : noGpioChipMessage(wanted, source, chipsHere()));
            return nullptr;
        }
        return found;
    }

    std::string openFailure(const std::string &path, const std::string &wanted, const std::string &source, int err)
    {
        switch (err) {
        case EACCES:
        case EPERM:
            return gpioRightsMessage(deviceRights(path));
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return noGpioChipMessage(wanted, source, chipsHere());
        case ENOTTY:
            return notAGpioChipMessage(path, source);
        default:
            return "cannot open the GPIO chip " + path + ": " + reason(err);
        }
    }

    std::string requestFailure(const GpioChip &chip, const std::array<unsigned, GpioLineCount> &offsets,
                               const std::vector<std::string> &names, int err)
    {
        if (err == EBUSY) {
            for (int i = 0; i < GpioLineCount; ++i) {
                const GpioChip::LineUse use = chip.use(offsets[i]);
                if (use.used)
                    return gpioLineBusyMessage(m_seen, i, offsets[i], names[offsets[i]], use.consumer);
            }
        }
        if (err == ENODEV)
            return gpioChipGoneMessage(m_seen, reason(err));
        return gpioFailureMessage(m_seen, "request the lines as outputs", reason(err));
    }

    static std::vector<GpioChipSeen> chipsHere()
    {
        std::vector<GpioChipSeen> chips;
        for (const std::string &device : gpioChipDevices()) {
            GpioChip chip;
            if (chip.open(device) == 0)
                chips.push_back(chip.seen());
            else // listed all the same, unread
                chips.push_back({std::filesystem::path(device).filename().string(), "", 0});
        }
        return chips;
    }

    std::unique_ptr<GpioChip> m_chip;
    GpioChipSeen m_seen;
    PortFault m_fault;
};

GpioPort &gpioPort()
{
    static GpioPort port;
    return port;
}

} // namespace

extern "C" void Out32(short port, short value)
{
    gpioPort().write(port, value);
}

extern "C" const char *Out32Error(void)
{
    return gpioPort().error();
}
