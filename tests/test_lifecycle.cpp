// Start-up, shut-down and port failures of the whole program, each in a
// process of its own: this test binary runs itself again as the program
// (runVireluce, exactly as main() does) with a small driver that acts as the
// user: it clicks, presses keys and notes any message box. On these
// platforms no window is seen, so a port failure must end the program
// without one; the message box itself is tested on a real X server
// (tests/desktop).
#include "chase/chase_thread.h"
#include "main_window/text_box.h"
#include "main_window/vireluce.h"
#include "tests/address_sanitizer.h"
#include "tests/port_record.h"
#include "tests/program_driver.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <ctime>
#include <memory>

using ProgramDriver::say;

namespace {

qint64 recordedWrites()
{
    return PortRecord::available() ? PortRecord::count() : -1;
}

// Notes how many writes the port had when the main window first showed and
// when it closed.
class WindowWatcher : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched->objectName() != "Form1")
            return false;
        if (event->type() == QEvent::Show && !m_shown) {
            m_shown = true;
            say(QString("writes-at-show %1").arg(recordedWrites()));
        } else if (event->type() == QEvent::Close) {
            say(QString("writes-at-close %1").arg(recordedWrites()));
        }
        return false;
    }

private:
    bool m_shown = false;
};

QWidget *lampPanel()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "SimulatedPort")
            return w;
    return nullptr;
}

// What assistive technology reads of the lamps: "D0:0 D1:1 ...", each
// lamp's name and whether it is checked; "D0:?" for a lamp not read as a
// read-only check box.
QString lampsAsRead()
{
    QAccessibleInterface *panel = QAccessible::queryAccessibleInterface(lampPanel());
    QStringList lamps;
    for (int i = 0; panel && i < panel->childCount(); ++i) {
        QAccessibleInterface *lamp = panel->child(i);
        const QAccessible::State state = lamp->state();
        const bool indicator = lamp->role() == QAccessible::CheckBox && state.checkable && state.readOnly
                               && lamp->parent() == panel && panel->indexOfChild(lamp) == i;
        lamps << QString("%1:%2").arg(lamp->text(QAccessible::Name), indicator ? QString::number(state.checked) : "?");
    }
    return lamps.join(' ');
}

