// Helpers for the GPIO test machine, on libgpiod:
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

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gpio_probe read CHIP | hold CHIP OFFSET SECONDS NAME\n");
        return 2;
    }
    gpiod_chip *chip = gpiod_chip_open(argv[2]);
    if (!chip) {
        std::perror(argv[2]);
        return 2;
    }
    const gpiod_line_request_config asIs{"probe", GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
    if (std::strcmp(argv[1], "read") == 0) {
        unsigned offsets[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        gpiod_line_bulk bulk;
        int values[8] = {};
        if (gpiod_chip_get_lines(chip, offsets, 8, &bulk) != 0 || gpiod_line_request_bulk(&bulk, &asIs, nullptr) != 0
            || gpiod_line_get_value_bulk(&bulk, values) != 0) {
            std::perror("read");
            return 2;
        }
        int value = 0;
        for (int i = 0; i < 8; ++i)
            value |= values[i] << i;
        std::printf("%d\n", value);
        return 0;
    }
    if (std::strcmp(argv[1], "hold") == 0 && argc == 6) {
        gpiod_line *line = gpiod_chip_get_line(chip, static_cast<unsigned>(std::atoi(argv[3])));
        const gpiod_line_request_config named{argv[5], GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
        if (!line || gpiod_line_request(line, &named, 0) != 0) {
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
