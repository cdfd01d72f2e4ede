// What the recording port library saw, read through the same loader path
// that the program's own port binding uses.
#pragma once

#include <QList>
#include <QString>

struct PortWrite {
    short port = 0;
    short value = 0;
    bool reached = true;
    qint64 nanoseconds = 0;
    int thread = 0;          // the calling thread's kernel id
    bool overlapped = false; // it came while another write was running
    bool operator==(const PortWrite &other) const
    {
        return port == other.port && value == other.value && reached == other.reached;
    }
};

namespace PortRecord {
// False when the library on the loader path is not the recording build.
bool available();
qint64 count();
// The writes from call number first on.
QList<PortWrite> since(qint64 first);
// Every later write calls during() before it returns; null: none.
void duringWrite(void (*during)());
} // namespace PortRecord

// Now on CLOCK_MONOTONIC, the raw clock, not steady_clock: the one the
// writes' times must be on.
qint64 monotonicNow();

// The writes in a file that the recording library filled (VB32IO_RECORD).
QList<PortWrite> readRecordFile(const QString &path);

// "888:8" for one write, "888:8!" for one that failed: readable in QCOMPARE.
QString describe(const QList<PortWrite> &writes);