// The user's part: optionally start the chase and let it write a few
// values, then end the program the way named.
void drive(const QString &ending, bool chase)
{
    QWidget *form = ProgramDriver::mainWindow();
    if (!form || !QTest::qWaitForWindowActive(form))
        return;
    say("focus " + QApplication::focusWidget()->objectName());
    if (chase) {
        ProgramDriver::click(form, "Cmddem");
        if (!PortRecord::available())
            QTest::qWait(350); // no record to watch: let it run a few ticks
        else if (!QTest::qWaitFor([] { return recordedWrites() >= 4; }, 5000))
            return;
    }
    if (ending == "quit-button")
        ProgramDriver::click(form, "Command1");
    else if (ending == "alt-q") {
        QTest::keyClick(form, Qt::Key_Q, Qt::AltModifier);
        say(QString("closed-at-once %1").arg(!form->isVisible()));
    } else if (ending == "close-lamps") {
        // The lamp panel is asked to close as the window system asks; then Quit.
        QWidget *lamps = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "SimulatedPort")
                lamps = w;
        if (!lamps)
            return;
        say(QString("lamps-close-box %1").arg(lamps->windowFlags().testFlag(Qt::WindowCloseButtonHint)));
        QCloseEvent request;
        QSpontaneKeyEvent::setSpontaneous(&request);
        qApp->notify(lamps, &request); // sendEvent() would make it the program's own
        QTest::qWait(50);
        say(QString("lamps-close-accepted %1").arg(request.isAccepted()));
        say(QString("lamps-shown-after-close %1").arg(lamps->isVisible()));
        ProgramDriver::click(form, "Command1");
    } else if (ending == "start-then-quit") {
        ProgramDriver::click(form, "Cmddem");
        QTest::qWait(300);
        say(QString("period %1").arg(form->findChild<ChaseThread *>("Timer1")->period()));
        ProgramDriver::click(form, "Command1");
    } else if (ending == "busy") {
        // The chase at 10 ms while the GUI thread does nothing for 300 ms,
        // as when the X server keeps it waiting: the lamps' writes go on.
        const QString record = qEnvironmentVariable("VB32IO_RECORD");
        ProgramDriver::click(form, "Cmdplus", 9);
        QTest::qWait(100);
        const qsizetype before = readRecordFile(record).size();
        // Busy until a write has come, for at most 10 s: a slow machine may
        // take its time.
        QElapsedTimer busy;
        busy.start();
        qsizetype written = 0;
        while ((written = readRecordFile(record).size() - before) == 0 && busy.elapsed() < 10000)
            QThread::msleep(10);
        say(QString("writes-while-busy %1").arg(written));
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "SimulatedPort")
                say(QString("lamps-on-gui-thread %1").arg(w->thread() == QThread::currentThread()));
        ProgramDriver::click(form, "Command1");
    } else if (ending == "lamps-read") {
        // The lamps as assistive technology reads them, before the chase
        // and once it has stopped and the lamps show the last write.
        const QString record = qEnvironmentVariable("VB32IO_RECORD");
        if (!QTest::qWaitFor([] { return lampPanel(); }, 10000))
            return;
        say("lamps-read-at-start " + lampsAsRead());
        ProgramDriver::click(form, "Cmddem");
        if (!QTest::qWaitFor([&] { return readRecordFile(record).size() >= 12; }, 10000))
            return;
        ProgramDriver::click(form, "CmdStop");
        const short last = readRecordFile(record).last().value;
        QStringList shown;
        for (int line = 0; line < 8; ++line)
            shown << QString("D%1:%2").arg(line).arg(int(bool(last & (1 << line))));
        (void)QTest::qWaitFor([&] { return lampsAsRead() == shown.join(' '); }, 10000);
        say("lamps-read-after-stop " + lampsAsRead());
        ProgramDriver::click(form, "Command1");
    } else if (ending == "fail-then-start" || ending == "fail-heard-then-start") {
        // The chase at 10 ms on a port that fails at its fourth write, then
        // Start and the fastest speed again: before the window has heard of
        // the failure (the GUI thread busy meanwhile), or once it has.
        auto *chase = form->findChild<ChaseThread *>("Timer1");
        const auto heard = std::make_shared<bool>(false);
        QObject::connect(chase, &ChaseThread::failed, form, [heard] { *heard = true; });
        const auto busyUntil = [](const std::function<bool()> &done, int milliseconds) {
            QElapsedTimer busy;
            busy.start();
            while (!done() && busy.elapsed() < milliseconds)
                QThread::msleep(10);
        };
        ProgramDriver::click(form, "Cmddem");
        ProgramDriver::click(form, "Cmdplus", 9);
        busyUntil([] { return recordedWrites() >= 4; }, 10000);
        if (ending == "fail-heard-then-start" && !QTest::qWaitFor([heard] { return *heard; }, 10000))
            return;
        ProgramDriver::click(form, "Cmddem");
        ProgramDriver::click(form, "Cmdplus", 9);
        // Thirty periods of the fastest chase.
        busyUntil([] { return false; }, 300);
        say(QString("pattern %1 %2").arg(form->findChild<HiddenTextBox *>("Text2")->text(), chase->pattern()));
    } else if (ending == "space")
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    else if (ending == "close-box")
        form->close();
    else if (ending == "tour") {
        QTimer::singleShot(300, [] {
            if (auto *about = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                QTest::keyClick(about, Qt::Key_Return);
                say("about-closed");
            }
        });
        ProgramDriver::click(form, "Command3");
        ProgramDriver::click(form, "Command1");
    }
}

int runAsProgram(int argc, char **argv)
{
    if (!readyToStart(argc, argv))
        return EXIT_FAILURE;
    QApplication app(argc, argv);
    const QString ending = argv[2];
    const bool chase = argc > 3 && std::strcmp(argv[3], "chase") == 0;
    WindowWatcher watcher;
    app.installEventFilter(&watcher);
    // Notes any message box, and answers it so that the run still ends.
    ProgramDriver::answerMessageBoxes(0, [](QMessageBox *box) {
        say("message-box " + box->text());
        // As QLabel decides whether to read its text as markup.
        const auto *label = box->findChild<QLabel *>("qt_msgbox_label");
        const bool markup = label
                            && (label->textFormat() == Qt::RichText
                                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())));
        say(QString("message-box-markup %1").arg(markup));
    });
    return ProgramDriver::runProgram(app, [&] { drive(ending, chase); });
}

