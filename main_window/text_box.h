// A multi-line text box that keeps its text exactly as written, line ends
// and all, shows it centred, and tells of every change of its text, also
// those the program makes. The user may focus it and select, never edit.
#pragma once

#include <QTextEdit>

class TextBox : public QTextEdit {
    Q_OBJECT
public:
    explicit TextBox(const QString &text, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    // Shows text; emits changed() when it differs from the text held.
    void setText(const QString &text);

signals:
    void changed();

private:
    void display(const QString &text);

    QString m_text;
};

// A hidden text box: it holds its text and is never drawn or focused. It
// lays out nothing, where a hidden QLineEdit would shape its text on every
// write, which made up most of a tick's cost.
class HiddenTextBox : public QWidget {
    Q_OBJECT
public:
    explicit HiddenTextBox(const QString &text, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text) { m_text = text; }

private:
    QString m_text;
};
