#pragma once

#include <QColor>
#include <QProxyStyle>

class QPalette;

namespace murmly {

// The application's style over the platform's (or Fusion in the dark appearance): it draws the
// edges of check boxes, radio buttons and text fields so that they stand 3:1 from the window,
// as controls must be seen to be used. Fusion draws them a shade darker than the window, which
// on a dark window leaves an unchecked box invisible.
class ControlEdgeStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Takes `base` (none: Fusion).
    explicit ControlEdgeStyle(QStyle* base);

    // The edge of a control on `palette`'s window: the window text's grey, moved just far enough
    // from the window to reach 3:1.
    static QColor edgeColor(const QPalette& palette);
    static constexpr double controlContrast = 3.0;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

}  // namespace murmly
