// The main window driven as a user drives it, with the recording port
// library found on the loader path behind the program's own port binding.
#include "chase/chase_thread.h"
#include "main_window/form1.h"
#include "tests/form_fixture.h"
#include "tests/port_record.h"
#include "main_window/text_box.h"
#include "main_window/window_look.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <memory>

class TestForm1 : public QObject {
    Q_OBJECT
private slots:
    void windowSettings();
    void widgetInventory_data();
    void widgetInventory();
    void namedFonts();
    void unnamedFontsAreProportional();
    void captionsWholeUnderDesktopFonts_data();
    void captionsWholeUnderDesktopFonts();
    void speedTextsShowOnOneLine_data();
    void speedTextsShowOnOneLine();
    void loadStepTurnsLampsOffBeforeShowing();
    void startUpState();
    void tabOrder();
    void accessibleTexts_data();
    void accessibleTexts();
    void accessKeysActAtOnce_data();
    void accessKeysActAtOnce();
    void accessKeyOfUnusableButton_data();
    void accessKeyOfUnusableButton();
    void typingIntoSpeedDisplayChangesNothing();
    void startRewritesDisplayAndTicksAt100ms();
    void startAgainRestartsTheCountdown();
    void chaseRunsUpTheLinesAndWraps();
    void stopKeepsLampAndStartGoesOnFromNextPattern();
    void speedButtons_data();
    void speedButtons();
    void fasterDownToZeroThenNothing();
    void firstSpeedClickStartsIdleChase_data();
    void firstSpeedClickStartsIdleChase();
    void slowerPastLongestPeriodIsClamped();
    void tickNeverRunsInsideATick();
};

void TestForm1::windowSettings()
{
    ShownForm shown;
    QWidget &w = shown.form;
    // The leading space belongs to the title and is compared with it.
    QCOMPARE(w.windowTitle(), QString(" Vireluce"));
    // The client area, placed at (3600, 1710) twips and 4470 x 1575 twips large.
    QCOMPARE(w.geometry(), QRect(240, 114, 298, 105));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    const Qt::WindowFlags flags = w.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(w.windowType(), Qt::Window); // a window of its own, with a task-bar button
    QTRY_VERIFY(!w.windowIcon().isNull()); // once the window has been painted
}

// One row per widget, looked up by object name. The places are whole pixels because the twip
// values divide by 15, so a width of 1575 twips gives 105.
void TestForm1::widgetInventory_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place"); // in pixels: twips / 15
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("visible");

    QTest::newRow("Text2") << "Text2" << QRect(176, 96, 105, 25) << "1" << false;
    // The start-up text ends in a line end that the later speed texts lack. Start therefore
    // changes the display even though the number stays at 100.
    QTest::newRow("Text1") << "Text1" << QRect(112, 16, 73, 25) << "100 ms\r\n" << true;
    QTest::newRow("Cmddem") << "Cmddem" << QRect(192, 16, 57, 25) << "&Démarre" << true;
    QTest::newRow("CmdStop") << "CmdStop" << QRect(48, 16, 57, 25) << "&Stopper" << true;
    QTest::newRow("Cmdplus") << "Cmdplus" << QRect(256, 16, 25, 25) << "+" << true;
    QTest::newRow("CmdMoins") << "CmdMoins" << QRect(16, 16, 25, 25) << "-" << true;
    QTest::newRow("Command3") << "Command3" << QRect(16, 64, 113, 25) << "Information" << true;
    QTest::newRow("Command1") << "Command1" << QRect(168, 64, 113, 25) << "&Quitter" << true;
}

