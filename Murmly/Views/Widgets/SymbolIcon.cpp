#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include <QEvent>
#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QtMath>

#include <map>
#include <memory>
#include <optional>

// The resource lives in a static library; naming its initialiser keeps the linker from dropping it.
static void initSymbolResource() { Q_INIT_RESOURCE(symbols); }

namespace murmly {
namespace {

// Symbol names the interface uses, each with the freedesktop icon that means the same thing when
// one exists. The desktop's icon theme is asked first, so the symbols match the rest of the desktop;
// our own SVG in the resource (drawn on a 24-point grid) serves where the theme has none. Only
// monochrome "-symbolic" icons are named, as every symbol is tinted to the colour the view asks for.
// Where a common theme draws the icon as something else (Adwaita's "dialog-information" is a
// lightbulb, its "web-browser" a compass), the symbol is always our own.
const std::map<QString, QString>& table() {
    static const std::map<QString, QString> names = {
        {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
        {"arrow.up.right.square", ""},
        {"bolt", ""},
        {"bolt.fill", ""},
        {"brain", ""},
        {"brain.head.profile", ""},
        {"character.bubble", ""},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.circle.fill", ""},
        {"circle", ""},
        {"desktopcomputer", "computer-symbolic"},
        {"doc.on.clipboard.fill", "edit-paste-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"gear", "emblem-system-symbolic"},
        {"globe", ""},
        {"hand.tap", ""},
        {"info.circle", ""},
        {"keyboard", "input-keyboard-symbolic"},
        {"mic.badge.plus", ""},
        {"mic.fill", "audio-input-microphone-symbolic"},
        {"power", "system-shutdown-symbolic"},
        {"sparkles", ""},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"text.bubble.fill", ""},
        {"text.quote", ""},
        {"timer", ""},
        {"trash", "user-trash-symbolic"},
        {"waveform", ""},
        {"xmark", "window-close-symbolic"},
        {"xmark.circle.fill", ""},
    };
    return names;
}

QString resourcePath(const QString& name) { return QStringLiteral(":/symbols/%1.svg").arg(name); }

// One renderer per symbol, parsed on first use; symbols are drawn on the GUI thread only.
QSvgRenderer* renderer(const QString& name) {
    static const bool initialised = (initSymbolResource(), true);
    (void)initialised;
    static std::map<QString, std::unique_ptr<QSvgRenderer>> renderers;
    auto& slot = renderers[name];
    if (!slot) slot = std::make_unique<QSvgRenderer>(resourcePath(name));
    return slot->isValid() ? slot.get() : nullptr;
}

// The symbol's shape in black at `pixels`, from the theme when it has the icon, else our SVG;
// a null image for an unknown name.
QImage shape(const QString& name, QSize pixels) {
    auto it = table().find(name);
    if (it == table().end() || pixels.isEmpty()) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect rect(QPoint(0, 0), pixels);
    if (!it->second.isEmpty() && QIcon::hasThemeIcon(it->second)) {
        QIcon::fromTheme(it->second).paint(&painter, rect);
    } else if (QSvgRenderer* svg = renderer(name)) {
        svg->render(&painter, rect);
    } else {
        return {};
    }
    return image;
}

QImage tinted(const QString& name, QSize pixels, const QColor& color) {
    QImage image = shape(name, pixels);
    if (image.isNull()) return image;
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor color, std::optional<QColor> disabledColor = std::nullopt)
        : name_(std::move(name)), color_(color), disabledColor_(disabledColor) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = color_;
        if (mode == QIcon::Disabled) {
            if (disabledColor_) {
                color = *disabledColor_;
            } else {
                color.setAlphaF(color.alphaF() * 0.35);
            }
        }
        // On a selection highlight (the settings sidebar's current row) an accent symbol would vanish.
        if (mode == QIcon::Selected) color = Qt::white;
        SymbolIcon::paint(*painter, rect, name_, color);
    }
    QIconEngine* clone() const override { return new SymbolIconEngine(name_, color_, disabledColor_); }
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
    std::optional<QColor> disabledColor_;
};

}  // namespace

bool SymbolIcon::isKnown(const QString& name) {
    return table().count(name) > 0 && renderer(name) != nullptr;
}

QStringList SymbolIcon::names() {
    QStringList names;
    for (const auto& entry : table()) names << entry.first;
    return names;
}

QString SymbolIcon::themeName(const QString& name) {
    auto it = table().find(name);
    return it == table().end() ? QString() : it->second;
}

void SymbolIcon::paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color) {
    const qreal side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int pixels = qCeil(side * ratio);
    const QImage image = tinted(name, QSize(pixels, pixels), color);
    if (image.isNull()) {
        // A stand-in shape would hide the mistake on screen; the symbol table test catches it.
        qWarning("SymbolIcon: no symbol named \"%s\"", qPrintable(name));
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side), image);
    painter.restore();
}

QPixmap SymbolIcon::pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    const int pixels = qCeil(size * devicePixelRatio);
    QImage image = tinted(name, QSize(pixels, pixels), color);
    if (image.isNull()) {
        qWarning("SymbolIcon: no symbol named \"%s\"", qPrintable(name));
        image = QImage(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon SymbolIcon::icon(const QString& name, const QColor& color) { return QIcon(new SymbolIconEngine(name, color)); }

QIcon SymbolIcon::icon(const QString& name, const QColor& color, const QColor& disabledColor) {
    return QIcon(new SymbolIconEngine(name, color, disabledColor));
}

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

bool SymbolLabel::event(QEvent* event) {
    const bool handled = QLabel::event(event);
    // A style sheet set after the symbol (a status line's colour) sets the contents margins anew
    // as the style changes, taking away the room the symbol is drawn in; a new font changes the
    // symbol's size. The room is made again.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::Polish || event->type() == QEvent::FontChange) {
        if (contentsMargins().left() != symbolWidth()) setContentsMargins(symbolWidth(), 0, 0, 0);
    }
    return handled;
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
