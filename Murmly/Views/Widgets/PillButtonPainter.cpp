#include "Murmly/Views/Widgets/PillButtonPainter.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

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
}

bool PillButtonPainter::eventFilter(QObject* watched, QEvent* event) {
    if (watched != button_) return false;
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::Enter:
        isHovering_ = true;
        button_->update();
        break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
        isHovering_ = false;
        button_->update();
        break;
    case QEvent::Paint: {
        QPainter painter(button_);
        painter.setRenderHint(QPainter::Antialiasing);
        // The shadow needs a margin around the pill.
        paint_(painter, QRectF(button_->rect()).adjusted(8, 6, -8, -10), isHovering_, button_->isDown());
        return true;
    }
    default:
        break;
    }
    return false;
}

}  // namespace murmly
