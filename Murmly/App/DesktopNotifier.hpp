#pragma once

#include <QDBusConnection>
#include <QString>

namespace murmly {

// Desktop notifications through the freedesktop notification service on the session bus, shown
// with Murmly's icon and tied to its desktop entry. Fire and forget: a desktop without a
// notification server loses the message, so callers also show it in their own windows.
class DesktopNotifier {
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    // The icon name and desktop entry that the launcher installs.
    static constexpr const char* applicationId = "murmly";

    explicit DesktopNotifier(QDBusConnection connection = QDBusConnection::sessionBus());

    void notify(const QString& summary, const QString& body) const;

private:
    QDBusConnection connection_;
};

}  // namespace murmly
