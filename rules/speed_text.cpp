/*
 * Turns the display text into a number, and a number into a timer period or the next display text,
 * with no state held; faster and slower both go through readSpeed() and writeSignColumn().
 */
#include "rules/speed_text.h"

#include <QLocale>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

double readSpeed(QStringView text)
{
    qsizetype at = 0;
    while (at < text.size() && text[at] == u' ')
        ++at;
    std::string digits;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
        digits.push_back(static_cast<char>(text[at].unicode()));
    if (digits.empty())
        return 0;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars leaves value at 0 in this case, which would read like a stopped display, so the
    // largest double is given instead.
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<double>::max();
    return value;
}

QString writeSignColumn(double number)
{
    // The test against 0 keeps minus zero from getting a minus sign.
    const QChar sign = std::signbit(number) && !std::isnan(number) && number != 0 ? u'-' : u' ';
    return sign + QString::number(std::fabs(number), 'f', QLocale::FloatingPointShortest);
}

int periodFromReading(double reading)
{
    assert(reading >= 0 && reading == std::floor(reading));
    constexpr std::int32_t Longest = std::numeric_limits<std::int32_t>::max();
    // Compared as doubles before the cast, since converting a double past int's range is
    // undefined.
    return reading >= Longest ? Longest : static_cast<int>(reading);
}

std::optional<QString> fasterSpeedText(QStringView display)
{
    const double speed = readSpeed(display);
    if (speed == 0)
        return std::nullopt;
    return writeSignColumn(speed - SpeedStep).append(SpeedSuffix);
}

QString slowerSpeedText(QStringView display)
{
    return writeSignColumn(readSpeed(display) + SpeedStep).append(SpeedSuffix);
}
