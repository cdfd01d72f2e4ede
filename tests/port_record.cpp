#include "tests/port_record.h"

#include "vb32io/recording/vb32io_recording.h"

#include <QFile>
#include <QStringList>

#include <dlfcn.h>
#include <time.h>

namespace {

struct Recording {
    decltype(&Vb32ioWriteCount) count = nullptr;
    decltype(&Vb32ioWriteAt) writeAt = nullptr;
    decltype(&Vb32ioDuringWrite) duringWrite = nullptr;
};

const Recording &recording()
{
    static const Recording r = [] {
        Recording found;
        if (void *handle = dlopen("libvb32io.so", RTLD_NOW | RTLD_LOCAL)) {
            found.count = reinterpret_cast<decltype(found.count)>(dlsym(handle, "Vb32ioWriteCount"));
            found.writeAt = reinterpret_cast<decltype(found.writeAt)>(dlsym(handle, "Vb32ioWriteAt"));
            found.duringWrite = reinterpret_cast<decltype(found.duringWrite)>(dlsym(handle, "Vb32ioDuringWrite"));
        }
        return found;
    }();
    if (!r.count)
        qFatal("these tests need the recording build of libvb32io.so on LD_LIBRARY_PATH");
    return r;
}

} // namespace

namespace PortRecord {

bool available()
{
    void *handle = dlopen("libvb32io.so", RTLD_NOW | RTLD_LOCAL);
    const bool found = handle && dlsym(handle, "Vb32ioWriteCount");
    if (handle)
        dlclose(handle);
    return found;
}

qint64 count()
{
    return recording().count();
}

QList<PortWrite> since(qint64 first)
{
    QList<PortWrite> writes;
    const qint64 last = recording().count();
    for (qint64 i = first; i < last; ++i) {
        Vb32ioWrite write{};
        if (recording().writeAt(i, &write))
            writes.append({write.port, write.value, write.reached != 0, write.nanoseconds, write.thread,
                               write.overlapped != 0});
    }
    return writes;
}

void duringWrite(void (*during)())
{
    recording().duringWrite(during);
}

} // namespace PortRecord

qint64 monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

QList<PortWrite> readRecordFile(const QString &path)
{
    QList<PortWrite> writes;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return writes;
    while (!file.atEnd()) {
        const QStringList fields = QString::fromLatin1(file.readLine()).split(u' ', Qt::SkipEmptyParts);
        if (fields.size() != 4)
            continue;
        writes.append({fields[0].toShort(), fields[1].toShort(), fields[3].trimmed() == "ok",
                       fields[2].toLongLong()});
    }
    return writes;
}

QString describe(const QList<PortWrite> &writes)
{
    QStringList parts;
    for (const PortWrite &w : writes)
        parts << QString("%1:%2%3").arg(w.port).arg(w.value).arg(w.reached ? "" : "!");
    return parts.join(u' ');
}
