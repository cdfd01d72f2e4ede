// Windows of fixed size on screens of different scales. When a window
// comes to a screen of another scale (two screens with their own
// QT_SCREEN_SCALE_FACTORS, or a scale changed), Qt draws it at the new scale
// but keeps its size in device pixels, and the size hints it gave the window
// manager, as they were: a window that the user cannot resize then shows a
// part of its content, or its content in a corner. Shared by the program's
// windows and the simulated port's lamps.
#pragma once

#include <QEvent>
#include <QSize>
#include <QWidget>

// Whether event tells a window that it is now on another screen, or that
// its screen's scale has changed.
inline bool screenOrScaleChanged(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::ScreenChangeInternal:
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    case QEvent::DevicePixelRatioChange:
#endif
        return true;
    default:
        return false;
    }
}

// Gives window its fixed size again, in device-independent pixels, so that
// its size and size hints follow the scale of the screen it is on now.
inline void keepFixedSize(QWidget *window)
{
    const QSize size = window->minimumSize();
    // Qt passes a fixed size on to the window system only when it changes.
    window->setFixedSize(size + QSize(1, 1));
    window->setFixedSize(size);
}
