// The About dialog, opened from the real main window.
#include "about/about.h"
#include "main_window/window_look.h"
#include "rules/centring.h"
#include "tests/form_fixture.h"
#include "tests/program_driver.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <functional>

namespace {

// Clicks "Information" and runs inspect while the dialog is open; whatever
// inspect does, the dialog is closed afterwards so that the click returns.
bool whileAboutOpen(ShownForm &shown, const std::function<void(QDialog *)> &inspect)
{
    bool opened = false;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        opened = dialog && dialog->objectName() == "About";
        if (opened && QTest::qWaitForWindowExposed(dialog))
            inspect(dialog);
        if (QWidget *still = QApplication::activeModalWidget())
            still->close();
    });
    shown.click("Command3");
    return opened;
}

// A click that comes through the window system as a user's does, so that
// the modal dialog can block it. (A widget-level QTest click bypasses that.)
void clickAsUser(QWidget *button)
{
    QWidget *window = button->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(window, button->rect().center()));
}

// In a program run of its own: opens About, prints its frame and the
// screen, closes it and quits.
int runAsProgram(int argc, char **argv)
{
    QApplication app(argc, argv);
    return ProgramDriver::runProgram(app, [] {
        QWidget *form = ProgramDriver::mainWindow();
        if (!form || !QTest::qWaitForWindowActive(form))
            return;
        // Where the user has moved the window to, on a screen of its choice.
        if (const QStringList at = qEnvironmentVariable("ABOUT_TEST_FORM_AT").split(','); at.size() == 2) {
            form->move(at[0].toInt(), at[1].toInt());
            // The window system tells of the screen it is now on after the
            // move (Qt 6.11's offscreen platform through its event queue),
            // as it does before a user's next click.
            if (!QTest::qWaitFor([form] { return QGuiApplication::screenAt(form->geometry().center()) == form->screen(); }))
                ProgramDriver::say("the main window's screen is not the one it was moved to");
        }
        QTimer::singleShot(300, [] {
            if (auto *about = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                const QRect frame = about->frameGeometry();
                const QSize screen = about->screen()->geometry().size();
                const QRect place = ProgramDriver::mainWindow()->geometry();
                ProgramDriver::say(QString("form %1 %2 %3 %4").arg(place.x()).arg(place.y()).arg(place.width()).arg(place.height()));
                ProgramDriver::say(QString("about-frame %1 %2 %3 %4")
                                       .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()));
                ProgramDriver::say(QString("screen %1 %2").arg(screen.width()).arg(screen.height()));
                about->accept();
            }
        });
        ProgramDriver::click(form, "Command3");
        ProgramDriver::click(form, "Command1");
    });
}

} // namespace

class TestAbout : public QObject {
    Q_OBJECT
private slots:
    void centredEdge_data();
    void centredEdge();
    void contents();
    void linesWholeUnderDesktopFonts_data();
    void linesWholeUnderDesktopFonts();
    void modalWhileTheChaseGoesOn();
    void closing_data();
    void closing();
    void freshAndCentredAtEachOpening();
    void centredOnScreensOfEachSize_data();
    void centredOnScreensOfEachSize();
    void centredOnTheOwnersScreen();
};

void TestAbout::centredEdge_data()
{
    QTest::addColumn<float>("screen");
    QTest::addColumn<float>("window");
    QTest::addColumn<float>("edge");
    QTest::newRow("even difference") << 12000.f << 5550.f << 3225.f;
    QTest::newRow("odd difference keeps the half") << 12000.f << 5565.f << 3217.5f;
    QTest::newRow("same size") << 5550.f << 5550.f << 0.f;
    QTest::newRow("larger than the screen") << 4500.f << 5550.f << -525.f;
    QTest::newRow("larger, odd") << 4500.f << 5565.f << -532.5f;
    QTest::newRow("4K screen") << 57600.f << 5565.f << 26017.5f;
}

void TestAbout::centredEdge()
{
    QFETCH(float, screen);
    QFETCH(float, window);
    QFETCH(float, edge);
    QCOMPARE(::centredEdge(screen, window), edge);
}

