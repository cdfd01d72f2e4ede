// The rules of the two text fields, as tables: the number readings and
// writings, the texts of faster and slower, and the steps of the pattern.
#include "rules/pattern_text.h"
#include "rules/speed_text.h"

#include <QTest>

#include <cfloat>
#include <climits>
#include <optional>

// Runs the text and number rules of the two fields on fixed tables, without a window, a timer or
// an event loop. Each slot ending in _data fills the rows that Qt Test hands, one at a time, to
// the slot of the same name, so a column's name and type must match the QFETCH that reads it.
// Where a rule may refuse its input it returns an optional, and the check turns an absent value
// into the table's mark for refusal, -1 or an empty string. No state passes from row to row, so a
// row can be added, moved or run alone.
class TestConversions : public QObject {
    Q_OBJECT
private slots:
    void strictPattern_data();
    void strictPattern();
    void patternWriting_data();
    void patternWriting();
    void lenientReading_data();
    void lenientReading();
    void signColumnWriting_data();
    void signColumnWriting();
    void writingReadsBack_data();
    void writingReadsBack();
    void periodFromReading_data();
    void periodFromReading();
    void speedButtonTexts_data();
    void speedButtonTexts();
    void patternSteps_data();
    void patternSteps();
};

void TestConversions::strictPattern_data()
{
    QTest::addColumn<QString>("text");
    // -1 is free to mean refusal because a text with a minus sign is itself refused, so no
    // accepted text can read as -1.
    QTest::addColumn<int>("asInt16");      // -1: refused
    QTest::addColumn<double>("asDouble");  // -1: refused

    QTest::newRow("start-up pattern") << "1" << 1 << 1.0;
    QTest::newRow("top lamp") << "128" << 128 << 128.0;
    QTest::newRow("doubled past the top") << "256" << 256 << 256.0;
    QTest::newRow("zero") << "0" << 0 << 0.0;
    QTest::newRow("int16 limit") << "32767" << 32767 << 32767.0;
    // One past the largest short: the syntax is fine, so only the narrower reading refuses.
    QTest::newRow("past int16, fine as double") << "32768" << -1 << 32768.0;
    QTest::newRow("empty") << "" << -1 << -1.0;
    QTest::newRow("leading blank") << " 1" << -1 << -1.0;
    QTest::newRow("trailing blank") << "1 " << -1 << -1.0;
    QTest::newRow("sign") << "+1" << -1 << -1.0;
    QTest::newRow("negative") << "-1" << -1 << -1.0;
    QTest::newRow("leading zero") << "01" << -1 << -1.0;
    QTest::newRow("decimal point") << "1.0" << -1 << -1.0;
    QTest::newRow("exponent") << "1e2" << -1 << -1.0;
    QTest::newRow("line end") << "1\r\n" << -1 << -1.0;
    QTest::newRow("letter O") << "O" << -1 << -1.0;
    // QChar::isDigit is true for this character and the next one, so a reader built on it would
    // let them through; only ASCII digits may count.
    QTest::newRow("arabic-indic digit") << QString(QChar(0x0661)) << -1 << -1.0;
    QTest::newRow("fullwidth digit") << QString(QChar(0xFF11)) << -1 << -1.0;
    // The number is written out in full, 309 digits, since an exponent would be refused on the way
    // back. The 400 nines of the next row lie beyond it and must be refused, not read as infinity.
    QTest::newRow("the largest double") << patternText(DBL_MAX) << -1 << DBL_MAX;
    QTest::newRow("past any double") << QString(400, u'9') << -1 << -1.0;
}

void TestConversions::strictPattern()
{
    QFETCH(QString, text);
    QFETCH(int, asInt16);
    QFETCH(double, asDouble);
    const std::optional<short> i = patternToInt16(text);
    const std::optional<double> d = patternToDouble(text);
    QCOMPARE(i.has_value() ? int(*i) : -1, asInt16);
    QCOMPARE(d.has_value() ? *d : -1.0, asDouble);
}

void TestConversions::patternWriting_data()
{
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("text");
    QTest::newRow("wrap") << 1.0 << "1";
    QTest::newRow("doubled") << 2.0 << "2";
    QTest::newRow("past the top") << 256.0 << "256";
    QTest::newRow("zero") << 0.0 << "0";
    // QString::number in its default form would give 1e+15, which the strict reading does not
    // take.
    QTest::newRow("large") << 1e15 << "1000000000000000";
}

