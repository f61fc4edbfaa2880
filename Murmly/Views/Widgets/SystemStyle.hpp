#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace murmly {

// The system look that the menu-bar window, the status pill and the history window are drawn
// in: text styles as fonts of fixed pixel sizes (so that a fixed-size window lays out the same
// everywhere) and the semantic colours derived from the application palette, so that they follow
// a dark or light theme.
class SystemStyle {
public:
    enum class TextStyle { largeTitle, title, title2, title3, headline, body, subheadline, caption, caption2 };

    // The application font at the style's size; headline is bold, the others take `weight`.
    static QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
    // The system font at a given size, for texts drawn at fixed sizes.
    static QFont systemFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);
    static QFont monospaced(TextStyle style);

    // Text colours: primary, secondary (about half strength), tertiary (a third), and failure, the
    // red of what failed or was refused. Tertiary and failure are moved just far enough to read
    // 4.5:1 on every surface the palette's text is drawn on: the window, the text base, and a
    // settings card's fill, chosen or hovered.
    static QColor primary(const QPalette& palette);
    static QColor secondary(const QPalette& palette);
    static QColor tertiary(const QPalette& palette);
    static QColor failure(const QPalette& palette);
    // The faint fill behind boxes of text and badges.
    static QColor quaternaryFill(const QPalette& palette);
    static QColor accent(const QPalette& palette);
    // The accent for symbols drawn on the window, lightened where a dark window would swallow it
    // (3:1, as for any graphic).
    static QColor accentMark(const QPalette& palette);
    // `color` with its opacity multiplied by `opacity`.
    static QColor withOpacity(QColor color, qreal opacity);
};

}  // namespace murmly