ProgramDriver::Run runProgram(const QString &libraryDir, const QStringList &driverArgs,
                              const QString &failAfter = {}, const QString &platform = "offscreen")
{
    QMap<QString, QString> env;
    if (!failAfter.isEmpty())
        env.insert("VB32IO_FAIL_AFTER", failAfter);
    return ProgramDriver::start(libraryDir, driverArgs, env, platform);
}

} // namespace

class TestLifecycle : public QObject {
    Q_OBJECT
private slots:
    void startUpWritesZeroOnceBeforeShowing();
    void endingWritesNothing_data();
    void endingWritesNothing();
    void writesAreTimedOnTheTimersClock_data();
    void writesAreTimedOnTheTimersClock();
    void simulatedPortLeavesFocusAndEnding();
    void simulatedPortNeverWaitsForTheWindow();
    void timerThatCannotBeArmedIsReported();
    void lampPanelStaysWhenAskedToClose();
    void lampsAreReadAsCheckBoxes();
    void unreportedFaultKeepsTheChaseGoing();
    void tourEndsCleanly();
    void portFailureEndsWithStatusOne_data();
    void portFailureEndsWithStatusOne();
    void failedChaseStaysFailed_data();
    void failedChaseStaysFailed();
    void platformChoice_data();
    void platformChoice();
    void noDisplay_data();
    void noDisplay();
    void noDisplayIsSaidInOneLine_data();
    void noDisplayIsSaidInOneLine();
    void goneStderrEndsAsOtherwise_data();
    void goneStderrEndsAsOtherwise();
    void escapedConfigurationFolder_data();
    void escapedConfigurationFolder();
    void escapedLibraryFolder_data();
    void escapedLibraryFolder();
    void messageBoxShowsTheTextAsItIs();
};

void TestLifecycle::startUpWritesZeroOnceBeforeShowing()
{
    const ProgramDriver::Run run = runProgram(RECORDING_PORT_DIR, {"quit-button"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.number("writes-at-show"), 1);
    QCOMPARE(describe(run.writes), QString("888:0"));
}

void TestLifecycle::endingWritesNothing_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("chase");
    QTest::newRow("Quit clicked") << "quit-button" << false;
    QTest::newRow("Quit clicked while chasing") << "quit-button" << true;
    QTest::newRow("Alt+Q while chasing") << "alt-q" << true;
    QTest::newRow("Space on the start-up focus") << "space" << false;
    QTest::newRow("close box") << "close-box" << false;
    QTest::newRow("close box while chasing") << "close-box" << true;
}

void TestLifecycle::endingWritesNothing()
{
    QFETCH(QString, ending);
    QFETCH(bool, chase);
    const ProgramDriver::Run run = runProgram(RECORDING_PORT_DIR, chase ? QStringList{ending, "chase"} : QStringList{ending});
    QCOMPARE(run.exitCode, 0);
    if (ending == "alt-q")
        QVERIFY2(run.out.contains("closed-at-once 1"), qPrintable(run.out.join('\n'))); // no animated click
    const qint64 atClose = run.number("writes-at-close");
    QVERIFY2(atClose >= (chase ? 4 : 1), qPrintable(run.out.join('\n')));
    // Not one write after the window closed: the lamp lit last stays lit.
    // After the load step's 0 the chase lights D0 to D7 in turn, round
    // again after D7 however many ticks a slow machine let through.
    QCOMPARE(run.writes.size(), atClose);
    QCOMPARE(run.writes.last().value, short(chase ? 1 << ((atClose - 2) % 8) : 0));
}

// The builds that log their writes time them on CLOCK_MONOTONIC, the chase
// timer's clock, with which those times are compared.
void TestLifecycle::writesAreTimedOnTheTimersClock_data()
{
    QTest::addColumn<QString>("libraryDir");
    QTest::newRow("recording") << QString(RECORDING_PORT_DIR);
    QTest::newRow("simulated") << QString(SIMULATED_PORT_DIR);
}

