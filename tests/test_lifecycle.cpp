// Start-up, shut-down and port failures of the whole program, each in a
// process of its own: this test binary runs itself again as the program
// (runVireluce, exactly as main() does) with a small driver that acts as the
// user: it clicks, presses keys and answers message boxes.
#include "rules/centring.h"
#include "tests/port_record.h"
#include "main_window/vireluce.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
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

// Answers every message box after a while, and notes whether the port was
// written while it was open.
void answerMessageBoxes()
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->property("answering").toBool())
            return;
        box->setProperty("answering", true);
        const qint64 atOpen = recordedWrites();
        say("message-box " + box->text());
        QTimer::singleShot(400, box, [box, atOpen] {
            say(QString("writes-while-open %1").arg(recordedWrites() - atOpen));
            box->accept();
        });
    });
    poll->start(20);
}

// The user's part: optionally start the chase and let it write a few
// values, then end the program the way named.
void drive(const QString &ending, bool chase)
{
    QWidget *form = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "Form1")
            form = w;
    if (!form || !QTest::qWaitForWindowActive(form))
        return;
    say("focus " + QApplication::focusWidget()->objectName());
    if (chase) {
        QTest::mouseClick(form->findChild<QPushButton *>("Cmddem"), Qt::LeftButton);
        if (!PortRecord::available())
            QTest::qWait(350); // no record to watch: let it run a few ticks
        else if (!QTest::qWaitFor([] { return recordedWrites() >= 4; }, 5000))
            return;
    }
    if (ending == "quit-button")
        QTest::mouseClick(form->findChild<QPushButton *>("Command1"), Qt::LeftButton);
    else if (ending == "alt-q")
        QTest::keyClick(form, Qt::Key_Q, Qt::AltModifier);
    else if (ending == "space")
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    else if (ending == "close-box")
        form->close();
    else if (ending == "about-place") {
        QTimer::singleShot(300, [form] {
            if (auto *about = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                const QRect frame = about->frameGeometry();
                const QSize screen = about->screen()->geometry().size();
                say(QString("about-frame %1 %2 %3 %4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()));
                say(QString("screen %1 %2").arg(screen.width()).arg(screen.height()));
                say(QString("form-frame-extra %1 %2").arg(form->frameGeometry().width() - form->width())
                        .arg(form->frameGeometry().height() - form->height()));
                about->accept();
            }
        });
        QTest::mouseClick(form->findChild<QPushButton *>("Command3"), Qt::LeftButton);
        QTest::mouseClick(form->findChild<QPushButton *>("Command1"), Qt::LeftButton);
    } else if (ending == "tour") {
        QTimer::singleShot(300, [] {
            if (auto *about = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                QTest::keyClick(about, Qt::Key_Return);
                say("about-closed");
            }
        });
        QTest::mouseClick(form->findChild<QPushButton *>("Command3"), Qt::LeftButton);
        QTest::mouseClick(form->findChild<QPushButton *>("Command1"), Qt::LeftButton);
    }
}

int runAsProgram(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString ending = argv[2];
    const bool chase = argc > 3 && std::strcmp(argv[3], "chase") == 0;
    WindowWatcher watcher;
    app.installEventFilter(&watcher);
    answerMessageBoxes();
    QTimer::singleShot(0, [&] { drive(ending, chase); });
    // Nothing the driver does may leave the program hanging.
    QTimer::singleShot(20000, [] { say("driver gave up"); std::_Exit(99); });
    return runVireluce(app);
}

struct Run {
    int exitCode = -1;
    QStringList out;
    QString err;
    QList<PortWrite> writes;
    qint64 number(const QString &key) const
    {
        for (const QString &line : out)
            if (line.startsWith(key + ' '))
                return line.mid(key.size() + 1).toLongLong();
        return -2;
    }
    QString message() const
    {
        for (const QString &line : out)
            if (line.startsWith("message-box "))
                return line.mid(12);
        return {};
    }
};

Run runProgram(const QString &libraryDir, const QStringList &driverArgs, const QString &failAfter = {},
               const QString &platform = "offscreen")
{
    QTemporaryDir scratch;
    const QString record = scratch.filePath("writes");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", platform);
    env.insert("LD_LIBRARY_PATH", libraryDir);
    env.insert("VB32IO_RECORD", record);
    env.remove("VB32IO_FAIL_AFTER");
    if (!failAfter.isEmpty())
        env.insert("VB32IO_FAIL_AFTER", failAfter);
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationFilePath(), QStringList{"--as-program"} + driverArgs);
    Run run;
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished();
    }
    run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    run.out = QString::fromUtf8(program.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.err = QString::fromUtf8(program.readAllStandardError());
    run.writes = readRecordFile(record);
    return run;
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
    void aboutCentredOnTheScreen_data();
    void aboutCentredOnTheScreen();
    void portFailureEndsWithStatusOne_data();
    void portFailureEndsWithStatusOne();
};