void TestForm1::widgetInventory()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(bool, visible);
    ShownForm shown;
    auto *widget = shown.form.findChild<QWidget *>(name);
    // QVERIFY leaves the test when the lookup fails, so the pointer is not used when null.
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), place);
    // isVisible() is true only once the window itself is shown, which is why the inventory needs a
    // shown form.
    QCOMPARE(widget->isVisible(), visible);
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
        // A default or auto-default button could take the Return key in a dialog; these buttons
        // must act only when pressed themselves.
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    } else if (auto *box = qobject_cast<TextBox *>(widget)) {
        QCOMPARE(box->text(), text);
    } else {
        QCOMPARE(qobject_cast<HiddenTextBox *>(widget)->text(), text);
    }
}

// QFontInfo reports the face that font matching really chose, whereas QFont repeats what was asked
// for. A fixed-pitch fallback would show up only in the former.
void TestForm1::unnamedFontsAreProportional()
{
    ShownForm shown;
    for (const char *name : {"Cmddem", "CmdStop", "Command3", "Command1"}) {
        const QFontInfo face(shown.button(name)->font());
        QVERIFY2(!face.fixedPitch(), qPrintable(QString("%1 shows in %2").arg(name, face.family())));
    }
    // The box is built but never shown: its font is settled on construction, and showing it would
    // wait for a user.
    const QMessageBox box(QMessageBox::Critical, "Vireluce", "x");
    const QFontInfo face(box.font());
    QVERIFY2(!face.fixedPitch(), qPrintable("a message box shows in " + face.family()));
}

// Checks both halves of font choice: the family and size requested through QFont, and the
// installed face that QFontInfo says stands in for it.
void TestForm1::namedFonts()
{
    ShownForm shown;
    const QFont display = shown.widget<TextBox>("Text1")->font();
    QCOMPARE(display.family(), QString("MS Sans Serif"));
    QCOMPARE(display.pointSizeF(), 9.75);
    // Not installed here: the face closest to it in width stands in.
    QCOMPARE(QFontInfo(display).family(), QString("Liberation Sans"));
    for (const char *name : {"Cmdplus", "CmdMoins"}) {
        const QFont font = shown.button(name)->font();
        QCOMPARE(font.family(), QString("Times New Roman"));
        QCOMPARE(font.pointSizeF(), 12.0);
        QCOMPARE(font.weight(), QFont::Normal);
        QVERIFY(!font.italic() && !font.underline() && !font.strikeOut());
        // What the font matching picks: the metric-compatible Liberation face.
        QVERIFY2(QFontInfo(font).family() == "Liberation Serif",
                 "Times New Roman must resolve to Liberation Serif: install fonts-liberation (scripts/setup test)");
    }
    // A button without a font of its own takes the window's, so the two must be equal.
    QCOMPARE(shown.button("Cmddem")->font(), shown.form.font());
}

void TestForm1::captionsWholeUnderDesktopFonts_data()
{
    addDesktopFontRows();
}

void TestForm1::captionsWholeUnderDesktopFonts()
{
    // The layout is fixed in twips: the captions keep the window's own
    // font, whatever font the desktop gives the application.
    QFETCH(QFont, desktop);
    const DesktopFont desktopFont(desktop);
    ShownForm shown;
    for (const char *name : {"CmdMoins", "CmdStop", "Cmddem", "Cmdplus", "Command3", "Command1"}) {
        QPushButton *button = shown.button(name);
        QVERIFY2(captionMargin(button) >= 3, qPrintable(QString("%1: \"%2\" in %3 %4 pt leaves %5 px on each side")
                                                            .arg(name, button->text(), button->font().family())
                                                            .arg(button->font().pointSizeF())
                                                            .arg(captionMargin(button))));
    }
    QCOMPARE(shown.form.font(), windowFont());
}

// The texts the display can come to hold, in the exact spelling the buttons produce. "O ms" has a
// capital letter O, and the computed texts begin with a space that also takes up width.
void TestForm1::speedTextsShowOnOneLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("start-up") << "100 ms\r\n";
    QTest::newRow("after Start") << "100 ms";
    QTest::newRow("after Stop") << "O ms";
    QTest::newRow("faster") << " 90 ms";
    QTest::newRow("slower") << " 110 ms";
    // The longest row, and so the one that sets how wide the display must be.
    QTest::newRow("ten seconds") << " 10000 ms";
}

