/*
 * Takes one thread from a request to a settled route. request() first tries sched_setscheduler
 * itself and settles at once if that works; otherwise property reads count down in propertyRead(),
 * which leads to askRealtime() and, after a refusal there, askHighPriority(). Refusals gather in
 * m_refusals on the way, and settle() ends the Asking state and adds them to the outcome.
 * Afterwards watch(), driven by ticks, looks for a demotion and calls request() again once a retry
 * is due. The signal handler shares two atomics with the rest, and the runaway limits are set
 * before either real-time attempt.
 */
#include "main_window/realtime_priority.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using namespace realtime;

const QString Service = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString Path = QStringLiteral("/org/freedesktop/RealtimeKit1");
// Every call is asynchronous; a bus that does not answer gives up after this.
constexpr int CallTimeoutMs = 3000;
// A demotion by the system is looked for every this many ticks: a system
// call each time would double a tick's cost.
constexpr int TicksBetweenChecks = 16;

// The thread to drop, and whether it was dropped, shared with the signal
// handler.
std::atomic<pid_t> realtimeThread{0};
std::atomic<bool> ranAway{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// SIGXCPU: the thread ran past its soft RLIMIT_RTTIME. Only system calls
// here. SCHED_RESET_ON_FORK stays, as a thread may not clear it again.
void dropToNormal(int)
{
    // The signal can arrive between a failed call and the reading of its errno, so the interrupted
    // code must find its own value again.
    const int saved = errno;
    const sched_param normal{};
    // The target is named by the stored thread id, since 0 would mean whichever thread happens to
    // run the handler.
    sched_setscheduler(realtimeThread.load(), SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
    ranAway.store(true);
    errno = saved;
}

void installRunawayHandler()
{
    // The initialiser of a static local runs once, so a repeated request() leaves the handler
    // alone. SA_RESTART lets an interrupted restartable system call go on instead of failing with
    // EINTR.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = dropToNormal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGXCPU, &action, nullptr) == 0;
    }();
    (void)installed;
}

// The kernel counts a thread's real-time run since it last slept, and a
// thread dropped by SIGXCPU keeps its count while at normal priority. Taking
// SCHED_RR back while running (not waking) would start from that count and
// draw SIGXCPU again at the next clock tick; so the soft limit stands at the
// hard one until a short sleep, whose real-time wake-up clears the count.
bool switchToRealtime(const sched_param &param)
{
    // Expects the limits from setRunawayLimits() to stand already, and puts back what it read
    // here, also when the switch fails. With 100 ms soft and 200 ms hard, both are 200 ms until
    // the sleep is over.
    rlimit limits{};
    getrlimit(RLIMIT_RTTIME, &limits);
    const rlimit lenient{limits.rlim_max, limits.rlim_max};
    setrlimit(RLIMIT_RTTIME, &lenient);
    const bool switched = sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
    // nanosleep() and setrlimit() below may overwrite errno, which request() reports when the
    // switch is refused.
    const int error = errno;
    if (switched) {
        const timespec brief{0, 50'000};
        nanosleep(&brief, nullptr);
    }
    setrlimit(RLIMIT_RTTIME, &limits);
    errno = error;
    return switched;
}

bool debugging()
{
    const char *value = std::getenv("VIRELUCE_DEBUG_RT");
    return value && *value && std::strcmp(value, "0") != 0;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

std::uint64_t fromRlim(rlim_t value)
{
    return value == RLIM_INFINITY ? Unlimited : std::uint64_t(value);
}

rlim_t toRlim(std::uint64_t value)
{
    return value == Unlimited ? RLIM_INFINITY : rlim_t(value);
}

QString milliseconds(std::uint64_t us)
{
    return us == Unlimited ? QStringLiteral("unlimited") : QString::number(double(us) / 1000.0);
}

} // namespace

RealtimePriority::RealtimePriority(QObject *parent)
    : QObject(parent)
{
}

void RealtimePriority::requestAfterFirstPaint(QWidget *window)
{
    window->installEventFilter(this);
}

bool RealtimePriority::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint) {
        watched->removeEventFilter(this);
        // After this paint has reached the screen.
        QTimer::singleShot(0, this, &RealtimePriority::request);
    }
    return false;
}

