/*
 * Wraps one libgpiod chip handle: finds the chip devices, opens one, reads its names and drives
 * eight lines as a group. open must succeed before seen, lineNames, request or use, since these
 * pass the handle straight to libgpiod. set works only after a successful request. open, request
 * and set return 0 or an errno value, and the line handles last only until the destructor closes
 * the chip.
 */
#include "vb32io/gpio/gpio_chip.h"

#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace {

// Gives EIO when a failed call left errno at 0, because callers read 0 as success. They clear
// errno before the call, so that an older error is not reported in its place.
int lastErrno()
{
    return errno != 0 ? errno : EIO;
}

} // namespace

GpioChip::~GpioChip()
{
    if (m_chip)
        gpiod_chip_close(m_chip);
}

std::vector<std::string> GpioChip::devices()
{
    // The number is kept beside the path so that the sort is numeric: gpiochip2 comes before
    // gpiochip10.
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        // A file name holds no slash, so a path here means gpiochip and a number; the offset can
        // be dereferenced unchecked.
        if (const std::optional<std::string> path = gpioChipPath(name); path && name != "gpiochip")
            found.emplace_back(*gpioLineOffset(name.substr(8)), *path);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto &[number, path] : found)
        paths.push_back(std::move(path));
    return paths;
}

int GpioChip::open(const std::string &path)
{
    errno = 0;
    m_chip = gpiod_chip_open(path.c_str());
    return m_chip ? 0 : lastErrno();
}

GpioChipSeen GpioChip::seen() const
{
    return {gpiod_chip_name(m_chip), gpiod_chip_label(m_chip), gpiod_chip_num_lines(m_chip)};
}

std::vector<std::string> GpioChip::lineNames() const
{
    std::vector<std::string> names(gpiod_chip_num_lines(m_chip));
    for (unsigned offset = 0; offset < names.size(); ++offset)
        if (gpiod_line *line = gpiod_chip_get_line(m_chip, offset))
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
        m_lines[i] = gpiod_chip_get_line(m_chip, offsets[i]);
        if (!m_lines[i])
            return lastErrno();
        gpiod_line_bulk_add(&bulk, m_lines[i]);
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
        // The first step already holds all eight lines, so they must be given back when the second
        // fails.
        gpiod_line_release_bulk(&bulk);
        return err;
    }
    m_requested = true;
    return 0;
}

GpioChip::LineUse GpioChip::use(unsigned offset) const
{
    gpiod_line *line = gpiod_chip_get_line(m_chip, offset);
    // libgpiod keeps line info from an earlier look; the update fetches the present holder. On
    // failure the line counts as unused.
    if (!line || gpiod_line_update(line) != 0)
        return {};
    const char *consumer = gpiod_line_consumer(line);
    return {gpiod_line_is_used(line), consumer ? consumer : ""};
}

int GpioChip::set(const std::array<int, GpioLineCount> &levels)
{
    if (!m_requested)
        return EINVAL;
    gpiod_line_bulk bulk;
    gpiod_line_bulk_init(&bulk);
    for (gpiod_line *line : m_lines)
        gpiod_line_bulk_add(&bulk, line);
    errno = 0;
    return gpiod_line_set_value_bulk(&bulk, levels.data()) == 0 ? 0 : lastErrno();
}
