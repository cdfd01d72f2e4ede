#include "main_window/command_button.h"

#include <QShortcutEvent>

CommandButton::CommandButton(const QString &caption, QWidget *parent)
    : QPushButton(caption, parent)
{
}

bool CommandButton::event(QEvent *event)
{
    // The shortcut map offers the access key only to a button that is shown
    // and enabled. A key that several buttons share only moves the focus,
    // which QPushButton does.
    if (event->type() == QEvent::Shortcut) {
        const auto *access = static_cast<QShortcutEvent *>(event);
        if (access->key() == shortcut() && !access->isAmbiguous()) {
            click();
            return true;
        }
    }
    return QPushButton::event(event);
}