void RealtimePriority::request()
{
    // A second request while replies are outstanding would clear m_refusals and restart the
    // countdown under them, so it is ignored.
    if (m_route == Route::Asking)
        return;
    m_route = Route::Asking;
    // With the retry time cleared, a request that ends in refusal is not repeated by watch(); only
    // a new demotion sets another time.
    m_askAgainAt.reset();
    m_refusals.clear();
    m_thread = gettid();
    // The handler's target and flag are set before the limits or the policy change, so that
    // SIGXCPU finds the right thread and a flag left from an earlier run is not taken for a new
    // demotion.
    realtimeThread.store(m_thread);
    ranAway.store(false);
    installRunawayHandler();

    rlimit rtprio{};
    getrlimit(RLIMIT_RTPRIO, &rtprio);
    // Without runaway limits only the direct attempt is skipped, not the whole request:
    // askRealtime() tries to set them again within the service's own maximum.
    if (setRunawayLimits(RuntimeMaxUs)) {
        const sched_param param{directPriority(fromRlim(rtprio.rlim_cur))};
        if (switchToRealtime(param) && isRealtime()) {
            settle(Route::Direct, QString("SCHED_RR priority %1, directly (RLIMIT_RTPRIO %2)")
                                      .arg(param.sched_priority)
                                      .arg(rtprio.rlim_cur == RLIM_INFINITY ? QString("unlimited")
                                                                             : QString::number(rtprio.rlim_cur)));
            return;
        }
        m_refusals << "directly: " + errorText(errno);
    }
    askRealtimeKit();
}

bool RealtimePriority::setRunawayLimits(long long allowedMaxUs)
{
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) != 0) {
        m_refusals << "RLIMIT_RTTIME: " + errorText(errno);
        return false;
    }
    const auto limits = runawayLimits({fromRlim(current.rlim_cur), fromRlim(current.rlim_max)}, allowedMaxUs);
    if (!limits) {
        // The smaller of the present hard limit and the allowed maximum is reported: 500000 and
        // 200000 us give "200 ms".
        m_refusals << QString("RLIMIT_RTTIME: a hard limit of %1 ms is too tight")
                          .arg(milliseconds(std::min<std::uint64_t>(fromRlim(current.rlim_max), allowedMaxUs)));
        return false;
    }
    const rlimit wanted{toRlim(limits->soft), toRlim(limits->hard)};
    if (setrlimit(RLIMIT_RTTIME, &wanted) != 0) {
        m_refusals << "RLIMIT_RTTIME: " + errorText(errno);
        return false;
    }
    m_limits = QString("RLIMIT_RTTIME %1/%2 ms").arg(milliseconds(limits->soft), milliseconds(limits->hard));
    return true;
}

bool RealtimePriority::isRealtime() const
{
    // The kernel returns the policy with the reset flag mixed in, 0x40000002 for SCHED_RR, so the
    // flag is masked off before the comparison. A negative result is an error, such as a thread
    // that is gone.
    const int policy = sched_getscheduler(m_thread);
    return policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR;
}

void RealtimePriority::askRealtimeKit()
{
    // Connecting fails at once when there is no system bus.
    if (!QDBusConnection::systemBus().isConnected()) {
        m_refusals << "RealtimeKit: no system bus";
        settle(Route::None, "none");
        return;
    }
    // Must equal the number of readProperty() calls below: too high, and the request would stay in
    // Asking; too low, and it would go on before all values are in.
    m_propertiesDue = 3;
    readProperty("MaxRealtimePriority", &m_maxPriority);
    readProperty("RTTimeUSecMax", &m_runtimeMaxUs);
    readProperty("MinNiceLevel", &m_minNice);
}

void RealtimePriority::readProperty(const char *name, long long *into)
{
    // The bare pointer name is used again when the reply comes, so it must be a string literal.
    // into points at a member; the connection ends with this object, so a late reply cannot write
    // to a dead one.
    QDBusMessage get = QDBusMessage::createMethodCall(Service, Path, "org.freedesktop.DBus.Properties", "Get");
    get << Service << QString::fromLatin1(name);
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get, CallTimeoutMs), this);
    *into = 0;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, into, name] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        bool ok = false;
        if (reply.isError())
            m_refusals << "RealtimeKit: " + reply.error().name();
        else if (*into = reply.value().variant().toLongLong(&ok); !ok)
            m_refusals << QString("RealtimeKit: %1 is no number").arg(name);
        if (!ok)
            *into = 0;
        propertyRead();
    });
}

void RealtimePriority::propertyRead()
{
    if (--m_propertiesDue > 0)
        return;
    // A missing service answers each read with the same error: say it once.
    m_refusals.removeDuplicates();
    // Only errors under this D-Bus prefix end the request here. A property that is no number stays
    // 0 and is left to the priority and nice rules to judge.
    if (m_refusals.filter("RealtimeKit: org.freedesktop.DBus.Error.").size() > 0) {
        settle(Route::None, "none");
        return;
    }
    askRealtime();
}

