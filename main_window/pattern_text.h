// The chase pattern as the hidden pattern field holds it: a whole number in
// plain decimal digits. These conversions are strict: only that exact form
// is read; anything else (a sign, a blank, a leading zero, a point, a
// number out of range) is an error, given back as no value.
#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// Digits that spell a number of at most 32767.
std::optional<short> patternToInt16(QStringView text);

// Digits that spell a number within the range of a double.
std::optional<double> patternToDouble(QStringView text);

// A whole number of 0 or more as its digits: 2 gives "2", 256 gives "256".
QString patternText(double wholeNumber);
