// Plays the program's part in the GPIO test machine: binds libvb32io.so as
// Vireluce does (dlopen by its bare name, then Out32 and Out32Error), writes
// 0 as the load step does, then the chase pattern 1, 2, 4 ... 128, 1 at each
// tick of a 100 ms timer, asking Out32Error after every write as the
// program does. A reported fault ends it with status 1, as in the program.
// The DMX test runs it on the host too, for a last write right before the
// end.
//   guest_gpio TICKS [PORT]
#include "vb32io/vb32io.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Out32Fn = decltype(&Out32);
using Out32ErrorFn = decltype(&Out32Error);

void say(const char *key, const char *text)
{
    std::printf("@@ %s %s\n", key, text);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 9;
    const auto port = static_cast<short>(argc > 2 ? std::atoi(argv[2]) : 888);
    void *library = dlopen("libvb32io.so", RTLD_NOW | RTLD_LOCAL);
    auto out32 = library ? reinterpret_cast<Out32Fn>(dlsym(library, "Out32")) : nullptr;
    auto out32Error = library ? reinterpret_cast<Out32ErrorFn>(dlsym(library, "Out32Error")) : nullptr;
    if (!out32 || !out32Error) {
        say("error", dlerror());
        return 2;
    }
    auto write = [&](short value) {
        out32(port, value);
        if (const char *error = out32Error()) {
            say("error", error);
            std::exit(1);
        }
    };

    write(0);
    short pattern = 1;
    // Each tick sleeps to an absolute time (TIMER_ABSTIME), so that the ticks
    // do not drift, as the program's timerfd's do not: that takes the raw
    // clock, not steady_clock.
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int tick = 1; tick <= ticks; ++tick) {
        next.tv_nsec += 100'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        write(pattern);
        pattern = static_cast<short>(pattern * 2 == 256 ? 1 : pattern * 2);
    }
    // Said before the library's end, which may wait for its last write.
    say("ticks", std::to_string(ticks).c_str());
    return 0;
}
