#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>

class QAbstractButton;
class QPainter;

namespace murmly {

// The filled pill button of the onboarding: white label on the warm accent, a capsule that dims
// and shrinks a little while pressed, and lifts with a stronger shadow while the pointer is on it.
struct WarmPillButtonStyle {
    struct Look {
        QColor background;
        QColor labelColor;
        double opacity = 1;
        double scale = 1;
        QColor shadowColor;
        double shadowRadius = 0;
        QPointF shadowOffset;
        double verticalOffset = 0;  // negative moves up
    };
    static constexpr double horizontalPadding = 28;
    static constexpr double verticalPadding = 10;

    bool isHovering = false;
    // A disabled pill ("Continue" before a choice, "Save & Verify" without a key) is drawn at half
    // opacity and does not lift under the pointer, so it does not invite a click it will ignore.
    bool isEnabled = true;

    Look look(bool isPressed) const;
    // A non-empty `symbol` leads the label, in the label's colour and about its height.
    void paint(QPainter& painter, const QRectF& bounds, const QString& label, bool isPressed,
               const QString& symbol = {}) const;

    // Draws `button` in this style from now on, following the pointer's hover itself. The
    // button's property "symbolName", when set, names the symbol that leads its label.
    static void apply(QAbstractButton* button);
};

}  // namespace murmly