void TestAbout::contents()
{
    ShownForm shown;
    const QPixmap mainIcon(":/icons/vireluce.ico");
    const bool opened = whileAboutOpen(shown, [&](QDialog *dialog) {
        QCOMPARE(dialog->windowTitle(), QString(" Informations"));
        QCOMPARE(dialog->size(), QSize(368, 119));
        QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
        QCOMPARE(dialog->parentWidget(), &shown.form); // owned: no task-bar button of its own
        const Qt::WindowFlags flags = dialog->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint) && !flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
        QVERIFY(!dialog->windowIcon().isNull());
        QVERIFY(dialog->windowIcon().pixmap(32).toImage() != mainIcon.toImage());

        auto *title = dialog->findChild<QLabel *>("Label1");
        auto *author = dialog->findChild<QLabel *>("Label2");
        auto *contact = dialog->findChild<QLabel *>("Label3");
        QCOMPARE(title->text(), QString("Vireluce")); // no leading blank, unlike the main window's title
        QVERIFY(!author->text().isEmpty());
        QVERIFY(contact->text().startsWith("E-mail: "));
        QVERIFY(contact->text().endsWith("@example.org"));
        const QList<std::pair<QLabel *, QPoint>> places = {
            {title, {88, 24}}, {author, {88, 48}}, {contact, {88, 80}}};
        for (const auto &[label, place] : places) {
            QCOMPARE(label->pos(), place);
            QCOMPARE(label->size(), label->sizeHint()); // sized to its text, on one line
            QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        }

        // A longer text widens the label to the right; its left edge stays.
        contact->setText("E-mail: a.much.longer.contact.address@example.org");
        contact->adjustSize();
        QCOMPARE(contact->pos(), QPoint(88, 80));
        QVERIFY(contact->width() > author->width() / 2 && contact->width() == contact->sizeHint().width());

        auto *picture = dialog->findChild<QLabel *>("Image1");
        QCOMPARE(picture->geometry(), QRect(32, 24, 32, 32));
        QCOMPARE(picture->pixmap().toImage(), mainIcon.toImage());

        auto *ok = dialog->findChild<QPushButton *>("OnOK");
        QCOMPARE(ok->text(), QString("OK"));
        QVERIFY(ok->isDefault());
        QCOMPARE(QApplication::focusWidget(), ok);
        QTest::keyClick(ok, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), ok); // nothing else takes the focus
    });
    QVERIFY(opened);
}

void TestAbout::linesWholeUnderDesktopFonts_data()
{
    addDesktopFontRows();
}

void TestAbout::linesWholeUnderDesktopFonts()
{
    // Each line on one line inside the dialog, the title clear of OK, and
    // OK's caption inside its frame, whatever font the desktop gives.
    QFETCH(QFont, desktop);
    const DesktopFont desktopFont(desktop);
    ShownForm shown;
    const bool opened = whileAboutOpen(shown, [&](QDialog *dialog) {
        auto *ok = dialog->findChild<QPushButton *>("OnOK");
        QVERIFY2(captionMargin(ok) >= 3, qPrintable(QString("OK leaves %1 px").arg(captionMargin(ok))));
        const QList<std::pair<const char *, int>> lines = {
            {"Label1", ok->x()}, {"Label2", dialog->width()}, {"Label3", dialog->width()}};
        int below = 0;
        for (const auto &[name, end] : lines) {
            auto *label = dialog->findChild<QLabel *>(name);
            const QRect text = label->geometry();
            QVERIFY2(text.right() + 3 < end, qPrintable(QString("%1 \"%2\" ends at %3, against %4")
                                                           .arg(name, label->text()).arg(text.right()).arg(end)));
            QVERIFY2(text.top() >= below, qPrintable(QString("%1 starts at %2, over the line above").arg(name).arg(text.top())));
            below = text.bottom() + 1;
        }
        QStyleOptionButton option;
        option.initFrom(ok);
        QVERIFY(option.state.testFlag(QStyle::State_HasFocus) && option.state.testFlag(QStyle::State_KeyboardFocusChange));
        QCOMPARE(dialog->font(), windowFont());
    });
    QVERIFY(opened);
}

