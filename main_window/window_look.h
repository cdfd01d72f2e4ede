// How Vireluce's windows look: the faces the widgets name, the windows'
// own font for every widget that names none, and the focus frame.
#pragma once

#include <QFont>

class QWidget;

// A regular face of the family at the size: weight 400, not italic, not
// underlined, not struck out. Faces missing here are stood in for by the
// fonts Vireluce depends on.
QFont namedFont(const QString &family, double points, QFont::StyleHint hint);

// The windows' own font, set on each window itself, so that neither the
// desktop's font (a GTK or qt6ct platform theme) nor its size reaches the
// captions: the layout is fixed in twips, and every caption and line is
// whole in it at this face and size. It is the face of the speed display,
// at 8.25 pt, the size the layout was drawn for: one line of it is the
// labels' height, 195 twips.
QFont windowFont();

// Has window show the focused widget's focus frame from the start, as once
// a key has moved the focus, and keep it: Qt shows it only from then on,
// and hides it again each time a window is shown (Qt 6.11 at each move of
// the focus that no key made). For a window's showEvent().
void showFocusFrame(QWidget *window);
