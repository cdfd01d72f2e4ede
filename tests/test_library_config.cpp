// What the port library's builds share: the configuration reader (where
// the configuration comes from, what it refuses to read, how settings are
// split, and how what the user wrote is quoted back), the data register's
// bits, and the refusal of another port.
#include "vb32io/internal/data_port.h"
#include "vb32io/internal/device_rights.h"
#include "vb32io/internal/library_config.h"
#include "vb32io/internal/root_command.h"

#include <QTemporaryDir>
#include <QTest>

#include <pthread.h>
#include <sched.h>
#include <pwd.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <vector>

Q_DECLARE_METATYPE(RootWay)

namespace {

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

// The bytes sh makes of word, or "sh failed"; by popen, not QProcess, whose
// clone qemu's user-mode emulation refuses.
QByteArray madeByShell(const std::string &word)
{
    std::FILE *sh = popen(("printf %s " + word).c_str(), "r");
    if (!sh)
        return "sh failed";
    QByteArray made;
    char buffer[256];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, sh)) > 0;)
        made.append(buffer, static_cast<qsizetype>(n));
    return pclose(sh) == 0 ? made : QByteArray("sh failed");
}

} // namespace

class TestLibraryConfig : public QObject {
    Q_OBJECT
private slots:
    void source_data();
    void source();
    void readsTheVariableOrTheFile();
    void refusesWhatIsNoConfigurationFile_data();
    void refusesWhatIsNoConfigurationFile();
    void settings_data();
    void settings();
    void quotes_data();
    void quotes();
    void paths_data();
    void paths();
    void printable_data();
    void printable();
    void controlEdges_data();
    void controlEdges();
    void everyCodePoint();
    void shellWords_data();
    void shellWords();
    void saysOneLine();
    void goneStderr_data();
    void goneStderr();
    void dataBits_data();
    void dataBits();
    void dataBitsOfEveryByte();
    void otherPorts_data();
    void otherPorts();
    void rootCommands_data();
    void rootCommands();
    void rootWays_data();
    void rootWays();
    void rootWayOfThisProcess();
    void groupsOfTheSession();
    void rightsOnADevice();
};

void TestLibraryConfig::source_data()
{
    QTest::addColumn<QString>("variable"); // "-": unset
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<bool>("fromEnvironment");
    QTest::addColumn<QString>("path");
    QTest::newRow("the variable wins") << "port=x" << "/x" << "/home/u" << true << "/x/vireluce/lamps.conf";
    QTest::newRow("an empty variable is unset") << "" << "/cfg" << "/home/u" << false << "/cfg/vireluce/lamps.conf";
    QTest::newRow("XDG_CONFIG_HOME unset") << "-" << "-" << "/home/u" << false << "/home/u/.config/vireluce/lamps.conf";
    QTest::newRow("XDG_CONFIG_HOME empty") << "-" << "" << "/home/u" << false << "/home/u/.config/vireluce/lamps.conf";
    QTest::newRow("a relative XDG_CONFIG_HOME is ignored")
        << "-" << "cfg" << "/home/u" << false << "/home/u/.config/vireluce/lamps.conf";
    // Without HOME, the home the password database gives this user.
    const passwd *user = getpwuid(getuid());
    QVERIFY(user && user->pw_dir && *user->pw_dir == '/');
    const QString home = QString::fromLocal8Bit(user->pw_dir);
    QTest::newRow("HOME unset") << "-" << "-" << "-" << false << home + "/.config/vireluce/lamps.conf";
    QTest::newRow("HOME empty") << "-" << "-" << "" << false << home + "/.config/vireluce/lamps.conf";
    QTest::newRow("HOME unset, XDG_CONFIG_HOME set") << "-" << "/cfg" << "-" << false << "/cfg/vireluce/lamps.conf";
    QTest::newRow("a file name shown escaped") << "-" << "/tmp/a\x1b[31m" << "/home/u" << false
                                               << "/tmp/a\x1b[31m/vireluce/lamps.conf";
}

void TestLibraryConfig::source()
{
    QFETCH(QString, variable);
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(bool, fromEnvironment);
    QFETCH(QString, path);
    const QByteArray v = variable.toUtf8(), x = xdg.toUtf8(), h = home.toUtf8();
    const ConfigSource got = configSource("VB32IO_LAMPS", "lamps.conf", variable == "-" ? nullptr : v.constData(),
                                          xdg == "-" ? nullptr : x.constData(), home == "-" ? nullptr : h.constData());
    QCOMPARE(got.fromEnvironment, fromEnvironment);
    QCOMPARE(text(got.path), path);
    // A message names the file as it is, unless it needs an escape.
    const QString named = path.contains(u'\x1b') ? "\"" + QString(path).replace(u'\x1b', "\\e") + "\"" : path;
    QCOMPARE(text(got.name()), fromEnvironment ? QString("VB32IO_LAMPS") : named);
}

