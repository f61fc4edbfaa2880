#include "Murmly/Views/Widgets/WaveformVisualizerView.hpp"

#include "Murmly/Views/Widgets/Color.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace murmly {

WaveformVisualizerView::WaveformVisualizerView(float audioLevel, double barWidth, double barSpacing,
                                               double maxBarHeight, QWidget* parent)
    : QWidget(parent), audioLevel_(audioLevel), barWidth_(barWidth), barSpacing_(barSpacing),
      maxBarHeight_(maxBarHeight) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedHeight(static_cast<int>(std::ceil(maxBarHeight)));
    redraw_.setInterval(redrawIntervalMilliseconds);
    connect(&redraw_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void WaveformVisualizerView::setAudioLevel(float level) {
    if (level == audioLevel_) return;
    audioLevel_ = level;
    update();
}

const std::array<double, WaveformVisualizerView::barCount>& WaveformVisualizerView::envelope() {
    static const std::array<double, barCount> table = [] {
        std::array<double, barCount> values{};
        for (int i = 0; i < barCount; ++i) {
            const double a = std::abs(i - 11.5) / 11.5;
            values[i] = std::exp(-2.5 * a * a);
        }
        return values;
    }();
    return table;
}

double WaveformVisualizerView::barHeight(int index, double time) const {
    const double wave = ((std::sin(3.0 * time + 0.3 * index) + 1.0) * 0.5) * 0.7 + 0.3;
    const float level = audioLevel_ > 0.05f ? audioLevel_ : 0.05f;
    return (maxBarHeight_ - 2.0) * (wave * envelope()[index] * static_cast<double>(level)) + 2.0;
}

float WaveformVisualizerView::barOpacity() const {
    return std::min(2.0f * audioLevel_, 1.0f) * 0.6f + 0.4f;
}

double WaveformVisualizerView::referenceTime(std::chrono::system_clock::time_point when) {
    constexpr double unixTimeOfReferenceDate = 978307200.0;
    return std::chrono::duration<double>(when.time_since_epoch()).count() - unixTimeOfReferenceDate;
}

double WaveformVisualizerView::rowWidth() const {
    return barCount * barWidth_ + (barCount - 1) * barSpacing_;
}

QSize WaveformVisualizerView::sizeHint() const {
    return {static_cast<int>(std::ceil(rowWidth())), static_cast<int>(std::ceil(maxBarHeight_))};
}

void WaveformVisualizerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Color::withOpacity(Color::accent(), barOpacity()));
    const double time = referenceTime(std::chrono::system_clock::now());
    const double left = (width() - rowWidth()) / 2.0;
    const double middle = height() / 2.0;
    for (int i = 0; i < barCount; ++i) {
        const double barHeightNow = barHeight(i, time);
        const QRectF bar(left + i * (barWidth_ + barSpacing_), middle - barHeightNow / 2.0, barWidth_, barHeightNow);
        painter.drawRoundedRect(bar, barWidth_ * 0.5, barWidth_ * 0.5);
    }
}

void WaveformVisualizerView::showEvent(QShowEvent*) { redraw_.start(); }
void WaveformVisualizerView::hideEvent(QHideEvent*) { redraw_.stop(); }

}  // namespace murmly
