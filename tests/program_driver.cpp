#include "tests/program_driver.h"

#include "main_window/vireluce.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
          const QString &platform, Stderr err)
{
    QTemporaryDir scratch;
    const QString record = scratch.filePath("writes");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (platform.isEmpty())
        environment.remove("QT_QPA_PLATFORM");
    else
        environment.insert("QT_QPA_PLATFORM", platform);
    environment.insert("LD_LIBRARY_PATH", libraryDir);
    environment.insert("VB32IO_RECORD", record);
    environment.remove("VB32IO_FAIL_AFTER");
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it.value().isNull())
            environment.remove(it.key());
        else
            environment.insert(it.key(), it.value());
    }
    // A cross build's tests run under the emulator CMake was given
    // (CMAKE_CROSSCOMPILING_EMULATOR), and so must the program they start.
    QStringList command = QStringList{QCoreApplication::applicationFilePath(), "--as-program"} + args;
    command = QProcess::splitCommand(qEnvironmentVariable("VIRELUCE_TEST_EMULATOR")) + command;
    // posix_spawn, not QProcess: Qt's QProcess clones with CLONE_PIDFD, which
    // qemu's user-mode emulation refuses (EINVAL), so that no program starts.
    const QString outPath = scratch.filePath("stdout"), errPath = scratch.filePath("stderr");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int gone[2] = {-1, -1};
    if (err == Stderr::GonePipe) {
        if (pipe2(gone, O_CLOEXEC) != 0) {
            Run failed;
            failed.err = QString("cannot make a pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return failed;
        }
        close(gone[0]); // its reader has gone
        posix_spawn_file_actions_adddup2(&files, gone[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&files, 2, QFile::encodeName(errPath).constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const auto cStrings = [](const QStringList &list) {
        QList<QByteArray> bytes;
        for (const QString &item : list)
            bytes.append(item.toLocal8Bit());
        return bytes;
    };
    QList<QByteArray> argBytes = cStrings(command), envBytes = cStrings(environment.toStringList());
    std::vector<char *> argv, envp;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // SIGPIPE as a program started from a desktop finds it, whatever this
    // process does with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (gone[1] >= 0)
        close(gone[1]);
    Run run;
    if (spawned != 0) {
        run.err = QString("cannot start %1: %2").arg(command.first(), QString::fromLocal8Bit(std::strerror(spawned)));
        return run;
    }
    // At most 30 s, as before; then the program is killed.
    int status = -1;
    QDeadlineTimer deadline(30000);
    for (pid_t done = 0; done == 0 || (done == -1 && errno == EINTR);) {
        done = waitpid(pid, &status, WNOHANG);
        if (done != 0)
            continue;
        if (deadline.hasExpired()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        QThread::msleep(10);
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    QFile outFile(outPath), errFile(errPath);
    if (outFile.open(QIODevice::ReadOnly))
        run.out = QString::fromUtf8(outFile.readAll()).split(u'\n', Qt::SkipEmptyParts);
    if (errFile.open(QIODevice::ReadOnly))
        run.err = QString::fromUtf8(errFile.readAll());
    run.writes = readRecordFile(record);
    return run;
}

} // namespace ProgramDriver
