// The chase timer: a periodic timer with a Qt face that keeps time on
// CLOCK_MONOTONIC. A QTimer, even a precise one, wanders by most of a
// millisecond at short periods; a timerfd keeps absolute deadlines, so the
// ticks neither jitter much nor drift.
#pragma once

#include <QObject>

class QSocketNotifier;

class ChaseTimer : public QObject {
    Q_OBJECT
public:
    explicit ChaseTimer(QObject *parent = nullptr);
    ~ChaseTimer() override;

    // Period in whole milliseconds; 0 (or less) leaves the timer idle. Every
    // setting cancels the pending tick: the next one comes a full period later.
    void setPeriod(int milliseconds);
    int period() const { return m_period; }

signals:
    // Ticks arrive on the GUI thread between other events, also while a
    // modal dialog is open. Ticks missed while the thread was busy are merged.
    void timeout();

private:
    void expired();

    int m_fd = -1;
    int m_period = 0;
    QSocketNotifier *m_notifier = nullptr;
};
