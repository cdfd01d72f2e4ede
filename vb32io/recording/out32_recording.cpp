// Recording port: notes every write instead of driving hardware.
#include "vb32io/recording/vb32io_recording.h"
#include "vb32io/internal/write_log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

struct Recorder {
    std::array<Vb32ioWrite, VB32IO_RECORD_CAPACITY> ring{};
    long long count = 0;
    long long failAfter = -1;
    std::atomic<void (*)()> during = nullptr;
    std::atomic<int> running = 0; // calls of Out32 under way
    mutable std::mutex lock;      // the ring, its count and the fault state
    long long reachedSinceFault = 0;
    bool failing = false;
    WriteLog log;

    Recorder()
    {
        if (const char *n = std::getenv("VB32IO_FAIL_AFTER"); n && *n)
            failAfter = std::atoll(n);
    }
};

Recorder &recorder()
{
    static Recorder instance;
    return instance;
}

} // namespace

extern "C" void Out32(short port, short value)
{
    Recorder &r = recorder();
    const long long at = WriteLog::monotonicNanoseconds();
    const bool overlapped = r.running++ > 0;
    // Once a thread: a system call on every write would weigh on the figures.
    thread_local const int thread = int(gettid());
    {
        const std::lock_guard lock(r.lock);
        if (r.failAfter >= 0 && r.reachedSinceFault >= r.failAfter)
            r.failing = true;
        const bool reached = !r.failing;
        if (reached)
            ++r.reachedSinceFault;
        r.ring[r.count % VB32IO_RECORD_CAPACITY] = {port, value, reached ? 1 : 0, at, thread,
                                                    overlapped ? 1 : 0};
        ++r.count;
        r.log.note(port, value, at, reached);
    }
    if (void (*during)() = r.during)
        during();
    --r.running;
}

// A build with VB32IO_SILENT leaves this routine out, like a port library
// that cannot tell whether its writes arrived.
#ifndef VB32IO_SILENT
extern "C" const char *Out32Error(void)
{
    Recorder &r = recorder();
    const std::lock_guard lock(r.lock);
    return r.failing ? "the recording port was told to fail (injected fault)" : nullptr;
}
#endif

extern "C" long long Vb32ioWriteCount(void)
{
    const Recorder &r = recorder();
    const std::lock_guard lock(r.lock);
    return r.count;
}

extern "C" int Vb32ioWriteAt(long long index, Vb32ioWrite *write)
{
    const Recorder &r = recorder();
    const std::lock_guard lock(r.lock);
    if (index < 0 || index >= r.count || r.count - index > VB32IO_RECORD_CAPACITY)
        return 0;
    *write = r.ring[index % VB32IO_RECORD_CAPACITY];
    return 1;
}

extern "C" void Vb32ioDuringWrite(void (*during)(void))
{
    recorder().during = during;
}
