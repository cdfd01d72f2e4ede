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
    QByteArray waylandSocket;  // WAYLAND_SOCKET: a connection handed over
    QByteArray sessionType;    // XDG_SESSION_TYPE
};

// The session as this process finds it.
Session currentSession(int argc, char **argv);

// Whether the session offers no display at all, so that Qt could show no
// window: no platform named (QT_QPA_PLATFORM, -platform) and neither an X
// display (DISPLAY, -display) nor a Wayland one (WAYLAND_DISPLAY,
// WAYLAND_SOCKET, or a session of type wayland, whose default display Qt
// finds itself).
bool hasNoDisplay(const Session &session);

// The line said then, before the program ends with status 1.
inline constexpr const char *NoDisplayMessage =
    "vireluce: there is no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
    "-platform offscreen runs Vireluce without one";

// The platforms to ask Qt for, in order, or nothing to leave the choice to
// Qt. A Wayland client cannot place its windows, so where the session
// offers X11 as well (XWayland), Vireluce runs there, unless the user named
// a platform (QT_QPA_PLATFORM, or -platform on the command line).
QByteArray preferredPlatform(const Session &session);

// Readies the process before the application is made: a stderr that
// nobody reads any more no longer ends it (SIGPIPE is ignored, and what is
// said there is dropped), and Qt is asked for the preferred platform.
// Returns false, having said so, when there is no display at all.
bool readyToStart(int argc, char **argv);

// Runs Vireluce in app: builds the main window, turns the lamps off, shows
// the window and waits for events. Returns the program's exit status: 1 if
// the port could not be written.
int runVireluce(QApplication &app);
