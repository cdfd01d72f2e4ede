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
