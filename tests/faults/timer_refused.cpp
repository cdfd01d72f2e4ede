// Preloaded into the program, a machine whose timers cannot be armed:
// timerfd_settime refuses every setting that arms a timer (EINVAL) and
// disarms as usual.
#include <dlfcn.h>
#include <sys/timerfd.h>

#include <cerrno>

extern "C" __attribute__((visibility("default"))) int timerfd_settime(int fd, int flags, const itimerspec *setting,
                                                                     itimerspec *old)
{
    using Routine = int (*)(int, int, const itimerspec *, itimerspec *);
    static const auto real = reinterpret_cast<Routine>(dlsym(RTLD_NEXT, "timerfd_settime"));
    if (setting && (setting->it_value.tv_sec != 0 || setting->it_value.tv_nsec != 0)) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, flags, setting, old);
}
