#include "main_window/text_box.h"

#include <QTextBlockFormat>
#include <QTextCursor>

TextBox::TextBox(const QString &text, QWidget *parent)
    : QTextEdit(parent)
    , m_text(text)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    setTabChangesFocus(true);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(2);
    // Laying out the stored text is no change of it: no signal here.
    display(m_text);
}

void TextBox::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    display(m_text);
    emit changed();
}

void TextBox::display(const QString &text)
{
    // The document knows only one kind of line end; the text itself keeps
    // whatever the program wrote.
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    setPlainText(shown);
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
    moveCursor(QTextCursor::Start);
}

HiddenTextBox::HiddenTextBox(const QString &text, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
{
    setFocusPolicy(Qt::NoFocus);
    hide();
}
