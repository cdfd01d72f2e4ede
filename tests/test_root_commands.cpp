// The commands that the builds' messages give to put rights and drivers
// right, run as each kind of user runs them: root, a user whom sudo lets
// in, and one whom it does not, who has su. Who is which is decided on
// what the system says of the process (rootWay). Each message is made for
// each way, and its commands are run by sh on a machine of the test's own,
// whose sudo, su and tools only note what they were asked to do and as
// whom: the commands for every way must do what those for sudo do, as root
// where root is needed, with nothing piped into su, and nothing that relies
// on the user's folder or name once su has started root's login shell.
#include "vb32io/dmx/dmx_faults.h"
#include "vb32io/gpio/gpio_faults.h"
#include "vb32io/relay/relay_faults.h"
#include "tests/root_commands.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

Q_DECLARE_METATYPE(MakeMessage)

namespace {

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

QString wayName(RootWay way)
{
    return way == RootWay::AsRoot ? "as root" : way == RootWay::Sudo ? "with sudo" : "with su";
}

// The stand-ins, sh scripts that use nothing but sh's builtins. A tool notes
// "# tool arguments" when it runs as root, "$ tool arguments" for the tools
// that need no root; an argument that names a file in the folder it runs in
// is noted with the folder's path, and what tee reads is noted after "<".
// Anything else they note is a fault.
const char *const ToolScript = R"(#!/bin/sh
name=${0##*/}
line=$name
for a do
    case $a in /*|-*) ;; *) if [ -e "$a" ]; then a=$PWD/$a; fi ;; esac
    line="$line $a"
done
if [ "$name" = tee ]; then
    while IFS= read -r piece; do line="$line < $piece"; done
fi
# gpioinfo of libgpiod 1.x takes the chip's name, of 2.x the option -c.
if [ "$name" = gpioinfo ]; then
    case $FAKE_GPIOD:$1:$# in
    2:-c:2) line="gpioinfo lists the lines of $2" ;;
    1:-c:*) printf 'gpioinfo 1.x knows no option -c: %s\n' "$*" >>"$log"; exit 1 ;;
    1:*:1) line="gpioinfo lists the lines of $1" ;;
    *) printf 'gpioinfo %s.x takes %s for a line name\n' "$FAKE_GPIOD" "$*" >>"$log"; exit 1 ;;
    esac
fi
# Kept in /usr/sbin, which a user's PATH lacks (and so su's without its -).
case $FAKE_USER_PATH:$name in
1:adduser|1:addgroup|1:modprobe|1:rmmod) printf 'not found on a user'"'"'s PATH: %s\n' "$line" >>"$log"; exit 127 ;;
esac
case $name in
olad|ola_patch|gpioinfo) printf '$ %s\n' "$line" >>"$log" ;;
*)
    if [ "$FAKE_ROOT" != 1 ]; then printf 'not as root: %s\n' "$line" >>"$log"; exit 1; fi
    printf '# %s\n' "$line" >>"$log" ;;
esac
)";

// sudo runs its command as root for the users it lets in; it asks for the
// password on the terminal, so its input may come from a pipe.
const char *const SudoScript = R"(#!/bin/sh
case $FAKE_WAY in
sudo) ;;
root) printf 'sudo run as root: sudo %s\n' "$*" >>"$log"; exit 1 ;;
*) printf 'sudo run by a user it does not let in: sudo %s\n' "$*" >>"$log"; exit 1 ;;
esac
case $1 in -*|'') printf 'sudo given no plain command: sudo %s\n' "$*" >>"$log"; exit 1 ;; esac
FAKE_ROOT=1 exec "$@"
)";

// su - -c 'command': root's login shell in root's home, with root's
// environment; su -c 'command': root's shell in this folder, with this
// user's environment and PATH. Either reads root's password from its input.
const char *const SuScript = R"(#!/bin/sh
case $FAKE_WAY in
su) ;;
root) printf 'su run as root: su %s\n' "$*" >>"$log"; exit 1 ;;
*) printf 'su run by a user of sudo: su %s\n' "$*" >>"$log"; exit 1 ;;
esac
if [ -p /dev/stdin ]; then printf 'su reads its password from a pipe: %s\n' "$*" >>"$log"; exit 1; fi
if [ $# -eq 2 ] && [ "$1" = -c ]; then
    FAKE_ROOT=1 FAKE_USER_PATH=1 exec /bin/sh -c "$2"
fi
if [ $# -ne 3 ] || [ "$1" != - ] || [ "$2" != -c ]; then printf 'neither su - -c nor su -c command: su %s\n' "$*" >>"$log"; exit 1; fi
cd "$roothome" || exit 1
exec /usr/bin/env -i PATH="$bin" HOME="$roothome" USER=root LOGNAME=root FAKE_ROOT=1 /bin/sh -c "$3"
)";

// The tools the messages name: those for root, then those for anyone.
const char *const Tools[] = {"adduser", "addgroup", "apt", "chgrp", "chmod", "dmesg", "fuser", "install", "mknod",
                             "modprobe", "mount", "rm", "rmmod", "systemctl", "tee", "udevadm",
                             "gpioinfo", "olad", "ola_patch"};

// A machine of the test's own: a folder with the stand-ins, root's home,
// and a source tree under a folder whose name has a blank and a quote,
// where the user stands.
class Machine {
public:
    bool make()
    {
        if (!m_folder.isValid())
            return false;
        const QString bin = m_folder.filePath("bin");
        const QString head = "log='" + m_folder.filePath("log") + "'\nbin='" + bin + "'\nroothome='"
                             + m_folder.filePath("root") + "'\n";
        const auto script = [&](const QString &name, const char *body) {
            QFile file(bin + "/" + name);
            QString all = QString::fromUtf8(body);
            all.insert(all.indexOf(u'\n') + 1, head);
            return file.open(QIODevice::WriteOnly) && file.write(all.toUtf8()) > 0
                   && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        bool made = QDir().mkpath(bin) && QDir().mkpath(m_folder.filePath("root"))
                    && QDir().mkpath(tree() + "/packaging") && script("sudo", SudoScript) && script("su", SuScript);
        for (const char *tool : Tools)
            made = made && script(tool, ToolScript);
        QFile rule(tree() + "/packaging/" + RelayRuleName);
        return made && rule.open(QIODevice::WriteOnly);
    }

    QString tree() const { return m_folder.filePath("Anne-Marie O'Hara/vireluce"); }

    // What line did, as sh runs it for a user of way in the source tree,
    // with extra in the environment: the stand-ins' notes, then how sh
    // ended if it failed, with what it said.
    QStringList run(const QString &line, RootWay way, const QByteArray &extra)
    {
        QFile::remove(m_folder.filePath("log"));
        const QString said = m_folder.filePath("said");
        QList<QByteArray> env{"PATH=" + m_folder.filePath("bin").toUtf8(), QByteArray("USER=") + UserName,
                              QByteArray("LOGNAME=") + UserName, "HOME=" + tree().toUtf8()};
        env << (way == RootWay::AsRoot ? "FAKE_WAY=root" : way == RootWay::Sudo ? "FAKE_WAY=sudo" : "FAKE_WAY=su");
        if (way == RootWay::AsRoot)
            env << "FAKE_ROOT=1";
        if (!extra.isEmpty())
            env << extra;
        QByteArray command = line.toUtf8();
        const QByteArray folder = QFile::encodeName(tree()), saidPath = QFile::encodeName(said);
        std::vector<char *> argv{const_cast<char *>("sh"), const_cast<char *>("-c"), command.data(), nullptr};
        std::vector<char *> envp;
        for (QByteArray &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, saidPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawn_file_actions_addchdir_np(&files, folder.constData());
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, "/bin/sh", &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        int status = -1;
        if (spawned != 0 || waitpid(pid, &status, 0) != pid)
            return {"sh did not start"};
        QStringList notes;
        QFile log(m_folder.filePath("log"));
        if (log.open(QIODevice::ReadOnly))
            notes = QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
        if (status != 0) {
            QFile output(said);
            (void)output.open(QIODevice::ReadOnly);
            notes << QString("sh ended with status %1: %2")
                         .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                         .arg(QString::fromUtf8(output.readAll()));
        }
        return notes;
    }

private:
    QTemporaryDir m_folder;
};

// The commands in message, between the texts that around lists (the text
// before the first command, between each two, and after the last); none
// when the message has not those texts.
QStringList commandsBetween(const QString &message, const QStringList &around)
{
    if (!message.startsWith(around.first()) || !message.endsWith(around.last()))
        return {};
    QStringList commands;
    qsizetype at = around.first().size();
    const qsizetype end = message.size() - around.last().size();
    for (qsizetype i = 1; i + 1 < around.size(); ++i) {
        const qsizetype next = message.indexOf(around[i], at);
        if (next < 0 || next > end)
            return {};
        commands << message.mid(at, next - at);
        at = next + around[i].size();
    }
    if (at > end)
        return {};
    commands << message.mid(at, end - at);
    return commands;
}

const RelayBoard Board{RelayKind::Ftdi, "A1B2C3", "1-1.2", "FT245R USB FIFO", 8, "/dev/bus/usb/001/004", "", ""};

// The relay port's message for a node of group, with the rule installed or
// not, its copy beside the library (empty: none), the user in plugdev or not.
MakeMessage relayRights(const char *group, bool installed, const std::string &copy, bool inPlugdev)
{
    return [=](RootWay way) {
        RelayRights rights;
        rights.node = {Board.usbNode, group, 0660, UserName, false, false, way};
        rights.ruleInstalled = installed;
        rights.ruleCopy = copy;
        rights.inPlugdev = rights.plugdevInSession = inPlugdev;
        rights.root = way;
        return relayRightsMessage(Board, rights);
    };
}

} // namespace

class TestRootCommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void commandsWorkForEveryUser_data();
    void commandsWorkForEveryUser();

private:
    Machine m_machine;
};

void TestRootCommands::initTestCase()
{
    QVERIFY(m_machine.make());
}

void TestRootCommands::commandsWorkForEveryUser_data()
{
    QTest::addColumn<MakeMessage>("message");
    QTest::addColumn<QStringList>("commands"); // as the message for sudo gives them, in order
    QTest::addColumn<QByteArray>("environment");
    const QByteArray none;

    // The hardware port's, from a file of its own.
    hardwareRows([](const char *name, const MakeMessage &message, const QStringList &commands) {
        QTest::newRow(name) << message << commands << QByteArray();
    });

    // The GPIO port.
    const auto gpioRights = [](const char *group, unsigned mode) {
        return MakeMessage([=](RootWay way) {
            return gpioRightsMessage({"/dev/gpiochip0", group, mode, UserName, false, false, way});
        });
    };
    const auto lineNames = [](const char *chip, GpioTools tools) {
        return MakeMessage([=](RootWay) { return noGpioLineMessage({chip, "", 54}, 3, "LAMP3", "VB32IO_GPIO", tools); });
    };
    QTest::newRow("GPIO: group gpio") << gpioRights("gpio", 0660) << QStringList{"sudo adduser lamp gpio"} << none;
    QTest::newRow("GPIO: root's alone")
        << gpioRights("root", 0600)
        << QStringList{"sudo addgroup --system gpio && echo 'SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", "
                       "GROUP=\"gpio\", MODE=\"0660\"' | sudo tee /etc/udev/rules.d/60-gpiochip.rules && sudo "
                       "udevadm control --reload && sudo udevadm trigger",
                       "sudo adduser lamp gpio"}
        << none;
    QTest::newRow("GPIO: the lines listed, libgpiod 1.x")
        << lineNames("gpiochip0", GpioTools::V1) << QStringList{"gpioinfo gpiochip0"} << QByteArray("FAKE_GPIOD=1");
    QTest::newRow("GPIO: the lines listed, libgpiod 2.x")
        << lineNames("gpiochip4", GpioTools::V2) << QStringList{"gpioinfo -c gpiochip4"} << QByteArray("FAKE_GPIOD=2");

    // The relay port.
    const QString install = "install -m 0644 packaging/60-vireluce-relay.rules /etc/udev/rules.d/60-vireluce-relay.rules";
    const std::string copy = "/home/lamp/src/build tree/lib/vireluce/relay/60-vireluce-relay.rules";
    QTest::newRow("relay: the rule applied, plugdev to join")
        << relayRights("plugdev", true, {}, false) << QStringList{"sudo adduser lamp plugdev"} << none;
    QTest::newRow("relay: the rule from the build, plugdev to join")
        << relayRights("root", false, copy, false)
        << QStringList{"sudo install -m 0644 '" + text(copy)
                           + "' /etc/udev/rules.d/60-vireluce-relay.rules && sudo udevadm control --reload",
                       "sudo adduser lamp plugdev"}
        << none;
    QTest::newRow("relay: the rule from the package or the source tree")
        << relayRights("root", false, {}, true)
        << QStringList{"sudo apt install vireluce-relay", "sudo " + install + " && sudo udevadm control --reload"} << none;
    QTest::newRow("relay: the kernel's log")
        << MakeMessage([](RootWay way) { return relayFailureMessage(Board, "switch the relays", "Broken pipe", way); })
        << QStringList{"sudo dmesg"} << none;
    QTest::newRow("relay: a serial board's port, dialout to join")
        << MakeMessage([](RootWay way) {
               RelayBoard lcus = Board;
               lcus.kind = RelayKind::LcusSerial;
               lcus.ttyNode = "/dev/ttyUSB0";
               return relaySerialRightsMessage(lcus, {lcus.ttyNode, "dialout", 0660, UserName, false, false, way});
           })
        << QStringList{"sudo adduser lamp dialout"} << none;
    QTest::newRow("relay: a program out of sight")
        << MakeMessage([](RootWay way) { return relayBusyMessage(Board, Board.usbNode, {}, way); })
        << QStringList{"sudo fuser -v /dev/bus/usb/001/004"} << none;

    // The DMX port.
    const std::string olad = "127.0.0.1:9010";
    const QStringList startOlad{"sudo systemctl restart olad", "olad -f"};
    QTest::newRow("DMX: olad not installed")
        << MakeMessage([=](RootWay way) { return dmxNotRunningMessage(olad, false, way); })
        << QStringList{"sudo apt install ola"} << none;
    QTest::newRow("DMX: olad not running")
        << MakeMessage([=](RootWay way) { return dmxNotRunningMessage(olad, true, way); }) << startOlad << none;
    QTest::newRow("DMX: olad not answering")
        << MakeMessage([=](RootWay way) { return dmxNotAnsweringMessage(olad, 2000, way); }) << startOlad << none;
    QTest::newRow("DMX: olad's answer nonsense")
        << MakeMessage([=](RootWay way) { return dmxNonsenseMessage(olad, "a message of 300000000 bytes", way); })
        << startOlad << none;
    QTest::newRow("DMX: olad gone") << MakeMessage(dmxGoneMessage) << startOlad << none;
    QTest::newRow("DMX: no output patched")
        << MakeMessage([](RootWay) { return dmxUnpatchedMessage(1, {{3, 0, "Enttec Usb Pro Device"}}); })
        << QStringList{"ola_patch --device 3 --port 0 --universe 1"} << none;
}

// The message for sudo gives commands that work, and the messages for root
// and for su the same text around commands that do the same.
void TestRootCommands::commandsWorkForEveryUser()
{
    QFETCH(MakeMessage, message);
    QFETCH(QStringList, commands);
    QFETCH(QByteArray, environment);
    const QString forSudo = text(message(RootWay::Sudo));
    QStringList around;
    qsizetype at = 0;
    for (const QString &command : commands) {
        const qsizetype found = forSudo.indexOf(command, at);
        QVERIFY2(found >= 0, qPrintable("no \"" + command + "\" in: " + forSudo));
        around << forSudo.mid(at, found - at);
        at = found + command.size();
    }
    around << forSudo.mid(at);
    QStringList done; // what the commands for sudo did
    for (const RootWay way : {RootWay::Sudo, RootWay::AsRoot, RootWay::Su}) {
        const QString said = text(message(way));
        const QStringList given = commandsBetween(said, around);
        QVERIFY2(given.size() == commands.size(),
                 qPrintable(wayName(way) + ", the text around the commands is not the same: " + said));
        QStringList notes;
        for (const QString &line : given)
            notes << m_machine.run(line, way, environment);
        const QString what = wayName(way) + ", \"" + given.join("\" and \"") + "\" did:\n  " + notes.join("\n  ");
        if (way == RootWay::Sudo) {
            for (const QString &note : notes)
                QVERIFY2(note.startsWith("# ") || note.startsWith("$ "), qPrintable(what));
            QVERIFY2(notes.size() >= commands.size(), qPrintable(what));
            done = notes;
        } else {
            QVERIFY2(notes == done, qPrintable(what + "\nand not, as with sudo:\n  " + done.join("\n  ")));
        }
    }
}

QTEST_APPLESS_MAIN(TestRootCommands)
#include "test_root_commands.moc"
