// The speed display's rules: its fixed texts, a lenient reading of whatever
// text it holds, the sign-column writing of a new speed, and the texts that
// faster and slower write.
#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// The display as laid out at start-up, line end and all; it reads 100.
inline constexpr QStringView StartupSpeedText = u"100 ms\r\n";
// What Start writes; it reads 100, the period it sets.
inline constexpr QStringView StartSpeedText = u"100 ms";
// What Stop writes: a capital letter O, so that it reads as 0.
inline constexpr QStringView StopSpeedText = u"O ms";
// Faster and slower move the speed by this much, and write it with this suffix.
inline constexpr double SpeedStep = 10; // ms
inline constexpr QStringView SpeedSuffix = u" ms";

// Lenient number reading: skips the blanks (spaces) at the start, then reads
// the ASCII digits 0 to 9 that follow, up to the first other character; no
// digit there reads as 0. So "100 ms\r\n" and "100 ms" read 100, and "O ms"
// (a letter O) reads 0. Anything else ends the number too: a sign ("-5"
// reads 0), a point ("1.5" reads 1), an exponent ("1e3" reads 1), a blank
// ("1 0" reads 1), a non-ASCII digit. A digit run too long for a double reads
// as the largest double. The result is always a whole number, 0 or more.
double readSpeed(QStringView text);

// Sign-column number writing: a blank, or a minus sign for a negative number,
// then the digits without leading zeros, group separators or exponent; a
// fraction keeps the fewest digits that read back the same ("2.5"). So 90
// gives " 90" and 0 gives " 0". Infinities and NaN are written "inf" and
// "nan" behind the sign column; no reading ever gives them.
QString writeSignColumn(double number);

// The timer period for a reading as readSpeed gives it (a whole number, 0 or
// more: anything else is a caller's error). A reading past 2147483647 ms
// (nearly 25 days) is clamped to that, the longest period the chase timer
// takes.
int periodFromReading(double reading);

// What faster writes over the display text: its reading less one step, in
// sign-column writing with the suffix (" 100 ms" gives " 90 ms"); nothing
// when the display reads 0, so that the speed never goes below it.
std::optional<QString> fasterSpeedText(QStringView display);

// What slower writes over the display text: its reading plus one step, with
// no upper bound (" 100 ms" gives " 110 ms", "O ms" gives " 10 ms").
QString slowerSpeedText(QStringView display);