void TestForm1::speedTextsShowOnOneLine()
{
    // The display is one line high: a text that wraps hides its end.
    QFETCH(QString, text);
    ShownForm shown;
    auto *display = shown.widget<TextBox>("Text1");
    display->setText(text);
    QTextDocument *document = display->document();
    // Takes what stands before the first carriage return: "100 ms\r\n" gives "100 ms", and a text
    // without one is taken whole.
    const QString firstLine = text.section(u'\r', 0, 0);
    QCOMPARE(document->firstBlock().text(), firstLine);
    document->size(); // lays the document out
    QCOMPARE(document->firstBlock().layout()->lineCount(), 1);
    // The document margin lies inside the viewport on both sides, so it is taken off twice to get
    // the width left for text.
    const qreal room = display->viewport()->width() - 2 * document->documentMargin();
    // Measures the text as well as counting lines, because a text that does not wrap could still
    // run out of view.
    QVERIFY2(QFontMetricsF(display->font()).horizontalAdvance(firstLine) <= room,
             qPrintable(QString("%1 px of text in %2 px").arg(QFontMetricsF(display->font()).horizontalAdvance(firstLine)).arg(room)));
}

// Takes the window through its steps one by one, without the fixture, to pin the order: construct,
// load, show. The single write of 0 must belong to load() and come while the window is still
// hidden.
void TestForm1::loadStepTurnsLampsOffBeforeShowing()
{
    const qint64 before = PortRecord::count();
    Form1 form;
    QCOMPARE(PortRecord::count(), before); // building the window writes nothing
    QVERIFY(form.load());
    QVERIFY(!form.isVisible());
    QCOMPARE(PortRecord::since(before), writesOf({0}));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Long enough for two ticks at the 100 ms on display, so a chase that started by itself would
    // be recorded.
    QTest::qWait(250);
    QCOMPARE(PortRecord::since(before), writesOf({0})); // nothing ticks by itself
}

void TestForm1::startUpState()
{
    ShownForm shown;
    QCOMPARE(shown.speedText(), QString("100 ms\r\n"));
    QCOMPARE(shown.patternField(), QString("1"));
    QCOMPARE(shown.timer()->period(), 0);
    QCOMPARE(QApplication::focusWidget(), shown.button("Command1"));
    // Its focus frame shows before any key has moved the focus.
    QStyleOptionButton option;
    option.initFrom(shown.button("Command1"));
    QVERIFY(option.state.testFlag(QStyle::State_HasFocus));
    QVERIFY(option.state.testFlag(QStyle::State_KeyboardFocusChange));
}

// Starts at Command1, which has the focus at start-up, and presses Tab seven times. The seventh
// press must land on Command1 again, which proves that the ring closes and that the hidden Text2
// is not in it.
void TestForm1::tabOrder()
{
    ShownForm shown;
    QStringList visited;
    for (int i = 0; i < 7; ++i) {
        // The focused widget is asked for anew on each round, since the key must go to wherever
        // the last Tab led.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, QStringList({"Command3", "CmdMoins", "Cmdplus", "CmdStop", "Cmddem", "Text1",
                                   "Command1"}));
}

void TestForm1::accessibleTexts_data()
{
    // What a screen reader reads for each visible widget: its role, its
    // name, and words that its description must hold.
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("told");

    const int button = QAccessible::Button;
    QTest::newRow("Form1") << "Form1" << int(QAccessible::Window) << " Vireluce" << QStringList{};
    QTest::newRow("Text1") << "Text1" << int(QAccessible::EditableText)
                           << "Vitesse du chenillard : période en millisecondes"
                           << QStringList{"millisecondes", "« O ms » : le chenillard est arrêté"};
    QTest::newRow("Cmdplus") << "Cmdplus" << button << "Plus vite" << QStringList{"de 10 ms", "plus vite"};
    QTest::newRow("CmdMoins") << "CmdMoins" << button << "Moins vite" << QStringList{"de 10 ms", "moins vite"};
    QTest::newRow("Cmddem") << "Cmddem" << button << "Démarre" << QStringList{"Démarre le chenillard", "100 ms"};
    QTest::newRow("CmdStop") << "CmdStop" << button << "Stopper" << QStringList{"Arrête le chenillard"};
    QTest::newRow("Command3") << "Command3" << button << "Information" << QStringList{"fenêtre Informations"};
    QTest::newRow("Command1") << "Command1" << button << "Quitter" << QStringList{"Ferme Vireluce"};
}

