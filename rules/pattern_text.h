// The chase pattern as the hidden pattern field holds it: a whole number in
// plain decimal digits, and the two steps by which a tick advances it. The
// conversions are strict: only that exact form is read; anything else (a
// sign, a blank, a leading zero, a point, a number out of range) is an
// error, given back as no value.
#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// Digits that spell a number of at most 32767.
std::optional<short> patternToInt16(QStringView text);

// Digits that spell a number within the range of a double, so the value is
// always finite.
std::optional<double> patternToDouble(QStringView text);

// A whole number of 0 or more as its digits: 2 gives "2", 256 gives "256".
QString patternText(double wholeNumber);

// The pattern field at start-up: the lamp on D0 comes first.
inline constexpr QStringView FirstPatternText = u"1";

// The pattern moves to the next lamp by doubling; past D7 (128) it comes to
// 256, which wraps round to 1.
inline constexpr double PatternWrapsAt = 256;

// The text after the doubling step: "1" gives "2", "128" gives "256". No
// value for a text that does not read as a number.
std::optional<QString> doubledPatternText(QStringView text);

// The text after the wrap test: "1" in place of "256", any other pattern as
// it stands. No value for a text that does not read as a number.
std::optional<QString> wrappedPatternText(QStringView text);
