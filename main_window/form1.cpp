#include "main_window/form1.h"

#include "about/about.h"
#include "chase/chase_thread.h"
#include "main_window/command_button.h"
#include "main_window/text_box.h"
#include "main_window/window_look.h"
#include "rules/pattern_text.h"
#include "rules/speed_text.h"
#include "rules/twips.h"
#include "vb32io/internal/fixed_size.h"
#include "vb32io/internal/message_text.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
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

// What assistive technology reads for a widget, besides its visible text:
// in the window's own language, French, as its captions are.
void describe(QWidget *widget, const QString &name, const QString &description)
{
    if (!name.isEmpty())
        widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

// Qt reads a window that is a plain widget as a bare panel ("filler" over
// AT-SPI): the main window is read as a window, its caption as its name.
QAccessibleInterface *mainWindowAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("Form1") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

// On the offscreen and minimal platforms no window is ever seen, so no one
// could answer a message box.
bool windowsCanBeSeen()
{
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

} // namespace

Form1::Form1(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    // The window's own font, which every caption that names none takes;
    // first of all, since the first font made puts the stand-ins for the
    // missing faces in place.
    setFont(windowFont());
    // Once per run: Qt keeps every factory it is given.
    static const bool readAsWindow = [] {
        QAccessible::installFactory(mainWindowAccessible);
        return true;
    }();
    (void)readAsWindow;
    setObjectName("Form1");
    setWindowTitle(" Vireluce");
    // Twips at the logical DPI of the screen the window starts on, that of
    // the fonts' points.
    const double dpi = logicalDpiY();
    // The client area is placed and sized; the frame lies outside it.
    setGeometry(rectFromTwips(3600, 1710, 4470, 1575, dpi));
    setFixedSize(size());

    Text2 = new HiddenTextBox(FirstPatternText.toString(), this);
    Text2->setObjectName("Text2");
    Text2->setGeometry(rectFromTwips(2640, 1440, 1575, 375, dpi));

    Text1 = new TextBox(StartupSpeedText.toString(), this);
    Text1->setObjectName("Text1");
    Text1->setGeometry(rectFromTwips(1680, 240, 1095, 375, dpi));
    Text1->setFont(namedFont("MS Sans Serif", 9.75, QFont::SansSerif));

    Cmddem = makeButton(this, "Cmddem", "&Démarre", rectFromTwips(2880, 240, 855, 375, dpi));
    CmdStop = makeButton(this, "CmdStop", "&Stopper", rectFromTwips(720, 240, 855, 375, dpi));
    Cmdplus = makeButton(this, "Cmdplus", "+", rectFromTwips(3840, 240, 375, 375, dpi));
    CmdMoins = makeButton(this, "CmdMoins", "-", rectFromTwips(240, 240, 375, 375, dpi));
    const QFont serif = namedFont("Times New Roman", 12, QFont::Serif);
    Cmdplus->setFont(serif);
    CmdMoins->setFont(serif);

    // The chase runs on a thread of its own; the pattern field shows where it is.
    Timer1 = new ChaseThread(Text2->text(), this);
    Timer1->setObjectName("Timer1");

    Command3 = makeButton(this, "Command3", "Information", rectFromTwips(240, 960, 1695, 375, dpi));
    Command1 = makeButton(this, "Command1", "&Quitter", rectFromTwips(2520, 960, 1695, 375, dpi));

    // A screen reader would say "plus", "minus" and a bare "100 ms": the
    // names say what these do, the descriptions by how much. The captions
    // that say what they do keep them as names.
    const QString step = QString::number(SpeedStep);
    describe(Text1, "Vitesse du chenillard : période en millisecondes",
             QString("Temps pendant lequel chaque lampe reste allumée, en millisecondes (ms). "
                     "« %1 » : le chenillard est arrêté.").arg(StopSpeedText));
    describe(Cmdplus, "Plus vite", QString("Raccourcit la période de %1 ms : le chenillard va plus vite.").arg(step));
    describe(CmdMoins, "Moins vite", QString("Allonge la période de %1 ms : le chenillard va moins vite.").arg(step));
    describe(Cmddem, {}, QString("Démarre le chenillard, à %1.").arg(StartSpeedText));
    describe(CmdStop, {}, "Arrête le chenillard ; la dernière lampe allumée le reste.");
    describe(Command3, {}, "Ouvre la fenêtre Informations sur Vireluce.");
    describe(Command1, {}, "Ferme Vireluce ; les lampes gardent leur dernier état.");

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
    connect(Timer1, &ChaseThread::stepped, this, &Form1::showPattern);
    connect(Timer1, &ChaseThread::failed, this, &Form1::chaseFailed);
}

bool Form1::load()
{
    if (const std::optional<QString> failure = Timer1->write(0)) {
        reportFailure(*failure);
        return false;
    }
    return true;
}

bool Form1::event(QEvent *event)
{
    if (screenOrScaleChanged(event))
        keepFixedSize(this);
    return QWidget::event(event);
}

void Form1::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    // The icon comes once the window has first been painted: reading it
    // loads Qt's image plugins, which start-up need not wait for.
    if (!m_iconAsked) {
        m_iconAsked = true;
        QTimer::singleShot(0, this, [this] { setWindowIcon(QIcon(":/icons/vireluce.ico")); });
    }
}

void Form1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    showFocusFrame(this);
}

void Form1::closeEvent(QCloseEvent *event)
{
    // The window takes its chase with it: no tick may follow a close.
    stopChase();
    event->accept();
}

void Form1::quit()
{
    close();
    QCoreApplication::quit();
}

void Form1::start()
{
    // Start's text sets the period; when the display shows it already, the
    // period is set all the same, which restarts the countdown.
    if (Text1->text() == StartSpeedText)
        speedChanged();
    else
        Text1->setText(StartSpeedText.toString());
}

void Form1::showPattern()
{
    Text2->setText(Timer1->pattern());
}

void Form1::chaseFailed(const QString &reason)
{
    reportFailure(reason);
    QCoreApplication::exit(EXIT_FAILURE);
}

// The speed display's text is the only source of the chase timer's period.
// When this returns, a tick that was running has finished, and the pattern
// field shows where the chase stands.
void Form1::speedChanged()
{
    const std::optional<QString> failure = Timer1->setPeriod(periodFromReading(readSpeed(Text1->text())));
    showPattern();
    if (failure)
        reportFailure(*failure);
}

void Form1::stopChase()
{
    // Setting the period to 0 cannot fail.
    (void)Timer1->setPeriod(0);
    showPattern();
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

void Form1::reportFailure(const QString &reason)
{
    // Stop first, so that no tick and no second message can come while the
    // message is open.
    stopChase();
    sayOnStderr("vireluce: " + reason.toStdString());
    if (windowsCanBeSeen()) {
        // The reason holds paths and names from elsewhere: shown as they
        // are, never read as markup.
        QMessageBox box(QMessageBox::Critical, windowTitle(), reason, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}
