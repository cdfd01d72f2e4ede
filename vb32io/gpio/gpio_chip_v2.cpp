// The device link on libgpiod 2.x's API.
#include "vb32io/gpio/gpio_chip.h"

#include <gpiod.h>

#include <cerrno>

namespace {

int lastErrno()
{
    return errno != 0 ? errno : EIO;
}

// libgpiod's objects, freed by their own calls.
template <typename T, void (*Free)(T *)>
struct Freed {
    void operator()(T *object) const { Free(object); }
};
using LineSettings = std::unique_ptr<gpiod_line_settings, Freed<gpiod_line_settings, gpiod_line_settings_free>>;
using LineConfig = std::unique_ptr<gpiod_line_config, Freed<gpiod_line_config, gpiod_line_config_free>>;
using RequestConfig = std::unique_ptr<gpiod_request_config, Freed<gpiod_request_config, gpiod_request_config_free>>;
using ChipInfo = std::unique_ptr<gpiod_chip_info, Freed<gpiod_chip_info, gpiod_chip_info_free>>;
using LineInfo = std::unique_ptr<gpiod_line_info, Freed<gpiod_line_info, gpiod_line_info_free>>;

std::array<gpiod_line_value, GpioLineCount> lineValues(const std::array<int, GpioLineCount> &levels)
{
    std::array<gpiod_line_value, GpioLineCount> values{};
    for (int i = 0; i < GpioLineCount; ++i)
        values[i] = levels[i] ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE;
    return values;
}

} // namespace

struct GpioChip::Device {
    gpiod_chip *chip = nullptr;
    gpiod_line_request *request = nullptr;
    GpioChipSeen seen; // read once, at the open
};

GpioChip::GpioChip() : m_device(std::make_unique<Device>()) {}

GpioChip::~GpioChip()
{
    if (m_device->request)
        gpiod_line_request_release(m_device->request);
    if (m_device->chip)
        gpiod_chip_close(m_device->chip);
}

GpioTools GpioChip::tools()
{
    return GpioTools::V2;
}

int GpioChip::open(const std::string &path)
{
    errno = 0;
    m_device->chip = gpiod_chip_open(path.c_str());
    if (!m_device->chip)
        return lastErrno();
    // libgpiod 2 opens by path only: the name and label, which a chip is
    // also found by, are read here.
    errno = 0;
    const ChipInfo info(gpiod_chip_get_info(m_device->chip));
    if (!info) {
        const int err = lastErrno();
        gpiod_chip_close(m_device->chip);
        m_device->chip = nullptr;
        return err;
    }
    m_device->seen = {gpiod_chip_info_get_name(info.get()), gpiod_chip_info_get_label(info.get()),
                      static_cast<unsigned>(gpiod_chip_info_get_num_lines(info.get()))};
    return 0;
}

GpioChipSeen GpioChip::seen() const
{
    return m_device->seen;
}

std::vector<std::string> GpioChip::lineNames() const
{
    std::vector<std::string> names(m_device->seen.lines);
    for (unsigned offset = 0; offset < names.size(); ++offset)
        if (const LineInfo info(gpiod_chip_get_line_info(m_device->chip, offset)); info)
            if (const char *name = gpiod_line_info_get_name(info.get()))
                names[offset] = name;
    return names;
}

int GpioChip::request(const std::array<unsigned, GpioLineCount> &offsets,
                      const std::array<int, GpioLineCount> &levels, const char *consumer)
{
    errno = 0;
    const LineSettings settings(gpiod_line_settings_new());
    const LineConfig lines(gpiod_line_config_new());
    const RequestConfig config(gpiod_request_config_new());
    if (!settings || !lines || !config)
        return lastErrno();
    gpiod_request_config_set_consumer(config.get(), consumer);
    // The kernel takes a request line by line and makes each an output at
    // once, so a request as outputs that fails on a busy line would already
    // drive the lines before it. Taking them as they are first touches
    // nothing until all eight are held; only then do they become outputs,
    // at levels.
    if (gpiod_line_settings_set_direction(settings.get(), GPIOD_LINE_DIRECTION_AS_IS) != 0
        || gpiod_line_config_add_line_settings(lines.get(), offsets.data(), offsets.size(), settings.get()) != 0)
        return lastErrno();
    errno = 0;
    gpiod_line_request *request = gpiod_chip_request_lines(m_device->chip, config.get(), lines.get());
    if (!request)
        return lastErrno();

    // The values go to the offsets in the order they were added: D0 first.
    const std::array<gpiod_line_value, GpioLineCount> values = lineValues(levels);
    gpiod_line_config_reset(lines.get());
    errno = 0;
    if (gpiod_line_settings_set_direction(settings.get(), GPIOD_LINE_DIRECTION_OUTPUT) != 0
        || gpiod_line_config_add_line_settings(lines.get(), offsets.data(), offsets.size(), settings.get()) != 0
        || gpiod_line_config_set_output_values(lines.get(), values.data(), values.size()) != 0
        || gpiod_line_request_reconfigure_lines(request, lines.get()) != 0) {
        const int err = lastErrno();
        gpiod_line_request_release(request);
        return err;
    }
    m_device->request = request;
    return 0;
}

GpioChip::LineUse GpioChip::use(unsigned offset) const
{
    const LineInfo info(gpiod_chip_get_line_info(m_device->chip, offset));
    if (!info)
        return {};
    const char *consumer = gpiod_line_info_get_consumer(info.get());
    return {gpiod_line_info_is_used(info.get()), consumer ? consumer : ""};
}

int GpioChip::set(const std::array<int, GpioLineCount> &levels)
{
    if (!m_device->request)
        return EINVAL;
    // In the order the offsets were requested: D0 first.
    const std::array<gpiod_line_value, GpioLineCount> values = lineValues(levels);
    errno = 0;
    return gpiod_line_request_set_values(m_device->request, values.data()) == 0 ? 0 : lastErrno();
}
