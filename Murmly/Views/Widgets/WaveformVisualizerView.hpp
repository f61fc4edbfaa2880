#pragma once

#include <QTimer>
#include <QWidget>

#include <array>
#include <chrono>

namespace murmly {

// A live bar waveform for an input level: 24 rounded bars whose heights follow a travelling sine
// wave under a bell-shaped envelope, scaled by the level, in the accent colour that grows more
// opaque as the level rises. Redrawn at most 30 times a second; it keeps no state but its fields.
class WaveformVisualizerView : public QWidget {
    Q_OBJECT

public:
    static constexpr int barCount = 24;
    static constexpr int redrawIntervalMilliseconds = 33;

    WaveformVisualizerView(float audioLevel, double barWidth, double barSpacing, double maxBarHeight,
                           QWidget* parent = nullptr);

    float audioLevel() const noexcept { return audioLevel_; }
    void setAudioLevel(float level);
    double barWidth() const noexcept { return barWidth_; }
    double barSpacing() const noexcept { return barSpacing_; }
    double maxBarHeight() const noexcept { return maxBarHeight_; }

    // exp(-2.5 a^2) with a = |i - 11.5| / 11.5, made once.
    static const std::array<double, barCount>& envelope();
    // Height of bar `index` at `time` (seconds since 1 January 2001, 00:00:00 UTC).
    double barHeight(int index, double time) const;
    // Opacity of the bars' accent colour: 0.4 at silence, 1 from a level of 0.5.
    float barOpacity() const;
    // Seconds since 1 January 2001, 00:00:00 UTC.
    static double referenceTime(std::chrono::system_clock::time_point when);
    // Width of the bars with their gaps.
    double rowWidth() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    float audioLevel_;
    double barWidth_;
    double barSpacing_;
    double maxBarHeight_;
    QTimer redraw_;
};

}  // namespace murmly
