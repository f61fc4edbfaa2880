#include "Murmly/Views/Widgets/SystemStyle.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/SelectableCardStyle.hpp"

#include <QApplication>

namespace murmly {
namespace {

int pixelSize(SystemStyle::TextStyle style) {
    using T = SystemStyle::TextStyle;
    switch (style) {
    case T::largeTitle: return 26;
    case T::title: return 22;
    case T::title2: return 17;
    case T::title3: return 15;
    case T::headline: return 13;
    case T::body: return 13;
    case T::subheadline: return 11;
    case T::caption: return 11;
    case T::caption2: return 10;
    }
    return 13;
}

// `text` over the palette's window, moved until it reads on each surface text is drawn on there.
QColor readableOnEverySurface(const QColor& text, const QPalette& palette) {
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    QColor colour = Color::over(text, window);
    for (const QColor& surface : {window, palette.color(QPalette::Active, QPalette::Base),
                                  Color::over(SelectableCardStyle{true, false}.look().fill, window),
                                  Color::over(SelectableCardStyle{false, true}.look().fill, window)}) {
        colour = Color::readableOn(colour, surface);
    }
    return colour;
}

}  // namespace

QFont SystemStyle::font(TextStyle style, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize(style));
    font.setWeight(style == TextStyle::headline ? QFont::Bold : weight);
    return font;
}

QFont SystemStyle::systemFont(qreal pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(weight);
    return font;
}

QFont SystemStyle::monospaced(TextStyle style) {
    QFont font = SystemStyle::font(style);
    font.setFamily("DejaVu Sans Mono");
    font.setStyleHint(QFont::Monospace);
    return font;
}

QColor SystemStyle::primary(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::WindowText); }

// 0.62 rather than a lighter grey: captions in this colour keep 4.5:1 on the window in light and
// dark themes.
QColor SystemStyle::secondary(const QPalette& palette) { return withOpacity(primary(palette), 0.62); }

QColor SystemStyle::tertiary(const QPalette& palette) {
    return readableOnEverySurface(withOpacity(primary(palette), 0.35), palette);
}

QColor SystemStyle::failure(const QPalette& palette) { return readableOnEverySurface(QColor(192, 57, 43), palette); }

QColor SystemStyle::quaternaryFill(const QPalette& palette) { return withOpacity(primary(palette), 0.06); }

QColor SystemStyle::accent(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Highlight); }

QColor SystemStyle::accentMark(const QPalette& palette) {
    return Color::readableOn(accent(palette), palette.color(QPalette::Active, QPalette::Window), 3.0);
}

QColor SystemStyle::withOpacity(QColor color, qreal opacity) {
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

}  // namespace murmly