void TestConversions::patternWriting()
{
    QFETCH(double, number);
    QFETCH(QString, text);
    QCOMPARE(patternText(number), text);
    // What is written must pass the strict reading too, so the writer may add no blank, sign,
    // exponent or decimal point.
    QCOMPARE(patternToDouble(patternText(number)), std::optional<double>(number));
}

// The reading skips leading spaces, takes ASCII digits up to the first other character and gives 0
// if there were none. " 10 ms" loses its first space, yields 1 and 0, and ends at the next space:
// 10. It has no way to refuse, so odd texts need a defined number as well.
void TestConversions::lenientReading_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("reading");

    // The texts the speed display holds.
    QTest::newRow("start-up text") << "100 ms\r\n" << 100.0;
    QTest::newRow("after Start") << "100 ms" << 100.0;
    QTest::newRow("after Stop: letter O") << "O ms" << 0.0;
    QTest::newRow("zero") << " 0 ms" << 0.0;
    QTest::newRow("ten") << " 10 ms" << 10.0;
    QTest::newRow("ninety") << " 90 ms" << 90.0;
    QTest::newRow("past the start") << " 110 ms" << 110.0;
    // Texts no writer makes: the first non-digit ends the number.
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("blanks only") << "   " << 0.0;
    QTest::newRow("no suffix") << "40" << 40.0;
    QTest::newRow("many blanks first") << "     70 ms" << 70.0;
    QTest::newRow("leading zeros") << "007 ms" << 7.0;
    QTest::newRow("minus sign") << "-20 ms" << 0.0;
    QTest::newRow("blank then minus") << " -20 ms" << 0.0;
    QTest::newRow("plus sign") << "+20 ms" << 0.0;
    QTest::newRow("decimal point") << "1.5 ms" << 1.0;
    QTest::newRow("exponent") << "1e3 ms" << 1.0;
    QTest::newRow("blank between digits") << "1 0 ms" << 1.0;
    // Only the space character is skipped in front; a tab or a line end stops the reading before
    // its first digit.
    QTest::newRow("tab first") << "\t10 ms" << 0.0;
    QTest::newRow("line end first") << "\r\n10" << 0.0;
    QTest::newRow("hex") << "0x10" << 0.0;
    QTest::newRow("arabic-indic digits") << QString(2, QChar(0x0661)) << 0.0;
    QTest::newRow("fullwidth digit after one") << QString("1") + QChar(0xFF12) << 1.0;
    // Readings are not cut to the range of an int; that happens later, in periodFromReading.
    QTest::newRow("beyond 32 bits") << " 99999999999 ms" << 99999999999.0;
    // Too many digits give the largest double, not infinity and not a refusal, unlike the strict
    // pattern reading of the same text.
    QTest::newRow("past any double") << QString(400, u'9') << DBL_MAX;
    QTest::newRow("a million digits") << QString(1'000'000, u'1') << DBL_MAX;
}

void TestConversions::lenientReading()
{
    QFETCH(QString, text);
    QFETCH(double, reading);
    // QCOMPARE allows two doubles a tiny relative difference, but zero matches only zero.
    QCOMPARE(readSpeed(text), reading);
}

// The first character is kept for the sign: a blank from zero up, a minus below. So 90 becomes a
// blank and 90, while -10 gets no blank.
void TestConversions::signColumnWriting_data()
{
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("text");
    QTest::newRow("ninety") << 90.0 << " 90";
    QTest::newRow("zero") << 0.0 << " 0";
    // Negative zero is not below zero, so it takes the blank, and its own sign must not show
    // either.
    QTest::newRow("negative zero") << -0.0 << " 0";
    QTest::newRow("ten") << 10.0 << " 10";
    QTest::newRow("past the start") << 110.0 << " 110";
    QTest::newRow("negative") << -10.0 << "-10";
    QTest::newRow("no exponent for large numbers") << 1e20 << " 100000000000000000000";
    QTest::newRow("fraction") << 2.5 << " 2.5";
}

void TestConversions::signColumnWriting()
{
    QFETCH(double, number);
    QFETCH(QString, text);
    QCOMPARE(writeSignColumn(number), text);
}

