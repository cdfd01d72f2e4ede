/*
 * Turns limits reported by the kernel and RealtimeKit into values to ask for, by clamping them to
 * the wanted constants. An empty optional tells the caller that this request is not worth making.
 * The functions keep no state.
 */
#include "chase/realtime_policy.h"

#include <algorithm>

namespace realtime {

int directPriority(std::uint64_t rtprioLimit)
{
    if (rtprioLimit == 0)
        return WantedPriority;
    return int(std::min<std::uint64_t>(rtprioLimit, WantedPriority));
}

std::optional<int> realtimeKitPriority(long long maxRealtimePriority)
{
    if (maxRealtimePriority < 1)
        return std::nullopt;
    return int(std::min<long long>(maxRealtimePriority, WantedPriority));
}

std::optional<int> realtimeKitNice(long long minNiceLevel)
{
    if (minNiceLevel >= 0)
        return std::nullopt;
    return int(std::max<long long>(minNiceLevel, WantedNice));
}

std::optional<CpuLimit> runawayLimits(CpuLimit current, long long allowedMaxUs)
{
    // A negative value cast to unsigned below would turn huge and drop out of the minimum.
    if (allowedMaxUs <= 0)
        return std::nullopt;
    const std::uint64_t hard = std::min({current.hard, std::uint64_t(allowedMaxUs), RuntimeMaxUs});
    if (hard < RuntimeMinUs)
        return std::nullopt;
    return CpuLimit{hard / 2, hard};
}

std::chrono::seconds retryDelay(Demotion why, int earlierDemotions)
{
    using std::chrono::seconds;
    // Runaway waits go 10, 20, 40 s and so on up to 640 s; silent ones 310, 620, 1240, then 2480
    // s.
    const int doublings = std::clamp(earlierDemotions, 0, 6);
    if (why == Demotion::Silent)
        return seconds(310) * (1 << std::min(doublings, 3));
    return seconds(10) * (1 << doublings);
}

} // namespace realtime
