#include "Murmly/Views/Widgets/WarmPillButtonStyle.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/PillButtonPainter.hpp"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>

namespace murmly {

WarmPillButtonStyle::Look WarmPillButtonStyle::look(bool isPressed) const {
    const bool isHovering = this->isHovering && isEnabled;
    isPressed = isPressed && isEnabled;
    Look look;
    look.background = Color::warmAccent();
    look.labelColor = Qt::white;
    look.opacity = (isPressed ? 0.85 : 1.0) * (isEnabled ? 1.0 : 0.5);
    look.scale = isPressed ? 0.97 : 1.0;
    look.shadowColor = Color::withOpacity(Qt::black, isHovering ? 0.12 : 0.06);
    look.shadowRadius = isHovering ? 8 : 4;
    look.shadowOffset = QPointF(0, isHovering ? 4 : 2);
    look.verticalOffset = isHovering ? -1 : 0;
    return look;
}

void WarmPillButtonStyle::paint(QPainter& painter, const QRectF& bounds, const QString& label, bool isPressed) const {
    const Look current = look(isPressed);
    painter.save();
    painter.translate(bounds.center() + QPointF(0, current.verticalOffset));
    painter.scale(current.scale, current.scale);
    const QRectF pill(-bounds.width() / 2, -bounds.height() / 2, bounds.width(), bounds.height());
    const double radius = pill.height() / 2;
    painter.setPen(Qt::NoPen);
    // A soft shadow: a few widening capsules whose opacities add up to the shadow's.
    const int layers = 4;
    for (int i = layers; i >= 1; --i) {
        const double spread = current.shadowRadius * i / layers / 2;
        painter.setBrush(Color::withOpacity(current.shadowColor, 1.0 / layers));
        painter.drawRoundedRect(pill.translated(current.shadowOffset).adjusted(-spread, -spread, spread, spread),
                                radius + spread, radius + spread);
    }
    painter.setOpacity(current.opacity);
    painter.setBrush(current.background);
    painter.drawRoundedRect(pill, radius, radius);
    QFont font = painter.font();
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(current.labelColor);
    painter.drawText(pill, Qt::AlignCenter, label);
    painter.restore();
}

void WarmPillButtonStyle::apply(QAbstractButton* button) {
    new PillButtonPainter(
        button,
        [button](QPainter& painter, const QRectF& bounds, bool hovering, bool pressed) {
            WarmPillButtonStyle{hovering, button->isEnabled()}.paint(painter, bounds, button->text(), pressed);
        },
        horizontalPadding, verticalPadding);
}

}  // namespace murmly
