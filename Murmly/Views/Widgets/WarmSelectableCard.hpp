#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace murmly {

// The warm option card of the onboarding: 16 points of padding around the content, a warm fill,
// corners of radius 12 and a border that turns into a thicker accent line when selected. It has
// no hover look; the view that uses it owns the selection.
struct WarmSelectableCard {
    struct Look {
        QColor fill;
        QColor borderColor;
        double borderWidth = 1;
    };
    static constexpr double padding = 16;
    static constexpr double cornerRadius = 12;
    static constexpr int animationMilliseconds = 150;

    bool isSelected = false;

    Look look() const;
    // Paints the card behind content laid out `padding` inside `bounds`.
    void paint(QPainter& painter, const QRectF& bounds) const;
};

}  // namespace murmly
