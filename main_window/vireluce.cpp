#include "main_window/vireluce.h"

#include "chase/chase_thread.h"
#include "chase/realtime_priority.h"
#include "main_window/form1.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <iostream>

namespace {

// Runs then() from the event loop once window has been painted for the
// first time, after that paint has reached the screen.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget *window, std::function<void()> then)
        : m_then(std::move(then))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, m_then);
        }
        return false;
    }

private:
    std::function<void()> m_then;
};

} // namespace

QByteArray preferredPlatform(const Session &session)
{
    if (!session.qpaPlatform.isEmpty())
        return {};
    // Qt takes both spellings of its own option.
    for (const QByteArray &argument : session.arguments.mid(1))
        if (argument == "-platform" || argument == "--platform")
            return {};
    if (session.waylandDisplay.isEmpty() || session.x11Display.isEmpty())
        return {};
    // Wayland stays second, should the X server be gone.
    return "xcb;wayland";
}

void choosePlatform(int argc, char **argv)
{
    Session session{qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), {}};
    for (int i = 0; i < argc; ++i)
        session.arguments << argv[i];
    if (const QByteArray platform = preferredPlatform(session); !platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);
}

int runVireluce(QApplication &app)
{
    // Before the first window, which takes it as its Wayland app id. On X11
    // Qt names the class after the program ("vireluce"); the desktop files
    // say so in StartupWMClass.
    QGuiApplication::setDesktopFileName(DesktopFileName);
    if (QGuiApplication::platformName().startsWith("wayland"))
        std::cerr << "vireluce: on Wayland the compositor places the windows, not Vireluce\n" << std::flush;
    Form1 form;
    if (!form.load())
        return EXIT_FAILURE;
    auto *chase = form.findChild<ChaseThread *>("Timer1");
    RealtimePriority realtime;
    // Asked once the window has painted itself: the system bus is no part
    // of start-up.
    FirstPaint firstPaint(&form, [&] { realtime.request(chase->threadId()); });
    QObject::connect(chase, &ChaseThread::stepped, &realtime, &RealtimePriority::watch);
    form.show();
    return app.exec();
}