void TestLifecycle::startUpWritesZeroOnceBeforeShowing()
{
    const Run run = runProgram(RECORDING_PORT_DIR, {"quit-button"});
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
    const Run run = runProgram(RECORDING_PORT_DIR, chase ? QStringList{ending, "chase"} : QStringList{ending});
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
        const Run run = runProgram(SIMULATED_PORT_DIR, {ending, "chase"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("focus Command1"), qPrintable(run.out.join('\n')));
        QVERIFY(!run.out.contains("driver gave up"));
    }
}

void TestLifecycle::unreportedFaultKeepsTheChaseGoing()
{
    // A library without Out32Error cannot say that writes are lost: nothing
    // is checked, and the chase goes on.
    const Run run = runProgram(SILENT_PORT_DIR, {"quit-button", "chase"}, "2");
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.message().isEmpty());
    QVERIFY2(run.writes.size() >= 4, qPrintable(describe(run.writes)));
    QCOMPARE(describe(run.writes.mid(0, 4)), QString("888:0 888:1 888:2! 888:4!"));
}

void TestLifecycle::tourEndsCleanly()
{
    // Start-up, a chase, the About dialog, Quit: the run the leak check makes.
    const Run run = runProgram(RECORDING_PORT_DIR, {"tour", "chase"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("about-closed"), qPrintable(run.out.join('\n')));
    QCOMPARE(run.writes.size(), run.number("writes-at-close"));
}

void TestLifecycle::aboutCentredOnTheScreen_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("1024 x 768") << 1024 << 768;
    QTest::newRow("odd differences: half pixels") << 1023 << 768;
    QTest::newRow("4K") << 3840 << 2160;
    QTest::newRow("smaller than the dialog") << 300 << 100;
}

void TestLifecycle::aboutCentredOnTheScreen()
{
    // A screen of the size given, with window frames, as a desktop has them.
    QFETCH(int, width);
    QFETCH(int, height);
    QTemporaryDir scratch;
    QFile config(scratch.filePath("screen.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QString(R"({"windowFrameMargins": true, "screens": [{"name": "screen", "x": 0, "y": 0,
        "width": %1, "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                     .arg(width).arg(height).toUtf8());
    config.close();
    const Run run = runProgram(RECORDING_PORT_DIR, {"about-place"}, {},
                               "offscreen:configfile=" + config.fileName());
    QCOMPARE(run.exitCode, 0);
    const QStringList frame = run.out.filter("about-frame ").value(0).split(' ');
    const QStringList extra = run.out.filter("form-frame-extra ").value(0).split(' ');
    QCOMPARE(frame.size(), 5);
    QCOMPARE(run.out.filter("screen ").value(0), QString("screen %1 %2").arg(width).arg(height));
    QVERIFY(extra.value(1).toInt() > 0); // the frame is really there
    // The dialog's outer size is its client area and the frame that the main window has.
    QCOMPARE(frame[3].toInt(), 368 + extra[1].toInt());
    QCOMPARE(frame[4].toInt(), 119 + extra[2].toInt());
    // Centred in twips as single-precision floats, then to whole pixels, halves to even.
    const auto edge = [](int screen, int outer) {
        return int(std::nearbyint(centredEdge(float(screen * 15), float(outer * 15)) / 15.0));
    };
    QCOMPARE(frame[1].toInt(), edge(width, frame[3].toInt()));
    QCOMPARE(frame[2].toInt(), edge(height, frame[4].toInt()));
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
    const Run run = runProgram(libraryDir.isEmpty() ? empty.path() : libraryDir,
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
