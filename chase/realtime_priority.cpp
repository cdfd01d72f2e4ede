#include "chase/realtime_priority.h"
#include "vb32io/internal/message_text.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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
    const int saved = errno;
    const sched_param normal{};
    sched_setscheduler(realtimeThread.load(), SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
    ranAway.store(true);
    errno = saved;
}

// 0 once the handler is in place, else the error.
int installRunawayHandler()
{
    static const int error = [] {
        struct sigaction action {};
        action.sa_handler = dropToNormal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGXCPU, &action, nullptr) == 0 ? 0 : errno;
    }();
    return error;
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

// A property of RealtimeKit's as a number; none if it is missing or is none.
std::optional<long long> number(const QVariantMap &properties, const char *name)
{
    bool ok = false;
    const long long value = properties.value(QString::fromLatin1(name)).toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

} // namespace

RealtimePriority::RealtimePriority(QObject *parent)
    : QObject(parent)
{
}

void RealtimePriority::request(pid_t thread)
{
    if (m_route == Route::Asking)
        return;
    m_route = Route::Asking;
    m_askAgainAt.reset();
    m_refusals.clear();
    m_thread = thread;
    realtimeThread.store(thread);
    ranAway.store(false);
    if (const int error = installRunawayHandler()) {
        m_refusals << "SIGXCPU handler: " + errorText(error);
        settle(Route::None, "none");
        return;
    }
    rlimit rtprio{};
    if (getrlimit(RLIMIT_RTPRIO, &rtprio) != 0) {
        m_refusals << "RLIMIT_RTPRIO: " + errorText(errno);
    } else if (setRunawayLimits(RuntimeMaxUs)) {
        const sched_param param{directPriority(fromRlim(rtprio.rlim_cur))};
        if (sched_setscheduler(m_thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0 && isRealtime()) {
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
    // RealtimeKit answers Get only, not GetAll: one Get a property, all at once.
    const QStringList names{"MaxRealtimePriority", "RTTimeUSecMax", "MinNiceLevel"};
    struct Reading {
        QVariantMap properties;
        qsizetype due;
    };
    const auto reading = std::make_shared<Reading>(Reading{{}, names.size()});
    for (const QString &name : names) {
        QDBusMessage get = QDBusMessage::createMethodCall(Service, Path, "org.freedesktop.DBus.Properties", "Get");
        get << Service << name;
        auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get, CallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, name, reading] {
            watcher->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *watcher;
            if (reply.isError())
                m_refusals << "RealtimeKit: " + reply.error().name();
            else
                reading->properties.insert(name, reply.value().variant());
            if (--reading->due > 0)
                return;
            // A missing service answers each read with the same error: say it once.
            m_refusals.removeDuplicates();
            if (reading->properties.isEmpty())
                settle(Route::None, "none");
            else
                propertiesRead(reading->properties);
        });
    }
}

void RealtimePriority::propertiesRead(const QVariantMap &properties)
{
    const long long minNice = number(properties, "MinNiceLevel").value_or(0);
    const std::optional<long long> maxPriority = number(properties, "MaxRealtimePriority");
    const auto priority = realtimeKitPriority(maxPriority.value_or(0));
    if (!priority) {
        m_refusals << "RealtimeKit: MaxRealtimePriority "
                          + (maxPriority ? QString::number(*maxPriority) : QString("missing"));
        askHighPriority(minNice);
        return;
    }
    // RealtimeKit refuses a thread whose hard limit is above its own.
    const std::optional<long long> runtimeMaxUs = number(properties, "RTTimeUSecMax");
    if (!setRunawayLimits(runtimeMaxUs.value_or(0))) {
        askHighPriority(minNice);
        return;
    }
    QDBusPendingCallWatcher *watcher = call("MakeThreadRealtime", QVariant::fromValue(quint32(*priority)));
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, priority, minNice] {
        watcher->deleteLater();
        if (watcher->isError())
            m_refusals << "RealtimeKit MakeThreadRealtime: " + watcher->error().name();
        else if (!isRealtime())
            m_refusals << "RealtimeKit MakeThreadRealtime: granted, but the thread is not SCHED_RR";
        else {
            settle(Route::RealtimeKit, QString("SCHED_RR priority %1 through RealtimeKit").arg(*priority));
            return;
        }
        askHighPriority(minNice);
    });
}

void RealtimePriority::askHighPriority(long long minNice)
{
    const auto nice = realtimeKitNice(minNice);
    if (!nice) {
        m_refusals << QString("RealtimeKit: MinNiceLevel %1").arg(minNice);
        settle(Route::None, "none");
        return;
    }
    QDBusPendingCallWatcher *watcher = call("MakeThreadHighPriority", QVariant::fromValue(qint32(*nice)));
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, nice] {
        watcher->deleteLater();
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

QDBusPendingCallWatcher *RealtimePriority::call(const char *method, const QVariant &priority)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Service, QString::fromLatin1(method));
    message << QVariant::fromValue(quint64(m_thread)) << priority;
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
        sayOnStderr("vireluce: real-time: " + m_outcome.toStdString());
}

void RealtimePriority::watch()
{
    if (m_route == Route::Direct || m_route == Route::RealtimeKit) {
        if (ranAway.exchange(false)) {
            demoted(Demotion::Runaway);
        } else if (++m_ticksSinceCheck >= TicksBetweenChecks) {
            m_ticksSinceCheck = 0;
            if (!isRealtime())
                demoted(Demotion::Silent);
        }
    } else if (m_askAgainAt && std::chrono::steady_clock::now() >= *m_askAgainAt) {
        request(m_thread);
    }
}

void RealtimePriority::demoted(Demotion why)
{
    const std::chrono::seconds delay = retryDelay(why, m_demotions++);
    m_route = Route::None;
    m_askAgainAt = std::chrono::steady_clock::now() + delay;
    m_outcome = QString("%1; normal priority, asking again in %2 s")
                    .arg(why == Demotion::Runaway ? "SIGXCPU: dropped to SCHED_OTHER" : "demoted by the system")
                    .arg(delay.count());
    if (debugging())
        sayOnStderr("vireluce: real-time: " + m_outcome.toStdString());
}
