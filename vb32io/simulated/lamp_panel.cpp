#include "vb32io/simulated/lamp_panel.h"

#include "vb32io/internal/fixed_size.h"
#include "vb32io/simulated/lamp_accessible.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QPainter>

namespace {

constexpr int Pitch = 30;
constexpr int Margin = 6;
constexpr int LabelHeight = 14;

} // namespace

// A title bar with no close box: the lamps are the port, not a view that
// the user closes. The panel goes when the program ends.
LampPanel::LampPanel()
    : QWidget(nullptr, Qt::Tool | Qt::WindowDoesNotAcceptFocus | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
{
    setObjectName("SimulatedPort");
    // Short enough to be whole beside the buttons of a title bar that a
    // client draws itself (Qt's own on Wayland centres the title on the
    // whole bar); the lamps say the rest.
    setWindowTitle(WindowTitle);
    // A view only: it must neither take the focus from the program's
    // window nor keep the program alive once that window is closed.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(Lines * Pitch + Margin, Pitch + 2 * Margin + LabelHeight);
    move(240, 280);
}

QRect LampPanel::lampRect(int line)
{
    return QRect(Margin + line * Pitch, Margin, Pitch - Margin, Pitch - Margin);
}

void LampPanel::setLines(unsigned char lines)
{
    if (lines == m_lines)
        return;
    const unsigned char changed = lines ^ m_lines;
    m_lines = lines;
    update();
    // Only when assistive technology listens: else a change costs what
    // drawing it costs.
    if (QAccessible::isActive())
        announceLamps(this, changed);
}

bool LampPanel::event(QEvent *event)
{
    if (screenOrScaleChanged(event))
        keepFixedSize(this);
    return QWidget::event(event);
}

// A window manager may offer to close it all the same: a close request from
// the window system is refused. The application's own closing of its
// windows as it quits is not, since a window that refuses it keeps the
// program from ending.
void LampPanel::closeEvent(QCloseEvent *event)
{
    if (event->spontaneous())
        event->ignore();
}

void LampPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(40, 40, 40));
    QFont small = font();
    small.setPointSizeF(7.5);
    painter.setFont(small);
    for (int line = 0; line < Lines; ++line) {
        const QRect lamp = lampRect(line);
        painter.setPen(QPen(Qt::black, 1.5));
        painter.setBrush(isLit(line) ? QColor(255, 200, 40) : QColor(80, 60, 20));
        painter.drawEllipse(lamp);
        painter.setPen(QColor(220, 220, 220));
        painter.drawText(QRect(lamp.left(), lamp.bottom() + 2, lamp.width(), LabelHeight), Qt::AlignCenter,
                         lineName(line));
    }
}
