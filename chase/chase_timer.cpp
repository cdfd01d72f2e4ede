#include "chase/chase_timer.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

void wakeUp(int eventFd)
{
    const std::uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
}

} // namespace

ChaseTimer::ChaseTimer(QObject *parent)
    : QObject(parent)
    , m_fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
    , m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_fd < 0 || m_wake < 0) {
        const int error = errno;
        ::close(m_fd);
        ::close(m_wake);
        throw std::system_error(error, std::generic_category(), "the chase timer");
    }
    m_thread = std::thread(&ChaseTimer::run, this);
}

ChaseTimer::~ChaseTimer()
{
    (void)setPeriod(0);
    m_ending = true;
    wakeUp(m_wake);
    m_thread.join();
    ::close(m_fd);
    ::close(m_wake);
}

std::error_code ChaseTimer::setPeriod(int milliseconds)
{
    itimerspec setting{};
    if (milliseconds > 0) {
        const timespec period{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
        setting.it_value = period;
        setting.it_interval = period;
    }
    ++m_settingsWaiting;
    std::unique_lock lock(m_lock);
    --m_settingsWaiting;
    std::error_code error;
    // Re-arming (or disarming) also forgets any expiry not read yet.
    if (timerfd_settime(m_fd, 0, &setting, nullptr) == 0) {
        m_period = milliseconds > 0 ? milliseconds : 0;
    } else {
        error = std::error_code(errno, std::generic_category());
        const itimerspec idle{};
        timerfd_settime(m_fd, 0, &idle, nullptr);
        m_period = 0;
    }
    lock.unlock();
    m_settingDone.notify_all();
    return error;
}

void ChaseTimer::runOnThread(const std::function<void()> &work)
{
    std::unique_lock lock(m_workLock);
    m_workDone.wait(lock, [this] { return m_work == nullptr; });
    m_work = &work;
    wakeUp(m_wake);
    m_workDone.wait(lock, [this, &work] { return m_work != &work; });
}

pid_t ChaseTimer::threadId() const
{
    m_threadId.wait(0);
    return m_threadId;
}

void ChaseTimer::run()
{
    pthread_setname_np(pthread_self(), "vireluce-chase");
    m_threadId = gettid();
    m_threadId.notify_all();
    pollfd watched[] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (!m_ending) {
        if (poll(watched, 2, -1) < 0) {
            // A signal (SIGXCPU dropping the priority) ends the wait early.
            if (errno == EINTR)
                continue;
            qFatal("the chase timer cannot wait: %s", std::strerror(errno));
        }
        if (watched[0].revents)
            expired();
        if (watched[1].revents) {
            std::uint64_t count = 0;
            (void)!::read(m_wake, &count, sizeof count);
            runWork();
        }
    }
}

void ChaseTimer::runWork()
{
    std::unique_lock lock(m_workLock);
    if (!m_work)
        return;
    {
        const std::lock_guard ticks(m_lock);
        (*m_work)();
    }
    m_work = nullptr;
    m_workDone.notify_all();
}

void ChaseTimer::expired()
{
    std::unique_lock lock(m_lock);
    // A setting waiting for the lock goes first: after a long tick the next
    // expiry is due at once, and this thread would take the lock again
    // before the waiting one could.
    m_settingDone.wait(lock, [this] { return m_settingsWaiting == 0; });
    std::uint64_t expirations = 0;
    // Read under the lock, so that a setting made since poll() returned has
    // cancelled that tick: nothing to read then.
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations || expirations == 0)
        return;
    emit timeout();
}
