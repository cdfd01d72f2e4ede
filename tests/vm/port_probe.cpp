// Helpers for the test machine, working on a port through ppdev:
//   port_probe read DEVICE         prints the data register (a read, no write)
//   port_probe hold DEVICE UNTIL   claims the port, shared as most programs do, until the
//                                  file UNTIL exists; then says how long the release took
//   port_probe mark N              writes N to the debug port 0xe9, where qemu's trace
//                                  shows it among the port writes (root only)
//   port_probe cost DEVICE N       times N writes through Out32 of libvb32io.so (the
//                                  hardware build) against N bare PPWDATA ioctls, in
//                                  rounds; then the parts of Out32's own work: a coarse
//                                  clock read and a PPGETMODES ioctl
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr unsigned short DebugPort = 0xe9;

using Clock = std::chrono::steady_clock;

int openClaimed(const char *device)
{
    const int fd = open(device, O_RDWR);
    if (fd < 0 || ioctl(fd, PPCLAIM) != 0) {
        std::perror(device);
        std::exit(2);
    }
    return fd;
}

void release(int fd)
{
    ioctl(fd, PPRELEASE);
    close(fd);
}

double nanosecondsPerCall(long n, auto &&call)
{
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i)
        call(static_cast<unsigned char>(1u << (i % 8)));
    const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    return spent.count() / static_cast<double>(n);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int hold(const char *device, const char *until)
{
    const int fd = openClaimed(device);
    std::printf("@@ holding %s\n", device);
    std::fflush(stdout);
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    while (access(until, F_OK) != 0 && Clock::now() < giveUp)
        usleep(10'000);
    if (access(until, F_OK) != 0)
        std::printf("@@ hold-gave-up waiting for %s\n", until);
    const auto start = Clock::now();
    ioctl(fd, PPRELEASE);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    close(fd);
    std::printf("@@ release-us %lld\n", static_cast<long long>(took.count()));
    return 0;
}

// Rounds of bare writes and of writes through the library, in turn, so
// that a slow spell of the emulator falls on both; the library is unloaded
// after each round, which releases the port for the next bare round.
int cost(const char *device, long n)
{
    constexpr int Rounds = 7;
    std::vector<double> bare, library, check, clock;
    for (int round = 0; round < Rounds; ++round) {
        const int fd = openClaimed(device);
        bare.push_back(nanosecondsPerCall(n, [fd](unsigned char v) { ioctl(fd, PPWDATA, &v); }));
        check.push_back(nanosecondsPerCall(n / 4, [fd](unsigned char) {
            unsigned int modes = 0;
            ioctl(fd, PPGETMODES, &modes);
        }));
        release(fd);
        // The very clock read that the hardware build's Out32 makes.
        clock.push_back(nanosecondsPerCall(n, [](unsigned char) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        }));

        void *handle = dlopen("libvb32io.so", RTLD_NOW | RTLD_LOCAL);
        auto out32 = handle ? reinterpret_cast<void (*)(short, short)>(dlsym(handle, "Out32")) : nullptr;
        auto out32Error = handle ? reinterpret_cast<const char *(*)()>(dlsym(handle, "Out32Error")) : nullptr;
        if (!out32 || !out32Error) {
            std::fprintf(stderr, "no Out32: %s\n", dlerror());
            return 2;
        }
        out32(888, 0); // opens and claims the port: not part of the cost of a write
        library.push_back(nanosecondsPerCall(n, [out32](unsigned char v) { out32(888, v); }));
        if (const char *error = out32Error()) {
            std::fprintf(stderr, "Out32: %s\n", error);
            return 2;
        }
        dlclose(handle);
    }
    for (int round = 0; round < Rounds; ++round)
        std::printf("@@ cost-round %.0f %.0f\n", library[round], bare[round]);
    std::printf("@@ cost-parts %.0f %.0f\n", median(clock), median(check));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "read" && argc == 3) {
        const int fd = openClaimed(argv[2]);
        unsigned char data = 0;
        if (ioctl(fd, PPRDATA, &data) != 0) {
            std::perror("PPRDATA");
            return 2;
        }
        release(fd);
        std::printf("%u\n", data);
        return 0;
    }
    if (command == "hold" && argc == 4)
        return hold(argv[2], argv[3]);
    if (command == "mark" && argc == 3) {
        if (ioperm(DebugPort, 1, 1) != 0) {
            std::perror("ioperm");
            return 2;
        }
        outb(static_cast<unsigned char>(std::atoi(argv[2])), DebugPort);
        return 0;
    }
    if (command == "cost" && argc == 4)
        return cost(argv[2], std::atol(argv[3]));
    std::fprintf(stderr, "usage: port_probe read DEVICE | hold DEVICE UNTIL | mark N | cost DEVICE N\n");
    return 2;
}
