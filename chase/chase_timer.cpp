#include "chase/chase_timer.h"

#include <QScopedValueRollback>
#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

ChaseTimer::ChaseTimer(QObject *parent)
    : QObject(parent)
    , m_fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ChaseTimer::expired);
}

ChaseTimer::~ChaseTimer()
{
    delete m_notifier;
    ::close(m_fd);
}

std::error_code ChaseTimer::setPeriod(int milliseconds)
{
    itimerspec setting{};
    if (milliseconds > 0) {
        const timespec period{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
        setting.it_value = period;
        setting.it_interval = period;
    }
    const std::lock_guard lock(m_lock);
    // Re-arming (or disarming) also forgets any expiry not read yet.
    if (timerfd_settime(m_fd, 0, &setting, nullptr) != 0) {
        const std::error_code error(errno, std::generic_category());
        const itimerspec idle{};
        timerfd_settime(m_fd, 0, &idle, nullptr);
        m_period = 0;
        return error;
    }
    m_period = milliseconds > 0 ? milliseconds : 0;
    return {};
}

void ChaseTimer::expired()
{
    const std::lock_guard lock(m_lock);
    std::uint64_t expirations = 0;
    // Read under the lock, so that a setting made since the fd became
    // readable has cancelled that tick: nothing to read then. Read even
    // while a tick runs, which takes in the expiry.
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations || expirations == 0 || m_ticking)
        return;
    const QScopedValueRollback ticking(m_ticking, true);
    emit timeout();
}