void TestLifecycle::writesAreTimedOnTheTimersClock()
{
    QFETCH(QString, libraryDir);
    const qint64 before = monotonicNow();
    const ProgramDriver::Run run = runProgram(libraryDir, {"quit-button"});
    const qint64 after = monotonicNow();
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.writes.size(), 1);
    const qint64 at = run.writes[0].nanoseconds;
    QVERIFY2(before <= at && at <= after, qPrintable(QString("%1 not within %2 to %3").arg(at).arg(before).arg(after)));
}

void TestLifecycle::simulatedPortLeavesFocusAndEnding()
{
    // The lamp panel opens at the first write, as the main window shows; it
    // must not take the focus, nor keep the program alive after a close.
    for (const QString &ending : {"close-box", "quit-button"}) {
        const ProgramDriver::Run run = runProgram(SIMULATED_PORT_DIR, {ending, "chase"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("focus Command1"), qPrintable(run.out.join('\n')));
        QVERIFY(!run.out.contains("driver gave up"));
    }
}

void TestLifecycle::simulatedPortNeverWaitsForTheWindow()
{
    // The simulated port shows its lamps on the GUI thread, but its writes
    // come from the chase thread and hand the lines over without waiting.
    const ProgramDriver::Run run = runProgram(SIMULATED_PORT_DIR, {"busy", "chase"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("lamps-on-gui-thread 1"), qPrintable(run.out.join('\n')));
    QVERIFY2(run.number("writes-while-busy") > 0, qPrintable(run.out.join('\n')));
}

void TestLifecycle::timerThatCannotBeArmedIsReported()
{
    // On a machine that refuses to arm the chase timer, Start says so once
    // and the chase stays idle; the program goes on until Quit.
    QMap<QString, QString> env{{"LD_PRELOAD", TIMER_REFUSED_LIBRARY}};
#ifdef VIRELUCE_ADDRESS_SANITIZER
    // The preloaded library comes before AddressSanitizer's own.
    env.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0");
#endif
    const ProgramDriver::Run run = ProgramDriver::start(RECORDING_PORT_DIR, {"start-then-quit"}, env);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err.split(u'\n').filter(QRegularExpression("^vireluce: ")),
             QStringList({"vireluce: cannot set the chase timer: Invalid argument"}));
    QCOMPARE(run.number("period"), 0);
    QCOMPARE(describe(run.writes), QString("888:0"));
}

void TestLifecycle::lampPanelStaysWhenAskedToClose()
{
    // The lamps are the port: the panel has no close box, refuses a close
    // request from the window system, and goes only when the program ends.
    const ProgramDriver::Run run = runProgram(SIMULATED_PORT_DIR, {"close-lamps", "chase"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("lamps-close-box 0"), qPrintable(run.out.join('\n')));
    QVERIFY2(run.out.contains("lamps-close-accepted 0"), qPrintable(run.out.join('\n')));
    QVERIFY2(run.out.contains("lamps-shown-after-close 1"), qPrintable(run.out.join('\n')));
}

void TestLifecycle::lampsAreReadAsCheckBoxes()
{
    // The simulated port's lamps as assistive technology reads them: eight
    // read-only check boxes named after their lines, checked while lit.
    // Read before the chase and once it has stopped (the state changes
    // while it runs are heard over AT-SPI, in tests/desktop).
    const ProgramDriver::Run run = runProgram(SIMULATED_PORT_DIR, {"lamps-read"});
    const QString out = run.out.join('\n');
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("lamps-read-at-start D0:0 D1:0 D2:0 D3:0 D4:0 D5:0 D6:0 D7:0"), qPrintable(out));
    QVERIFY2(run.writes.size() >= 12, qPrintable(describe(run.writes)));
    const short last = run.writes.last().value;
    QStringList shown;
    for (int line = 0; line < 8; ++line)
        shown << QString("D%1:%2").arg(line).arg(int(bool(last & (1 << line))));
    QCOMPARE(run.out.filter("lamps-read-after-stop "), QStringList{"lamps-read-after-stop " + shown.join(' ')});
}

void TestLifecycle::unreportedFaultKeepsTheChaseGoing()
{
    // A library without Out32Error cannot say that writes are lost: nothing
    // is checked, and the chase goes on.
    const ProgramDriver::Run run = runProgram(SILENT_PORT_DIR, {"quit-button", "chase"}, "2");
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.message().isEmpty());
    QVERIFY2(!run.err.contains("vireluce: "), qPrintable(run.err));
    QVERIFY2(run.writes.size() >= 4, qPrintable(describe(run.writes)));
    QCOMPARE(describe(run.writes.mid(0, 4)), QString("888:0 888:1 888:2! 888:4!"));
}

