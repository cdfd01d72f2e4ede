// Whole runs of Vireluce, for the tests, the benchmark and the test machine.
//
// The driving side runs inside the program's process: the program starts as
// main() starts it (runVireluce), and a small driver plays the user: it finds
// the main window, clicks, and answers message boxes.
//
// The checking side starts such a process (the test binary itself, again,
// with --as-program first) and collects what it printed, its exit status
// and the writes that the port library logged (VB32IO_RECORD).
#pragma once

#include "tests/port_record.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class QApplication;
class QMessageBox;
class QWidget;

namespace ProgramDriver {

// Driving side.

// One line on stdout, flushed at once, for the process that reads it.
void say(const QString &line);

// The program's main window once it has been built; null before.
QWidget *mainWindow();

// Clicks the button named on the main window, as the mouse does.
void click(QWidget *form, const char *name, int times = 1);

// Answers every message box the program opens: opened(box) runs as it
// opens, then after delayMs answering(box) runs and the box is accepted.
void answerMessageBoxes(int delayMs, const std::function<void(QMessageBox *)> &opened,
                        const std::function<void(QMessageBox *)> &answering = {});

// Runs the program in app with drive() started from the event loop; a run
// still going after giveUpSeconds says "driver gave up" and ends with 99.
int runProgram(QApplication &app, const std::function<void()> &drive, int giveUpSeconds = 20);

// Checking side.

struct Run {
    int exitCode = -1; // -1: killed or crashed
    int signal = 0;    // the signal that ended it, if one did
    QStringList out;   // lines printed on stdout
    QString err;
    QList<PortWrite> writes; // as the port library logged them

    // The number printed after "key " on a line of its own; -2 if none.
    qint64 number(const QString &key) const;
    // The text of the first message box, as the driver printed it.
    QString message() const;
};

// Where the program's stderr goes: a file, read into Run::err, or a pipe
// whose reader has gone before the program starts.
enum class Stderr { File, GonePipe };

// Starts this binary again as "--as-program args...", with the port library
// from libraryDir on the loader path, Qt on platform (none when empty), and
// env on top (a null value takes the variable away).
Run start(const QString &libraryDir, const QStringList &args, const QMap<QString, QString> &env = {},
          const QString &platform = "offscreen", Stderr err = Stderr::File);

} // namespace ProgramDriver
