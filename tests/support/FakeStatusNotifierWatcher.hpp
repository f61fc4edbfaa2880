#pragma once
// The tray of the tests' desktop: a StatusNotifierWatcher (org.kde.StatusNotifierWatcher on the
// private session bus) that says a host is there, as the panels of KDE, Xfce, LXQt and GNOME's
// AppIndicator extension do, and records the items that register. Qt looks for it once per process,
// at the first tray icon, with a blocking call: it answers on a thread of its own.
#include "tests/support/FakeDBusService.hpp"

#include <QDBusVariant>
#include <QStringList>

#include <mutex>

namespace murmly::testing {

class FakeStatusNotifierWatcher {
public:
    static constexpr const char* service = "org.kde.StatusNotifierWatcher";
    static constexpr const char* path = "/StatusNotifierWatcher";

    FakeStatusNotifierWatcher() : bus_(service, path) {
        bus_.introspection = R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface>)";
        bus_.respond = [this](const QDBusMessage& call) { return handle(call); };
        bus_.serveOnOwnThread();
    }

    bool registered() const { return bus_.registered(); }
    // The bus names of the items registered so far.
    QStringList items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    QDBusMessage handle(const QDBusMessage& call) {
        std::lock_guard lock(mutex_);
        if (call.member() == "RegisterStatusNotifierItem") {
            // An item may name itself by its bus name or by its object path on the caller's name.
            QString item = call.arguments().value(0).toString();
            if (item.startsWith('/')) item = call.service();
            items_ << item;
            QDBusMessage signal = QDBusMessage::createSignal(path, service, "StatusNotifierItemRegistered");
            signal << item;
            bus_.afterReply.push_back(signal);
            return call.createReply();
        }
        const QString property = call.arguments().value(1).toString();
        if (call.member() == "Get" && property == "IsStatusNotifierHostRegistered") return call.createReply(QVariant::fromValue(QDBusVariant(true)));
        if (call.member() == "Get" && property == "ProtocolVersion") return call.createReply(QVariant::fromValue(QDBusVariant(0)));
        if (call.member() == "Get" && property == "RegisteredStatusNotifierItems") return call.createReply(QVariant::fromValue(QDBusVariant(items_)));
        if (call.member() == "GetAll") {
            return call.createReply(QVariantMap{{"IsStatusNotifierHostRegistered", true}, {"ProtocolVersion", 0}, {"RegisteredStatusNotifierItems", items_}});
        }
        return call.createReply();
    }

    mutable std::mutex mutex_;
    QStringList items_;
    FakeDBusService bus_;
};

}  // namespace murmly::testing
