#include "Murmly/Views/Onboarding/WarmCardWidget.hpp"
#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/WarmSelectableCard.hpp"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace murmly {

WarmCardWidget::WarmCardWidget(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    selection_ = new Motion(0, Motion::hover, QEasingCurve::OutCubic, [this] { update(); }, this);
}

void WarmCardWidget::setSelected(bool selected) {
    if (isSelected_ == selected) return;
    isSelected_ = selected;
    selection_->animateTo(selected ? 1 : 0);
    paintSymbol();
}

QLabel* WarmCardWidget::makeSymbol(const QString& name, int size) {
    symbol_ = SymbolIcon::label(name, size, Color::warmSecondaryText(), this);
    symbol_->setStyleSheet("background: transparent;");
    paintSymbol();
    return symbol_;
}

void WarmCardWidget::paintSymbol() {
    if (!symbol_) return;
    const QColor color = isSelected_ ? Color::warmAccent() : Color::warmSecondaryText();
    symbol_->setPixmap(SymbolIcon::pixmap(symbol_->property("symbolName").toString(), symbol_->width(), color,
                                          devicePixelRatioF()));
    symbol_->setProperty("symbolColor", color);
}

void WarmCardWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double selection = selection_->value();
    if (selection < 1) WarmSelectableCard{false}.paint(painter, QRectF(rect()));
    if (selection > 0) {
        painter.setOpacity(selection);
        WarmSelectableCard{true}.paint(painter, QRectF(rect()));
    }
}

void WarmCardWidget::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void WarmCardWidget::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = pressed_;
    pressed_ = false;
    event->accept();
    if (wasPressed && rect().contains(event->position().toPoint())) emit clicked();
}

QLabel* warmLabel(const QString& text, const QColor& color, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name()));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

SymbolLabel* symbolLabel(const QString& symbol, const QString& text, const QColor& color, const QFont& font,
                         QWidget* parent) {
    auto* label = new SymbolLabel(parent);
    label->setText(text);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name()));
    label->setAlignment(Qt::AlignCenter);
    label->setSymbol(symbol, color);
    return label;
}

}  // namespace murmly