void TestForm1::accessibleTexts()
{
    QFETCH(QString, widget);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QStringList, told);
    ShownForm shown;
    QWidget *shownWidget = widget == "Form1" ? &shown.form : shown.widget<QWidget>(qPrintable(widget));
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(shownWidget);
    QVERIFY(read);
    QCOMPARE(int(read->role()), role);
    QCOMPARE(read->text(QAccessible::Name), name);
    const QString description = read->text(QAccessible::Description);
    for (const QString &words : told)
        QVERIFY2(description.contains(words), qPrintable(QString("%1 in \"%2\"").arg(words, description)));
    // What it shows is read as it stands.
    if (QAccessibleTextInterface *text = read->textInterface())
        QCOMPARE(text->text(0, text->characterCount()), QString("100 ms\n"));
}

void TestForm1::accessKeysActAtOnce_data()
{
    // Each key acts before the key press returns, as a click does: the
    // chase runs at 10 ms, and a late Stop would let more ticks through.
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("period");
    // The expected text is the letter O followed by "ms", not a zero.
    QTest::newRow("Alt+S stops") << int(Qt::Key_S) << "O ms" << 0;
    QTest::newRow("Alt+D starts") << int(Qt::Key_D) << "100 ms" << 100;
}

void TestForm1::accessKeysActAtOnce()
{
    QFETCH(int, key);
    QFETCH(QString, text);
    QFETCH(int, period);
    ShownForm shown;
    // Nine steps of 10 ms take the period from 100 down to 10. A tenth would reach 0 and stop the
    // chase.
    for (int i = 0; i < 9; ++i)
        shown.click("Cmdplus");
    QCOMPARE(shown.timer()->period(), 10);
    TickLog ticks(shown);
    // Waits for ticks to flow first; otherwise a Stop that came late could go unnoticed.
    QTRY_VERIFY_WITH_TIMEOUT(ticks.written().size() >= 3, 5000);
    QTest::keyClick(&shown.form, Qt::Key(key), Qt::AltModifier);
    // Read straight after the key press with no wait between, so an action put off to the event
    // loop would fail here.
    QCOMPARE(shown.speedText(), text);
    QCOMPARE(shown.timer()->period(), period);
    if (period == 0) {
        const qint64 stoppedAt = PortRecord::count();
        // Fifteen periods at 10 ms, ample time for a leftover tick to appear in the record.
        QTest::qWait(150);
        QCOMPARE(PortRecord::count(), stoppedAt); // not one tick after the key
    }
}

void TestForm1::accessKeyOfUnusableButton_data()
{
    QTest::addColumn<bool>("hidden");
    QTest::newRow("disabled") << false;
    QTest::newRow("hidden") << true;
}

void TestForm1::accessKeyOfUnusableButton()
{
    // Alt+S presses Stop only while Stop can be pressed.
    QFETCH(bool, hidden);
    ShownForm shown;
    // Start is pressed first so that a Stop that wrongly acted would be seen: the text would
    // become "O ms" and the period 0.
    shown.click("Cmddem");
    QPushButton *stop = shown.button("CmdStop");
    if (hidden)
        stop->hide();
    else
        stop->setEnabled(false);
    // Spies on the button's own signal, which catches a click even if it had no effect on the
    // speed.
    QSignalSpy clicks(stop, &QPushButton::clicked);
    QTest::keyClick(&shown.form, Qt::Key_S, Qt::AltModifier);
    QTest::qWait(150); // longer than an animated click takes
    QCOMPARE(clicks.count(), 0);
    QCOMPARE(shown.speedText(), QString("100 ms"));
    QCOMPARE(shown.timer()->period(), 100);
}