void TestLibraryConfig::readsTheVariableOrTheFile()
{
    QTemporaryDir folder;
    const std::string path = folder.filePath("lamps.conf").toStdString();
    const ConfigSource file{"VB32IO_LAMPS", false, path};
    const ConfigText absent = readConfigText(file, nullptr);
    QVERIFY(absent.absent);
    QVERIFY(!absent.text);

    std::ofstream(path) << "port = 0xd010 # the card\n";
    const ConfigText read = readConfigText(file, nullptr);
    QCOMPARE(text(read.text.value_or("-")), QString("port = 0xd010 # the card\n"));

    // Exactly the limit is read; a byte more is refused.
    std::ofstream(path, std::ios::trunc) << std::string(ConfigFileLimit, '#');
    QVERIFY(readConfigText(file, nullptr).text);

    const ConfigSource variable{"VB32IO_LAMPS", true, path};
    QCOMPARE(text(readConfigText(variable, "port=parport1").text.value_or("-")), QString("port=parport1"));

    // An editor's byte-order mark first in the file is no part of the first
    // key; anywhere else it is text, shown as such when refused.
    std::ofstream(path, std::ios::trunc) << "\xef\xbb\xbfport = 0xd010\n\xef\xbb\xbfport = 0x278\n";
    const ConfigText marked = readConfigText(file, nullptr);
    QCOMPARE(text(marked.text.value_or("-")), QString("port = 0xd010\n\xef\xbb\xbfport = 0x278\n"));
    const Settings settings = readSettings(*marked.text, file, {"port"});
    QCOMPARE(text(settings.error),
             text(path) + ", line 2: unknown setting \"\\u{FEFF}port\" (the only setting is port)");
}

void TestLibraryConfig::refusesWhatIsNoConfigurationFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said"); // after the path
    QTest::newRow("a FIFO, which would block") << "fifo" << " is a FIFO (named pipe), not a configuration file: it is not read";
    QTest::newRow("a folder") << "folder" << " is a folder, not a configuration file: it is not read";
    QTest::newRow("a device") << "device" << " is a character device, not a configuration file: it is not read";
    QTest::newRow("a socket") << "socket" << " is a socket, not a configuration file: it is not read";
    QTest::newRow("an endless device behind a link") << "zero" << " is a character device, not a configuration file: it is not read";
    QTest::newRow("too large") << "large" << " is larger than 64 KiB, so it is not a configuration file: it is not read";
    QTest::newRow("a NUL byte") << "nul" << " holds the control byte \\x00 on line 2, so it is not a text file: it is not read";
    QTest::newRow("binary") << "binary" << " holds the control byte \\x7f on line 1, so it is not a text file: it is not read";
    QTest::newRow("a terminal escape") << "escape" << " holds the control byte \\x1b on line 1, so it is not a text file: it is not read";
    QTest::newRow("unreadable") << "unreadable" << "";
}

