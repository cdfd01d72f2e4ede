// Helpers for the test machine, working on /dev/parport0 through ppdev:
//   port_probe read        prints the data register (a read, no write)
//   port_probe hold S      claims the port for S seconds, as another program would
//   port_probe cost N      times N writes through Out32 of libvb32io.so
//                          (hardware build) against N raw PPWDATA ioctls
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int openClaimed()
{
    const int fd = open("/dev/parport0", O_RDWR);
    if (fd < 0 || ioctl(fd, PPCLAIM) != 0) {
        std::perror("/dev/parport0");
        std::exit(2);
    }
    return fd;
}

double nanosecondsPerCall(long n, auto &&call)
{
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i)
        call(static_cast<unsigned char>(1u << (i % 8)));
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(n);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "read") == 0) {
        const int fd = openClaimed();
        unsigned char data = 0;
        if (ioctl(fd, PPRDATA, &data) != 0) {
            std::perror("PPRDATA");
            return 2;
        }
        ioctl(fd, PPRELEASE);
        close(fd);
        std::printf("%u\n", data);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
        const int fd = openClaimed();
        std::printf("@@ holding\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        ioctl(fd, PPRELEASE);
        close(fd);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "cost") == 0) {
        const long n = std::atol(argv[2]);
        const int fd = openClaimed();
        const double raw = nanosecondsPerCall(n, [fd](unsigned char v) { ioctl(fd, PPWDATA, &v); });
        ioctl(fd, PPRELEASE);
        close(fd);

        void *library = dlopen("libvb32io.so", RTLD_NOW);
        auto out32 = library ? reinterpret_cast<void (*)(short, short)>(dlsym(library, "Out32")) : nullptr;
        if (!out32) {
            std::fprintf(stderr, "no Out32: %s\n", dlerror());
            return 2;
        }
        out32(888, 0); // opens and claims the port: not part of the cost of a write
        const double bound = nanosecondsPerCall(n, [out32](unsigned char v) { out32(888, v); });
        std::printf("%.0f %.0f\n", bound, raw);
        return 0;
    }
    std::fprintf(stderr, "usage: port_probe read | hold S | cost N\n");
    return 2;
}
