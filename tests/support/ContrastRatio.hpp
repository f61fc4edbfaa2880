#pragma once
// The contrast ratio of two colours as the Web Content Accessibility Guidelines define it:
// (L1 + 0.05) / (L2 + 0.05) of their relative luminances, from 1 (none) to 21 (black on white).
// Text needs at least 4.5:1 (level AA), large text and symbols 3:1.
#include <QColor>

#include <algorithm>
#include <cmath>

namespace murmly::testing {

inline double relativeLuminance(const QColor& color) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace murmly::testing
