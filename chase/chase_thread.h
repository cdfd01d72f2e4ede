// The chase on a thread of its own, the chase timer's, so that it keeps its
// beat whatever the window is doing: each tick's port write and the
// pattern's steps run there, and every call of the port library is made
// there. The window sets the period and shows the pattern; this object is
// its face on the GUI thread.
#pragma once

#include "chase/chase_timer.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>
#include <sys/types.h>

class ChaseThread : public QObject {
    Q_OBJECT
public:
    // The pattern is the text of the first lamp, as the pattern field holds it.
    explicit ChaseThread(const QString &firstPattern, QObject *parent = nullptr);
    // Stops the chase and ends the thread: no write follows.
    ~ChaseThread() override;

    // One write outside the chase (the load step), made on the chase thread
    // before this returns; the port library's reason if it failed.
    std::optional<QString> write(short value);

    // As the chase timer's: once this returns no tick under the old setting
    // runs or will start, and pattern() is the pattern the next tick writes.
    // The reason if the timer could not be armed; the chase is idle then.
    std::optional<QString> setPeriod(int milliseconds);
    int period() const { return m_timer->period(); }

    // The pattern the next tick writes, as text.
    QString pattern() const;

    // The chase thread's kernel thread id, for its scheduling.
    pid_t threadId() const { return m_timer->threadId(); }

    // The chase timer: each timeout() is a tick, on its thread. For driving
    // ticks without the clock there (the soak test, the benchmark).
    ChaseTimer *timer() const { return m_timer; }

signals:
    // On the GUI thread, after a tick: pattern() has moved on. Ticks that
    // come while the GUI thread is busy are told of once.
    void stepped();
    // A tick's write failed: the chase has stopped for good, before this
    // is delivered (on the GUI thread).
    void failed(const QString &reason);

private:
    void tick();

    ChaseTimer *m_timer;
    mutable std::mutex m_patternLock;
    QString m_pattern;
    short m_value;         // m_pattern as a number, for the next write
    bool m_failed = false; // touched on the chase thread only
    std::atomic<bool> m_stepTold = false; // a stepped() is on its way
};
