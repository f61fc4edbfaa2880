#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QAbstractButton;
class QPainter;

namespace murmly {

// The outlined pill button of the onboarding: dark warm label, a thin warm border, a light fill
// while the pointer is on it, dimmed while pressed.
struct WarmOutlinePillButtonStyle {
    struct Look {
        QColor background;  // transparent when not hovered
        QColor labelColor;
        QColor borderColor;
        double borderWidth = 1.5;
        double opacity = 1;
    };
    static constexpr double horizontalPadding = 28;
    static constexpr double verticalPadding = 10;

    bool isHovering = false;

    Look look(bool isPressed) const;
    void paint(QPainter& painter, const QRectF& bounds, const QString& label, bool isPressed) const;

    static void apply(QAbstractButton* button);
};

}  // namespace murmly
