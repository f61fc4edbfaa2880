#include "Murmly/Views/Widgets/AudioLevelBar.hpp"

#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include <QPainter>

#include <algorithm>

namespace murmly {

AudioLevelBar::AudioLevelBar(float level, QWidget* parent) : QWidget(parent), level_(level) {
    setObjectName("audioLevelBar");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(4);
    shown_ = new Motion(level, Motion::levelMeter, QEasingCurve::Linear, [this] { update(); }, this);
}

void AudioLevelBar::setLevel(float level) {
    if (level == level_) return;
    level_ = level;
    shown_->animateTo(level);
}

QColor AudioLevelBar::fillColor(float level, const QPalette& palette) {
    if (level > 0.8f) return SystemStyle::primary(palette);
    if (level > 0.5f) return SystemStyle::secondary(palette);
    return SystemStyle::accent(palette);
}

qreal AudioLevelBar::fillWidth(float level, qreal width) { return std::max<qreal>(0, width * level); }

void AudioLevelBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track = rect();
    painter.setBrush(SystemStyle::quaternaryFill(palette()));
    painter.drawRoundedRect(track, 2, 2);
    const qreal width = std::min(track.width(), fillWidth(float(shown_->value()), track.width()));
    if (width <= 0) return;
    painter.setBrush(fillColor(level_, palette()));
    painter.drawRoundedRect(QRectF(track.left(), track.top(), width, track.height()), 2, 2);
}

}  // namespace murmly