void TestLifecycle::tourEndsCleanly()
{
    // Start-up, a chase, the About dialog, Quit: the run the leak check makes.
    const ProgramDriver::Run run = runProgram(RECORDING_PORT_DIR, {"tour", "chase"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("about-closed"), qPrintable(run.out.join('\n')));
    QCOMPARE(run.writes.size(), run.number("writes-at-close"));
}

void TestLifecycle::portFailureEndsWithStatusOne_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("libraryDir");
    QTest::addColumn<QString>("failAfter");
    QTest::addColumn<bool>("chase");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("writes");

    QTest::newRow("no port library") << "offscreen" << "" << "" << false
                                     << "cannot load the port library libvb32io.so: " << "";
    QTest::newRow("no port library, minimal platform") << "minimal" << "" << "" << false
                                                       << "cannot load the port library libvb32io.so: " << "";
    QTest::newRow("library without Out32") << "offscreen" << NO_OUT32_PORT_DIR << "" << false
                                           << "has no routine Out32" << "";
    QTest::newRow("port unreachable at start-up")
        << "offscreen" << RECORDING_PORT_DIR << "0" << false
        << "cannot write to the parallel port at 0x378 through " << "888:0!";
    QTest::newRow("port unreachable at start-up, minimal platform")
        << "minimal" << RECORDING_PORT_DIR << "0" << false
        << "cannot write to the parallel port at 0x378 through " << "888:0!";
    QTest::newRow("port lost in mid-run")
        << "offscreen" << RECORDING_PORT_DIR << "3" << true << "injected fault" << "888:0 888:1 888:2 888:4!";
    // The loader path spells the folder with "..", as the installed run path does.
    const QString real = QFileInfo(RECORDING_PORT_DIR "/libvb32io.so").canonicalFilePath();
    QTest::newRow("library named by its real path")
        << "offscreen" << RECORDING_PORT_DIR "/../recording" << "0" << false << " through " + real + ": " << "888:0!";
}

void TestLifecycle::portFailureEndsWithStatusOne()
{
    // No window can be seen here: the failure's line goes to stderr and the
    // program ends at once, with no message box that nobody could answer.
    QFETCH(QString, platform);
    QFETCH(QString, libraryDir);
    QFETCH(QString, failAfter);
    QFETCH(bool, chase);
    QFETCH(QString, message);
    QFETCH(QString, writes);
    QTemporaryDir empty;
    const ProgramDriver::Run run = runProgram(libraryDir.isEmpty() ? empty.path() : libraryDir,
                                              chase ? QStringList{"none", "chase"} : QStringList{"none"},
                                              failAfter, platform);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out.filter(QRegularExpression("^message-box ")), QStringList());
    const QStringList lines = run.err.split(u'\n').filter(QRegularExpression("^vireluce: "));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(message), qPrintable(run.err));
    QCOMPARE(run.number("writes-at-show"), chase ? 1 : -2); // a failed load step shows no window
    QCOMPARE(describe(run.writes), writes);                 // and nothing is written after the failure
}

// After a port failure the chase stays failed: a later period, from Start
// or the speed control, starts no tick and writes nothing more, whether it
// comes before the window has heard of the failure or after.
void TestLifecycle::failedChaseStaysFailed_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("before the window has heard") << "fail-then-start";
    QTest::newRow("once it has") << "fail-heard-then-start";
}

void TestLifecycle::failedChaseStaysFailed()
{
    QFETCH(QString, ending);
    const ProgramDriver::Run run = runProgram(RECORDING_PORT_DIR, {ending}, "3");
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(describe(run.writes), QString("888:0 888:1 888:2 888:4!"));
    const QStringList lines = run.err.split(u'\n').filter(QRegularExpression("^vireluce: "));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains("injected fault"), qPrintable(run.err));
    // The pattern stays where the failed write left it.
    QVERIFY2(run.out.contains("pattern 4 4"), qPrintable(run.out.join('\n')));
}

