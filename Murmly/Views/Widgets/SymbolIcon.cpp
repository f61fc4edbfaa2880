#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include <QIconEngine>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QtMath>

#include <functional>
#include <map>

namespace murmly {
namespace {

// Every glyph draws into a 24 x 24 grid with the painter already scaled; `pen` is the stroke
// pen for outlined parts and `fill` the brush colour.
struct Glyph {
    QPainter& p;
    QColor color;
    qreal weight;

    QPen pen(qreal width = 2.0) const {
        QPen pen(color, width * weight);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        return pen;
    }
    void stroke(const QPainterPath& path, qreal width = 2.0) const {
        p.setPen(pen(width));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    void fill(const QPainterPath& path) const {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(path);
    }
    // The area a stroke of `path` covers, for cutting shapes out of filled glyphs.
    QPainterPath outline(const QPainterPath& path, qreal width) const {
        QPainterPathStroker stroker;
        stroker.setWidth(width * weight);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        return stroker.createStroke(path);
    }
};

QPainterPath line(QPointF a, QPointF b) {
    QPainterPath path(a);
    path.lineTo(b);
    return path;
}

QPainterPath arc(QPointF centre, qreal radius, qreal startDegrees, qreal spanDegrees) {
    QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    QPainterPath path;
    path.arcMoveTo(box, startDegrees);
    path.arcTo(box, startDegrees, spanDegrees);
    return path;
}

QPainterPath fourPointStar(QPointF c, qreal r) {
    QPainterPath path(QPointF(c.x(), c.y() - r));
    path.quadTo(c, QPointF(c.x() + r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() + r));
    path.quadTo(c, QPointF(c.x() - r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() - r));
    return path;
}

QPainterPath checkmarkPath() {
    QPainterPath path(QPointF(6, 12.5));
    path.lineTo(10.2, 16.8);
    path.lineTo(18.5, 7);
    return path;
}

// Draws the arrowhead at the end of `path`, pointing along its last direction.
void arrowHead(const Glyph& g, const QPainterPath& path) {
    const QPointF tip = path.pointAtPercent(1.0);
    const qreal angle = path.angleAtPercent(1.0);
    QPainterPath head;
    const qreal size = 3.6;
    QLineF left = QLineF::fromPolar(size, angle + 180 - 40).translated(tip);
    QLineF right = QLineF::fromPolar(size, angle + 180 + 40).translated(tip);
    head.moveTo(left.p2());
    head.lineTo(tip);
    head.lineTo(right.p2());
    g.stroke(head, 2.0);
}

using Painter = std::function<void(const Glyph&)>;

const std::map<QString, Painter>& glyphs() {
    static const std::map<QString, Painter> table = {
        {"waveform",
         [](const Glyph& g) {
             const qreal heights[] = {3, 8, 14, 18, 12, 7, 3};
             for (int i = 0; i < 7; ++i) {
                 const qreal x = 3 + i * 3;
                 g.stroke(line({x, 12 - heights[i] / 2}, {x, 12 + heights[i] / 2}), 1.8);
             }
         }},
        {"mic.fill",
         [](const Glyph& g) {
             QPainterPath body;
             body.addRoundedRect(QRectF(8.5, 2, 7, 13), 3.5, 3.5);
             g.fill(body);
             g.stroke(arc({12, 10.5}, 6, 180, 180), 1.8);
             g.stroke(line({12, 16.5}, {12, 20.5}), 1.8);
             g.stroke(line({8.5, 21}, {15.5, 21}), 1.8);
         }},
        {"stop.fill",
         [](const Glyph& g) {
             QPainterPath square;
             square.addRoundedRect(QRectF(5, 5, 14, 14), 2.5, 2.5);
             g.fill(square);
         }},
        {"gear",
         [](const Glyph& g) {
             QPainterPath gear;
             gear.addEllipse(QPointF(12, 12), 7, 7);
             for (int i = 0; i < 8; ++i) {
                 QPainterPath tooth;
                 tooth.addRoundedRect(QRectF(-1.7, -10.5, 3.4, 5), 0.8, 0.8);
                 QTransform t;
                 t.translate(12, 12);
                 t.rotate(i * 45);
                 gear = gear.united(t.map(tooth));
             }
             QPainterPath hole;
             hole.addEllipse(QPointF(12, 12), 3.2, 3.2);
             g.fill(gear.subtracted(hole));
         }},
        {"arrow.triangle.2.circlepath",
         [](const Glyph& g) {
             QPainterPath top = arc({12, 12}, 7.5, 160, -125);
             QPainterPath bottom = arc({12, 12}, 7.5, 340, -125);
             g.stroke(top, 2.0);
             g.stroke(bottom, 2.0);
             arrowHead(g, top);
             arrowHead(g, bottom);
         }},
        {"power",
         [](const Glyph& g) {
             g.stroke(arc({12, 13}, 7.5, 60, -300), 2.0);
             g.stroke(line({12, 3}, {12, 11.5}), 2.0);
         }},
        {"desktopcomputer",
         [](const Glyph& g) {
             QPainterPath screen;
             screen.addRoundedRect(QRectF(3, 4, 18, 12), 1.8, 1.8);
             g.stroke(screen, 1.8);
             g.stroke(line({12, 16}, {12, 20}), 1.8);
             g.stroke(line({8, 20.5}, {16, 20.5}), 1.8);
         }},
        {"brain.head.profile",
         [](const Glyph& g) {
             QPainterPath head(QPointF(8, 21));
             head.lineTo(8, 16.5);
             head.cubicTo(3.5, 13.5, 3.5, 3, 12, 3);
             head.cubicTo(17.5, 3, 19.5, 7, 19, 10.5);
             head.lineTo(21, 14);
             head.lineTo(19, 14.5);
             head.lineTo(19, 18);
             head.lineTo(15, 18);
             head.lineTo(15, 21);
             g.stroke(head, 1.7);
             QPainterPath brain(QPointF(9, 11));
             brain.cubicTo(9, 7.5, 15, 7.5, 15, 10);
             brain.moveTo(12, 8);
             brain.lineTo(12, 12.5);
             g.stroke(brain, 1.4);
         }},
        {"globe",
         [](const Glyph& g) {
             QPainterPath globe;
             globe.addEllipse(QPointF(12, 12), 9, 9);
             globe.addEllipse(QPointF(12, 12), 4, 9);
             globe.moveTo(3, 12);
             globe.lineTo(21, 12);
             globe.moveTo(4.6, 7.5);
             globe.lineTo(19.4, 7.5);
             globe.moveTo(4.6, 16.5);
             globe.lineTo(19.4, 16.5);
             g.stroke(globe, 1.5);
         }},
        {"text.quote",
         [](const Glyph& g) {
             g.stroke(line({4.5, 5}, {4.5, 19}), 2.4);
             g.stroke(line({9, 7}, {20, 7}), 2.0);
             g.stroke(line({9, 12}, {20, 12}), 2.0);
             g.stroke(line({9, 17}, {16, 17}), 2.0);
         }},
        {"doc.on.doc",
         [](const Glyph& g) {
             QPainterPath front;
             front.addRoundedRect(QRectF(4.5, 7.5, 11, 13.5), 2, 2);
             QPainterPath back;
             back.addRoundedRect(QRectF(8.5, 3, 11, 13.5), 2, 2);
             QPainterPath backVisible = g.outline(back, 1.7).subtracted(front.united(g.outline(front, 4.5)));
             g.fill(backVisible);
             g.stroke(front, 1.7);
         }},
        {"timer",
         [](const Glyph& g) {
             QPainterPath face;
             face.addEllipse(QPointF(12, 13.5), 7.5, 7.5);
             g.stroke(face, 1.8);
             g.stroke(line({12, 13.5}, {12, 9}), 1.8);
             g.stroke(line({10, 3}, {14, 3}), 1.8);
             g.stroke(line({12, 3}, {12, 6}), 1.8);
         }},
        {"bolt",
         [](const Glyph& g) {
             QPainterPath bolt(QPointF(13.5, 2.5));
             bolt.lineTo(5.5, 13.5);
             bolt.lineTo(11.5, 13.5);
             bolt.lineTo(10, 21.5);
             bolt.lineTo(18.5, 10);
             bolt.lineTo(12.5, 10);
             bolt.closeSubpath();
             g.stroke(bolt, 1.6);
         }},
        {"bolt.fill",
         [](const Glyph& g) {
             QPainterPath bolt(QPointF(13.5, 2.5));
             bolt.lineTo(5.5, 13.5);
             bolt.lineTo(11.5, 13.5);
             bolt.lineTo(10, 21.5);
             bolt.lineTo(18.5, 10);
             bolt.lineTo(12.5, 10);
             bolt.closeSubpath();
             g.fill(bolt);
         }},
        {"text.bubble.fill",
         [](const Glyph& g) {
             QPainterPath bubble;
             bubble.addRoundedRect(QRectF(3, 4, 18, 13), 3.5, 3.5);
             QPainterPath tail(QPointF(7, 16));
             tail.lineTo(6.5, 21);
             tail.lineTo(12, 16);
             tail.closeSubpath();
             QPainterPath lines = g.outline(line({7.5, 9}, {16.5, 9}), 1.6).united(g.outline(line({7.5, 12.5}, {13.5, 12.5}), 1.6));
             g.fill(bubble.united(tail).subtracted(lines));
         }},
        {"sparkles",
         [](const Glyph& g) {
             g.fill(fourPointStar({10, 13.5}, 7.5).united(fourPointStar({18, 5.5}, 3.6)).united(fourPointStar({18.5, 18.5}, 2.6)));
         }},
        {"doc.on.clipboard.fill",
         [](const Glyph& g) {
             QPainterPath board;
             board.addRoundedRect(QRectF(4.5, 4, 15, 17.5), 2.5, 2.5);
             QPainterPath clip;
             clip.addRoundedRect(QRectF(8.5, 2, 7, 4.5), 1.5, 1.5);
             QPainterPath cut = g.outline(clip, 2.2);
             QPainterPath lines = g.outline(line({8, 11}, {16, 11}), 1.5).united(g.outline(line({8, 15}, {14, 15}), 1.5));
             g.fill(board.subtracted(cut).subtracted(lines).united(clip));
         }},
        {"checkmark", [](const Glyph& g) { g.stroke(checkmarkPath(), 2.4); }},
        {"checkmark.circle.fill",
         [](const Glyph& g) {
             QPainterPath circle;
             circle.addEllipse(QPointF(12, 12), 10, 10);
             QTransform shrink;
             shrink.translate(12, 12);
             shrink.scale(0.75, 0.75);
             shrink.translate(-12, -12.3);
             g.fill(circle.subtracted(g.outline(shrink.map(checkmarkPath()), 2.4)));
         }},
        {"circle",
         [](const Glyph& g) {
             QPainterPath circle;
             circle.addEllipse(QPointF(12, 12), 9.5, 9.5);
             g.stroke(circle, 1.6);
         }},
        {"keyboard",
         [](const Glyph& g) {
             QPainterPath body;
             body.addRoundedRect(QRectF(2.5, 6, 19, 12), 2.2, 2.2);
             g.stroke(body, 1.6);
             for (int row = 0; row < 2; ++row)
                 for (int i = 0; i < 5; ++i) g.stroke(line({6.0 + i * 3, 9.5 + row * 3}, {6.0 + i * 3, 9.5 + row * 3}), 1.7);
             g.stroke(line({8.5, 15.2}, {15.5, 15.2}), 1.6);
         }},
        {"brain",
         [](const Glyph& g) {
             QPainterPath outline(QPointF(12, 4.5));
             outline.cubicTo(9, 2, 4.5, 4, 5, 8);
             outline.cubicTo(2, 9.5, 2.5, 15, 5.5, 15.5);
             outline.cubicTo(5, 19.5, 10, 21.5, 12, 19);
             outline.cubicTo(14, 21.5, 19, 19.5, 18.5, 15.5);
             outline.cubicTo(21.5, 15, 22, 9.5, 19, 8);
             outline.cubicTo(19.5, 4, 15, 2, 12, 4.5);
             g.stroke(outline, 1.6);
             g.stroke(line({12, 4.5}, {12, 19}), 1.4);
             QPainterPath folds(QPointF(8, 10));
             folds.cubicTo(9.5, 10, 10, 11.5, 10, 12.5);
             folds.moveTo(16, 10);
             folds.cubicTo(14.5, 10, 14, 11.5, 14, 12.5);
             g.stroke(folds, 1.3);
         }},
        {"info.circle",
         [](const Glyph& g) {
             QPainterPath circle;
             circle.addEllipse(QPointF(12, 12), 9.5, 9.5);
             g.stroke(circle, 1.6);
             g.stroke(line({12, 11}, {12, 17}), 2.0);
             QPainterPath dot;
             dot.addEllipse(QPointF(12, 7.6), 1.3, 1.3);
             g.fill(dot);
         }},
        {"mic.badge.plus",
         [](const Glyph& g) {
             QPainterPath body;
             body.addRoundedRect(QRectF(5.5, 3, 6.5, 11.5), 3.25, 3.25);
             g.fill(body);
             g.stroke(arc({8.75, 10.5}, 5.5, 180, 180), 1.7);
             g.stroke(line({8.75, 16}, {8.75, 20}), 1.7);
             g.stroke(line({5.5, 20.5}, {12, 20.5}), 1.7);
             g.stroke(line({18, 3}, {18, 10}), 1.9);
             g.stroke(line({14.5, 6.5}, {21.5, 6.5}), 1.9);
         }},
        {"hand.tap",
         [](const Glyph& g) {
             QPainterPath finger(QPointF(10, 21));
             finger.lineTo(6.5, 15.5);
             finger.cubicTo(5.8, 14.3, 7.2, 13.3, 8.2, 14.2);
             finger.lineTo(10, 16);
             finger.lineTo(10, 7.5);
             finger.cubicTo(10, 6, 12.5, 6, 12.5, 7.5);
             finger.lineTo(12.5, 12.5);
             finger.lineTo(17, 13.3);
             finger.cubicTo(18.5, 13.6, 19, 14.8, 18.7, 16);
             finger.lineTo(17.5, 21);
             g.stroke(finger, 1.6);
             g.stroke(arc({11.25, 7.5}, 4.5, 20, 140), 1.4);
         }},
        {"character.bubble",
         [](const Glyph& g) {
             QPainterPath bubble;
             bubble.addRoundedRect(QRectF(3, 3.5, 18, 14), 4, 4);
             QPainterPath tail(QPointF(7.5, 17.5));
             tail.lineTo(6.5, 21.5);
             tail.lineTo(11.5, 17.5);
             g.stroke(bubble.united(tail), 1.6);
             QPainterPath letter(QPointF(8.5, 14.5));
             letter.lineTo(12, 6.5);
             letter.lineTo(15.5, 14.5);
             letter.moveTo(9.8, 11.6);
             letter.lineTo(14.2, 11.6);
             g.stroke(letter, 1.5);
         }},
        {"trash",
         [](const Glyph& g) {
             g.stroke(line({4, 6.5}, {20, 6.5}), 1.7);
             QPainterPath lid(QPointF(9, 6.5));
             lid.lineTo(9.5, 3.5);
             lid.lineTo(14.5, 3.5);
             lid.lineTo(15, 6.5);
             g.stroke(lid, 1.6);
             QPainterPath can(QPointF(6, 6.5));
             can.lineTo(7.2, 20.5);
             can.lineTo(16.8, 20.5);
             can.lineTo(18, 6.5);
             g.stroke(can, 1.7);
             g.stroke(line({10, 10}, {10.3, 17}), 1.4);
             g.stroke(line({14, 10}, {13.7, 17}), 1.4);
         }},
        {"exclamationmark.triangle.fill",
         [](const Glyph& g) {
             QPainterPath triangle(QPointF(12, 3));
             triangle.lineTo(22, 20.5);
             triangle.lineTo(2, 20.5);
             triangle.closeSubpath();
             QPainterPath rounded = triangle.united(g.outline(triangle, 2.0));
             QPainterPath mark = g.outline(line({12, 9}, {12, 14}), 2.2);
             mark.addEllipse(QPointF(12, 17.3), 1.3, 1.3);
             g.fill(rounded.subtracted(mark));
         }},
        {"xmark",
         [](const Glyph& g) {
             g.stroke(line({6.5, 6.5}, {17.5, 17.5}), 2.4);
             g.stroke(line({17.5, 6.5}, {6.5, 17.5}), 2.4);
         }},
        {"xmark.circle.fill",
         [](const Glyph& g) {
             QPainterPath circle;
             circle.addEllipse(QPointF(12, 12), 10, 10);
             QPainterPath cross = g.outline(line({8.5, 8.5}, {15.5, 15.5}), 2.2).united(g.outline(line({15.5, 8.5}, {8.5, 15.5}), 2.2));
             g.fill(circle.subtracted(cross));
         }},
        {"arrow.up.right.square",
         [](const Glyph& g) {
             QPainterPath square;
             square.addRoundedRect(QRectF(3.5, 3.5, 17, 17), 3.5, 3.5);
             g.stroke(square, 1.6);
             QPainterPath arrow = line({9, 15}, {15.5, 8.5});
             g.stroke(arrow, 1.8);
             QPainterPath head(QPointF(10.5, 8.5));
             head.lineTo(15.5, 8.5);
             head.lineTo(15.5, 13.5);
             g.stroke(head, 1.8);
         }},
    };
    return table;
}

class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor color) : name_(std::move(name)), color_(color) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = color_;
        if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.35);
        // On a selection highlight (the settings sidebar's current row) an accent symbol would vanish.
        if (mode == QIcon::Selected) color = Qt::white;
        SymbolIcon::paint(*painter, rect, name_, color);
    }
    QIconEngine* clone() const override { return new SymbolIconEngine(name_, color_); }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

