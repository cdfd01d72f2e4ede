// Start-up, shut-down and port failures of the whole program, each in a
// process of its own: this test binary runs itself again as the program
// (runVireluce, exactly as main() does) with a small driver that acts as the
// user: it clicks, presses keys and notes any message box. On these
// platforms no window is seen, so a port failure must end the program
// without one; the message box itself is tested on a real X server
// (tests/desktop).
#include "chase/chase_thread.h"
#include "main_window/vireluce.h"
#include "tests/address_sanitizer.h"
#include "tests/port_record.h"
#include "tests/program_driver.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <ctime>

using ProgramDriver::say;

namespace {

// The raw clock, not steady_clock: the one the writes' times must be on.
qint64 monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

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
    choosePlatform(argc, argv);
    QApplication app(argc, argv);
    const QString ending = argv[2];
    const bool chase = argc > 3 && std::strcmp(argv[3], "chase") == 0;
    WindowWatcher watcher;
    app.installEventFilter(&watcher);
    // Notes any message box, and answers it so that the run still ends.
    ProgramDriver::answerMessageBoxes(0, [](QMessageBox *box) { say("message-box " + box->text()); });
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
    void unreportedFaultKeepsTheChaseGoing();
    void tourEndsCleanly();
    void portFailureEndsWithStatusOne_data();
    void portFailureEndsWithStatusOne();
    void platformChoice_data();
    void platformChoice();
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
    QCOMPARE(run.writes.size(), atClose);
    QCOMPARE(run.writes.last().value, short(chase ? 1 << (atClose - 2) : 0));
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

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--as-program") == 0)
        return runAsProgram(argc, argv);
    QCoreApplication app(argc, argv);
    TestLifecycle test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_lifecycle.moc"
