#include "chase/chase_thread.h"

#include "port/port_output.h"
#include "rules/pattern_text.h"

namespace {

// Only the tick writes the pattern, always as plain digits: a text that
// does not read is a fault of the program itself.
template <typename T> T expectPattern(const std::optional<T> &step, const QString &text)
{
    if (!step)
        qFatal("the pattern field holds \"%s\"", qPrintable(text));
    return *step;
}

// The pattern text crosses between the threads only as a copy of its own,
// so that no reference count is shared between them: Qt's own code, which
// drops those counts, is not built for ThreadSanitizer, which would take a
// count dropped there for a race.
QString copyOfItsOwn(const QString &text)
{
    return QString(text.constData(), text.size());
}

std::optional<QString> writePort(short value)
{
    try {
        portWrite(DataPort, value);
        return std::nullopt;
    } catch (const PortError &error) {
        return QString::fromStdString(error.what());
    }
}

} // namespace

ChaseThread::ChaseThread(const QString &firstPattern, QObject *parent)
    : QObject(parent)
    , m_timer(new ChaseTimer(this))
    , m_pattern(copyOfItsOwn(firstPattern))
    , m_value(expectPattern(patternToInt16(firstPattern), firstPattern))
{
    connect(m_timer, &ChaseTimer::timeout, this, &ChaseThread::tick, Qt::DirectConnection);
}

ChaseThread::~ChaseThread()
{
    // Before the members the tick uses go.
    delete m_timer;
}

std::optional<QString> ChaseThread::write(short value)
{
    std::optional<QString> failure;
    m_timer->runOnThread([&] { failure = writePort(value); });
    return failure;
}

std::optional<QString> ChaseThread::setPeriod(int milliseconds)
{
    if (const std::error_code error = m_timer->setPeriod(milliseconds))
        return "cannot set the chase timer: " + QString::fromStdString(error.message());
    return std::nullopt;
}

QString ChaseThread::pattern() const
{
    const std::lock_guard lock(m_patternLock);
    return copyOfItsOwn(m_pattern);
}

// On the chase thread. Every step starts from the pattern as it stands:
// write it, then advance, then wrap.
void ChaseThread::tick()
{
    // A failed port stays failed, also when the period is set again
    // before the window has heard of it.
    if (m_failed)
        return;
    // The value was read from the pattern when it was last set: the write
    // comes first, as soon as the tick is due.
    if (const std::optional<QString> failure = writePort(m_value)) {
        m_failed = true;
        m_timer->setPeriod(0);
        emit failed(*failure);
        return;
    }
    const QString current = pattern();
    const QString doubled = expectPattern(doubledPatternText(current), current);
    QString next = expectPattern(wrappedPatternText(doubled), doubled);
    m_value = expectPattern(patternToInt16(next), next);
    {
        const std::lock_guard lock(m_patternLock);
        m_pattern = std::move(next);
    }
    if (!m_stepTold.exchange(true))
        QMetaObject::invokeMethod(this, [this] {
            m_stepTold = false;
            emit stepped();
        }, Qt::QueuedConnection);
}