private:
    QString name_;
    QColor color_;
};

}  // namespace

bool SymbolIcon::isKnown(const QString& name) { return glyphs().count(name) > 0; }

QStringList SymbolIcon::names() {
    QStringList names;
    for (const auto& entry : glyphs()) names << entry.first;
    return names;
}

void SymbolIcon::paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color, qreal weight) {
    const qreal side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    Glyph glyph{painter, color, weight};
    auto it = glyphs().find(name);
    if (it != glyphs().end()) {
        it->second(glyph);
    } else {
        // A stand-in shape would hide the mistake on screen; the symbol table test catches it.
        qWarning("SymbolIcon: no symbol named \"%s\"", qPrintable(name));
    }
    painter.restore();
}

QPixmap SymbolIcon::pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio, qreal weight) {
    const int pixels = qCeil(size * devicePixelRatio);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        paint(painter, QRectF(0, 0, pixels, pixels), name, color, weight);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon SymbolIcon::icon(const QString& name, const QColor& color) { return QIcon(new SymbolIconEngine(name, color)); }

QLabel* SymbolIcon::label(const QString& name, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    const qreal ratio = parent ? parent->devicePixelRatioF() : 1.0;
    label->setPixmap(pixmap(name, size, color, ratio));
    label->setFixedSize(size, size);
    label->setProperty("symbolName", name);
    return label;
}

SymbolLabel::SymbolLabel(QWidget* parent) : QLabel(parent) {}

int SymbolLabel::symbolWidth() const {
    if (symbol_.isEmpty()) return 0;
    const int size = fontMetrics().height();
    return size + size / 3;
}

void SymbolLabel::setSymbol(const QString& name, const QColor& color) {
    symbol_ = name;
    color_ = color;
    // The text moves right by the symbol's width; centred text then centres symbol and text together.
    setContentsMargins(symbolWidth(), 0, 0, 0);
    updateGeometry();
    update();
}

void SymbolLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (symbol_.isEmpty() || text().isEmpty()) return;
    const QRect area = contentsRect();
    const int textWidth = std::min(fontMetrics().horizontalAdvance(text()), area.width());
    int textLeft = area.left();
    if (alignment() & Qt::AlignHCenter) textLeft = area.center().x() - textWidth / 2;
    else if (alignment() & Qt::AlignRight) textLeft = area.right() - textWidth;
    const int size = fontMetrics().height();
    const int top = (alignment() & Qt::AlignTop) ? area.top() : area.center().y() - size / 2;
    QPainter painter(this);
    SymbolIcon::paint(painter, QRectF(textLeft - symbolWidth(), top, size, size), symbol_, color_);
}

}  // namespace murmly
