// The choices behind real-time priority for the chase thread, free of any
// system call: which priority to ask for, which CPU-time limits to set
// first, and how long to wait before asking again after a demotion.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace realtime {

// Above every normal thread and the desktop's own, below the audio servers
// (which ask for more) and below RealtimeKit's own canary (21).
inline constexpr int WantedPriority = 10;
// The nice level asked for when real-time is refused.
inline constexpr int WantedNice = -10;

// Limits on CPU time run under a real-time policy without sleeping, in µs
// (RLIMIT_RTTIME); UINT64_MAX stands for RLIM_INFINITY. The soft limit sends
// SIGXCPU, the hard one kills.
struct CpuLimit {
    std::uint64_t soft;
    std::uint64_t hard;
    bool operator==(const CpuLimit &) const = default;
};
inline constexpr std::uint64_t Unlimited = UINT64_MAX;

// The hard limit set when nothing asks for a lower one: a tick takes a few
// microseconds and then the thread sleeps, so only a thread that has run
// away (a port library stuck in a loop) spends this long without sleeping.
inline constexpr std::uint64_t RuntimeMaxUs = 200'000;
// The kernel counts that time in whole scheduler ticks of up to 10 ms: below
// two of them, a tick that a clock interrupt happens to catch could already
// count as past the soft limit.
inline constexpr std::uint64_t RuntimeMinUs = 20'000;

// The priority to ask sched_setscheduler for, given the soft RLIMIT_RTPRIO:
// at most the limit. With a limit of 0 only a privileged thread may have any
// priority at all, so the wanted one is asked and the kernel decides.
int directPriority(std::uint64_t rtprioLimit);

// The priority to ask RealtimeKit for, given its MaxRealtimePriority; none
// if it allows no real-time priority at all.
std::optional<int> realtimeKitPriority(long long maxRealtimePriority);

// The nice level to ask RealtimeKit for, given its MinNiceLevel; none if it
// allows no level above normal.
std::optional<int> realtimeKitNice(long long minNiceLevel);

// The CPU-time limits to set before asking, from the current ones and the
// largest hard limit allowed (RealtimeKit's RTTimeUSecMax; RuntimeMaxUs when
// nothing else asks): the hard limit at most that, RuntimeMaxUs and the
// current hard limit, which a user cannot raise; the soft one at half of it,
// so that SIGXCPU comes well before the kill. None if that would be too
// tight (RuntimeMinUs).
std::optional<CpuLimit> runawayLimits(CpuLimit current, long long allowedMaxUs);

// Why a real-time thread lost its priority.
enum class Demotion {
    Runaway, // it ran past the soft limit and dropped itself (SIGXCPU)
    Silent,  // something else reset it, such as RealtimeKit's watchdog
};

// How long to wait before asking again. RealtimeKit refuses every request
// for five minutes after its watchdog fired; a thread that ran away waits
// longer each time it does it again.
std::chrono::seconds retryDelay(Demotion why, int earlierDemotions);

} // namespace realtime
