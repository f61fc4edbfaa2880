#include "Murmly/App/DesktopNotifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

namespace murmly {

DesktopNotifier::DesktopNotifier(QDBusConnection connection) : connection_(std::move(connection)) {}

void DesktopNotifier::notify(const QString& summary, const QString& body) const {
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, serviceName, "Notify");
    const QVariantMap hints{{"desktop-entry", QString(applicationId)}};
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    call << QString("Murmly") << 0u << QString(applicationId) << summary << body << QStringList() << hints << -1;
    connection_.asyncCall(call);
}

}  // namespace murmly
