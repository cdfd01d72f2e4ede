// Helpers for the GPIO test machine, on the libgpiod of the release under
// test (built with LIBGPIOD_V2 for 2.x's API):
//   gpio_probe read CHIP                        prints lines 0 to 7 as one value
//                                               (bit k: line k), leaving them as
//                                               they are: no direction is set
//   gpio_probe hold CHIP OFFSET SECONDS NAME    holds one line under the name
//                                               NAME, as another program would
#include <gpiod.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned Offsets[8] = {0, 1, 2, 3, 4, 5, 6, 7};

#ifdef LIBGPIOD_V2
// Requests offsets as they are under consumer: the request, or null.
gpiod_line_request *requestAsIs(const char *path, const unsigned *offsets, size_t count, const char *consumer)
{
    gpiod_chip *chip = gpiod_chip_open(path);
    gpiod_line_settings *settings = gpiod_line_settings_new();
    gpiod_line_config *lines = gpiod_line_config_new();
    gpiod_request_config *config = gpiod_request_config_new();
    if (!chip || !settings || !lines || !config
        || gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_AS_IS) != 0
        || gpiod_line_config_add_line_settings(lines, offsets, count, settings) != 0)
        return nullptr;
    gpiod_request_config_set_consumer(config, consumer);
    return gpiod_chip_request_lines(chip, config, lines);
}

bool readLines(const char *path, int values[8])
{
    gpiod_line_request *request = requestAsIs(path, Offsets, 8, "probe");
    gpiod_line_value got[8];
    if (!request || gpiod_line_request_get_values(request, got) != 0)
        return false;
    for (int i = 0; i < 8; ++i)
        values[i] = got[i] == GPIOD_LINE_VALUE_ACTIVE;
    return true;
}

bool holdLine(const char *path, unsigned offset, const char *name)
{
    return requestAsIs(path, &offset, 1, name) != nullptr;
}
#else
bool readLines(const char *path, int values[8])
{
    gpiod_chip *chip = gpiod_chip_open(path);
    const gpiod_line_request_config asIs{"probe", GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
    gpiod_line_bulk bulk;
    return chip && gpiod_chip_get_lines(chip, const_cast<unsigned *>(Offsets), 8, &bulk) == 0
           && gpiod_line_request_bulk(&bulk, &asIs, nullptr) == 0 && gpiod_line_get_value_bulk(&bulk, values) == 0;
}

bool holdLine(const char *path, unsigned offset, const char *name)
{
    gpiod_chip *chip = gpiod_chip_open(path);
    gpiod_line *line = chip ? gpiod_chip_get_line(chip, offset) : nullptr;
    const gpiod_line_request_config named{name, GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
    return line && gpiod_line_request(line, &named, 0) == 0;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
        int values[8] = {};
        if (!readLines(argv[2], values)) {
            std::perror("read");
            return 2;
        }
        int value = 0;
        for (int i = 0; i < 8; ++i)
            value |= values[i] << i;
        std::printf("%d\n", value);
        return 0;
    }
    if (argc == 6 && std::strcmp(argv[1], "hold") == 0) {
        if (!holdLine(argv[2], static_cast<unsigned>(std::atoi(argv[3])), argv[5])) {
            std::perror("hold");
            return 2;
        }
        std::printf("@@ holding\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(argv[4])));
        return 0;
    }
    std::fprintf(stderr, "usage: gpio_probe read CHIP | hold CHIP OFFSET SECONDS NAME\n");
    return 2;
}
