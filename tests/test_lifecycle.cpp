// Start-up, shut-down and port failures of the whole program, each in a
// process of its own: this test binary runs itself again as the program
// (runVireluce, exactly as main() does) with a small driver that acts as the
// user: it clicks, presses keys and answers message boxes.
#include "tests/port_record.h"
#include "tests/program_driver.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>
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
    else if (ending == "alt-q")
        QTest::keyClick(form, Qt::Key_Q, Qt::AltModifier);
    else if (ending == "space")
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
    QApplication app(argc, argv);
    const QString ending = argv[2];
    const bool chase = argc > 3 && std::strcmp(argv[3], "chase") == 0;
    WindowWatcher watcher;
    app.installEventFilter(&watcher);
    // Notes whether the port was written while a message box was open.
    auto atOpen = std::make_shared<qint64>(0);
    ProgramDriver::answerMessageBoxes(
        400,
        [atOpen](QMessageBox *box) {
            *atOpen = recordedWrites();
            say("message-box " + box->text());
        },
        [atOpen](QMessageBox *) { say(QString("writes-while-open %1").arg(recordedWrites() - *atOpen)); });
    return ProgramDriver::runProgram(app, [&] { drive(ending, chase); });
}

ProgramDriver::Run runProgram(const QString &libraryDir, const QStringList &driverArgs,
                              const QString &failAfter = {})
{
    QMap<QString, QString> env;
    if (!failAfter.isEmpty())
        env.insert("VB32IO_FAIL_AFTER", failAfter);
    return ProgramDriver::start(libraryDir, driverArgs, env);
}

} // namespace

class TestLifecycle : public QObject {
    Q_OBJECT
private slots:
    void startUpWritesZeroOnceBeforeShowing();
    void endingWritesNothing_data();
    void endingWritesNothing();
    void simulatedPortLeavesFocusAndEnding();
    void unreportedFaultKeepsTheChaseGoing();
    void tourEndsCleanly();
    void portFailureEndsWithStatusOne_data();
    void portFailureEndsWithStatusOne();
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
    const qint64 atClose = run.number("writes-at-close");
    QVERIFY2(atClose >= (chase ? 4 : 1), qPrintable(run.out.join('\n')));
    // Not one write after the window closed: the lamp lit last stays lit.
    QCOMPARE(run.writes.size(), atClose);
    QCOMPARE(run.writes.last().value, short(chase ? 1 << (atClose - 2) : 0));
}

void TestLifecycle::simulatedPortLeavesFocusAndEnding()
{
    // The lamp panel opens at the first write, before the main window shows;
    // it must not take the focus, nor keep the program alive after a close.
    for (const QString &ending : {"close-box", "quit-button"}) {
        const ProgramDriver::Run run = runProgram(SIMULATED_PORT_DIR, {ending, "chase"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("focus Command1"), qPrintable(run.out.join('\n')));
        QVERIFY(!run.out.contains("driver gave up"));
    }
}

void TestLifecycle::unreportedFaultKeepsTheChaseGoing()
{
    // A library without Out32Error cannot say that writes are lost: nothing
    // is checked, and the chase goes on.
    const ProgramDriver::Run run = runProgram(SILENT_PORT_DIR, {"quit-button", "chase"}, "2");
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.message().isEmpty());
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
    QTest::addColumn<QString>("libraryDir");
    QTest::addColumn<QString>("failAfter");
    QTest::addColumn<bool>("chase");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("writes");

    QTest::newRow("no port library") << "" << "" << false
                                     << "cannot load the port library libvb32io.so: " << "";
    QTest::newRow("library without Out32") << NO_OUT32_PORT_DIR << "" << false
                                           << "has no routine Out32" << "";
    QTest::newRow("port unreachable at start-up")
        << RECORDING_PORT_DIR << "0" << false
        << "cannot write to the parallel port at 0x378 through " << "888:0!";
    QTest::newRow("port lost in mid-run")
        << RECORDING_PORT_DIR << "3" << true << "injected fault" << "888:0 888:1 888:2 888:4!";
}

void TestLifecycle::portFailureEndsWithStatusOne()
{
    QFETCH(QString, libraryDir);
    QFETCH(QString, failAfter);
    QFETCH(bool, chase);
    QFETCH(QString, message);
    QFETCH(QString, writes);
    QTemporaryDir empty;
    const ProgramDriver::Run run = runProgram(libraryDir.isEmpty() ? empty.path() : libraryDir,
                               chase ? QStringList{"none", "chase"} : QStringList{"none"}, failAfter);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.message().contains(message), qPrintable(run.message()));
    QVERIFY2(run.err.contains("vireluce: " + run.message()), qPrintable(run.err));
    QCOMPARE(run.number("writes-at-show"), chase ? 1 : -2); // a failed load step shows no window
    if (libraryDir == RECORDING_PORT_DIR)
        QCOMPARE(run.number("writes-while-open"), 0); // the ticks stopped before the message
    QCOMPARE(describe(run.writes), writes);
    QCOMPARE(run.out.filter("message-box ").size(), 1);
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
