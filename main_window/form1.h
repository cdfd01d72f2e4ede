// The main window: the speed display, the hidden pattern field, the chase
// timer and six buttons. All of the chase's state lives in these widgets.
#pragma once

#include <QWidget>

class ChaseTimer;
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
    void closeEvent(QCloseEvent *event) override;

private:
    void quit();
    void start();
    void tick();
    void speedChanged();
    void stop();
    void faster();
    void slower();
    void showAbout();

    bool writePort(short value);
    void reportPortFailure(const QString &reason);

    HiddenTextBox *Text2 = nullptr; // the chase pattern, as decimal text
    TextBox *Text1 = nullptr;      // the speed display, "<ms> ms"
    QPushButton *Cmddem = nullptr; // Start
    QPushButton *CmdStop = nullptr;
    QPushButton *Cmdplus = nullptr;  // faster
    QPushButton *CmdMoins = nullptr; // slower
    ChaseTimer *Timer1 = nullptr;
    QPushButton *Command3 = nullptr; // About
    QPushButton *Command1 = nullptr; // Quit

    bool m_ticking = false;
};
