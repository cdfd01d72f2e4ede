// Fuzzes the number rules with any bytes, read both as UTF-8 and as Latin-1:
// - the lenient reading never fails and always gives a whole number, 0 or more;
// - the sign-column writing of a reading reads back as the same number, and
//   the texts of faster and slower read back as the reading -+ 10; faster
//   writes nothing over a reading of 0; the timer period of a reading is the
//   reading itself, held at 2147483647 ms past that;
// - the strict conversions accept exactly the canonical texts: ASCII digits
//   only, no leading zero, within range; and write those texts back unchanged;
// - the pattern steps accept the same texts: doubling, and a wrap of 256 to 1.
#include "rules/pattern_text.h"
#include "rules/speed_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

bool canonicalDigits(const QString &text)
{
    if (text.isEmpty() || (text.size() > 1 && text.front() == u'0'))
        return false;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

void checkLenient(const QString &text)
{
    const double reading = readSpeed(text);
    require(std::isfinite(reading) && reading >= 0 && reading == std::floor(reading));
    require(readSpeed(writeSignColumn(reading) + " ms") == reading);
    require(readSpeed(slowerSpeedText(text)) == reading + 10);
    const auto faster = fasterSpeedText(text);
    require(faster.has_value() == (reading != 0));
    if (reading >= 10)
        require(readSpeed(*faster) == reading - 10);
    const int period = periodFromReading(reading);
    require(period == std::min(reading, double(INT32_MAX)));
}

void checkStrict(const QString &text)
{
    const bool canonical = canonicalDigits(text);
    const auto asInt16 = patternToInt16(text);
    const auto asDouble = patternToDouble(text);
    const auto doubled = doubledPatternText(text);
    const auto wrapped = wrappedPatternText(text);
    if (!canonical) {
        require(!asInt16 && !asDouble && !doubled && !wrapped);
        return;
    }
    require(doubled.has_value() == asDouble.has_value() && wrapped.has_value() == asDouble.has_value());
    if (asDouble) {
        require(*doubled == patternText(*asDouble * 2));
        require(*wrapped == (*asDouble == 256 ? QString("1") : text));
    }
    const std::string digits = text.toStdString();
    const bool fitsInt16 = digits.size() <= 5 && std::atol(digits.c_str()) <= 32767;
    require(asInt16.has_value() == fitsInt16);
    if (asInt16)
        require(patternText(*asInt16) == text);
    require(asDouble.has_value() == std::isfinite(std::strtod(digits.c_str(), nullptr)));
    if (asDouble && digits.size() <= 15) // exactly held by a double
        require(patternText(*asDouble) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    for (const QString &text : {QString::fromUtf8(bytes, qsizetype(size)), QString::fromLatin1(bytes, qsizetype(size))}) {
        checkLenient(text);
        checkStrict(text);
    }
    return 0;
}
