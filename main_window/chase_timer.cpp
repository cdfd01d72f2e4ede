#include "main_window/chase_timer.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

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

void ChaseTimer::setPeriod(int milliseconds)
{
    m_period = milliseconds;
    itimerspec setting{};
    if (milliseconds > 0) {
        const timespec period{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
        setting.it_value = period;
        setting.it_interval = period;
    }
    // Re-arming (or disarming) also forgets any expiry not read yet.
    timerfd_settime(m_fd, 0, &setting, nullptr);
}

void ChaseTimer::expired()
{
    std::uint64_t expirations = 0;
    // Nothing to read when the period was set again after the fd became
    // readable: that tick was cancelled.
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations || expirations == 0)
        return;
    emit timeout();
}