void TestLifecycle::platformChoice_data()
{
    QTest::addColumn<QByteArray>("qpaPlatform");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<QByteArray>("x11Display");
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("platform");

    const QByteArrayList plain{"vireluce"};
    QTest::newRow("X11 only: Qt's choice") << QByteArray() << QByteArray() << QByteArray(":0") << plain << QByteArray();
    QTest::newRow("Wayland only: Qt's choice") << QByteArray() << QByteArray("wayland-0") << QByteArray() << plain
                                               << QByteArray();
    QTest::newRow("neither") << QByteArray() << QByteArray() << QByteArray() << plain << QByteArray();
    QTest::newRow("both: X11, then Wayland") << QByteArray() << QByteArray("wayland-0") << QByteArray(":0") << plain
                                             << QByteArray("xcb;wayland");
    QTest::newRow("both, Qt's own arguments") << QByteArray() << QByteArray("wayland-0") << QByteArray(":0")
                                              << QByteArrayList{"vireluce", "-style", "fusion"}
                                              << QByteArray("xcb;wayland");
    QTest::newRow("both, QT_QPA_PLATFORM set") << QByteArray("wayland") << QByteArray("wayland-0")
                                               << QByteArray(":0") << plain << QByteArray();
    QTest::newRow("both, -platform") << QByteArray() << QByteArray("wayland-0") << QByteArray(":0")
                                     << QByteArrayList{"vireluce", "-platform", "wayland"} << QByteArray();
    QTest::newRow("both, --platform") << QByteArray() << QByteArray("wayland-0") << QByteArray(":0")
                                      << QByteArrayList{"vireluce", "--platform", "wayland"} << QByteArray();
}

void TestLifecycle::platformChoice()
{
    QFETCH(QByteArray, qpaPlatform);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, x11Display);
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, platform);
    QCOMPARE(preferredPlatform({qpaPlatform, waylandDisplay, x11Display, arguments}), platform);
}

void TestLifecycle::noDisplay_data()
{
    QTest::addColumn<QByteArray>("qpaPlatform");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<QByteArray>("x11Display");
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("waylandSocket");
    QTest::addColumn<QByteArray>("sessionType");
    QTest::addColumn<bool>("none");

    const QByteArrayList plain{"vireluce"};
    const QByteArray unset;
    QTest::newRow("nothing at all") << unset << unset << unset << plain << unset << unset << true;
    QTest::newRow("a text session") << unset << unset << unset << plain << unset << QByteArray("tty") << true;
    QTest::newRow("an X11 session without DISPLAY")
        << unset << unset << unset << plain << unset << QByteArray("x11") << true;
    QTest::newRow("Qt's own arguments name none")
        << unset << unset << unset << QByteArrayList{"vireluce", "-style", "fusion"} << unset << unset << true;
    QTest::newRow("DISPLAY") << unset << unset << QByteArray(":0") << plain << unset << unset << false;
    QTest::newRow("WAYLAND_DISPLAY") << unset << QByteArray("wayland-0") << unset << plain << unset << unset << false;
    QTest::newRow("WAYLAND_SOCKET") << unset << unset << unset << plain << QByteArray("3") << unset << false;
    QTest::newRow("a Wayland session, its default display")
        << unset << unset << unset << plain << unset << QByteArray("wayland") << false;
    QTest::newRow("QT_QPA_PLATFORM") << QByteArray("offscreen") << unset << unset << plain << unset << unset << false;
    QTest::newRow("-platform") << unset << unset << unset << QByteArrayList{"vireluce", "-platform", "offscreen"}
                               << unset << unset << false;
    QTest::newRow("--platform") << unset << unset << unset << QByteArrayList{"vireluce", "--platform", "vnc"}
                                << unset << unset << false;
    QTest::newRow("-display") << unset << unset << unset << QByteArrayList{"vireluce", "-display", "host:0"}
                              << unset << unset << false;
    QTest::newRow("the program's own name is no option")
        << unset << unset << unset << QByteArrayList{"-platform"} << unset << unset << true;
}

void TestLifecycle::noDisplay()
{
    QFETCH(QByteArray, qpaPlatform);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, x11Display);
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, waylandSocket);
    QFETCH(QByteArray, sessionType);
    QFETCH(bool, none);
    QCOMPARE(hasNoDisplay({qpaPlatform, waylandDisplay, x11Display, arguments, waylandSocket, sessionType}), none);
}

