#include "main_window/window_look.h"

#include <QApplication>
#include <QStringList>
#include <QWidget>

namespace {

// "MS Sans Serif" is a Windows face that Linux systems lack; fontconfig
// would give DejaVu Sans, so much wider that " 10000 ms" no longer fits the
// speed display (69 px at 9.75 pt, where the face itself takes 59). Of the
// fonts Vireluce depends on, Liberation Sans is the closest in width (60.6
// px; 0.26 px from it per digit, blank, "m", "s" and "O"). The face itself
// wins where it is installed.
void standInForMissingFaces()
{
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");
    // Qt's own default family without a desktop theme: where only the
    // Liberation faces are installed, fontconfig answers it with Liberation
    // Mono. The faces stand in before fontconfig is asked.
    QFont::insertSubstitutions("Sans Serif", {"Liberation Sans", "DejaVu Sans"});
}

} // namespace

QFont namedFont(const QString &family, double points, QFont::StyleHint hint)
{
    // Before the first font is made: a face Qt has once resolved for a
    // family is kept, stand-in or not.
    static const bool stoodIn = (standInForMissingFaces(), true);
    (void)stoodIn;
    QFont font(family);
    font.setStyleHint(hint);
    font.setPointSizeF(points);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}

QFont windowFont()
{
    return namedFont("MS Sans Serif", 8.25, QFont::SansSerif);
}

void showFocusFrame(QWidget *window)
{
    window->setAttribute(Qt::WA_KeyboardFocusChange);
    // Qt 6.11 hides the frame again at each move of the focus that no key
    // made, the window's activation as it is shown among them: the window
    // takes it back once the focus has moved in it, as older Qt kept it.
    if (window->property("keepsFocusFrame").toBool())
        return;
    window->setProperty("keepsFocusFrame", true);
    QObject::connect(qApp, &QApplication::focusChanged, window, [window](QWidget *, QWidget *now) {
        if (now && now->window() == window)
            window->setAttribute(Qt::WA_KeyboardFocusChange);
    });
}
