#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>

namespace portal {

// Delivers one D-Bus signal of the portal service (at a path, or any path when it is empty) to a
// function, on the thread this object lives in; stops when the object goes.
class SignalWatcher : public QObject {
    Q_OBJECT

public:
    using Receiver = std::function<void(const QDBusMessage& signal)>;

    SignalWatcher(QDBusConnection connection, const QString& service, const QString& path, const QString& interface,
                  const QString& name, Receiver receiver, QObject* parent = nullptr);
    ~SignalWatcher() override;

    bool isConnected() const noexcept { return connected_; }

private slots:
    void receive(const QDBusMessage& signal);

private:
    QDBusConnection connection_;
    QString service_, path_, interface_, name_;
    Receiver receiver_;
    bool connected_ = false;
};

}  // namespace portal
