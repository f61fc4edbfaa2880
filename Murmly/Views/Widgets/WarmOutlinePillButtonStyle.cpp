#include "Murmly/Views/Widgets/WarmOutlinePillButtonStyle.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/PillButtonPainter.hpp"

#include <QAbstractButton>
#include <QPainter>

namespace murmly {

WarmOutlinePillButtonStyle::Look WarmOutlinePillButtonStyle::look(bool isPressed) const {
    Look look;
    look.background = isHovering ? Color::withOpacity(Color::warmSurface(), 0.5) : QColor(Qt::transparent);
    look.labelColor = Color::warmPrimaryText();
    look.borderColor = Color::warmBorder();
    look.borderWidth = 1.5;
    look.opacity = isPressed ? 0.7 : 1.0;
    return look;
}

void WarmOutlinePillButtonStyle::paint(QPainter& painter, const QRectF& bounds, const QString& label,
                                       bool isPressed) const {
    const Look current = look(isPressed);
    painter.save();
    painter.setOpacity(current.opacity);
    const double radius = bounds.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(current.background);
    painter.drawRoundedRect(bounds, radius, radius);
    painter.setPen(QPen(current.borderColor, current.borderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(bounds, radius, radius);
    QFont font = painter.font();
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(current.labelColor);
    painter.drawText(bounds, Qt::AlignCenter, label);
    painter.restore();
}

void WarmOutlinePillButtonStyle::apply(QAbstractButton* button) {
    new PillButtonPainter(
        button,
        [button](QPainter& painter, const QRectF& bounds, bool hovering, bool pressed) {
            WarmOutlinePillButtonStyle{hovering}.paint(painter, bounds, button->text(), pressed);
        },
        horizontalPadding, verticalPadding);
}

}  // namespace murmly
