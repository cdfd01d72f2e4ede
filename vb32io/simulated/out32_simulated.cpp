// Simulated port: shows the eight data lines of the port at 0x378 as lamps
// in a small window of their own, for trying Vireluce without a port.
#include "vb32io/vb32io.h"
#include "vb32io/internal/write_log.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <string>

namespace {

class LampPanel : public QWidget {
public:
    // A title bar with no close box: the lamps are the port, not a view
    // that the user closes. The panel goes when the program ends.
    LampPanel()
        : QWidget(nullptr, Qt::Tool | Qt::WindowDoesNotAcceptFocus | Qt::WindowTitleHint
                               | Qt::CustomizeWindowHint)
    {
        setObjectName("SimulatedPort");
        setWindowTitle("Simulated port 0x378");
        // A view only: it must neither take the focus from the program's
        // window nor keep the program alive once that window is closed.
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_QuitOnClose, false);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(8 * Pitch + Margin, Pitch + 2 * Margin + 14);
        move(240, 280);
    }

    void setLines(unsigned char lines)
    {
        if (lines == m_lines)
            return;
        m_lines = lines;
        update();
    }

protected:
    // A window manager may offer to close it all the same: a close request
    // from the window system is refused. The application's own closing of
    // its windows as it quits is not, since a window that refuses it keeps
    // the program from ending.
    void closeEvent(QCloseEvent *event) override
    {
        if (event->spontaneous())
            event->ignore();
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), QColor(40, 40, 40));
        QFont small = font();
        small.setPointSizeF(7.5);
        painter.setFont(small);
        for (int line = 0; line < 8; ++line) {
            const QRect lamp(Margin + line * Pitch, Margin, Pitch - Margin, Pitch - Margin);
            const bool lit = m_lines & (1u << line);
            painter.setPen(QPen(Qt::black, 1.5));
            painter.setBrush(lit ? QColor(255, 200, 40) : QColor(80, 60, 20));
            painter.drawEllipse(lamp);
            painter.setPen(QColor(220, 220, 220));
            painter.drawText(QRect(lamp.left(), lamp.bottom() + 2, lamp.width(), 14),
                             Qt::AlignCenter, QStringLiteral("D%1").arg(line));
        }
    }

private:
    static constexpr int Pitch = 30;
    static constexpr int Margin = 6;
    unsigned char m_lines = 0;
};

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
    if (!showing.exchange(true))
        QMetaObject::invokeMethod(app, showLines, Qt::QueuedConnection);
    writeLog.note(port, value, at, true);
}

extern "C" const char *Out32Error(void)
{
    return lastError.empty() ? nullptr : lastError.c_str();
}
