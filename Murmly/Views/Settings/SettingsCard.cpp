#include "Murmly/Views/Settings/SettingsCard.hpp"

#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/SelectableCardStyle.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

namespace murmly {

SettingsCard::SettingsCard(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    selection_ = new Motion(0, Motion::hover, QEasingCurve::OutCubic, [this] { update(); }, this);
    hover_ = new Motion(0, Motion::hover, QEasingCurve::OutCubic, [this] { update(); }, this);
}

void SettingsCard::setSelected(bool selected) {
    if (isSelected_ == selected) return;
    isSelected_ = selected;
    selection_->animateTo(selected ? 1 : 0);
}

void SettingsCard::setHovering(bool hovering) {
    if (isHovering_ == hovering) return;
    isHovering_ = hovering;
    hover_->animateTo(hovering ? 1 : 0);
    emit hoveringChanged(hovering);
}

void SettingsCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double selection = selection_->value();
    const double hover = hover_->value();
    // At rest one look; between looks, the resting card with the coming ones over it at their share.
    if ((selection == 0 || selection == 1) && (hover == 0 || hover == 1)) {
        SelectableCardStyle{selection == 1, hover == 1}.paint(painter, QRectF(rect()));
        return;
    }
    SelectableCardStyle{false, false}.paint(painter, QRectF(rect()));
    painter.setOpacity(hover * (1 - selection));
    SelectableCardStyle{false, true}.paint(painter, QRectF(rect()));
    painter.setOpacity(selection);
    SelectableCardStyle{true, hover > 0.5}.paint(painter, QRectF(rect()));
}

void SettingsCard::enterEvent(QEnterEvent*) { setHovering(true); }

void SettingsCard::leaveEvent(QEvent*) { setHovering(false); }

void SettingsCard::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void SettingsCard::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = pressed_;
    pressed_ = false;
    event->accept();
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

}  // namespace murmly
