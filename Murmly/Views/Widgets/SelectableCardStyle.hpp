#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace murmly {

// The option card of the settings tabs, in the system's accent and primary colours: a faint accent
// fill when selected, a fainter primary fill when only hovered, and always a thin inner border.
// Selection wins over hover. It adds no padding and keeps no state: the card view passes both flags
// and treats its whole rectangle as the place to click.
struct SelectableCardStyle {
    struct Look {
        QColor fill;  // transparent when neither selected nor hovered
        QColor borderColor;
        double borderWidth = 1;
    };
    static constexpr double cornerRadius = 10;

    bool isSelected = false;
    bool isHovering = false;

    Look look() const;
    void paint(QPainter& painter, const QRectF& bounds) const;
};

}  // namespace murmly