// Sends printing and editing keys to the focused display and expects neither its text nor its
// change signal to react, since the timer's period follows that text.
void TestForm1::typingIntoSpeedDisplayChangesNothing()
{
    ShownForm shown;
    auto *display = shown.widget<TextBox>("Text1");
    QSignalSpy changes(display, &TextBox::changed);
    display->setFocus();
    QVERIFY(display->hasFocus());
    QTest::keyClicks(display, "250");
    QTest::keyClick(display, Qt::Key_Backspace);
    QTest::keyClick(display, Qt::Key_Delete);
    QTest::keyClick(display, Qt::Key_Return);
    QCOMPARE(display->text(), QString("100 ms\r\n"));
    // The same content in two forms: text() gives back the "\r\n" as it was set, while the
    // document's plain text has a single "\n" for it.
    QCOMPARE(display->toPlainText(), QString("100 ms\n"));
    QCOMPARE(changes.count(), 0);
    // Selecting is allowed.
    QTest::keyClick(display, Qt::Key_A, Qt::ControlModifier);
    QVERIFY(display->textCursor().hasSelection());
}

// Start writes "100 ms" without the line end, which counts as one change. Writing the same text
// again must not count as another.
void TestForm1::startRewritesDisplayAndTicksAt100ms()
{
    ShownForm shown;
    QSignalSpy changes(shown.widget<TextBox>("Text1"), &TextBox::changed);
    QTest::keyClick(&shown.form, Qt::Key_D, Qt::AltModifier);
    QTRY_COMPARE(shown.speedText(), QString("100 ms")); // the line end is gone
    QCOMPARE(changes.count(), 1);
    QCOMPARE(shown.timer()->period(), 100);
    // Still 1, so no tick has run yet: a tick moves this field on to the next pattern.
    QCOMPARE(shown.patternField(), QString("1"));
    // A second Start writes the same text: no change, same period.
    QTest::mouseClick(shown.button("Cmddem"), Qt::LeftButton);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(shown.timer()->period(), 100);
}

// Start on a display that already shows "100 ms" sets the period all the
// same, which restarts the countdown: half a period after a tick, a second
// Start puts the next one off to a full period after the click. Only that
// nothing came early is judged: on a busy machine the click may come late,
// and a write that began before the click returned was due before it.
void TestForm1::startAgainRestartsTheCountdown()
{
    constexpr qint64 Period = 100'000'000; // ns
    ShownForm shown;
    TickLog ticks(shown);
    shown.click("Cmddem");
    QCOMPARE(shown.speedText(), QString("100 ms"));
    for (int round = 0; round < 3; ++round) {
        const qsizetype seen = ticks.written().size();
        QVERIFY(QTest::qWaitFor([&] { return ticks.written().size() > seen; }, 10000));
        const qint64 halfway = ticks.written()[seen].nanoseconds + Period / 2;
        QTest::qWait(int(std::max<qint64>(0, halfway - monotonicNow()) / 1'000'000));
        const qint64 clicked = monotonicNow();
        shown.click("Cmddem");
        const qint64 returned = monotonicNow();
        QCOMPARE(shown.speedText(), QString("100 ms"));
        QCOMPARE(shown.timer()->period(), 100);
        const qsizetype atReturn = ticks.written().size();
        QVERIFY(QTest::qWaitFor([&] { return ticks.written().size() > atReturn; }, 10000));
        for (const PortWrite &write : ticks.written().mid(seen))
            QVERIFY2(write.nanoseconds <= returned || write.nanoseconds >= clicked + Period,
                     qPrintable(QString("a write %1 ms after the second Start")
                                    .arg(double(write.nanoseconds - clicked) / 1e6, 0, 'f', 1)));
    }
    shown.click("CmdStop");
}

