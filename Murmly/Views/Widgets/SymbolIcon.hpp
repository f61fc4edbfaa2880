#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;
class QWidget;

namespace murmly {

// The symbols the interface names ("waveform", "mic.fill", "gear"...): the desktop icon theme's
// symbolic icon where one means the same, otherwise our own SVG from the ":/symbols" resource,
// always tinted to the colour asked for.
class SymbolIcon {
public:
    static bool isKnown(const QString& name);
    // Every name the table draws.
    static QStringList names();
    // The desktop theme's icon name for the symbol, empty where only our SVG draws it.
    static QString themeName(const QString& name);
    // Draws the symbol centred in the square of `rect`. An unknown name draws nothing and logs a warning.
    static void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color);
    static QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);
    // An icon in the given colour, for buttons; rendered at the sizes it is asked for.
    static QIcon icon(const QString& name, const QColor& color);
    // The same, drawn in `disabledColor` while its button is unavailable (instead of faded), for
    // buttons whose unavailable look is a colour of their own.
    static QIcon icon(const QString& name, const QColor& color, const QColor& disabledColor);
    // A label that shows the symbol at `size` pixels; its property "symbolName" holds the name.
    static QLabel* label(const QString& name, int size, const QColor& color, QWidget* parent = nullptr);
};

// A label whose text is led by a symbol in the text's size, for status lines that change
// between "Ready", "Failed" and the like; text() stays the plain text.
class SymbolLabel : public QLabel {
public:
    explicit SymbolLabel(QWidget* parent = nullptr);
    // An empty name shows the text alone.
    void setSymbol(const QString& name, const QColor& color);
    QString symbol() const { return symbol_; }
    QColor symbolColor() const { return color_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int symbolWidth() const;
    QString symbol_;
    QColor color_;
};

}  // namespace murmly