void TestLibraryConfig::refusesWhatIsNoConfigurationFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir folder;
    const std::string path = folder.filePath("lamps.conf").toStdString();
    if (kind == "fifo") {
        QCOMPARE(mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "folder") {
        QCOMPARE(mkdir(path.c_str(), 0700), 0);
    } else if (kind == "device") {
        QCOMPARE(symlink("/dev/null", path.c_str()), 0);
    } else if (kind == "zero") {
        QCOMPARE(symlink("/dev/zero", path.c_str()), 0);
    } else if (kind == "socket") {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(path.size() < sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        QCOMPARE(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(fd);
    } else if (kind == "large") {
        std::ofstream(path) << std::string(ConfigFileLimit + 1, '#');
    } else if (kind == "nul") {
        std::ofstream(path) << "# lamps\nport=parport0" << '\0' << "\n";
    } else if (kind == "binary") {
        std::ofstream(path) << "\x7f" "ELF\x02\x01";
    } else if (kind == "escape") {
        std::ofstream(path) << "port=\x1b]0;owned\x07\n";
    } else if (kind == "unreadable") {
        if (geteuid() == 0)
            QSKIP("root reads any file");
        std::ofstream(path) << "port=parport0\n";
        QCOMPARE(chmod(path.c_str(), 0), 0);
        said = ": Permission denied";
    }
    const ConfigText read = readConfigText({"VB32IO_LAMPS", false, path}, nullptr);
    QVERIFY(!read.text);
    QVERIFY(!read.absent);
    QCOMPARE(text(read.error), (kind == "unreadable" ? "cannot read " + text(path) : text(path)) + said);
}

void TestLibraryConfig::settings_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("read"); // key=value|... or the refusal
    QTest::newRow("one line") << false << "chip=gpiochip0; lines=1 2" << "chip=gpiochip0|lines=1 2";
    QTest::newRow("comments, blanks, CR LF")
        << true << "# lamps\r\n  chip = my board  # a label\r\n\r\nlines=a;\n" << "chip=my board|lines=a";
    QTest::newRow("a '#' inside a value starts a comment") << false << "chip=a#b" << "chip=a";
    QTest::newRow("nothing") << true << "\n# nothing\n;;\n" << "";
    QTest::newRow("an unknown key, on its line")
        << true << "chip=x\n\nlinse=1\n" << "/f.conf, line 3: unknown setting \"linse\" (the settings are chip and lines)";
    QTest::newRow("set twice") << false << "chip=a;chip=b" << "VB32IO_LAMPS: \"chip\" is set twice";
    QTest::newRow("empty") << false << "lines= ;chip=a" << "VB32IO_LAMPS: \"lines\" is empty";
    QTest::newRow("no equals sign") << true << "gpiochip0" << "/f.conf, line 1: \"gpiochip0\" is not a setting of the form key=value";
    QTest::newRow("a long line is cut short")
        << false << QString(200, 'x') << "VB32IO_LAMPS: \"" + QString(60, 'x') + "...\" is not a setting of the form key=value";
}

void TestLibraryConfig::settings()
{
    QFETCH(bool, fromFile);
    QFETCH(QString, config);
    QFETCH(QString, read);
    const Settings got = readSettings(config.toStdString(), {"VB32IO_LAMPS", !fromFile, "/f.conf"}, {"chip", "lines"});
    if (!got.settings) {
        QCOMPARE(text(got.error), read);
        return;
    }
    QStringList pairs;
    for (const Setting &setting : *got.settings)
        pairs << text(setting.key + "=" + setting.value);
    QCOMPARE(pairs.join(u'|'), read);
}

void TestLibraryConfig::quotes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("gpiochip0") << "\"gpiochip0\"";
    QTest::newRow("UTF-8 kept") << QByteArray("lampe-\xc3\xa9t\xc3\xa9") << "\"lampe-été\"";
    QTest::newRow("quotes and backslashes") << QByteArray("a\"b\\c") << "\"a\\\"b\\\\c\"";
    QTest::newRow("a terminal escape") << QByteArray("\x1b[2J\x1b]0;x\x07") << "\"\\e[2J\\e]0;x\\x07\"";
    QTest::newRow("line ends and tabs") << QByteArray("a\r\n\tb") << "\"a\\r\\n\\tb\"";
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << "\"a\\x00b\"";
    QTest::newRow("a C1 control (CSI)") << QByteArray("a\xc2\x9b" "2J") << "\"a\\u{9B}2J\"";
    QTest::newRow("a byte-order mark") << QByteArray("\xef\xbb\xbfuniverse") << "\"\\u{FEFF}universe\"";
    QTest::newRow("a right-to-left override")
        << QByteArray("lamp\xe2\x80\xaetxt.exe") << "\"lamp\\u{202E}txt.exe\"";
    QTest::newRow("bidi embeddings and isolates")
        << QByteArray("\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9") << "\"\\u{202A}\\u{202C}\\u{2066}\\u{2069}\"";
    QTest::newRow("zero-width characters")
        << QByteArray("a\xe2\x80\x8b" "b\xe2\x80\x8d" "c\xe2\x81\xa0") << "\"a\\u{200B}b\\u{200D}c\\u{2060}\"";
    QTest::newRow("a line separator") << QByteArray("a\xe2\x80\xa8" "b") << "\"a\\u{2028}b\"";
    QTest::newRow("a tag character") << QByteArray("a\xf3\xa0\x80\x81") << "\"a\\u{E0001}\"";
    QTest::newRow("visible neighbours kept")
        << QByteArray("\xe2\x80\x90\xe2\x80\xb0\xef\xbb\xbc\xc2\xa0") << "\"\u2010\u2030\ufefc\u00a0\"";
    QTest::newRow("a cut sequence") << QByteArray("a\xe2\x80") << "\"a\\xe2\\x80\"";
    QTest::newRow("a surrogate") << QByteArray("\xed\xa0\x80") << "\"\\xed\\xa0\\x80\"";
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe" "a") << "\"\\xff\\xfea\"";
    QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << "\"\\xc0\\xaf\"";
    QTest::newRow("cut after 60 characters") << QByteArray(100, 'y') << "\"" + QString(60, 'y') + "...\"";
    QTest::newRow("cut counts characters, not bytes") << QByteArray("\xc3\xa9").repeated(61) << "\"" + QString(60, u'é') + "...\"";
}

