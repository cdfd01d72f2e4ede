// Times the DMX build on the DMX test's olad, for the figures in
// docs/development.md (never checked: a test machine's timings vary):
//   dmx_cost WRITES PERIOD_MS
// binds libvb32io.so as Vireluce does, writes 0 (the first write, which
// connects), then the chase pattern every PERIOD_MS, each write timed on
// steady_clock; then it ends, and the library's end, which waits for olad's
// answer to the last frame, is timed from the return of main.
#include "vb32io/vb32io.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point returned;

double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Registered before the library is bound, so run after its end.
void afterTheLibrary()
{
    std::printf("@@ end-us %.0f\n", microseconds(Clock::now() - returned));
}

} // namespace

int main(int argc, char **argv)
{
    const int writes = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int period = argc > 2 ? std::atoi(argv[2]) : 10;
    std::atexit(afterTheLibrary);
    void *library = dlopen("libvb32io.so", RTLD_NOW | RTLD_LOCAL);
    auto out32 = library ? reinterpret_cast<decltype(&Out32)>(dlsym(library, "Out32")) : nullptr;
    auto out32Error = library ? reinterpret_cast<decltype(&Out32Error)>(dlsym(library, "Out32Error")) : nullptr;
    if (!out32 || !out32Error)
        return 2;
    auto timed = [&](short value) {
        const Clock::time_point start = Clock::now();
        out32(VB32IO_DATA_PORT, value);
        const Clock::duration spent = Clock::now() - start;
        if (const char *error = out32Error()) {
            std::printf("@@ error %s\n", error);
            std::exit(1);
        }
        return microseconds(spent);
    };
    std::printf("@@ first-write-us %.0f\n", timed(0));
    std::vector<double> spent;
    Clock::time_point next = Clock::now();
    for (int i = 0; i < writes; ++i) {
        next += std::chrono::milliseconds(period);
        std::this_thread::sleep_until(next);
        spent.push_back(timed(static_cast<short>(1 << (i % 8))));
    }
    std::sort(spent.begin(), spent.end());
    const auto at = [&](double share) { return spent[static_cast<std::size_t>(share * (spent.size() - 1))]; };
    std::printf("@@ write-us median %.1f p99 %.1f max %.1f\n", at(0.5), at(0.99), spent.back());
    std::fflush(stdout);
    returned = Clock::now();
    return 0;
}
