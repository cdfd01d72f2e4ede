// The chase timer: a periodic timer with a Qt face that ticks on a thread of
// its own and keeps time on CLOCK_MONOTONIC. A QTimer, even a precise one,
// wanders by most of a millisecond at short periods; a timerfd keeps
// absolute deadlines, so the ticks neither jitter much nor drift. The thread
// sleeps in poll() on the timerfd alone, with no event loop between the
// expiry and the tick, and nothing else runs there.
#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <system_error>
#include <thread>

class ChaseTimer : public QObject {
    Q_OBJECT
public:
    explicit ChaseTimer(QObject *parent = nullptr);
    // Stops the timer and ends its thread.
    ~ChaseTimer() override;

    // Period in whole milliseconds; 0 (or less) leaves the timer idle. Every
    // setting cancels the pending tick: the next one comes a full period
    // later. Any thread may set it: once this returns, a timeout() that was
    // running has finished and none due under the old setting will start.
    // A timer that cannot be armed is left idle and the error returned.
    std::error_code setPeriod(int milliseconds);
    int period() const { return m_period; }

    // Runs work on the timer's thread, between ticks, and returns once it
    // has run. Not from the timer's thread itself.
    void runOnThread(const std::function<void()> &work);

    // The timer thread's kernel thread id, for its scheduling.
    pid_t threadId() const;

signals:
    // Emitted on the timer's thread: the work of a tick is connected with
    // Qt::DirectConnection. Ticks missed while the thread was busy are
    // merged into one, and a tick never runs inside another.
    void timeout();

private:
    void run();
    void expired();
    void runWork();

    int m_fd = -1;   // the timerfd
    int m_wake = -1; // an eventfd: work to run, or the end
    std::atomic<int> m_period = 0;
    std::atomic<pid_t> m_threadId = 0;
    // Held by each tick, each setting and each piece of work; a tick may
    // set the period.
    std::recursive_mutex m_lock;
    std::atomic<int> m_settingsWaiting = 0;
    std::condition_variable_any m_settingDone;
    std::mutex m_workLock; // the work handed over
    std::condition_variable m_workDone;
    const std::function<void()> *m_work = nullptr;
    std::atomic<bool> m_ending = false;
    std::thread m_thread;
};
