#include "rules/pattern_text.h"

#include <charconv>
#include <string>

namespace {

// Digits only, and no leading zero but for "0" itself.
std::optional<std::string> canonicalDigits(QStringView text)
{
    if (text.isEmpty() || (text.size() > 1 && text.front() == u'0'))
        return std::nullopt;
    std::string digits;
    digits.reserve(text.size());
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        digits.push_back(static_cast<char>(c.unicode()));
    }
    return digits;
}

// The number that canonical digits spell, if T holds it.
template <typename T> std::optional<T> readCanonical(QStringView text)
{
    const auto digits = canonicalDigits(text);
    if (!digits)
        return std::nullopt;
    // from_chars refuses a number past T's range (result_out_of_range), and
    // digits spell no infinity or NaN: a double read is always finite.
    T value{};
    const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (error != std::errc() || end != digits->data() + digits->size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<short> patternToInt16(QStringView text)
{
    return readCanonical<short>(text);
}

std::optional<double> patternToDouble(QStringView text)
{
    return readCanonical<double>(text);
}

QString patternText(double wholeNumber)
{
    return QString::number(wholeNumber, 'f', 0);
}

std::optional<QString> doubledPatternText(QStringView text)
{
    const std::optional<double> pattern = patternToDouble(text);
    if (!pattern)
        return std::nullopt;
    return patternText(*pattern * 2);
}

std::optional<QString> wrappedPatternText(QStringView text)
{
    const std::optional<double> pattern = patternToDouble(text);
    if (!pattern)
        return std::nullopt;
    return *pattern == PatternWrapsAt ? FirstPatternText.toString() : text.toString();
}
