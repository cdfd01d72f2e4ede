// The number rules of the two text fields, as tables.
#include "pattern_text.h"

#include <QTest>

#include <optional>

class TestConversions : public QObject {
    Q_OBJECT
private slots:
    void strictPattern_data();
    void strictPattern();
    void patternWriting_data();
    void patternWriting();
};

void TestConversions::strictPattern_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("asInt16");      // -1: refused
    QTest::addColumn<double>("asDouble");  // -1: refused

    QTest::newRow("start-up pattern") << "1" << 1 << 1.0;
    QTest::newRow("top lamp") << "128" << 128 << 128.0;
    QTest::newRow("doubled past the top") << "256" << 256 << 256.0;
    QTest::newRow("zero") << "0" << 0 << 0.0;
    QTest::newRow("int16 limit") << "32767" << 32767 << 32767.0;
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
    QTest::newRow("arabic-indic digit") << QString(QChar(0x0661)) << -1 << -1.0;
    QTest::newRow("fullwidth digit") << QString(QChar(0xFF11)) << -1 << -1.0;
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
    QTest::newRow("large") << 1e15 << "1000000000000000";
}

void TestConversions::patternWriting()
{
    QFETCH(double, number);
    QFETCH(QString, text);
    QCOMPARE(patternText(number), text);
    QCOMPARE(patternToDouble(patternText(number)), std::optional<double>(number));
}

QTEST_APPLESS_MAIN(TestConversions)
#include "test_conversions.moc"
