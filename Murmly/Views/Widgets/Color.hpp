#pragma once

#include <QColor>
#include <QPalette>

namespace murmly {

// The warm palette of the onboarding and settings cards: fixed sRGB colours, opaque, the same in
// light and dark appearance. Each is made once, on first use.
struct Color {
    static const QColor& warmBackground();     // 250 247 242
    static const QColor& warmSurface();        // 237 232 223
    static const QColor& warmBorder();         // 201 191 176
    static const QColor& warmSecondaryText();  // 113 103 90: 4.5:1 on the chosen card and the surface
    static const QColor& warmPrimaryText();    // 26 23 20
    static const QColor& warmAccent();         // 74 90 60
    static const QColor& warmAccentSurface();  // 232 235 227

    // The onboarding's own light palette, for its stock controls (check box, line edit, buttons)
    // on the warm background: the onboarding looks the same under a light or dark desktop.
    static QPalette warmPalette();
    // `palette` with Murmly's one accent, warmAccent, as its highlight (white text on it reads at
    // over 7:1) and, made readable on the palette's base, as its link colour. The application runs
    // under it (Appearance), so the system-styled windows share the accent of the onboarding and
    // the icon.
    static QPalette withAccent(QPalette palette);

    // The application palette's accent (Murmly's, see withAccent) and primary text colours.
    static QColor accent();
    static QColor primary();
    static QColor secondary();
    // `color` with its opacity multiplied by `opacity`.
    static QColor withOpacity(const QColor& color, double opacity);
    // `color` drawn over the opaque `background`.
    static QColor over(const QColor& color, const QColor& background);

    // The contrast of two opaque colours as the Web Content Accessibility Guidelines define it,
    // from 1 (none) to 21 (black on white). Text needs at least 4.5:1.
    static double contrastRatio(const QColor& a, const QColor& b);
    static constexpr double textContrast = 4.5;
    // `text` as drawn over `background`, moved towards black or white (whichever the background
    // contrasts more with) just far enough to reach `minimum`.
    static QColor readableOn(const QColor& text, const QColor& background, double minimum = textContrast);
};

}  // namespace murmly
