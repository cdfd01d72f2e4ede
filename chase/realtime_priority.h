// Real-time priority for the chase thread, so that the chase keeps time on a
// busy machine, asked without root where the system allows it:
//   1. directly, SCHED_RR within the user's RLIMIT_RTPRIO (limits.d);
//   2. else from RealtimeKit on the system bus, as audio programs do;
//   3. else a raised nice level from RealtimeKit; else nothing.
// The GUI thread keeps its normal priority. Nothing is shown to the user;
// with VIRELUCE_DEBUG_RT=1 in the environment each outcome is one line on
// stderr.
//
// A real-time thread must never take a core: before asking, the CPU time a
// thread may run under a real-time policy without sleeping is limited
// (RLIMIT_RTTIME); at the soft limit SIGXCPU drops the chase thread to
// SCHED_OTHER, long before the hard limit would kill the program, and it is
// asked for again later. A demotion by anything else (RealtimeKit's
// watchdog) is noticed too, and the chase carries on at normal priority.
// Children inherit no real-time priority (SCHED_RESET_ON_FORK).
#pragma once

#include "chase/realtime_policy.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <optional>
#include <sys/types.h>

class RealtimePriority : public QObject {
    Q_OBJECT
public:
    enum class Route { NotAsked, Asking, None, Direct, RealtimeKit, HighPriority };

    explicit RealtimePriority(QObject *parent = nullptr);

    // Asks for thread, a thread of this process, from the calling thread's
    // event loop: RealtimeKit's answers come later, through it.
    void request(pid_t thread);
    // Called after each chase tick: notices a demotion, and asks again when due.
    void watch();

    Route route() const { return m_route; }
    // What the last request or demotion came to, as the debug line says it.
    QString outcome() const { return m_outcome; }

private:
    bool setRunawayLimits(long long allowedMaxUs);
    bool isRealtime() const;
    void askRealtimeKit();
    void propertiesRead(const QVariantMap &properties);
    void askHighPriority(long long minNice);
    class QDBusPendingCallWatcher *call(const char *method, const QVariant &priority);
    void settle(Route route, const QString &how);
    void demoted(realtime::Demotion why);

    Route m_route = Route::NotAsked;
    pid_t m_thread = 0;
    QStringList m_refusals;
    QString m_outcome;
    QString m_limits;
    int m_ticksSinceCheck = 0;
    int m_demotions = 0;
    std::optional<std::chrono::steady_clock::time_point> m_askAgainAt;
};