void TestLibraryConfig::quotes()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, shown);
    const std::string quoted = quotedForMessage(std::string_view(raw.constData(), raw.size()));
    QCOMPARE(QString::fromUtf8(quoted.c_str()), shown);
    // Whatever came in, nothing but printable text goes out.
    for (const char c : quoted)
        QVERIFY(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

void TestLibraryConfig::paths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain, as it is") << QByteArray("/home/lamp/.config/vireluce/gpio.conf")
                                     << "/home/lamp/.config/vireluce/gpio.conf";
    QTest::newRow("blanks and UTF-8, as they are") << QByteArray("/home/Anne Marie/\xc3\xa9t\xc3\xa9")
                                                   << "/home/Anne Marie/été";
    QTest::newRow("an escape: quoted") << QByteArray("/tmp/a\x1b]0;x\x07/f") << "\"/tmp/a\\e]0;x\\x07/f\"";
    QTest::newRow("a right-to-left override: quoted")
        << QByteArray("/tmp/\xe2\x80\xae" "conf") << "\"/tmp/\\u{202E}conf\"";
    QTest::newRow("not UTF-8: quoted") << QByteArray("/tmp/\xff") << "\"/tmp/\\xff\"";
    QTest::newRow("a double quote: quoted") << QByteArray("/tmp/a\"b") << "\"/tmp/a\\\"b\"";
    QTest::newRow("a long path, whole") << "/" + QByteArray(300, 'p') << "/" + QString(300, u'p');
}

void TestLibraryConfig::paths()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromUtf8(pathForMessage(std::string_view(path.constData(), path.size()))), shown);
}

void TestLibraryConfig::printable_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("shown");
    QTest::newRow("quotes and backslashes as they are") << QByteArray("a \"b\" \\e") << "a \"b\" \\e";
    QTest::newRow("what is quoted already stays") << QByteArray(quotedForMessage("\x1b\xe2\x80\xae").c_str())
                                                  << "\"\\e\\u{202E}\"";
    QTest::newRow("an escape") << QByteArray("/x\x1b[2J: invalid ELF header") << "/x\\e[2J: invalid ELF header";
    QTest::newRow("a new line") << QByteArray("one\ntwo") << "one\\ntwo";
    QTest::newRow("a BOM and not UTF-8") << QByteArray("\xef\xbb\xbf\xfe") << "\\u{FEFF}\\xfe";
}

void TestLibraryConfig::printable()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromUtf8(printableText(std::string_view(raw.constData(), raw.size()))), shown);
}

// The edges of what is shown raw: the C0 controls up to 0x1f below the
// blank, DEL after the tilde, the C1 controls U+0080 to U+009F after it,
// and the same bytes where they are no UTF-8. Each form of a message shows
// them alike, and the shell's word for them makes the very bytes again.
void TestLibraryConfig::controlEdges_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("shown");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << "a\\x00b";
    QTest::newRow("0x01") << QByteArray("a\x01" "b") << "a\\x01b";
    QTest::newRow("backspace") << QByteArray("a\bb") << "a\\x08b";
    QTest::newRow("tab") << QByteArray("a\tb") << "a\\tb";
    QTest::newRow("new line") << QByteArray("a\nb") << "a\\nb";
    QTest::newRow("vertical tab and form feed") << QByteArray("a\v\fb") << "a\\x0b\\x0cb";
    QTest::newRow("carriage return") << QByteArray("a\rb") << "a\\rb";
    QTest::newRow("ESC") << QByteArray("a\x1b" "b") << "a\\eb";
    QTest::newRow("0x1c") << QByteArray("a\x1c" "b") << "a\\x1cb";
    QTest::newRow("0x1f, just below the blank") << QByteArray("a\x1f" "b") << "a\\x1fb";
    QTest::newRow("0x1f alone") << QByteArray("\x1f") << "\\x1f";
    QTest::newRow("the blank") << QByteArray("a b") << "a b";
    QTest::newRow("the tilde") << QByteArray("a~b") << "a~b";
    QTest::newRow("DEL") << QByteArray("a\x7f" "b") << "a\\x7fb";
    QTest::newRow("U+0080") << QByteArray("a\xc2\x80" "b") << "a\\u{80}b";
    QTest::newRow("U+009F") << QByteArray("a\xc2\x9f" "b") << "a\\u{9F}b";
    QTest::newRow("U+00A0, a visible blank") << QByteArray("a\xc2\xa0" "b") << "a\u00a0b";
    QTest::newRow("byte 0x80, no UTF-8") << QByteArray("a\x80" "b") << "a\\x80b";
    QTest::newRow("byte 0x9f, no UTF-8") << QByteArray("a\x9f" "b") << "a\\x9fb";
    QTest::newRow("byte 0xc2 cut short") << QByteArray("a\xc2") << "a\\xc2";
}

