// The simulated port's window: the eight data lines of the port at 0x378 as
// lamps, for trying Vireluce without a port. Assistive technology sees each
// lamp as a two-state indicator named after its line, and hears it go on
// and off.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

class LampPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int Lines = 8;
    static constexpr const char *WindowTitle = "Port 0x378";

    LampPanel();

    // Shows the data lines, bit 0 as D0.
    void setLines(unsigned char lines);
    bool isLit(int line) const { return m_lines & (1u << line); }
    // Where the lamp of a line lies in the panel, and its label there.
    static QRect lampRect(int line);
    static QString lineName(int line) { return QStringLiteral("D%1").arg(line); }

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    unsigned char m_lines = 0;
};
