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

// The symbols the interface names ("waveform", "mic.fill", "gear"...) drawn as vector glyphs,
// so that they look the same on every desktop whatever icon theme is installed. Each glyph is
// designed on a 24-point grid and scaled to the rectangle it is drawn in.
class SymbolIcon {
public:
    static bool isKnown(const QString& name);
    // Every name the table draws.
    static QStringList names();
    // Draws the symbol centred in `rect`; `weight` scales the stroke width (1 regular, 1.3
    // semibold, 1.5 bold). An unknown name draws nothing and logs a warning.
    static void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color,
                      qreal weight = 1.0);
    static QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0,
                          qreal weight = 1.0);
    // An icon in the given colour, for buttons; rendered at the sizes it is asked for.
    static QIcon icon(const QString& name, const QColor& color);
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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int symbolWidth() const;
    QString symbol_;
    QColor color_;
};

}  // namespace murmly
