// The main window: the speed display, the hidden pattern field, the chase
// and six buttons. The speed display's text sets the chase's period; the
// pattern field shows the pattern the chase writes next.
#pragma once

#include <QWidget>

class ChaseThread;
class QPushButton;
class HiddenTextBox;
class TextBox;

class Form1 : public QWidget {
    Q_OBJECT
public:
    explicit Form1(QWidget *parent = nullptr);

    // The load step, run once before the window is first shown: writes 0 to
    // the data port so that all lamps are off. False if the port failed; the
    // user has been told then, on stderr and, where windows can be seen, in
    // a message box.
    bool load();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void quit();
    void start();
    void showPattern();
    void chaseFailed(const QString &reason);
    void speedChanged();
    void stopChase();
    void stop();
    void faster();
    void slower();
    void showAbout();

    void reportFailure(const QString &reason);

    HiddenTextBox *Text2 = nullptr; // the chase pattern, as decimal text
    TextBox *Text1 = nullptr;      // the speed display, "<ms> ms"
    QPushButton *Cmddem = nullptr; // Start
    QPushButton *CmdStop = nullptr;
    QPushButton *Cmdplus = nullptr;  // faster
    QPushButton *CmdMoins = nullptr; // slower
    ChaseThread *Timer1 = nullptr; // the chase, on a thread of its own
    QPushButton *Command3 = nullptr; // About
    QPushButton *Command1 = nullptr; // Quit

    bool m_iconAsked = false;
};