void TestAbout::modalWhileTheChaseGoesOn()
{
    ShownForm shown;
    shown.click("Cmddem");
    qint64 duringDialog = 0;
    const bool opened = whileAboutOpen(shown, [&](QDialog *dialog) {
        const qint64 atOpen = PortRecord::count();
        // Clicks on the main window are blocked while the dialog is open.
        clickAsUser(shown.button("CmdStop"));
        clickAsUser(shown.button("Command1"));
        // Whether they came is judged once the dialog has closed.
        (void)QTest::qWaitFor([&] { return PortRecord::count() - atOpen >= 2; }, 10000);
        duringDialog = PortRecord::count() - atOpen;
        QVERIFY(dialog->isVisible());
        QTest::mouseClick(dialog->findChild<QPushButton *>("OnOK"), Qt::LeftButton);
    });
    QVERIFY(opened);
    QVERIFY2(duringDialog >= 2, "the chase must go on ticking behind the dialog");
    QCOMPARE(shown.speedText(), QString("100 ms"));
    QVERIFY(shown.form.isVisible());
    QVERIFY(shown.form.findChildren<About *>().isEmpty()); // discarded once closed
    clickAsUser(shown.button("CmdStop")); // the same click, now taken
    QCOMPARE(shown.speedText(), QString("O ms"));
}

void TestAbout::closing_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("closes");
    QTest::newRow("OK clicked") << "ok" << true;
    QTest::newRow("Enter") << "enter" << true;
    QTest::newRow("close box") << "close" << true;
    QTest::newRow("Escape") << "escape" << false;
}

void TestAbout::closing()
{
    QFETCH(QString, how);
    QFETCH(bool, closes);
    ShownForm shown;
    bool visibleAfter = true;
    const bool opened = whileAboutOpen(shown, [&](QDialog *dialog) {
        if (how == "ok")
            QTest::mouseClick(dialog->findChild<QPushButton *>("OnOK"), Qt::LeftButton);
        else if (how == "enter")
            QTest::keyClick(dialog, Qt::Key_Return);
        else if (how == "escape")
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
        QTest::qWait(50);
        visibleAfter = dialog->isVisible();
    });
    QVERIFY(opened);
    QCOMPARE(!visibleAfter, closes);
}

void TestAbout::freshAndCentredAtEachOpening()
{
    ShownForm shown;
    QList<QPoint> corners;
    QList<bool> markedBefore;
    for (int opening = 0; opening < 2; ++opening) {
        QVERIFY(whileAboutOpen(shown, [&](QDialog *dialog) {
            markedBefore << dialog->property("opened").toBool();
            dialog->setProperty("opened", true);
            corners << dialog->frameGeometry().topLeft();
        }));
    }
    QCOMPARE(markedBefore, QList<bool>({false, false})); // a fresh dialog each time
    // The frame centred on the whole screen; a half pixel goes to the even side.
    const QSize screen = shown.form.screen()->geometry().size();
    const QSize frame = shown.form.frameGeometry().size() - shown.form.size();
    const QSize outer = QSize(368, 119) + frame;
    const QPoint centred(int(std::nearbyint((screen.width() - outer.width()) / 2.0)),
                         int(std::nearbyint((screen.height() - outer.height()) / 2.0)));
    QCOMPARE(corners, QList<QPoint>({centred, centred}));
}

