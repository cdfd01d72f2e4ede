// Window and widget geometry is laid out in twips, 1/1440 of a logical
// inch, as font sizes are in points, 1/72 of it: at the standard 96 dpi,
// 15 twips make one device-independent pixel. Where the logical DPI is
// another (Xft.dpi with Qt's own scaling off), the layout grows or shrinks
// with the fonts.
#pragma once

#include <QRect>

#include <cmath>

inline constexpr double TwipsPerInch = 1440;

// Nearest whole pixel at dpi; a half pixel goes to the even neighbour.
inline int pixelsFromTwips(double twips, double dpi)
{
    return static_cast<int>(std::nearbyint(twips * dpi / TwipsPerInch));
}

inline double twipsFromPixels(int pixels, double dpi)
{
    return static_cast<double>(pixels) * TwipsPerInch / dpi;
}

inline QRect rectFromTwips(double left, double top, double width, double height, double dpi)
{
    return {pixelsFromTwips(left, dpi), pixelsFromTwips(top, dpi), pixelsFromTwips(width, dpi),
            pixelsFromTwips(height, dpi)};
}
