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
//   relay_probe misbehave N
//                         as a program meets a board that misbehaves: the
//                         first write timed, then the chase's values at
//                         10 ms, N at most, ending 20 writes after the port
//                         has failed; says what Out32Error says (and whether
//                         it said the same after), the moment it was first
//                         seen (CLOCK_MONOTONIC, as the boards' logs), and,
//                         from a parent that waits for it, how long the
//                         process took to end once main had returned and
//                         the CPU time it took in all
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The next 10 ms tick after next.
void sleepToNextTick(timespec &next)
{
    next.tv_nsec += 10'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

using Out32Function = void (*)(short, short);
using ErrorFunction = const char *(*)();

int misbehave(Out32Function out32, ErrorFunction error, int count, int ended)
{
    std::atexit(sayEnd);
    const Clock::time_point start = Clock::now();
    out32(888, 0);
    std::printf("@@ first-us %.0f\n", microseconds(Clock::now() - start));
    std::string told;
    int after = 0;
    bool same = true;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count && after < 20; ++i) {
        if (const char *said = error()) {
            if (told.empty()) {
                told = said;
                std::printf("@@ told-at %.6f\n@@ told-after %d\n", monotonicSeconds(), i);
            }
            same = same && told == said;
            ++after;
        }
        sleepToNextTick(next);
        out32(888, static_cast<short>(1 << (i % 8)));
    }
    if (!told.empty())
        std::fprintf(stderr, "vireluce: %s\n", told.c_str());
    std::printf("@@ told-same %d\n", same ? 1 : 0);
    std::fflush(nullptr);
    returned = Clock::now();
    // The parent times the end from here.
    [[maybe_unused]] auto w = write(ended, "e", 1);
    return told.empty() ? 0 : 1;
}

// Runs the writes in a child, and times its end from outside.
int misbehaveWatched(Out32Function out32, ErrorFunction error, int count)
{
    int ended[2];
    if (pipe(ended) != 0)
        return 2;
    std::fflush(nullptr);
    const Clock::time_point born = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        close(ended[0]);
        return misbehave(out32, error, count, ended[1]);
    }
    close(ended[1]);
    char byte;
    const bool returnedFromMain = read(ended[0], &byte, 1) == 1;
    const Clock::time_point endBegan = Clock::now();
    int status = 0;
    rusage used{};
    wait4(child, &status, 0, &used);
    const Clock::time_point gone = Clock::now();
    const auto cpu = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    std::printf("@@ end-us %.0f\n@@ life-ms %.0f\n@@ cpu-ms %.0f\n",
                returnedFromMain ? microseconds(gone - endBegan) : -1.0, microseconds(gone - born) / 1e3,
                cpu(used.ru_utime) + cpu(used.ru_stime));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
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
    auto out32 = reinterpret_cast<Out32Function>(dlsym(library, "Out32"));
    auto error = reinterpret_cast<ErrorFunction>(dlsym(library, "Out32Error"));
    if (!out32 || !error)
        return 2;
    if (std::strcmp(argv[1], "misbehave") == 0 && argc == 3)
        return misbehaveWatched(out32, error, std::atoi(argv[2]));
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
        sleepToNextTick(next);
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
