// Real-time priority for the GUI thread, so that the chase keeps time on a
// busy machine, asked without root where the system allows it:
//   1. directly, SCHED_RR within the user's RLIMIT_RTPRIO (limits.d);
//   2. else from RealtimeKit on the system bus, as audio programs do;
//   3. else a raised nice level from RealtimeKit; else nothing.
// Nothing is shown to the user; with VIRELUCE_DEBUG_RT=1 in the environment
// each outcome is one line on stderr.
//
// A real-time GUI thread must never take a core: before asking, the CPU time
// it may run without sleeping is limited (RLIMIT_RTTIME); at the soft limit
// SIGXCPU drops it to SCHED_OTHER, long before the hard limit would kill the
// program, and it asks again later. A demotion by anything else (RealtimeKit's
// watchdog) is noticed on a later tick, and the chase carries on at normal
// priority. Children inherit no real-time priority (SCHED_RESET_ON_FORK).
#pragma once

#include "main_window/realtime_policy.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <optional>
#include <sys/types.h>

class QDBusPendingCallWatcher;
class QWidget;

class RealtimePriority : public QObject {
    Q_OBJECT
public:
    enum class Route { NotAsked, Asking, None, Direct, RealtimeKit, HighPriority };

    explicit RealtimePriority(QObject *parent = nullptr);

    // Asks once window has painted itself for the first time: start-up's
    // fonts and first paints are not worth real-time priority.
    void requestAfterFirstPaint(QWidget *window);
    // Asks now, for the calling thread, which must be the GUI thread. The
    // answer may come later, from the event loop: settled() then.
    void request();
    // Called on each chase tick: notices a demotion, and asks again when due.
    void watch();

    Route route() const { return m_route; }
    // What the last request or demotion came to, as the debug line says it.
    QString outcome() const { return m_outcome; }

signals:
    void settled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool setRunawayLimits(long long allowedMaxUs);
    bool isRealtime() const;
    void askRealtimeKit();
    void readProperty(const char *name, long long *into);
    void propertyRead();
    void askRealtime();
    void askHighPriority();
    QDBusPendingCallWatcher *call(const char *method, int priority);
    void settle(Route route, const QString &how);
    void demoted(realtime::Demotion why);

    Route m_route = Route::NotAsked;
    pid_t m_thread = 0;
    QStringList m_refusals;
    QString m_outcome;
    QString m_limits;
    int m_propertiesDue = 0;
    long long m_maxPriority = 0;
    long long m_runtimeMaxUs = 0;
    long long m_minNice = 0;
    int m_ticksSinceCheck = 0;
    int m_demotions = 0;
    std::optional<std::chrono::steady_clock::time_point> m_askAgainAt;
};
