// Plays the program's part for the DMX tests' stand-ins for olad: binds
// libvb32io.so as Vireluce does (dlopen by its bare name, then Out32 and
// Out32Error), writes 0 as the load step does, then the chase pattern 1, 2,
// 4 ... 128, 1, one value each PERIOD_MS, asking Out32Error after every
// write as the program does. A reported fault ends it with status 1, as in
// the program, once it has said "@@ error MESSAGE".
//   dmx_writer WRITES PERIOD_MS [IDLE_MS]
// WRITES 0 writes the 0 alone and ends; PERIOD_MS 0 writes back to back;
// IDLE_MS is how long it runs on after its last write, writing nothing, as
// the program does with the chase stopped (0 when not given).
// With IDLE_MS, it says "@@ idle-wake-ups N": how often its threads slept
// in that time (their voluntary context switches).
// Before it ends it says "@@ rss-kb FIRST LAST": its resident memory once
// the link has run for a second, past the answers of its first write (or
// at its end, if it ends sooner), and at its end; "@@ rss-kb unmeasured"
// when it is built with AddressSanitizer or ThreadSanitizer.
#include "tests/address_sanitizer.h"
#include "vb32io/vb32io.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

long residentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// All its threads' voluntary context switches so far.
long wakeUps()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

} // namespace

int main(int argc, char **argv)
{
    // Its own output's buffer, set aside now: stdio would allocate it at
    // the first line, a fault's, which comes after the first measurement.
    static char output[BUFSIZ];
    std::setvbuf(stdout, output, _IOLBF, sizeof output);
    const int writes = argc > 1 ? std::atoi(argv[1]) : 100;
    const int period = argc > 2 ? std::atoi(argv[2]) : 10;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 0;
    void *library = dlopen("libvb32io.so", RTLD_NOW | RTLD_LOCAL);
    auto out32 = library ? reinterpret_cast<decltype(&Out32)>(dlsym(library, "Out32")) : nullptr;
    auto out32Error = library ? reinterpret_cast<decltype(&Out32Error)>(dlsym(library, "Out32Error")) : nullptr;
    if (!out32 || !out32Error) {
        std::printf("@@ error %s\n", dlerror());
        return 2;
    }
    long first = -1;
    auto ended = [&first] {
#if defined(VIRELUCE_ADDRESS_SANITIZER) || defined(VIRELUCE_THREAD_SANITIZER)
        // AddressSanitizer holds freed memory back, and ThreadSanitizer's
        // history of accesses grows: resident memory grows under either.
        std::printf("@@ rss-kb unmeasured\n");
#else
        const long last = residentKb();
        std::printf("@@ rss-kb %ld %ld\n", first < 0 ? last : first, last);
#endif
        std::fflush(stdout);
    };
    auto write = [&](short value) {
        out32(VB32IO_DATA_PORT, value);
        if (const char *error = out32Error()) {
            std::printf("@@ error %s\n", error);
            ended();
            std::exit(1);
        }
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    write(0);
    Clock::time_point next = Clock::now();
    for (int i = 0; i < writes; ++i) {
        if (first < 0 && Clock::now() - start >= std::chrono::seconds(1))
            first = residentKb();
        next += std::chrono::milliseconds(period);
        std::this_thread::sleep_until(next);
        write(static_cast<short>(1 << (i % 8)));
    }
    std::printf("@@ wrote %d\n", writes);
    if (idle > 0) {
        const long before = wakeUps();
        std::this_thread::sleep_for(std::chrono::milliseconds(idle));
        std::printf("@@ idle-wake-ups %ld\n", wakeUps() - before);
    }
    ended();
    return 0;
}
