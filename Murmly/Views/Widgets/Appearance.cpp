#include "Murmly/Views/Widgets/Appearance.hpp"

#include "Murmly/Views/Widgets/ControlEdgeStyle.hpp"

#include "Murmly/Views/Widgets/Color.hpp"
#include "Platform/Portal/DesktopPortal.hpp"
#include "Platform/Portal/SignalWatcher.hpp"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStyle>
#include <QStyleFactory>

#include <cstdlib>
#include <optional>

namespace murmly {
namespace {

constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";

// What the platform gave before Murmly changed anything: the light appearance comes back to it.
struct Platform {
    QString styleName;
    QPalette palette;
};

std::optional<Platform>& platform() {
    static std::optional<Platform> saved;
    return saved;
}

// The portal answers Read with the value wrapped in one or two variants (older portals add one).
std::optional<unsigned> unwrapUnsigned(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const unsigned number = value.toUInt(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

// The portal's answer, where it states a preference; otherwise GTK_THEME's.
void applyPortalValue(const QVariant& value) {
    const auto number = unwrapUnsigned(value);
    if (!number) return;
    Appearance::Scheme scheme = Appearance::fromPortalValue(*number);
    if (scheme == Appearance::Scheme::noPreference) scheme = Appearance::fromGtkTheme(QString::fromLocal8Bit(std::getenv("GTK_THEME")));
    Appearance::apply(scheme);
}

}  // namespace

Appearance::Scheme Appearance::fromGtkTheme(const QString& value) {
    const QString theme = value.trimmed().toLower();
    if (theme.isEmpty()) return Scheme::noPreference;
    if (theme.endsWith(":dark") || theme.endsWith("-dark")) return Scheme::dark;
    return Scheme::light;
}

Appearance::Scheme Appearance::fromPortalValue(unsigned value) {
    if (value == 1) return Scheme::dark;
    if (value == 2) return Scheme::light;
    return Scheme::noPreference;
}

QPalette Appearance::darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor("#2b2b2b"));
    palette.setColor(QPalette::WindowText, QColor("#eeeeee"));
    palette.setColor(QPalette::Base, QColor("#1e1e1e"));
    palette.setColor(QPalette::AlternateBase, QColor("#333333"));
    palette.setColor(QPalette::Text, QColor("#eeeeee"));
    palette.setColor(QPalette::Button, QColor("#3a3a3a"));
    palette.setColor(QPalette::ButtonText, QColor("#eeeeee"));
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor("#4a4a4a"));
    palette.setColor(QPalette::Midlight, QColor("#404040"));
    palette.setColor(QPalette::Mid, QColor("#303030"));
    palette.setColor(QPalette::Dark, QColor("#1a1a1a"));
    palette.setColor(QPalette::Shadow, QColor("#0d0d0d"));
    palette.setColor(QPalette::Highlight, QColor("#3584e4"));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, QColor("#3a3a3a"));
    palette.setColor(QPalette::ToolTipText, QColor("#eeeeee"));
    palette.setColor(QPalette::PlaceholderText, QColor("#9a9a9a"));
    palette.setColor(QPalette::Link, QColor("#8ab4f8"));
    palette.setColor(QPalette::LinkVisited, QColor("#c58af9"));
    // Unavailable text stays readable against the dark window (about 4.5:1).
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, QColor("#9a9a9a"));
    }
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor("#333333"));
    return palette;
}

bool Appearance::isDark(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    return window.lightnessF() < 0.5;
}

QString Appearance::styleName() {
    const QStyle* style = QApplication::style();
    if (const auto* edges = qobject_cast<const ControlEdgeStyle*>(style)) style = edges->baseStyle();
    return style->name();
}

void Appearance::apply(Scheme scheme) {
    if (!platform()) platform() = Platform{styleName(), QApplication::palette()};
    const Platform& original = *platform();
    // Light, no preference, or a platform already dark: the platform's own look.
    const bool dark = scheme == Scheme::dark && !isDark(original.palette);
    const QString wanted = dark ? QStringLiteral("fusion") : original.styleName;
    // Either drawn with control edges that can be seen on its window.
    if (!qobject_cast<const ControlEdgeStyle*>(QApplication::style()) || styleName() != wanted) {
        QStyle* base = QStyleFactory::create(wanted);
        QApplication::setStyle(new ControlEdgeStyle(base));
    }
    QApplication::setPalette(Color::withAccent(dark ? darkPalette() : original.palette));
}

void Appearance::followDesktop() {
    apply(fromGtkTheme(QString::fromLocal8Bit(std::getenv("GTK_THEME"))));
    // The portal's choice outranks GTK_THEME: it is the desktop's own setting, and it follows the
    // user's changes. Asked without waiting; a desktop without the portal simply never answers.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage read = QDBusMessage::createMethodCall(portal::DesktopPortal::serviceName,
                                                       portal::DesktopPortal::objectPath, settingsInterface, "Read");
    read << QString(appearanceNamespace) << QString(colorSchemeKey);
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(read), qApp);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, qApp, [](QDBusPendingCallWatcher* call) {
        const QDBusMessage reply = call->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            applyPortalValue(reply.arguments().front());
        }
        call->deleteLater();
    });
    new portal::SignalWatcher(bus, portal::DesktopPortal::serviceName, portal::DesktopPortal::objectPath,
                              settingsInterface, "SettingChanged",
                              [](const QDBusMessage& signal) {
                                  const QVariantList arguments = signal.arguments();
                                  if (arguments.size() < 3 || arguments[0].toString() != appearanceNamespace ||
                                      arguments[1].toString() != colorSchemeKey) {
                                      return;
                                  }
                                  applyPortalValue(arguments[2]);
                              },
                              qApp);
}

}  // namespace murmly
