#include "Murmly/Views/Widgets/Color.hpp"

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
const QColor& Color::warmSecondaryText() { static const QColor c = srgb(138, 126, 110); return c; }
const QColor& Color::warmPrimaryText() { static const QColor c = srgb(26, 23, 20); return c; }
const QColor& Color::warmAccent() { static const QColor c = srgb(74, 90, 60); return c; }
const QColor& Color::warmAccentSurface() { static const QColor c = srgb(232, 235, 227); return c; }

QColor Color::accent() { return systemPalette().color(QPalette::Highlight); }
QColor Color::primary() { return systemPalette().color(QPalette::WindowText); }
QColor Color::secondary() { return systemPalette().color(QPalette::PlaceholderText); }

QColor Color::withOpacity(const QColor& color, double opacity) {
    QColor result = color;
    result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return result;
}

}  // namespace murmly
