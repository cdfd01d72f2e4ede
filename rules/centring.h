// Centring a window on the screen, in twips and single precision.
#pragma once

// The left (or top) edge, in twips, that centres a window of the given outer
// width (or height) on a screen of that width (or height): the difference,
// then a true division by 2. Half a twip is kept; nothing clamps the result,
// so a window larger than the screen gets a negative edge.
inline float centredEdge(float screenTwips, float windowTwips)
{
    return (screenTwips - windowTwips) / 2.0f;
}
