#include "Murmly/Views/Widgets/ControlEdgeStyle.hpp"

#include "Murmly/Views/Widgets/Color.hpp"

#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <QStyleOption>

namespace murmly {

ControlEdgeStyle::ControlEdgeStyle(QStyle* base) : QProxyStyle(base ? base : QStyleFactory::create("Fusion")) {}

QColor ControlEdgeStyle::edgeColor(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    const QColor grey = Color::over(Color::withOpacity(palette.color(QPalette::Active, QPalette::WindowText), 0.4), window);
    return Color::readableOn(grey, window, controlContrast);
}

void ControlEdgeStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    // Unavailable controls may fade (they need no contrast); a focused field keeps the style's
    // highlighted edge.
    if (!(option->state & State_Enabled)) return;
    const bool checkBox = element == PE_IndicatorCheckBox || element == PE_IndicatorItemViewItemCheck;
    const bool radio = element == PE_IndicatorRadioButton;
    const bool field = element == PE_FrameLineEdit && !(option->state & State_HasFocus);
    if (!checkBox && !radio && !field) return;
    if (field) {
        // A frameless field (a line edit inside a spin box or a combo box) has no edge to draw.
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        if (!frame || frame->lineWidth <= 0) return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(edgeColor(option->palette), 1));
    const QRectF rect = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    if (radio) {
        painter->drawEllipse(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    } else {
        painter->drawRoundedRect(rect, 2, 2);
    }
    painter->restore();
}

}  // namespace murmly