// With no display at all the program says so and ends, before any window
// and any write; naming a platform still runs it.
void TestLifecycle::noDisplayIsSaidInOneLine_data()
{
    QTest::addColumn<QStringList>("driverArgs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("writes");
    QTest::newRow("nothing named") << QStringList{"quit-button"} << 1 << QString(NoDisplayMessage) + "\n" << "";
    QTest::newRow("-platform offscreen") << QStringList{"quit-button", "-platform", "offscreen"} << 0 << ""
                                         << "888:0";
}

void TestLifecycle::noDisplayIsSaidInOneLine()
{
    QFETCH(QStringList, driverArgs);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QString, writes);
    const QMap<QString, QString> noDisplay{
        {"DISPLAY", {}}, {"WAYLAND_DISPLAY", {}}, {"WAYLAND_SOCKET", {}}, {"XDG_SESSION_TYPE", {}}};
    const ProgramDriver::Run run = ProgramDriver::start(RECORDING_PORT_DIR, driverArgs, noDisplay, "");
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.err.split(u'\n').filter(QRegularExpression("^vireluce: ")).join('\n'), said.trimmed());
    if (!said.isEmpty())
        QCOMPARE(run.err, said);
    QCOMPARE(describe(run.writes), writes);
}

// A stderr whose reader has gone (a launcher's log reader that quit, or
// vireluce 2>&1 | head -c0): what is said there is lost, and the run ends
// as it would have with stderr read.
void TestLifecycle::goneStderrEndsAsOtherwise_data()
{
    QTest::addColumn<QString>("libraryDir");
    QTest::addColumn<QStringList>("driverArgs");
    QTest::addColumn<QString>("failAfter");
    QTest::addColumn<bool>("timerRefused");
    QTest::newRow("a port failure at start-up") << RECORDING_PORT_DIR << QStringList{"none"} << "0" << false;
    QTest::newRow("a port lost in mid-run") << RECORDING_PORT_DIR << QStringList{"none", "chase"} << "3" << false;
    QTest::newRow("a refused timer, said, then Quit")
        << RECORDING_PORT_DIR << QStringList{"start-then-quit"} << "" << true;
    // The DMX build's note that no configuration is there, written by the
    // library itself; olad, found or not, is the same to both runs.
    if (!QString(DMX_PORT_DIR).isEmpty())
        QTest::newRow("the DMX build's note at start-up") << DMX_PORT_DIR << QStringList{"quit-button"} << "" << false;
}

void TestLifecycle::goneStderrEndsAsOtherwise()
{
    QFETCH(QString, libraryDir);
    QFETCH(QStringList, driverArgs);
    QFETCH(QString, failAfter);
    QFETCH(bool, timerRefused);
    QTemporaryDir config;
    QMap<QString, QString> env{{"XDG_CONFIG_HOME", config.path()}, {"VB32IO_DMX", {}}};
    if (!failAfter.isEmpty())
        env.insert("VB32IO_FAIL_AFTER", failAfter);
    if (timerRefused) {
        env.insert("LD_PRELOAD", TIMER_REFUSED_LIBRARY);
#ifdef __SANITIZE_ADDRESS__
        env.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0");
#endif
    }
    const ProgramDriver::Run read = ProgramDriver::start(libraryDir, driverArgs, env);
    QVERIFY2(!read.err.isEmpty(), "the run says nothing on stderr, so it tries nothing");
    QVERIFY2(read.exitCode >= 0, qPrintable(read.err));
    const ProgramDriver::Run gone =
        ProgramDriver::start(libraryDir, driverArgs, env, "offscreen", ProgramDriver::Stderr::GonePipe);
    QCOMPARE(gone.signal, 0);
    QCOMPARE(gone.exitCode, read.exitCode);
    if (libraryDir == RECORDING_PORT_DIR)
        QCOMPARE(describe(gone.writes), describe(read.writes));
}

// A folder's name on the way to the configuration holds a terminal's
// escape: each build's refusal names the file with the escape shown.
void TestLifecycle::escapedConfigurationFolder_data()
{
    QTest::addColumn<QString>("libraryDir");
    QTest::newRow("the program's own build") << QString(PRIVATE_PORT_DIR);
    if (!QString(GPIO_PORT_DIR).isEmpty())
        QTest::newRow("GPIO") << QString(GPIO_PORT_DIR);
    if (!QString(DMX_PORT_DIR).isEmpty())
        QTest::newRow("DMX") << QString(DMX_PORT_DIR);
}

