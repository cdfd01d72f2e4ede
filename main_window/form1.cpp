#include "main_window/form1.h"

#include "about/about.h"
#include "main_window/chase_timer.h"
#include "main_window/command_button.h"
#include "main_window/text_box.h"
#include "port/port_output.h"
#include "rules/pattern_text.h"
#include "rules/speed_text.h"
#include "rules/twips.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedValueRollback>

#include <cstdlib>
#include <iostream>
#include <optional>

namespace {

QPushButton *makeButton(QWidget *parent, const char *name, const QString &caption, QRect place)
{
    auto *button = new CommandButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(place);
    // No button is the window's default: Enter clicks none of them.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QFont namedFont(const QString &family, double points, QFont::StyleHint hint)
{
    QFont font(family);
    font.setStyleHint(hint);
    font.setPointSizeF(points);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}

// "MS Sans Serif" is a Windows face that Linux systems lack; fontconfig
// would give DejaVu Sans, so much wider that " 10000 ms" no longer fits the
// speed display (69 px at 9.75 pt, where the face itself takes 59). Of the
// fonts Vireluce depends on, Liberation Sans is the closest in width (60.6
// px; 0.26 px from it per digit, blank, "m", "s" and "O"). The face itself
// wins where it is installed.
void standInForMissingFaces()
{
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");
    // Qt's own default family without a desktop theme: where only the
    // Liberation faces are installed, fontconfig answers it with Liberation
    // Mono. The faces stand in before fontconfig is asked.
    QFont::insertSubstitutions("Sans Serif", {"Liberation Sans", "DejaVu Sans"});
}

// On the offscreen and minimal platforms no window is ever seen, so no one
// could answer a message box.
bool windowsCanBeSeen()
{
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

// Only the tick writes the pattern field, always as plain digits: a text
// that does not read is a fault of the program itself.
template <typename T> T expectPattern(const std::optional<T> &step, const QString &text)
{
    if (!step)
        qFatal("the pattern field holds \"%s\"", qPrintable(text));
    return *step;
}

} // namespace

Form1::Form1(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    // Before the first widget: a face Qt has once resolved for a family is
    // kept, stand-in or not.
    standInForMissingFaces();
    setObjectName("Form1");
    setWindowTitle(" Vireluce");
    setWindowIcon(QIcon(":/icons/vireluce.ico"));
    // The client area is placed and sized; the frame lies outside it.
    setGeometry(rectFromTwips(3600, 1710, 4470, 1575));
    setFixedSize(size());

    Text2 = new HiddenTextBox(FirstPatternText.toString(), this);
    Text2->setObjectName("Text2");
    Text2->setGeometry(rectFromTwips(2640, 1440, 1575, 375));

    Text1 = new TextBox(StartupSpeedText.toString(), this);
    Text1->setObjectName("Text1");
    Text1->setGeometry(rectFromTwips(1680, 240, 1095, 375));
    Text1->setFont(namedFont("MS Sans Serif", 9.75, QFont::SansSerif));

    Cmddem = makeButton(this, "Cmddem", "&Démarre", rectFromTwips(2880, 240, 855, 375));
    CmdStop = makeButton(this, "CmdStop", "&Stopper", rectFromTwips(720, 240, 855, 375));
    Cmdplus = makeButton(this, "Cmdplus", "+", rectFromTwips(3840, 240, 375, 375));
    CmdMoins = makeButton(this, "CmdMoins", "-", rectFromTwips(240, 240, 375, 375));
    const QFont serif = namedFont("Times New Roman", 12, QFont::Serif);
    Cmdplus->setFont(serif);
    CmdMoins->setFont(serif);

    Timer1 = new ChaseTimer(this);
    Timer1->setObjectName("Timer1");

    Command3 = makeButton(this, "Command3", "Information", rectFromTwips(240, 960, 1695, 375));
    Command1 = makeButton(this, "Command1", "&Quitter", rectFromTwips(2520, 960, 1695, 375));

    setTabOrder(Command1, Command3);
    setTabOrder(Command3, CmdMoins);
    setTabOrder(CmdMoins, Cmdplus);
    setTabOrder(Cmdplus, CmdStop);
    setTabOrder(CmdStop, Cmddem);
    setTabOrder(Cmddem, Text1);
    Command1->setFocus();

    connect(Command1, &QPushButton::clicked, this, &Form1::quit);
    connect(Cmddem, &QPushButton::clicked, this, &Form1::start);
    connect(CmdStop, &QPushButton::clicked, this, &Form1::stop);
    connect(Cmdplus, &QPushButton::clicked, this, &Form1::faster);
    connect(CmdMoins, &QPushButton::clicked, this, &Form1::slower);
    connect(Text1, &TextBox::changed, this, &Form1::speedChanged);
    connect(Command3, &QPushButton::clicked, this, &Form1::showAbout);
    connect(Timer1, &ChaseTimer::timeout, this, &Form1::tick);
}

bool Form1::load()
{
    return writePort(0);
}

void Form1::closeEvent(QCloseEvent *event)
{
    // The window takes its timer with it: no tick may follow a close.
    Timer1->setPeriod(0);
    event->accept();
}

void Form1::quit()
{
    close();
    QCoreApplication::quit();
}

void Form1::start()
{
    Text1->setText(StartSpeedText.toString());
    Timer1->setPeriod(StartPeriod);
}

void Form1::tick()
{
    // A port library may run the event loop inside its write; a tick that
    // falls due meanwhile is merged into this one, never run inside it.
    if (m_ticking)
        return;
    const QScopedValueRollback ticking(m_ticking, true);
    // Every step reads the pattern field afresh: it is the chase's only
    // state. Write first, then advance, then wrap.
    if (!writePort(expectPattern(patternToInt16(Text2->text()), Text2->text()))) {
        QCoreApplication::exit(EXIT_FAILURE);
        return;
    }
    Text2->setText(expectPattern(doubledPatternText(Text2->text()), Text2->text()));
    Text2->setText(expectPattern(wrappedPatternText(Text2->text()), Text2->text()));
}

// The speed display's text is the only source of the chase timer's period.
void Form1::speedChanged()
{
    Timer1->setPeriod(periodFromReading(readSpeed(Text1->text())));
}

void Form1::stop()
{
    Text1->setText(StopSpeedText.toString());
}

void Form1::faster()
{
    if (const std::optional<QString> faster = fasterSpeedText(Text1->text()))
        Text1->setText(*faster);
}

void Form1::slower()
{
    // No upper bound here: past the longest period the timer takes, the
    // period is held there while the display shows what was asked.
    Text1->setText(slowerSpeedText(Text1->text()));
}

void Form1::showAbout()
{
    // A fresh dialog each time, gone when the click returns. While it is
    // open the chase goes on ticking behind it.
    About about(this);
    about.exec();
}

bool Form1::writePort(short value)
{
    try {
        portWrite(DataPort, value);
        return true;
    } catch (const PortError &error) {
        reportPortFailure(QString::fromStdString(error.what()));
        return false;
    }
}

void Form1::reportPortFailure(const QString &reason)
{
    // Stop first, so that no tick and no second message can come while the
    // message is open.
    Timer1->setPeriod(0);
    // One write for the whole line, so that no other output lands inside it.
    std::cerr << "vireluce: " + reason.toStdString() + '\n' << std::flush;
    if (windowsCanBeSeen())
        QMessageBox::critical(this, windowTitle(), reason);
}