void TestAbout::centredOnScreensOfEachSize_data()
{
    // The offscreen platform frames each window with 2 px on every side, so
    // the dialog's outer size is 368 + 4 by 119 + 4 = 372 x 123 px, that is
    // 5580 x 1845 twips. The corners below are worked out by hand: (screen -
    // outer) / 2 in twips, then to whole pixels with halves to the even side.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QPoint>("corner");
    QTest::addColumn<QSize>("client");
    const QSize client(368, 119);
    // (15360 - 5580) / 2 = 4890 twips = 326 px; (11520 - 1845) / 2 = 4837.5 twips = 322.5 px -> 322
    QTest::newRow("1024 x 768") << 1024 << 768 << 96 << QPoint(326, 322) << client;
    // (15345 - 5580) / 2 = 4882.5 twips = 325.5 px -> 326
    QTest::newRow("odd width: a half pixel, up") << 1023 << 768 << 96 << QPoint(326, 322) << client;
    // (15375 - 5580) / 2 = 4897.5 twips = 326.5 px -> 326
    QTest::newRow("odd width: a half pixel, down") << 1025 << 768 << 96 << QPoint(326, 322) << client;
    // (57600 - 5580) / 2 = 26010 twips = 1734 px; (32400 - 1845) / 2 = 15277.5 twips = 1018.5 px -> 1018
    QTest::newRow("4K") << 3840 << 2160 << 96 << QPoint(1734, 1018) << client;
    // (4500 - 5580) / 2 = -540 twips = -36 px; (1500 - 1845) / 2 = -172.5 twips = -11.5 px -> -12
    QTest::newRow("smaller than the dialog: not clamped") << 300 << 100 << 96 << QPoint(-36, -12) << client;
    // At 120 dpi 12 twips make a pixel: the client area 5520 x 1785 twips is
    // 460 x 148.75 -> 149 px, the outer size 464 x 153 px = 5568 x 1836
    // twips. (12288 - 5568) / 2 = 3360 twips = 280 px; (9216 - 1836) / 2 =
    // 3690 twips = 307.5 px -> 308.
    QTest::newRow("120 dpi, Qt's scaling off") << 1024 << 768 << 120 << QPoint(280, 308) << QSize(460, 149);
}

void TestAbout::centredOnScreensOfEachSize()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, dpi);
    QFETCH(QPoint, corner);
    QFETCH(QSize, client);
    QTemporaryDir scratch;
    QFile config(scratch.filePath("screen.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QString(R"({"windowFrameMargins": true, "screens": [{"name": "screen", "x": 0, "y": 0,
        "width": %1, "height": %2, "logicalDpi": %3, "logicalBaseDpi": 96, "dpr": 1}]})")
                     .arg(width).arg(height).arg(dpi).toUtf8());
    config.close();
    // With Qt's scaling off, a logical DPI other than 96 reaches the program
    // as it is, as Xft.dpi does on X11.
    const ProgramDriver::Run run = ProgramDriver::start(RECORDING_PORT_DIR, {}, {{"QT_ENABLE_HIGHDPI_SCALING", "0"}},
                                                        "offscreen:configfile=" + config.fileName());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.filter("screen ").value(0), QString("screen %1 %2").arg(width).arg(height));
    QCOMPARE(run.out.filter("about-frame ").value(0), QString("about-frame %1 %2 %3 %4")
                                                          .arg(corner.x()).arg(corner.y())
                                                          .arg(client.width() + 4).arg(client.height() + 4));
    // The main window too: (3600, 1710) and 4470 x 1575 twips.
    const QString form = dpi == 96 ? "form 240 114 298 105" : "form 300 142 372 131";
    QCOMPARE(run.out.filter("form ").value(0), form);
}

// With two screens side by side, the dialog opens centred on the one its
// owner has been moved to, not at that place of the first.
void TestAbout::centredOnTheOwnersScreen()
{
    QTemporaryDir scratch;
    QFile config(scratch.filePath("screens.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(R"({"windowFrameMargins": true, "screens": [
        {"name": "left", "x": 0, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "right", "x": 1024, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96,
         "dpr": 1}]})");
    config.close();
    const ProgramDriver::Run run = ProgramDriver::start(RECORDING_PORT_DIR, {}, {{"ABOUT_TEST_FORM_AT", "1264,114"}},
                                                        "offscreen:configfile=" + config.fileName());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.filter("screen ").value(0), QString("screen 1280 1024"));
    // (19200 - 5580) / 2 = 6810 twips = 454 px from the right screen's left
    // edge; (15360 - 1845) / 2 = 6757.5 twips = 450.5 px -> 450.
    QCOMPARE(run.out.filter("about-frame ").value(0), QString("about-frame 1478 450 372 123"));
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--as-program") == 0)
        return runAsProgram(argc, argv);
    QApplication app(argc, argv);
    TestAbout test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_about.moc"
