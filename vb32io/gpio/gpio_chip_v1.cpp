// The device link on libgpiod 1.x's API.
#include "vb32io/gpio/gpio_chip.h"

#include <gpiod.h>

#include <cerrno>

namespace {

int lastErrno()
{
    return errno != 0 ? errno : EIO;
}

} // namespace

struct GpioChip::Device {
    gpiod_chip *chip = nullptr;
    std::array<gpiod_line *, GpioLineCount> lines{};
    bool requested = false;
};

GpioChip::GpioChip() : m_device(std::make_unique<Device>()) {}

GpioChip::~GpioChip()
{
    if (m_device->chip)
        gpiod_chip_close(m_device->chip);
}

GpioTools GpioChip::tools()
{
    return GpioTools::V1;
}

int GpioChip::open(const std::string &path)
{
    errno = 0;
    m_device->chip = gpiod_chip_open(path.c_str());
    return m_device->chip ? 0 : lastErrno();
}

GpioChipSeen GpioChip::seen() const
{
    gpiod_chip *chip = m_device->chip;
    return {gpiod_chip_name(chip), gpiod_chip_label(chip), gpiod_chip_num_lines(chip)};
}

std::vector<std::string> GpioChip::lineNames() const
{
    std::vector<std::string> names(gpiod_chip_num_lines(m_device->chip));
    for (unsigned offset = 0; offset < names.size(); ++offset)
        if (gpiod_line *line = gpiod_chip_get_line(m_device->chip, offset))
            if (const char *name = gpiod_line_name(line))
                names[offset] = name;
    return names;
}

int GpioChip::request(const std::array<unsigned, GpioLineCount> &offsets,
                      const std::array<int, GpioLineCount> &levels, const char *consumer)
{
    gpiod_line_bulk bulk;
    gpiod_line_bulk_init(&bulk);
    for (int i = 0; i < GpioLineCount; ++i) {
        errno = 0;
        m_device->lines[i] = gpiod_chip_get_line(m_device->chip, offsets[i]);
        if (!m_device->lines[i])
            return lastErrno();
        gpiod_line_bulk_add(&bulk, m_device->lines[i]);
    }
    // The kernel requests a bulk line by line and makes each an output at
    // once, so a request that fails on a busy line would already drive the
    // lines before it. Taking them as they are first touches nothing until
    // all eight are held; only then do they become outputs, at levels.
    const gpiod_line_request_config config{consumer, GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
    errno = 0;
    if (gpiod_line_request_bulk(&bulk, &config, nullptr) != 0)
        return lastErrno();
    errno = 0;
    if (gpiod_line_set_config_bulk(&bulk, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT, 0, levels.data()) != 0) {
        const int err = lastErrno();
        gpiod_line_release_bulk(&bulk);
        return err;
    }
    m_device->requested = true;
    return 0;
}

GpioChip::LineUse GpioChip::use(unsigned offset) const
{
    gpiod_line *line = gpiod_chip_get_line(m_device->chip, offset);
    if (!line || gpiod_line_update(line) != 0)
        return {};
    const char *consumer = gpiod_line_consumer(line);
    return {gpiod_line_is_used(line), consumer ? consumer : ""};
}

int GpioChip::set(const std::array<int, GpioLineCount> &levels)
{
    if (!m_device->requested)
        return EINVAL;
    gpiod_line_bulk bulk;
    gpiod_line_bulk_init(&bulk);
    for (gpiod_line *line : m_device->lines)
        gpiod_line_bulk_add(&bulk, line);
    errno = 0;
    return gpiod_line_set_value_bulk(&bulk, levels.data()) == 0 ? 0 : lastErrno();
}
