#include "Murmly/Views/Settings/SettingsCard.hpp"

#include "Murmly/Views/Widgets/SelectableCardStyle.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

namespace murmly {

SettingsCard::SettingsCard(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

void SettingsCard::setSelected(bool selected) {
    if (isSelected_ == selected) return;
    isSelected_ = selected;
    update();
}

void SettingsCard::setHovering(bool hovering) {
    if (isHovering_ == hovering) return;
    isHovering_ = hovering;
    update();
    emit hoveringChanged(hovering);
}

void SettingsCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    SelectableCardStyle{isSelected_, isHovering_}.paint(painter, QRectF(rect()));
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
