// A command button whose access key clicks it at once, as a mouse click
// does. QPushButton animates the click of its access key and so acts 100 ms
// late: at a short period, Stop would let several more ticks through.
#pragma once

#include <QPushButton>

class CommandButton : public QPushButton {
    Q_OBJECT
public:
    CommandButton(const QString &caption, QWidget *parent);

protected:
    bool event(QEvent *event) override;
};
