#include "Murmly/Views/Widgets/PillButtonPainter.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include "Murmly/Views/Widgets/Motion.hpp"

namespace murmly {

PillButtonPainter::PillButtonPainter(QAbstractButton* button, Paint paint, double horizontalPadding,
                                     double verticalPadding)
    : QObject(button), button_(button), paint_(std::move(paint)) {
    button->setAttribute(Qt::WA_Hover);
    button->setAttribute(Qt::WA_TranslucentBackground);
    const QFontMetrics metrics(button->font());
    // Room for the label, the padding and the shadow of the filled pill.
    button->setMinimumSize(static_cast<int>(metrics.horizontalAdvance(button->text()) + 2 * horizontalPadding + 16),
                           static_cast<int>(metrics.height() + 2 * verticalPadding + 16));
    button->installEventFilter(this);
    hover_ = new Motion(0, Motion::hover, QEasingCurve::OutCubic, [button] { button->update(); }, this);
    press_ = new Motion(0, Motion::press, QEasingCurve::OutCubic, [button] { button->update(); }, this);
    connect(button, &QAbstractButton::pressed, this, [this] { press_->animateTo(1); });
    connect(button, &QAbstractButton::released, this, [this] { press_->animateTo(0); });
}

double PillButtonPainter::hoverAmount() const { return hover_->value(); }

double PillButtonPainter::pressAmount() const { return press_->value(); }

QImage PillButtonPainter::layer(const QRectF& bounds, bool hovering, bool pressed) const {
    const qreal ratio = button_->devicePixelRatioF();
    QImage image(button_->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paint_(painter, bounds, hovering, pressed);
    return image;
}

bool PillButtonPainter::eventFilter(QObject* watched, QEvent* event) {
    if (watched != button_) return false;
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::Enter:
        isHovering_ = true;
        hover_->animateTo(1);
        break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
        isHovering_ = false;
        hover_->animateTo(0);
        break;
    case QEvent::Paint: {
        QPainter painter(button_);
        painter.setRenderHint(QPainter::Antialiasing);
        // The shadow needs a margin around the pill.
        const QRectF bounds = QRectF(button_->rect()).adjusted(8, 6, -8, -10);
        const double hover = hover_->value();
        const double press = press_->value();
        if ((hover == 0 || hover == 1) && (press == 0 || press == 1)) {
            paint_(painter, bounds, hover == 1, press == 1);
            return true;
        }
        // Between two looks: the one left behind, and over it the one coming in at its share.
        painter.drawImage(QPointF(0, 0), layer(bounds, false, false));
        if (hover > 0) {
            painter.setOpacity(hover);
            painter.drawImage(QPointF(0, 0), layer(bounds, true, false));
        }
        if (press > 0) {
            painter.setOpacity(press);
            painter.drawImage(QPointF(0, 0), layer(bounds, hover > 0.5, true));
        }
        return true;
    }
    default:
        break;
    }
    return false;
}

}  // namespace murmly
