// The chase timer: a periodic timer with a Qt face that keeps time on
// CLOCK_MONOTONIC. A QTimer, even a precise one, wanders by most of a
// millisecond at short periods; a timerfd keeps absolute deadlines, so the
// ticks neither jitter much nor drift.
#pragma once

#include <QObject>

#include <atomic>
#include <mutex>
#include <system_error>

class QSocketNotifier;

class ChaseTimer : public QObject {
    Q_OBJECT
public:
    explicit ChaseTimer(QObject *parent = nullptr);
    ~ChaseTimer() override;

    // Period in whole milliseconds; 0 (or less) leaves the timer idle. Every
    // setting cancels the pending tick: the next one comes a full period
    // later. Any thread may set it: once this returns, a timeout() that was
    // running has finished and none due under the old setting will start.
    // A timer that cannot be armed is left idle and the error returned.
    std::error_code setPeriod(int milliseconds);
    int period() const { return m_period; }

signals:
    // Emitted on the timer's own thread. Ticks missed while the thread was
    // busy are merged, and so is one that falls due while a tick runs the
    // event loop: a timeout() never runs inside another.
    void timeout();

private:
    void expired();

    int m_fd = -1;
    std::atomic<int> m_period = 0;
    // Held by each tick and by each setting; a tick may set the period.
    std::recursive_mutex m_lock;
    bool m_ticking = false;
    QSocketNotifier *m_notifier = nullptr;
};
