#include "Murmly/Views/Widgets/WarmPillButtonStyle.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/PillButtonPainter.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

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

void WarmPillButtonStyle::paint(QPainter& painter, const QRectF& bounds, const QString& label, bool isPressed,
                                const QString& symbol) const {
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
    if (symbol.isEmpty()) {
        painter.drawText(pill, Qt::AlignCenter, label);
    } else {
        // Symbol and label centred together, 6 points apart.
        const QFontMetricsF metrics(font);
        const double size = std::round(metrics.height() * 0.9);
        const double gap = 6;
        const double width = size + gap + metrics.horizontalAdvance(label);
        const double left = pill.center().x() - width / 2;
        SymbolIcon::paint(painter, QRectF(left, pill.center().y() - size / 2, size, size), symbol, current.labelColor);
        painter.drawText(QRectF(left + size + gap, pill.top(), width - size - gap, pill.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, label);
    }
    painter.restore();
}

void WarmPillButtonStyle::apply(QAbstractButton* button) {
    new PillButtonPainter(
        button,
        [button](QPainter& painter, const QRectF& bounds, bool hovering, bool pressed) {
            WarmPillButtonStyle{hovering, button->isEnabled()}.paint(painter, bounds, button->text(), pressed,
                                                                     button->property("symbolName").toString());
        },
        horizontalPadding, verticalPadding);
}

}  // namespace murmly