void TestConversions::writingReadsBack_data()
{
    QTest::addColumn<double>("number");
    // 2147483650 is past INT_MAX. 9007199254740993 is 2^53 + 1, which no double holds: the literal
    // is already 9007199254740992 when it gets here.
    for (double n : {0.0, 10.0, 2147483650.0, 9007199254740993.0, 1e300, DBL_MAX})
        QTest::newRow(qPrintable(QString::number(n))) << n;
}

void TestConversions::writingReadsBack()
{
    QFETCH(double, number);
    // The reading skips the blank of the sign column and stops at the one before ms, so neither
    // disturbs the number.
    QCOMPARE(readSpeed(writeSignColumn(number) + " ms"), number);
}

void TestConversions::periodFromReading_data()
{
    QTest::addColumn<double>("reading");
    QTest::addColumn<int>("period");
    QTest::newRow("idle") << 0.0 << 0;
    QTest::newRow("fastest") << 10.0 << 10;
    QTest::newRow("just short of the longest") << 2147483646.0 << INT_MAX - 1;
    QTest::newRow("longest the timer takes") << 2147483647.0 << INT_MAX;
    // Converting a double outside the range of int is undefined in C++, so the limit has to be
    // applied before the conversion.
    QTest::newRow("just past it: clamped") << 2147483650.0 << INT_MAX;
    QTest::newRow("far past it: clamped") << DBL_MAX << INT_MAX;
}

void TestConversions::periodFromReading()
{
    QFETCH(double, reading);
    QFETCH(int, period);
    // The leading colons pick the free function; without them the slot of the same name, which
    // takes no argument, would hide it.
    QCOMPARE(::periodFromReading(reading), period);
}

void TestConversions::speedButtonTexts_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("faster"); // empty: faster writes nothing
    QTest::addColumn<QString>("slower");
    QTest::newRow("start-up") << "100 ms\r\n" << " 90 ms" << " 110 ms";
    QTest::newRow("after Start") << "100 ms" << " 90 ms" << " 110 ms";
    QTest::newRow("after Stop") << "O ms" << "" << " 10 ms";
    QTest::newRow("zero") << " 0 ms" << "" << " 10 ms";
    // Ten less ten is still written, as 0; only a display that already reads 0 makes faster write
    // nothing.
    QTest::newRow("ten") << " 10 ms" << " 0 ms" << " 20 ms";
    QTest::newRow("fifty") << " 50 ms" << " 40 ms" << " 60 ms";
    // The step of ten is taken on the unclamped reading. Clamping to 2147483647 first would give
    // 2147483637 for faster.
    QTest::newRow("past the longest period") << " 2147483650 ms" << " 2147483640 ms" << " 2147483660 ms";
}

void TestConversions::speedButtonTexts()
{
    QFETCH(QString, display);
    QFETCH(QString, faster);
    QFETCH(QString, slower);
    QCOMPARE(fasterSpeedText(display).value_or(QString()), faster);
    QCOMPARE(slowerSpeedText(display), slower);
}

void TestConversions::patternSteps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("doubled"); // empty: refused
    QTest::addColumn<QString>("wrapped");
    const QStringList lamps = {"1", "2", "4", "8", "16", "32", "64", "128"};
    // Doubling moves a lone bit one lamp up: D0's 1 becomes 2, and D7's 128 becomes 256, which has
    // no lamp. Wrapping leaves each of the eight lamp values as it is.
    for (qsizetype i = 0; i < lamps.size(); ++i)
        QTest::addRow("D%d", int(i)) << lamps[i] << (i < 7 ? lamps[i + 1] : "256") << lamps[i];
    // Doubling does not wrap by itself: 256 goes on to 512. Getting from D7 back to D0 takes both
    // steps, 128 to 256 and then 256 to 1.
    QTest::newRow("past the top wraps to D0") << "256" << "512" << "1";
    QTest::newRow("not a pattern") << "1 " << "" << "";
    QTest::newRow("empty") << "" << "" << "";
}

void TestConversions::patternSteps()
{
    QFETCH(QString, text);
    QFETCH(QString, doubled);
    QFETCH(QString, wrapped);
    QCOMPARE(doubledPatternText(text).value_or(QString()), doubled);
    QCOMPARE(wrappedPatternText(text).value_or(QString()), wrapped);
}

QTEST_APPLESS_MAIN(TestConversions)
#include "test_conversions.moc"
