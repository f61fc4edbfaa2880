#include "Murmly/App/TrayIcon.hpp"

#include "Murmly/Views/Widgets/SymbolIcon.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <vector>

namespace murmly {
namespace {

// Draws one symbol in one colour at any size and tells panels the theme name it stands for.
class NamedSymbolEngine final : public QIconEngine {
public:
    NamedSymbolEngine(QString iconName, QString symbol, QColor color, std::optional<QColor> halo)
        : iconName_(std::move(iconName)), symbol_(std::move(symbol)), color_(color), halo_(halo) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        if (!halo_) {
            SymbolIcon::paint(*painter, rect, symbol_, color_);
            return;
        }
        // The glyph shrinks by the halo's width so that the halo stays inside the square; the
        // halo is the glyph drawn around itself in a ring of that radius.
        const int radius = std::max(1, std::min(rect.width(), rect.height()) / 20);
        const QRect glyph = rect.adjusted(radius, radius, -radius, -radius);
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
                if ((dx != 0 || dy != 0) && dx * dx + dy * dy <= radius * radius + 1) {
                    SymbolIcon::paint(*painter, glyph.translated(dx, dy), symbol_, *halo_);
                }
            }
        }
        SymbolIcon::paint(*painter, glyph, symbol_, color_);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }
    QIconEngine* clone() const override { return new NamedSymbolEngine(iconName_, symbol_, color_, halo_); }
    QString iconName() override { return iconName_; }
    QString key() const override { return "NamedSymbolEngine"; }
    // A panel asks for the sizes it may draw; any is fine.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
    }

private:
    QString iconName_;
    QString symbol_;
    QColor color_;
    std::optional<QColor> halo_;
};

}  // namespace

QIcon TrayIcon::idle(const QColor& color, std::optional<QColor> halo) {
    return QIcon(new NamedSymbolEngine(symbolicName, "waveform", color, halo));
}

QIcon TrayIcon::recording() { return SymbolIcon::icon("mic.fill", QColor(recordingColor)); }

QColor TrayIcon::glyphColorFor(const QColor& panelBackground) {
    return panelBackground.lightnessF() < 0.5 ? QColor("#f5f5f5") : QColor("#1e1e1e");
}

std::optional<QColor> TrayIcon::panelBackground(const QImage& screenshot) {
    if (screenshot.isNull() || screenshot.width() < 4 || screenshot.height() < 4) return std::nullopt;
    std::vector<QColor> corners;
    const int right = screenshot.width() - 1;
    const int bottom = screenshot.height() - 1;
    for (const QPoint& at : {QPoint(0, 0), QPoint(1, 1), QPoint(right, 0), QPoint(right - 1, 1), QPoint(0, bottom),
                             QPoint(1, bottom - 1), QPoint(right, bottom), QPoint(right - 1, bottom - 1)}) {
        corners.push_back(screenshot.pixelColor(at));
    }
    // The median by lightness: one odd corner (a neighbour's edge) does not decide.
    std::sort(corners.begin(), corners.end(),
              [](const QColor& a, const QColor& b) { return a.lightnessF() < b.lightnessF(); });
    return corners[corners.size() / 2];
}

QImage TrayIcon::grabScreen(const QRect& area) {
    if (!area.isValid()) return {};
    QScreen* screen = QGuiApplication::screenAt(area.center());
    if (!screen) return {};
    const QRect local = area.translated(-screen->geometry().topLeft());
    return screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
}

bool TrayIcon::panelDrawsSymbolicIcons() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher");
}

}  // namespace murmly
