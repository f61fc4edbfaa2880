#include "Murmly/Views/Widgets/SelectableCardStyle.hpp"

#include "Murmly/Views/Widgets/Color.hpp"

#include <QPainter>

namespace murmly {

SelectableCardStyle::Look SelectableCardStyle::look() const {
    Look look;
    if (isSelected) look.fill = Color::withOpacity(Color::accent(), 0.08);
    else if (isHovering) look.fill = Color::withOpacity(Color::primary(), 0.03);
    else look.fill = QColor(Qt::transparent);
    look.borderColor = isSelected ? Color::withOpacity(Color::accent(), 0.3) : Color::withOpacity(Color::primary(), 0.08);
    look.borderWidth = 1;
    return look;
}

void SelectableCardStyle::paint(QPainter& painter, const QRectF& bounds) const {
    const Look current = look();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(current.fill);
    painter.drawRoundedRect(bounds, cornerRadius, cornerRadius);
    // An inner border: the line lies wholly inside the shape.
    const double inset = current.borderWidth / 2;
    painter.setPen(QPen(current.borderColor, current.borderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), cornerRadius - inset, cornerRadius - inset);
    painter.restore();
}

}  // namespace murmly
