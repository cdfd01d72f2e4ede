#include "main_window/vireluce.h"

#include "main_window/chase_timer.h"
#include "main_window/form1.h"
#include "main_window/realtime_priority.h"

#include <QApplication>

#include <cstdlib>
#include <iostream>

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
    RealtimePriority realtime;
    realtime.requestAfterFirstPaint(&form);
    QObject::connect(form.findChild<ChaseTimer *>("Timer1"), &ChaseTimer::timeout, &realtime,
                     &RealtimePriority::watch);
    form.show();
    return app.exec();
}
