#pragma once

#include <QObject>

#include <functional>

class QAbstractButton;
class QPainter;
class QRectF;

namespace murmly {

// Takes over the drawing of one button for a pill style: tracks whether the pointer is on it and
// paints it with the style on every paint event. Owned by the button.
class PillButtonPainter : public QObject {
    Q_OBJECT

public:
    using Paint = std::function<void(QPainter&, const QRectF& bounds, bool isHovering, bool isPressed)>;

    PillButtonPainter(QAbstractButton* button, Paint paint, double horizontalPadding, double verticalPadding);

    bool isHovering() const noexcept { return isHovering_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton* button_;
    Paint paint_;
    bool isHovering_ = false;
};

}  // namespace murmly
