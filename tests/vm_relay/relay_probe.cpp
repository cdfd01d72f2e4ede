// For the relay test machine, through Out32 of the libvb32io.so on the
// loader path (the relay build):
//   relay_probe other     writes to a port other than the data port, as a
//                         program that got the address wrong would, and says
//                         what Out32Error says
//   relay_probe cost N    times the first write (which finds and opens the
//                         board), then N writes of the chase's values at
//                         10 ms, as the chase thread makes them, and the
//                         library's end (the last value sent); for the
//                         figures, which nothing checks
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// When main returned; the library's port ends after that, and before the
// handler below, registered before the library's first write.
Clock::time_point returned;

void sayEnd()
{
    std::printf("@@ cost-end %.0f\n", microseconds(Clock::now() - returned));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    void *library = dlopen("libvb32io.so", RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "relay_probe: %s\n", dlerror());
        return 2;
    }
    auto out32 = reinterpret_cast<void (*)(short, short)>(dlsym(library, "Out32"));
    auto error = reinterpret_cast<const char *(*)()>(dlsym(library, "Out32Error"));
    if (!out32 || !error)
        return 2;
    if (std::strcmp(argv[1], "other") == 0) {
        for (const short value : {1, 2, 4, 0xff})
            out32(889, value);
        const char *said = error();
        std::fprintf(stderr, "vireluce: %s\n", said ? said : "no error");
        return said ? 1 : 0;
    }
    if (std::strcmp(argv[1], "cost") != 0 || argc != 3)
        return 2;
    const int count = std::atoi(argv[2]);
    std::atexit(sayEnd);
    Clock::time_point start = Clock::now();
    out32(888, 0);
    const double first = microseconds(Clock::now() - start);
    std::vector<double> writes;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count && !error(); ++i) {
        next.tv_nsec += 10'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        start = Clock::now();
        out32(888, static_cast<short>(1 << (i % 8)));
        writes.push_back(microseconds(Clock::now() - start));
    }
    if (const char *said = error()) {
        std::fprintf(stderr, "vireluce: %s\n", said);
        return 1;
    }
    std::sort(writes.begin(), writes.end());
    const auto at = [&](double share) { return writes[static_cast<std::size_t>(share * (writes.size() - 1))]; };
    std::printf("@@ cost-first %.0f\n@@ cost-writes %.1f %.1f %.1f\n", first, at(0.5), at(0.99), writes.back());
    returned = Clock::now();
    return 0;
}
