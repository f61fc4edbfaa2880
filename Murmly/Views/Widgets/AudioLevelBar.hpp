#pragma once

#include <QWidget>

namespace murmly {

class Motion;

// A thin horizontal level meter: a faint track with a fill as wide as the level (0 to 1) of the
// width, in the accent colour, then the secondary colour above 0.5 and the primary above 0.8.
// A new level slides in over 0.05 s.
class AudioLevelBar : public QWidget {
    Q_OBJECT

public:
    explicit AudioLevelBar(float level = 0, QWidget* parent = nullptr);

    float level() const noexcept { return level_; }
    void setLevel(float level);

    static QColor fillColor(float level, const QPalette& palette);
    // The fill's width: the width times the level, never below zero.
    static qreal fillWidth(float level, qreal width);

    QSize sizeHint() const override { return {100, 4}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float level_;
    // The drawn level follows linearly over 0.05 s.
    Motion* shown_;
};

}  // namespace murmly
