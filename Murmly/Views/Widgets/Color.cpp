#include "Murmly/Views/Widgets/Color.hpp"

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QPalette>

namespace murmly {
namespace {

QColor srgb(int red, int green, int blue) {
    return QColor::fromRgbF(red / 255.0f, green / 255.0f, blue / 255.0f, 1.0f);
}

QPalette systemPalette() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::palette() : QPalette();
}

}  // namespace

const QColor& Color::warmBackground() { static const QColor c = srgb(250, 247, 242); return c; }
const QColor& Color::warmSurface() { static const QColor c = srgb(237, 232, 223); return c; }
const QColor& Color::warmBorder() { static const QColor c = srgb(201, 191, 176); return c; }
const QColor& Color::warmSecondaryText() { static const QColor c = srgb(113, 103, 90); return c; }
const QColor& Color::warmPrimaryText() { static const QColor c = srgb(26, 23, 20); return c; }
const QColor& Color::warmAccent() { static const QColor c = srgb(74, 90, 60); return c; }
const QColor& Color::warmAccentSurface() { static const QColor c = srgb(232, 235, 227); return c; }

QPalette Color::warmPalette() {
    QPalette palette(warmSurface(), warmBackground());
    palette.setColor(QPalette::WindowText, warmPrimaryText());
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, warmSurface());
    palette.setColor(QPalette::Text, warmPrimaryText());
    palette.setColor(QPalette::ButtonText, warmPrimaryText());
    palette.setColor(QPalette::PlaceholderText, warmSecondaryText());
    palette.setColor(QPalette::ToolTipBase, warmBackground());
    palette.setColor(QPalette::ToolTipText, warmPrimaryText());
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, warmSecondaryText());
    }
    return withAccent(palette);
}

QPalette Color::withAccent(QPalette palette) {
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Highlight, warmAccent());
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        const QColor link = readableOn(warmAccent(), palette.color(group, QPalette::Base));
        palette.setColor(group, QPalette::Link, link);
        palette.setColor(group, QPalette::LinkVisited, link);
    }
    return palette;
}

QColor Color::accent() { return systemPalette().color(QPalette::Highlight); }
QColor Color::primary() { return systemPalette().color(QPalette::WindowText); }
QColor Color::secondary() { return systemPalette().color(QPalette::PlaceholderText); }

QColor Color::withOpacity(const QColor& color, double opacity) {
    QColor result = color;
    result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return result;
}

QColor Color::over(const QColor& color, const QColor& background) {
    const double a = color.alphaF();
    return QColor::fromRgbF(float(color.redF() * a + background.redF() * (1 - a)),
                            float(color.greenF() * a + background.greenF() * (1 - a)),
                            float(color.blueF() * a + background.blueF() * (1 - a)));
}

namespace {

double relativeLuminance(const QColor& color) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

}  // namespace

double Color::contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Color::readableOn(const QColor& text, const QColor& background, double minimum) {
    QColor colour = over(text, background);
    const QColor target = contrastRatio(Qt::black, background) > contrastRatio(Qt::white, background) ? QColor(Qt::black)
                                                                                                     : QColor(Qt::white);
    for (int step = 1; step <= 20 && contrastRatio(colour, background) < minimum; ++step) {
        colour = over(withOpacity(target, 0.1), colour);
    }
    return colour;
}

}  // namespace murmly
