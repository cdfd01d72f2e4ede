#pragma once

#include <QByteArray>
#include <QByteArrayList>

class QApplication;

// The desktop file's name: the Wayland app id of Vireluce's windows.
inline constexpr const char *DesktopFileName = "org.example.Vireluce";

// What start-up knows of the session before the application is made.
struct Session {
    QByteArray qpaPlatform;    // QT_QPA_PLATFORM
    QByteArray waylandDisplay; // WAYLAND_DISPLAY
    QByteArray x11Display;     // DISPLAY
    QByteArrayList arguments;  // the command line, program name first
};

// The platforms to ask Qt for, in order, or nothing to leave the choice to
// Qt. A Wayland client cannot place its windows, so where the session
// offers X11 as well (XWayland), Vireluce runs there, unless the user named
// a platform (QT_QPA_PLATFORM, or -platform on the command line).
QByteArray preferredPlatform(const Session &session);

// Asks Qt for the preferred platform of this process's session; called
// before the application is made.
void choosePlatform(int argc, char **argv);

// Runs Vireluce in app: builds the main window, turns the lamps off, shows
// the window and waits for events. Returns the program's exit status: 1 if
// the port could not be written.
int runVireluce(QApplication &app);