void TestLifecycle::escapedConfigurationFolder()
{
    QFETCH(QString, libraryDir);
    if (!QFileInfo::exists(libraryDir + "/libvb32io.so"))
        QSKIP("no such build here");
    QTemporaryDir scratch;
    const QString folder = scratch.filePath("lamps\x1b]0;owned\x07\xe2\x80\xae");
    QVERIFY(QDir().mkpath(folder + "/vireluce"));
    for (const char *name : {"parport.conf", "gpio.conf", "dmx.conf"}) {
        QFile file(folder + "/vireluce/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("bogus = 1\n");
    }
    const ProgramDriver::Run run = ProgramDriver::start(
        libraryDir, {"none"},
        {{"XDG_CONFIG_HOME", folder}, {"VB32IO_PARPORT", {}}, {"VB32IO_GPIO", {}}, {"VB32IO_DMX", {}}});
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = run.err.split(u'\n').filter(QRegularExpression("^vireluce: "));
    QCOMPARE(lines.size(), 1);
    // The file as the refusal names it, where it says what is wrong.
    const QString shown = "\"" + scratch.path() + "/lamps\\e]0;owned\\x07\\u{202E}/vireluce/";
    const QRegularExpression refusal(": " + QRegularExpression::escape(shown)
                                     + "[a-z]+\\.conf\", line 1: unknown setting \"bogus\"");
    QVERIFY2(lines[0].contains(refusal), qPrintable(lines[0]));
    for (const QChar c : run.err)
        QVERIFY2((c >= u' ' || c == u'\n') && c != QChar(0x7f) && c != QChar(0x202e), qPrintable(run.err));
}

// The port library found in a folder whose name holds an escape.
void TestLifecycle::escapedLibraryFolder_data()
{
    QTest::addColumn<QString>("libraryDir");
    QTest::addColumn<QString>("before"); // what comes before the library's path
    QTest::addColumn<QString>("after");
    QTest::newRow("a port that fails") << RECORDING_PORT_DIR << "through " << ": ";
    QTest::newRow("a library without Out32") << NO_OUT32_PORT_DIR << "the port library " << " has no routine Out32: ";
}

void TestLifecycle::escapedLibraryFolder()
{
    QFETCH(QString, libraryDir);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QTemporaryDir scratch;
    const QString folder = scratch.filePath("lib\x1b[8m");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(libraryDir + "/libvb32io.so", folder + "/libvb32io.so"));
    const ProgramDriver::Run run = runProgram(folder, {"none"}, "0");
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = run.err.split(u'\n').filter(QRegularExpression("^vireluce: "));
    QCOMPARE(lines.size(), 1);
    const QString shown =
        before + "\"" + QFileInfo(scratch.path()).canonicalFilePath() + "/lib\\e[8m/libvb32io.so\"" + after;
    QVERIFY2(lines[0].contains(shown), qPrintable(lines[0]));
    QVERIFY2(!run.err.contains(u'\x1b'), qPrintable(run.err));
}

void TestLifecycle::messageBoxShowsTheTextAsItIs()
{
    // Where windows can be seen (Qt's VNC platform, on a port of the
    // system's choice), a path that looks like markup is shown as it is.
    const QString vnc = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqvnc.so";
    if (!QFileInfo::exists(vnc))
        QSKIP("no VNC platform here");
    QTemporaryDir scratch;
    const QString folder = scratch.filePath("<b>bold</b>");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(NO_OUT32_PORT_DIR "/libvb32io.so", folder + "/libvb32io.so"));
    const ProgramDriver::Run run = ProgramDriver::start(folder, {"none"}, {}, "vnc:size=640x480:port=0");
    QCOMPARE(run.exitCode, 1);
    const QStringList boxes = run.out.filter(QRegularExpression("^message-box "));
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].contains("/<b>bold</b>/libvb32io.so"), qPrintable(boxes[0]));
    QVERIFY2(run.out.contains("message-box-markup 0"), qPrintable(run.out.join('\n')));
}

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--as-program") == 0)
        return runAsProgram(argc, argv);
    QCoreApplication app(argc, argv);
    TestLifecycle test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_lifecycle.moc"
