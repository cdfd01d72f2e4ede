// The About dialog: the program's title, who wrote it, where to write, and
// its picture. Each opening makes a fresh dialog that centres itself.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class About : public QDialog {
    Q_OBJECT
public:
    // owner is the main window: the dialog is shown over it, and until its
    // own frame is known it takes the size of the owner's frame for its own.
    explicit About(QWidget *owner);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void load();
    void centre(QSize frame);

    QSize m_assumedFrame;
    bool m_frameSeen = false;

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QPushButton *OnOK = nullptr;
    QLabel *Image1 = nullptr;
};
