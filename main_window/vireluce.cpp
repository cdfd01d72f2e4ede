#include "main_window/vireluce.h"

#include "chase/chase_thread.h"
#include "chase/realtime_priority.h"
#include "main_window/form1.h"
#include "vb32io/internal/message_text.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <functional>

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

// Whether the command line gives Qt's option (either spelling) named.
bool hasOption(const Session &session, const QByteArray &name)
{
    for (const QByteArray &argument : session.arguments.mid(1))
        if (argument == "-" + name || argument == "--" + name)
            return true;
    return false;
}

bool namesPlatform(const Session &session)
{
    return !session.qpaPlatform.isEmpty() || hasOption(session, "platform");
}

} // namespace

QByteArray preferredPlatform(const Session &session)
{
    if (namesPlatform(session))
        return {};
    if (session.waylandDisplay.isEmpty() || session.x11Display.isEmpty())
        return {};
    // Wayland stays second, should the X server be gone.
    return "xcb;wayland";
}

Session currentSession(int argc, char **argv)
{
    Session session{qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), {},
                    qgetenv("WAYLAND_SOCKET"),  qgetenv("XDG_SESSION_TYPE")};
    for (int i = 0; i < argc; ++i)
        session.arguments << argv[i];
    return session;
}

bool hasNoDisplay(const Session &session)
{
    if (namesPlatform(session) || hasOption(session, "display"))
        return false;
    return session.x11Display.isEmpty() && session.waylandDisplay.isEmpty() && session.waylandSocket.isEmpty()
           && session.sessionType != "wayland";
}

bool readyToStart(int argc, char **argv)
{
    // Before anything is said: a write to a pipe whose reader has gone
    // then fails, and is dropped, instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    const Session session = currentSession(argc, argv);
    // Qt would abort, with words about reinstalling.
    if (hasNoDisplay(session)) {
        sayOnStderr(NoDisplayMessage);
        return false;
    }
    if (const QByteArray platform = preferredPlatform(session); !platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);
    return true;
}

int runVireluce(QApplication &app)
{
    // Before the first window, which takes it as its Wayland app id. On X11
    // Qt names the class after the program ("vireluce"); the desktop files
    // say so in StartupWMClass.
    QGuiApplication::setDesktopFileName(DesktopFileName);
    if (QGuiApplication::platformName().startsWith("wayland"))
        sayOnStderr("vireluce: on Wayland the compositor places the windows, not Vireluce");
    Form1 form;
    if (!form.load())
        return EXIT_FAILURE;
    auto *chase = form.findChild<ChaseThread *>("Timer1");
    RealtimePriority realtime;
    // Asked once the window has painted itself: the system bus is no part
    // of start-up.
    FirstPaint firstPaint(&form, [&] { realtime.request(chase->threadId()); });
    QObject::connect(chase, &ChaseThread::stepped, &realtime, &RealtimePriority::watch);
    // A window that the load step's write opened (the simulated port shows
    // its lamps through a call queued to the application) is shown before
    // the main window, so that the main window comes last: a Wayland
    // compositor gives the keyboard to the window it maps last, and the
    // user's first key belongs to the main window. Only those calls: what
    // else waits for the event loop comes once the window is shown.
    QCoreApplication::sendPostedEvents(&app, QEvent::MetaCall);
    form.show();
    return app.exec();
}
