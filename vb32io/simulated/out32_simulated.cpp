// Simulated port: shows the eight data lines of the port at 0x378 as lamps
// in a small window of their own, for trying Vireluce without a port.
#include "vb32io/vb32io.h"
#include "vb32io/internal/write_log.h"
#include "vb32io/simulated/lamp_accessible.h"
#include "vb32io/simulated/lamp_panel.h"

#include <QApplication>
#include <QPointer>

#include <atomic>
#include <string>

namespace {

// Out32 comes from the program's chase thread, and widgets belong to the GUI
// thread: Out32 leaves the lines here and has the GUI thread show them, and
// never waits for it. Values that come faster than the GUI thread shows them
// are shown as the last of them.
std::atomic<unsigned> lines{0};
std::atomic<bool> showing{false};
QPointer<LampPanel> panel; // touched by the GUI thread only
std::string lastError;
WriteLog writeLog; // VB32IO_RECORD, for the tests of an installed program

void closePanel()
{
    delete panel;
}

void showLines()
{
    showing = false;
    if (!panel) {
        // Before the panel is made: Qt may ask for a widget's interface as
        // it is made, and keeps the first one it was given.
        installLampAccessibility();
        panel = new LampPanel;
        // The panel must go before the application object does.
        qAddPostRoutine(closePanel);
        panel->show();
    }
    panel->setLines(static_cast<unsigned char>(lines.load()));
}

} // namespace

extern "C" void Out32(short port, short value)
{
    const long long at = WriteLog::monotonicNanoseconds();
    if (static_cast<unsigned short>(port) != VB32IO_DATA_PORT) {
        lastError = "the simulated port is at 0x378 only";
        writeLog.note(port, value, at, false);
        return;
    }
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app) {
        lastError = "the simulated port needs a Qt Widgets application to show its lamps";
        writeLog.note(port, value, at, false);
        return;
    }
    lines = static_cast<unsigned char>(value & 0xff);
    // Queued to the application object: the program has what is queued
    // there by the load step shown before its own window.
    if (!showing.exchange(true))
        QMetaObject::invokeMethod(app, showLines, Qt::QueuedConnection);
    writeLog.note(port, value, at, true);
}

extern "C" const char *Out32Error(void)
{
    return lastError.empty() ? nullptr : lastError.c_str();
}