void TestLibraryConfig::controlEdges()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, shown);
    const std::string_view bytes(raw.constData(), raw.size());
    const bool asItIs = shown == QString::fromUtf8(raw);
    QCOMPARE(QString::fromUtf8(printableText(bytes)), shown);
    QCOMPARE(QString::fromUtf8(quotedForMessage(bytes)), "\"" + shown + "\"");
    const std::string path = "/tmp/" + std::string(bytes);
    QCOMPARE(QString::fromUtf8(pathForMessage(path)), asItIs ? QString::fromUtf8(path) : "\"/tmp/" + shown + "\"");
    const std::string word = shellWord(bytes);
    QCOMPARE(QString::fromStdString(word).startsWith("\"$(printf "), !asItIs);
    // No word of the shell's, nor any path, holds a NUL.
    if (raw.contains('\0'))
        return;
    QCOMPARE(madeByShell(word), raw);
}

// UTF-8 for a code point, made here rather than by the code under test.
static std::string utf8(char32_t point)
{
    std::string bytes;
    if (point < 0x80) {
        bytes += char(point);
    } else if (point < 0x800) {
        bytes += char(0xc0 | (point >> 6));
        bytes += char(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        bytes += char(0xe0 | (point >> 12));
        bytes += char(0x80 | ((point >> 6) & 0x3f));
        bytes += char(0x80 | (point & 0x3f));
    } else {
        bytes += char(0xf0 | (point >> 18));
        bytes += char(0x80 | ((point >> 12) & 0x3f));
        bytes += char(0x80 | ((point >> 6) & 0x3f));
        bytes += char(0x80 | (point & 0x3f));
    }
    return bytes;
}

// No control character, format character, line or paragraph separator, as
// Qt's Unicode tables have them, is shown raw; nor any single byte that is
// not printable ASCII.
void TestLibraryConfig::everyCodePoint()
{
    for (int byte = 0; byte < 256; ++byte) {
        const std::string shown = printableText(std::string(1, char(byte)));
        for (const char c : shown)
            QVERIFY2(c >= 0x20 && c < 0x7f, qPrintable(QString("byte 0x%1 shown as the bytes %2")
                                                           .arg(byte, 2, 16, QChar(u'0'))
                                                           .arg(QByteArray::fromStdString(shown).toHex(' '))));
    }
    for (char32_t point = 0; point <= 0x10ffff; ++point) {
        if (point >= 0xd800 && point <= 0xdfff)
            continue;
        const QChar::Category category = QChar::category(point);
        if (category != QChar::Other_Control && category != QChar::Other_Format && category != QChar::Separator_Line
            && category != QChar::Separator_Paragraph)
            continue;
        const std::string raw = utf8(point);
        QVERIFY2(printableText(raw) != raw,
                 qPrintable(QString("U+%1 is shown raw").arg(unsigned(point), 4, 16, QChar(u'0'))));
    }
}

void TestLibraryConfig::shellWords_data()
{
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QString>("written");
    QTest::newRow("a plain path") << QByteArray("/home/lamp/.config/vireluce") << "/home/lamp/.config/vireluce";
    QTest::newRow("a blank") << QByteArray("/home/Anne Marie/.config") << "'/home/Anne Marie/.config'";
    QTest::newRow("a quote") << QByteArray("/home/o'hara") << "'/home/o'\\''hara'";
    QTest::newRow("a substitution stays text") << QByteArray("/tmp/$(reboot)") << "'/tmp/$(reboot)'";
    QTest::newRow("empty") << QByteArray("") << "''";
    QTest::newRow("an escape, made by printf")
        << QByteArray("/tmp/a\x1b]0;o'w%d\\n\x07") << "\"$(printf '/tmp/a\\033]0;o'\\''w%%d\\\\n\\007')\"";
    QTest::newRow("a new line inside") << QByteArray("/tmp/a\nb/c") << "\"$(printf '/tmp/a\\012b/c')\"";
    QTest::newRow("a right-to-left override")
        << QByteArray("/tmp/\xe2\x80\xae") << "\"$(printf '/tmp/\\342\\200\\256')\"";
}

void TestLibraryConfig::shellWords()
{
    QFETCH(QByteArray, word);
    QFETCH(QString, written);
    const std::string got = shellWord(std::string_view(word.constData(), word.size()));
    QCOMPARE(text(got), written);
    // Nothing raw for the terminal, and sh makes the very word of it.
    QCOMPARE(printableText(got, got.size()), got);
    QCOMPARE(madeByShell(got), word);
}

void TestLibraryConfig::saysOneLine()
{
    // What reaches stderr is made printable there, whoever made the line.
    int ends[2];
    QCOMPARE(pipe(ends), 0);
    const int saved = dup(STDERR_FILENO);
    QVERIFY(saved >= 0);
    QVERIFY(dup2(ends[1], STDERR_FILENO) >= 0);
    sayOnStderr("vireluce: a\x1b[2Jb \"c\"\xe2\x80\xae");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(ends[1]);
    char buffer[256];
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    close(ends[0]);
    QCOMPARE(QByteArray(buffer, static_cast<int>(std::max<ssize_t>(got, 0))),
             QByteArray("vireluce: a\\e[2Jb \"c\"\\u{202E}\n"));
}

// A note or message said on a stderr that nobody reads is dropped: the
// host is not ended by SIGPIPE, whatever it does with that signal, and
// finds its signal mask, what is pending and its disposition as they were.
void TestLibraryConfig::goneStderr_data()
{
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<bool>("pending");
    QTest::newRow("a host that leaves SIGPIPE as it is") << false << false;
    QTest::newRow("a host that blocks SIGPIPE") << true << false;
    QTest::newRow("a host that has one pending") << true << true;
}

void TestLibraryConfig::goneStderr()
{
    QFETCH(bool, blocked);
    QFETCH(bool, pending);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        int ends[2];
        if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], STDERR_FILENO) < 0)
            _exit(10);
        signal(SIGPIPE, SIG_DFL);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        if (blocked)
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        if (pending)
            raise(SIGPIPE);
        noteOnStderr("a note nobody reads");
        sayOnStderr("vireluce: a message nobody reads");
        sigset_t mask, now;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigpending(&now);
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        if ((sigismember(&mask, SIGPIPE) == 1) != blocked)
            _exit(11);
        if ((sigismember(&now, SIGPIPE) == 1) != pending)
            _exit(12);
        if (action.sa_handler != SIG_DFL)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY2(!WIFSIGNALED(status), qPrintable(QString("ended by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestLibraryConfig::dataBits_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("bits"); // D0 first
    QTest::newRow("all off") << 0 << "00000000";
    QTest::newRow("D0") << 1 << "10000000";
    QTest::newRow("D1") << 2 << "01000000";
    QTest::newRow("D4") << 16 << "00001000";
    QTest::newRow("D7") << 128 << "00000001";
    QTest::newRow("all on") << 255 << "11111111";
    QTest::newRow("a mix") << 0xa5 << "10100101";
    QTest::newRow("256 lights nothing") << 256 << "00000000";
    QTest::newRow("only the low byte") << 0x1ff << "11111111";
    QTest::newRow("negative: all bits set") << -1 << "11111111";
    QTest::newRow("the sign bit alone") << -32768 << "00000000";
}

void TestLibraryConfig::dataBits()
{
    QFETCH(int, value);
    QFETCH(QString, bits);
    QString got;
    for (int bit : ::dataBits(static_cast<short>(value)))
        got += QString::number(bit);
    QCOMPARE(got, bits);
}

// Each of the 256 bytes lights its own lamps: its bits read back, D0 as
// the lowest, give the byte again.
void TestLibraryConfig::dataBitsOfEveryByte()
{
    for (int value = 0; value < 256; ++value) {
        const std::array<int, DataBitCount> bits = ::dataBits(static_cast<short>(value));
        int back = 0;
        for (int k = 0; k < DataBitCount; ++k) {
            QVERIFY2(bits[k] == 0 || bits[k] == 1, qPrintable(QString("D%1 of %2 is %3").arg(k).arg(value).arg(bits[k])));
            back |= bits[k] << k;
        }
        QCOMPARE(back, value);
    }
}

void TestLibraryConfig::otherPorts_data()
{
    QTest::addColumn<QString>("build");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");
    QTest::newRow("another port")
        << "GPIO" << 0x278 << "the GPIO port drives the lamps of port 888 (0x378) only; refused a write to port 632 (0x278)";
    QTest::newRow("a port past 32767")
        << "GPIO" << 0xd010
        << "the GPIO port drives the lamps of port 888 (0x378) only; refused a write to port 53264 (0xd010)";
}

void TestLibraryConfig::otherPorts()
{
    QFETCH(QString, build);
    QFETCH(int, port);
    QFETCH(QString, message);
    QCOMPARE(text(otherPortMessage(build.toStdString(), static_cast<unsigned short>(port))), message);
}

void TestLibraryConfig::rootCommands_data()
{
    QTest::addColumn<QString>("command"); // as for sudo
    QTest::addColumn<QString>("sudo");
    QTest::addColumn<QString>("su");
    QTest::addColumn<QString>("root");
    QTest::newRow("one command")
        << "sudo modprobe ppdev" << "sudo modprobe ppdev" << "su - -c 'modprobe ppdev'" << "modprobe ppdev";
    QTest::newRow("a chain: one su for all")
        << "sudo chgrp lp /dev/parport0 && sudo chmod 0660 /dev/parport0"
        << "sudo chgrp lp /dev/parport0 && sudo chmod 0660 /dev/parport0"
        << "su - -c 'chgrp lp /dev/parport0 && chmod 0660 /dev/parport0'"
        << "chgrp lp /dev/parport0 && chmod 0660 /dev/parport0";
    QTest::newRow("a pipe into root's command: the pipe goes inside su")
        << "echo \"blacklist lp\" | sudo tee /etc/modprobe.d/x.conf"
        << "echo \"blacklist lp\" | sudo tee /etc/modprobe.d/x.conf"
        << "su - -c 'echo \"blacklist lp\" | tee /etc/modprobe.d/x.conf'"
        << "echo \"blacklist lp\" | tee /etc/modprobe.d/x.conf";
    QTest::newRow("single quotes inside: still one argument of su")
        << "sudo adduser 'o'\\''neil' lp" << "sudo adduser 'o'\\''neil' lp"
        << "su - -c 'adduser '\\''o'\\''\\'\\'''\\''neil'\\'' lp'" << "adduser 'o'\\''neil' lp";
    QTest::newRow("sudo as an argument is kept")
        << "sudo apt install sudo rtkit" << "sudo apt install sudo rtkit" << "su - -c 'apt install sudo rtkit'"
        << "apt install sudo rtkit";
    QTest::newRow("a word ending in sudo is kept")
        << "sudo rm /tmp/mysudo /tmp/x;sudo ls" << "sudo rm /tmp/mysudo /tmp/x;sudo ls"
        << "su - -c 'rm /tmp/mysudo /tmp/x;ls'" << "rm /tmp/mysudo /tmp/x;ls";
}

void TestLibraryConfig::rootCommands()
{
    QFETCH(QString, command);
    QFETCH(QString, sudo);
    QFETCH(QString, su);
    QFETCH(QString, root);
    const std::string line = command.toStdString();
    QCOMPARE(text(asRoot(line, RootWay::Sudo)), sudo);
    QCOMPARE(text(asRoot(line, RootWay::Su)), su);
    QCOMPARE(text(asRoot(line, RootWay::AsRoot)), root);
}

void TestLibraryConfig::rootWays_data()
{
    QTest::addColumn<bool>("root");
    QTest::addColumn<bool>("sudoInstalled");
    QTest::addColumn<bool>("inDatabase"); // group sudo
    QTest::addColumn<bool>("inSession");
    QTest::addColumn<RootWay>("way");
    QTest::newRow("root") << true << true << false << false << RootWay::AsRoot;
    QTest::newRow("root in group sudo") << true << true << true << true << RootWay::AsRoot;
    QTest::newRow("a user in group sudo") << false << true << true << true << RootWay::Sudo;
    // sudo goes by the session's groups, which were fixed at the login.
    QTest::newRow("added to group sudo since logging in") << false << true << true << false << RootWay::Su;
    QTest::newRow("taken out of group sudo since logging in") << false << true << false << true << RootWay::Sudo;
    QTest::newRow("outside group sudo") << false << true << false << false << RootWay::Su;
    QTest::newRow("in group sudo, no sudo installed") << false << false << true << true << RootWay::Su;
}

void TestLibraryConfig::rootWays()
{
    QFETCH(bool, root);
    QFETCH(bool, sudoInstalled);
    QFETCH(bool, inDatabase);
    QFETCH(bool, inSession);
    QFETCH(RootWay, way);
    QCOMPARE(rootWay({root, sudoInstalled, {inDatabase, inSession}}), way);
}

// Whether this process has group sudo.
static bool inGroupSudo()
{
    const group *entry = getgrnam("sudo");
    if (!entry)
        return false;
    gid_t groups[256];
    gid_t *const end = groups + std::max(getgroups(256, groups), 0);
    return getegid() == entry->gr_gid || std::find(groups, end, entry->gr_gid) != end;
}

// What the way is chosen on, as this process finds it: root by its user,
// sudo installed only where an executable sudo is on the PATH, and group
// sudo as this session has it; and the way chosen on those facts.
void TestLibraryConfig::rootWayOfThisProcess()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray path = qgetenv("PATH");
    const QByteArray sudo = folder.filePath("sudo").toUtf8();
    std::ofstream(sudo.constData()) << "#!/bin/sh\n";
    const auto factsWithPath = [](const QByteArray &value) {
        qputenv("PATH", value);
        return std::pair(rootFacts(), rootWay());
    };
    QVERIFY(::chmod(sudo.constData(), 0755) == 0);
    const auto there = factsWithPath(folder.path().toUtf8());
    QVERIFY(::chmod(sudo.constData(), 0644) == 0);
    const auto notExecutable = factsWithPath(folder.path().toUtf8());
    const auto nowhere = factsWithPath(folder.filePath("nothing here").toUtf8());
    qputenv("PATH", path);
    QVERIFY(there.first.sudoInstalled);
    QVERIFY(!notExecutable.first.sudoInstalled);
    QVERIFY(!nowhere.first.sudoInstalled);
    for (const auto &[facts, way] : {there, notExecutable, nowhere}) {
        QCOMPARE(way, rootWay(facts));
        QCOMPARE(facts.root, geteuid() == 0);
        QCOMPARE(facts.sudoGroup.inSession, inGroupSudo());
    }
}

// Writes text into a file of /proc; false when refused.
static bool writeProc(const char *path, const std::string &text)
{
    std::ofstream file(path);
    return bool(file << text << std::flush);
}

// A user's groups in this session are those the process has, not those the
// group database gives: told apart in a child whose session has other
// groups than the database. Root sets the child's; for a user, a user
// namespace of its own keeps the user and the user's group, and shows the
// other groups of the session as nobody's.
void TestLibraryConfig::groupsOfTheSession()
{
    // The process's own group, whoever runs this.
    QVERIFY(groupMembership(getegid()).inSession);
    const group *nogroup = getgrnam("nogroup");
    QVERIFY(nogroup);
    const passwd *user = getpwuid(geteuid());
    QVERIFY(user);
    // A group of the database that the child's session will not have, and
    // (for root) one that the child's session has and the database does not.
    gid_t databaseOnly = 0, sessionOnly = nogroup->gr_gid;
    if (geteuid() != 0) {
        int count = 64;
        std::vector<gid_t> groups(count);
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
            QSKIP("this user has too many groups for the test");
        const auto other = std::find_if(groups.begin(), groups.begin() + count, [](gid_t g) { return g != getegid(); });
        if (other == groups.begin() + count)
            QSKIP("this user has no group but the user's own");
        databaseOnly = *other;
    }
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (uid == 0 ? setgroups(1, &sessionOnly) != 0 || setegid(sessionOnly) != 0
                     : unshare(CLONE_NEWUSER) != 0 || !writeProc("/proc/self/setgroups", "deny")
                           || !writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
                           || !writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            _exit(77);
        const GroupMembership database = groupMembership(databaseOnly), session = groupMembership(sessionOnly);
        int wrong = (database.inDatabase ? 0 : 1) | (database.inSession ? 2 : 0);
        if (uid == 0)
            wrong |= (session.inDatabase ? 4 : 0) | (session.inSession ? 0 : 8);
        _exit(wrong);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        QSKIP("no user namespace here, in which to set a session's groups apart");
    // Bits: 1, 2: the database's group; 4, 8: the session's.
    QCOMPARE(WEXITSTATUS(status), 0);
}

// Whatever the device, the rights name this user and this user's way, for
// the commands of the messages; the rest only where it can be looked at.
void TestLibraryConfig::rightsOnADevice()
{
    const passwd *user = getpwuid(geteuid());
    QVERIFY(user);
    for (const char *device : {"/dev/null", "/nonexistent/vireluce/device"}) {
        const DeviceRights rights = deviceRights(device);
        QCOMPARE(text(rights.device), QString(device));
        QCOMPARE(text(rights.user), QString(user->pw_name));
        QCOMPARE(rights.root, rootWay());
    }
    const DeviceRights null = deviceRights("/dev/null");
    QCOMPARE(text(octalMode(null.mode)), QString("0666"));
    QVERIFY(deviceRights("/nonexistent/vireluce/device").group.empty());
    // In a user namespace that maps no group 0 (the Debian 13 stage's root,
    // run by a user, binds this machine's /dev in), /dev/null's group shows
    // as the overflow group.
    struct stat nullStatus{};
    QCOMPARE(stat("/dev/null", &nullStatus), 0);
    if (nullStatus.st_gid != 0)
        QSKIP("root's group, which owns /dev/null, is not mapped in this user namespace");
    QCOMPARE(text(null.group), QString("root"));
    QVERIFY(!groupMayUse(null)); // root's group is no group to join
}

QTEST_APPLESS_MAIN(TestLibraryConfig)
#include "test_library_config.moc"
