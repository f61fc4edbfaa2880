#include "Murmly/Views/Widgets/ActivityIndicator.hpp"

#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QPainter>

namespace murmly {

ActivityIndicator::ActivityIndicator(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setObjectName("activityIndicator");
    setFixedSize(size, size);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(1.5, size_ / 8.0);
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    painter.setPen(QPen(SystemStyle::quaternaryFill(palette()), pen));
    painter.drawEllipse(box);
    QPen arc(SystemStyle::secondary(palette()), pen);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void ActivityIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void ActivityIndicator::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

}  // namespace murmly
