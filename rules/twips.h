// Window and widget geometry is laid out in twips, 1/1440 inch: 15 twips
// make one device-independent pixel at 96 dpi.
#pragma once

#include <QRect>

#include <cmath>

inline constexpr int TwipsPerPixel = 15;

// Nearest whole pixel; a half pixel goes to the even neighbour.
inline int pixelsFromTwips(double twips)
{
    return static_cast<int>(std::nearbyint(twips / TwipsPerPixel));
}

inline double twipsFromPixels(int pixels)
{
    return static_cast<double>(pixels) * TwipsPerPixel;
}

inline QRect rectFromTwips(double left, double top, double width, double height)
{
    return {pixelsFromTwips(left), pixelsFromTwips(top), pixelsFromTwips(width), pixelsFromTwips(height)};
}
