#include "tests/program_driver.h"

#include "main_window/vireluce.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace ProgramDriver {

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QWidget *mainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "Form1")
            return w;
    return nullptr;
}

void click(QWidget *form, const char *name, int times)
{
    auto *button = form->findChild<QPushButton *>(name);
    if (!button)
        qFatal("the main window has no button %s", name);
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(button, Qt::LeftButton);
}

void answerMessageBoxes(int delayMs, const std::function<void(QMessageBox *)> &opened,
                        const std::function<void(QMessageBox *)> &answering)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->property("answering").toBool())
            return;
        box->setProperty("answering", true);
        opened(box);
        QTimer::singleShot(delayMs, box, [box, answering] {
            if (answering)
                answering(box);
            box->accept();
        });
    });
    poll->start(20);
}

int runProgram(QApplication &app, const std::function<void()> &drive, int giveUpSeconds)
{
    QTimer::singleShot(0, drive);
    // Nothing the driver does may leave the program hanging.
    QTimer::singleShot(giveUpSeconds * 1000, [] {
        say("driver gave up");
        std::_Exit(99);
    });
    return runVireluce(app);
}

qint64 Run::number(const QString &key) const
{
    for (const QString &line : out)
        if (line.startsWith(key + ' '))
            return line.mid(key.size() + 1).toLongLong();
    return -2;
}

QString Run::message() const
{
    for (const QString &line : out)
        if (line.startsWith("message-box "))
            return line.mid(12);
    return {};
}

Run start(const QString &libraryDir, const QStringList &args, const QMap<QString, QString> &env,
          const QString &platform)
{
    QTemporaryDir scratch;
    const QString record = scratch.filePath("writes");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", platform);
    environment.insert("LD_LIBRARY_PATH", libraryDir);
    environment.insert("VB32IO_RECORD", record);
    environment.remove("VB32IO_FAIL_AFTER");
    for (auto it = env.begin(); it != env.end(); ++it)
        environment.insert(it.key(), it.value());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QCoreApplication::applicationFilePath(), QStringList{"--as-program"} + args);
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished();
    }
    Run run;
    run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    run.out = QString::fromUtf8(program.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.err = QString::fromUtf8(program.readAllStandardError());
    run.writes = readRecordFile(record);
    return run;
}

} // namespace ProgramDriver
