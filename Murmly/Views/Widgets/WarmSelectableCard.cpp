#include "Murmly/Views/Widgets/WarmSelectableCard.hpp"

#include "Murmly/Views/Widgets/Color.hpp"

#include <QPainter>

namespace murmly {

WarmSelectableCard::Look WarmSelectableCard::look() const {
    if (isSelected) return {Color::warmAccentSurface(), Color::warmAccent(), 2};
    return {Color::withOpacity(Color::warmSurface(), 0.6), Color::withOpacity(Color::warmBorder(), 0.5), 1};
}

void WarmSelectableCard::paint(QPainter& painter, const QRectF& bounds) const {
    const Look current = look();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(current.fill);
    painter.drawRoundedRect(bounds, cornerRadius, cornerRadius);
    // The stroke is centred on the outline, half of it outside the fill.
    painter.setPen(QPen(current.borderColor, current.borderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(bounds, cornerRadius, cornerRadius);
    painter.restore();
}

}  // namespace murmly