void RealtimePriority::askRealtime()
{
    const auto priority = realtimeKitPriority(m_maxPriority);
    if (!priority) {
        m_refusals << QString("RealtimeKit: MaxRealtimePriority %1").arg(m_maxPriority);
        askHighPriority();
        return;
    }
    // RealtimeKit refuses a thread whose hard limit is above its own.
    if (!setRunawayLimits(m_runtimeMaxUs)) {
        askHighPriority();
        return;
    }
    QDBusPendingCallWatcher *watcher = call("MakeThreadRealtime", *priority);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, priority] {
        watcher->deleteLater();
        if (watcher->isError())
            m_refusals << "RealtimeKit MakeThreadRealtime: " + watcher->error().name();
        else if (!isRealtime())
            m_refusals << "RealtimeKit MakeThreadRealtime: granted, but the thread is not SCHED_RR";
        else {
            settle(Route::RealtimeKit, QString("SCHED_RR priority %1 through RealtimeKit").arg(*priority));
            return;
        }
        askHighPriority();
    });
}

void RealtimePriority::askHighPriority()
{
    const auto nice = realtimeKitNice(m_minNice);
    if (!nice) {
        m_refusals << QString("RealtimeKit: MinNiceLevel %1").arg(m_minNice);
        settle(Route::None, "none");
        return;
    }
    QDBusPendingCallWatcher *watcher = call("MakeThreadHighPriority", *nice);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, nice] {
        watcher->deleteLater();
        // getpriority() may return -1 as a real nice level, so only errno, cleared beforehand,
        // tells an error from a valid answer.
        errno = 0;
        if (watcher->isError())
            m_refusals << "RealtimeKit MakeThreadHighPriority: " + watcher->error().name();
        else if (getpriority(PRIO_PROCESS, id_t(m_thread)) != *nice || errno != 0)
            m_refusals << "RealtimeKit MakeThreadHighPriority: granted, but the nice level is not raised";
        else {
            settle(Route::HighPriority, QString("nice %1 through RealtimeKit").arg(*nice));
            return;
        }
        settle(Route::None, "none");
    });
}

QDBusPendingCallWatcher *RealtimePriority::call(const char *method, int priority)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Service, QString::fromLatin1(method));
    // The C++ type in each variant fixes the D-Bus signature: the thread id goes as t, then a
    // real-time priority as u or a nice level, which can be negative, as i.
    message << QVariant::fromValue(quint64(m_thread));
    if (std::strcmp(method, "MakeThreadRealtime") == 0)
        message << QVariant::fromValue(quint32(priority));
    else
        message << QVariant::fromValue(qint32(priority));
    return new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(message, CallTimeoutMs), this);
}

void RealtimePriority::settle(Route route, const QString &how)
{
    m_route = route;
    m_ticksSinceCheck = 0;
    m_outcome = how;
    if (route == Route::Direct || route == Route::RealtimeKit)
        m_outcome += "; " + m_limits;
    if (!m_refusals.isEmpty())
        m_outcome += " (" + m_refusals.join("; ") + ")";
    if (debugging())
        std::fprintf(stderr, "vireluce: real-time: %s\n", qPrintable(m_outcome));
    // Emitted last, so that receivers see the new route and outcome. On the direct path this
    // happens before request() returns.
    emit settled();
}

void RealtimePriority::watch()
{
    if (m_route == Route::Direct || m_route == Route::RealtimeKit) {
        // exchange() reads and clears the flag in one step, so it is handled once. The flag is
        // tested on every tick, the policy on every 16th, as that takes a system call.
        if (ranAway.exchange(false)) {
            demoted(Demotion::Runaway);
        } else if (++m_ticksSinceCheck >= TicksBetweenChecks) {
            m_ticksSinceCheck = 0;
            if (!isRealtime())
                demoted(Demotion::Silent);
        }
    } else if (m_askAgainAt && std::chrono::steady_clock::now() >= *m_askAgainAt) {
        request();
    }
}

void RealtimePriority::demoted(Demotion why)
{
    // The first demotion passes 0, the next 1. A successful request does not reset the count, so
    // it covers the object's whole life.
    const std::chrono::seconds delay = retryDelay(why, m_demotions++);
    m_route = Route::None;
    m_askAgainAt = std::chrono::steady_clock::now() + delay;
    m_outcome = QString("%1; normal priority, asking again in %2 s")
                    .arg(why == Demotion::Runaway ? "SIGXCPU: dropped to SCHED_OTHER" : "demoted by the system")
                    .arg(delay.count());
    if (debugging())
        std::fprintf(stderr, "vireluce: real-time: %s\n", qPrintable(m_outcome));
    emit settled();
}
