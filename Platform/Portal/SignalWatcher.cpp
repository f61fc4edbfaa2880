#include "Platform/Portal/SignalWatcher.hpp"

namespace portal {

SignalWatcher::SignalWatcher(QDBusConnection connection, const QString& service, const QString& path,
                             const QString& interface, const QString& name, Receiver receiver, QObject* parent)
    : QObject(parent),
      connection_(std::move(connection)),
      service_(service),
      path_(path),
      interface_(interface),
      name_(name),
      receiver_(std::move(receiver)) {
    connected_ = connection_.connect(service_, path_, interface_, name_, this, SLOT(receive(QDBusMessage)));
}

SignalWatcher::~SignalWatcher() {
    if (connected_) connection_.disconnect(service_, path_, interface_, name_, this, SLOT(receive(QDBusMessage)));
}

void SignalWatcher::receive(const QDBusMessage& signal) {
    if (receiver_) receiver_(signal);
}

}  // namespace portal
