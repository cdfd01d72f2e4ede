#include "about/about.h"

#include "main_window/window_look.h"
#include "rules/centring.h"
#include "rules/twips.h"
#include "vb32io/internal/fixed_size.h"

#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace {

QLabel *makeLabel(QWidget *parent, const char *name, const QString &text, double leftTwips, double topTwips,
                  double dpi)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(false);
    label->move(pixelsFromTwips(leftTwips, dpi), pixelsFromTwips(topTwips, dpi));
    // It keeps its left and top edges and takes the size of its text.
    label->adjustSize();
    return label;
}

} // namespace

About::About(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName("About");
    setWindowTitle(" Informations");
    setWindowIcon(QIcon(":/icons/about.ico"));
    // The main window's own font: a window takes none from its owner.
    setFont(windowFont());
    const double dpi = logicalDpiY(); // that of the fonts' points
    setFixedSize(rectFromTwips(0, 0, 5520, 1785, dpi).size());

    Label1 = makeLabel(this, "Label1", "Vireluce", 1320, 360, dpi);
    Label2 = makeLabel(this, "Label2", "Written by the Vireluce developers", 1320, 720, dpi);
    Label3 = makeLabel(this, "Label3", "E-mail: vireluce@example.org", 1320, 1200, dpi);

    OnOK = new QPushButton("OK", this);
    OnOK->setObjectName("OnOK");
    OnOK->setGeometry(rectFromTwips(4320, 240, 972, 372, dpi));
    OnOK->setDefault(true);
    OnOK->setFocus();
    connect(OnOK, &QPushButton::clicked, this, &QDialog::accept);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    const QPixmap picture(":/icons/vireluce.ico"); // the icon's first image, 32 x 32
    Image1->setPixmap(picture);
    Image1->setGeometry(QRect(QPoint(pixelsFromTwips(480, dpi), pixelsFromTwips(360, dpi)), picture.size()));

    for (QLabel *label : {Label1, Label2, Label3, Image1})
        label->setFocusPolicy(Qt::NoFocus);

    load();
}

// The load step: centre the whole window, frame included, on the whole screen.
void About::load()
{
    // The frame is not known before the dialog is first shown; the owner has
    // the same kind of border and is on screen, so its frame serves until
    // the dialog's own is seen.
    const QWidget *owner = parentWidget();
    m_assumedFrame = owner ? owner->frameGeometry().size() - owner->size() : QSize();
    centre(m_assumedFrame);
}

void About::centre(QSize frame)
{
    const QSize outer = size() + frame;
    // The screen the dialog opens on, its owner's: with several, each has a
    // place of its own on the desktop.
    const auto screenGeometry = [this] {
        const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
        return s->geometry();
    };
    const auto screenSize = [&] { return screenGeometry().size(); };

    const double dpi = logicalDpiY();
    const float left =
        centredEdge(float(twipsFromPixels(screenSize().width(), dpi)), float(twipsFromPixels(outer.width(), dpi)));
    const float top =
        centredEdge(float(twipsFromPixels(screenSize().height(), dpi)), float(twipsFromPixels(outer.height(), dpi)));
    // move() places the frame's corner, not the client area's.
    move(screenGeometry().topLeft() + QPoint(pixelsFromTwips(left, dpi), pixelsFromTwips(top, dpi)));
}

bool About::event(QEvent *event)
{
    if (screenOrScaleChanged(event))
        keepFixedSize(this);
    return QDialog::event(event);
}

void About::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    showFocusFrame(this);
    if (!m_frameSeen && windowHandle())
        windowHandle()->installEventFilter(this);
}

bool About::eventFilter(QObject *watched, QEvent *event)
{
    // A window manager may frame a dialog unlike a main window; the frame
    // is known once the window is mapped. Its first exposure comes before
    // its first paint: centre again there if the frame is not the one
    // assumed.
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
        m_frameSeen = true;
        windowHandle()->removeEventFilter(this);
        const QMargins margins = windowHandle()->frameMargins();
        const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom());
        if (frame != m_assumedFrame)
            centre(frame);
    }
    return QDialog::eventFilter(watched, event);
}

void About::keyPressEvent(QKeyEvent *event)
{
    // Escape does not close this dialog; only OK, Enter and the close box do.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