void TestForm1::chaseRunsUpTheLinesAndWraps()
{
    ShownForm shown;
    TickLog ticks(shown);
    QTest::mouseClick(shown.button("Cmddem"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ticks.written().size() >= 9, true, 5000);
    shown.click("CmdStop");
    QCOMPARE(describe(ticks.written().mid(0, 9)), describe(writesOf({1, 2, 4, 8, 16, 32, 64, 128, 1})));
    // The window hears of ticks that came while it was busy once, so the
    // fields it showed are a part of the chase's, in order; after Stop it
    // shows the lamp the next Start writes.
    QVERIFY(!ticks.fields.isEmpty());
    QVERIFY2(isInOrderWithin(ticks.fields, lampsAfterEach(ticks.written())), qPrintable(ticks.fields.join(' ')));
    QCOMPARE(shown.patternField(), lampAfter(ticks.written()));
}

void TestForm1::stopKeepsLampAndStartGoesOnFromNextPattern()
{
    ShownForm shown;
    TickLog ticks(shown);
    QTest::mouseClick(shown.button("Cmddem"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ticks.written().size() >= 4, true, 5000);
    QTest::keyClick(&shown.form, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(shown.speedText(), QString("O ms"));
    QCOMPARE(shown.timer()->period(), 0);
    const qint64 idleFrom = PortRecord::count();
    // The field holds the pattern that has not been written yet, which is what Start must go on
    // with.
    const QString next = shown.patternField();
    // Three periods at the former 100 ms, so a timer left running would show in both checks.
    QTest::qWait(300);
    QCOMPARE(PortRecord::count(), idleFrom); // idle: the lamp stays as last written
    QCOMPARE(shown.patternField(), next);

    // The number of writes so far is also the index of the first write after the restart. If 1, 2,
    // 4 and 8 were written, before is 4 and entry 4 must be 16.
    const int before = ticks.written().size();
    QTest::mouseClick(shown.button("Cmddem"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ticks.written().size() > before, true, 5000);
    QCOMPARE(QString::number(ticks.written()[before].value), next);
}

// Crosses six starting texts with three buttons. Plus takes 10 ms off and minus adds 10, so plus
// is the faster one.
void TestForm1::speedButtons_data()
{
    // What each button does, by the display's text before the click; that
    // text is reached by clicking the buttons in "before", in turn.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("period");
    const QStringList startUp;
    const QStringList started = {"Cmddem"};
    const QStringList stopped = {"CmdStop"};
    // The start-up text counts as 100, so ten, nine and five clicks of 10 ms reach 0, 10 and 50.
    const QStringList atZero = QStringList(10, "Cmdplus");
    const QStringList atTen = QStringList(9, "Cmdplus");
    const QStringList atFifty = QStringList(5, "Cmdplus");

    QTest::newRow("start-up, CmdStop") << startUp << "CmdStop" << "O ms" << 0;
    QTest::newRow("start-up, Cmdplus") << startUp << "Cmdplus" << " 90 ms" << 90;
    QTest::newRow("start-up, CmdMoins") << startUp << "CmdMoins" << " 110 ms" << 110;
    QTest::newRow("after Start, CmdStop") << started << "CmdStop" << "O ms" << 0;
    QTest::newRow("after Start, Cmdplus") << started << "Cmdplus" << " 90 ms" << 90;
    QTest::newRow("after Start, CmdMoins") << started << "CmdMoins" << " 110 ms" << 110;
    QTest::newRow("after Stop, CmdStop") << stopped << "CmdStop" << "O ms" << 0;
    // Stopped and zero are different texts with the same period. Plus leaves "O ms" as it is, but
    // from " 0 ms" it gives " 0 ms" with a digit and a leading space.
    QTest::newRow("after Stop, Cmdplus") << stopped << "Cmdplus" << "O ms" << 0;
    // From the letter O, minus counts as if from 0 and arrives at 10 ms, so it also sets a stopped
    // chase going.
    QTest::newRow("after Stop, CmdMoins") << stopped << "CmdMoins" << " 10 ms" << 10;
    QTest::newRow("0 ms, CmdStop") << atZero << "CmdStop" << "O ms" << 0;
    QTest::newRow("0 ms, Cmdplus") << atZero << "Cmdplus" << " 0 ms" << 0;
    QTest::newRow("0 ms, CmdMoins") << atZero << "CmdMoins" << " 10 ms" << 10;
    QTest::newRow("10 ms, CmdStop") << atTen << "CmdStop" << "O ms" << 0;
    QTest::newRow("10 ms, Cmdplus") << atTen << "Cmdplus" << " 0 ms" << 0;
    QTest::newRow("10 ms, CmdMoins") << atTen << "CmdMoins" << " 20 ms" << 20;
    QTest::newRow("50 ms, CmdStop") << atFifty << "CmdStop" << "O ms" << 0;
    QTest::newRow("50 ms, Cmdplus") << atFifty << "Cmdplus" << " 40 ms" << 40;
    QTest::newRow("50 ms, CmdMoins") << atFifty << "CmdMoins" << " 60 ms" << 60;
}

void TestForm1::speedButtons()
{
    QFETCH(QStringList, before);
    QFETCH(QString, button);
    QFETCH(QString, text);
    QFETCH(int, period);
    ShownForm shown;
    TickLog ticks(shown);
    for (const QString &name : before)
        shown.click(name);
    // A chase that runs has moved on from the first lamp before the click,
    // and again after it.
    if (shown.timer()->period() > 0)
        QTRY_VERIFY_WITH_TIMEOUT(!ticks.written().isEmpty(), 10000);
    shown.click(button);
    QCOMPARE(shown.speedText(), text);
    QCOMPARE(shown.timer()->period(), period);
    const qsizetype atClick = ticks.written().size();
    if (period > 0)
        QTRY_VERIFY_WITH_TIMEOUT(ticks.written().size() > atClick, 10000);
    // The speed buttons never touch the chase: once it has stopped, its
    // writes run on unbroken from the first lamp, and the pattern field
    // shows the lamp after the last one written, however many ticks came.
    shown.click("CmdStop");
    QVERIFY2(runsOnUnbroken(ticks.written()), qPrintable(describe(ticks.written())));
    QCOMPARE(shown.patternField(), lampAfter(ticks.written()));
}

void TestForm1::fasterDownToZeroThenNothing()
{
    ShownForm shown;
    shown.click("Cmddem");
    // The spy is made after Start, whose own change of text would otherwise make the count eleven.
    QSignalSpy changes(shown.widget<TextBox>("Text1"), &TextBox::changed);
    QStringList texts;
    QList<int> periods;
    // Ten clicks go from 100 to 0, and the eleventh shows that the period does not go below 0.
    for (int i = 0; i < 11; ++i) {
        shown.click("Cmdplus");
        texts << shown.speedText();
        periods << shown.timer()->period();
    }
    QCOMPARE(texts, QStringList({" 90 ms", " 80 ms", " 70 ms", " 60 ms", " 50 ms", " 40 ms", " 30 ms",
                                 " 20 ms", " 10 ms", " 0 ms", " 0 ms"}));
    QCOMPARE(periods, QList<int>({90, 80, 70, 60, 50, 40, 30, 20, 10, 0, 0}));
    QCOMPARE(changes.count(), 10); // the eleventh click changes nothing
}

void TestForm1::firstSpeedClickStartsIdleChase_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text");
    QTest::newRow("faster") << "Cmdplus" << " 90 ms";
    QTest::newRow("slower") << "CmdMoins" << " 110 ms";
}

// A speed button pressed at start-up sets the idle chase going without Start, and the chase begins
// at the first lamp.
void TestForm1::firstSpeedClickStartsIdleChase()
{
    QFETCH(QString, button);
    QFETCH(QString, text);
    ShownForm shown;
    TickLog ticks(shown);
    shown.click(button);
    QCOMPARE(shown.speedText(), text);
    QTRY_COMPARE_WITH_TIMEOUT(ticks.written().size() >= 2, true, 5000);
    QCOMPARE(describe(ticks.written().mid(0, 2)), describe(writesOf({1, 2})));
}

void TestForm1::slowerPastLongestPeriodIsClamped()
{
    ShownForm shown;
    auto *display = shown.widget<TextBox>("Text1");
    // Nobody clicks "-" two hundred million times: start near the limit.
    display->setText(" 2147483640 ms");
    // Setting the text is enough to set the period: the timer follows the display, with no button
    // involved.
    QCOMPARE(shown.timer()->period(), 2147483640);
    // 2147483640 + 10 is 2147483650, which is 3 more than a 32-bit int can hold. The display shows
    // the sum while the period stops at 2147483647.
    shown.click("CmdMoins");
    QCOMPARE(display->text(), QString(" 2147483650 ms")); // shown as asked
    QCOMPARE(shown.timer()->period(), 2147483647);      // held at the longest period
    shown.click("Cmdplus");
    // The step is taken from the displayed 2147483650, not from the clamped period, which would
    // have given 2147483637.
    QCOMPARE(shown.timer()->period(), 2147483640);
    // Twenty digits exceed even a 64-bit integer, so the sum must not depend on the number fitting
    // one.
    display->setText(" 99999999999999999999 ms");
    shown.click("CmdMoins");
    QCOMPARE(shown.timer()->period(), 2147483647);
    // Adding 10 carries into a new leading digit, so the result starts with 1. Only the two ends
    // are checked, which leaves the digits between them open.
    QVERIFY(display->text().endsWith(" ms") && display->text().startsWith(" 1"));
    // The newest write is still the 0 from loading; a first tick would have written 1.
    QCOMPARE(PortRecord::since(PortRecord::count() - 1).value(0).value, short(0)); // no tick came
}

void TestForm1::tickNeverRunsInsideATick()
{
    // A port library that waits for its hardware for three periods at each
    // write, running the calling thread's event loop meanwhile (the chase
    // thread has none to run): the ticks that fall due are merged, so that
    // the chase neither repeats nor skips a lamp.
    struct SpinningPort {
        // While a write is in progress, three 10 ms periods go by, so further ticks fall due
        // before it returns.
        SpinningPort() { PortRecord::duringWrite([] { QTest::qWait(30); }); }
        // The hook is global, and a failing check leaves the test early; clearing it in the
        // destructor keeps it out of the tests that follow.
        ~SpinningPort() { PortRecord::duringWrite(nullptr); }
    };
    ShownForm shown;
    // Taken once the window is loaded, so the lamps-off write of 0 is not among those compared.
    const qint64 first = PortRecord::count();
    // Declared after the form and therefore destroyed before it, so the hook is gone by the time
    // the window is torn down.
    const SpinningPort spinning;
    shown.chaseAt10ms();
    QCOMPARE(shown.timer()->period(), 10);
    // Twelve writes make one full round of eight and half of the next, enough to show a repeated
    // or skipped lamp on both sides of the wrap.
    QTRY_VERIFY_WITH_TIMEOUT(PortRecord::count() - first >= 12, 10000);
    shown.click("CmdStop");
    // Cut to twelve because more ticks may have been written before Stop took effect.
    QCOMPARE(describe(PortRecord::since(first).mid(0, 12)),
             describe(writesOf({1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8})));
}

// Creates the QApplication that widgets need and runs the private slots. The class is declared in
// a .cpp file, so its moc output has to be included below.
QTEST_MAIN(TestForm1)
#include "test_form1.moc"
