#pragma once

#include <QObject>

#include <functional>

class QAbstractButton;
class QImage;
class QPainter;
class QRectF;

namespace murmly {

class Motion;

// Takes over the drawing of one button for a pill style: tracks whether the pointer is on it and
// paints it with the style on every paint event. Owned by the button.
class PillButtonPainter : public QObject {
    Q_OBJECT

public:
    using Paint = std::function<void(QPainter&, const QRectF& bounds, bool isHovering, bool isPressed)>;

    PillButtonPainter(QAbstractButton* button, Paint paint, double horizontalPadding, double verticalPadding);

    bool isHovering() const noexcept { return isHovering_; }
    // How far the hover and press looks have come in (0 to 1): each eases out over its time.
    double hoverAmount() const;
    double pressAmount() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton* button_;
    Paint paint_;
    QImage layer(const QRectF& bounds, bool hovering, bool pressed) const;

    bool isHovering_ = false;
    Motion* hover_;
    Motion* press_;
};

}  // namespace murmly
