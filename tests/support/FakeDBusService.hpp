#pragma once
// A D-Bus service of the test's own on the session bus (the private one of tools/with-desktop.sh):
// it owns a well-known name on a connection of its own, records every method call made to its
// object path (and the paths below it), and answers each with what `answer` returns for it (an
// empty reply by default), or with the whole reply `respond` makes (an error, say; an empty
// QDBusMessage sends none, as a service that hangs). Signals queued
// in `afterReply` while answering go out right after the reply. Lives on the GUI thread, where
// calls arrive while the event loop runs, or on a thread of its own after serveOnOwnThread(), like
// a service in another process (a client may then block on it from the GUI thread; `respond` and
// `answer` then run on that thread).
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QThread>
#include <QVariantList>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmly::testing {

class FakeDBusService : public QDBusVirtualObject {
public:
    FakeDBusService(const QString& service, const QString& path)
        : service_(service),
          path_(path),
          connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-" + service)) {
        registered_ = connection_.registerVirtualObject(path, this, QDBusConnection::SubPath) &&
                      connection_.registerService(service);
        // A test whose fake cannot own its name would talk to whatever does (a real service the
        // bus started, a fake left over): it fails here at once, naming the owner, instead of
        // waiting on answers that never come.
        if (!registered_) {
            const auto owner = connection_.interface()->serviceOwner(service);
            const auto pid = connection_.interface()->servicePid(service);
            QDBusConnection::disconnectFromBus("fake-" + service);
            throw std::runtime_error("the test's fake " + service.toStdString() + " cannot own its name on the session bus" +
                                     (owner.isValid() ? ", which " + owner.value().toStdString() + " (pid " +
                                                            std::to_string(pid.value()) + ") holds"
                                                      : std::string()));
        }
    }
    ~FakeDBusService() override {
        if (thread_) {
            thread_->quit();
            thread_->wait();
        }
        connection_.unregisterService(service_);
        connection_.unregisterObject(path_);
        QDBusConnection::disconnectFromBus("fake-" + service_);
    }

    bool registered() const { return registered_; }
    // Call before the first call can arrive.
    void serveOnOwnThread() {
        thread_ = std::make_unique<QThread>();
        moveToThread(thread_.get());
        thread_->start();
    }
    QDBusConnection& connection() { return connection_; }

    std::function<QVariantList(const QDBusMessage& call)> answer;
    std::function<QDBusMessage(const QDBusMessage& call)> respond;
    std::vector<QDBusMessage> afterReply;
    std::vector<QDBusMessage> calls;
    // The <interface> elements introspection shows (clients such as QDBusInterface read them).
    QString introspection;

    QString introspect(const QString&) const override { return introspection; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        // Introspection reaches a virtual object as a call like any other.
        if (!introspection.isEmpty() && message.interface() == "org.freedesktop.DBus.Introspectable") {
            connection.send(message.createReply("<node>" + introspection + "</node>"));
            return true;
        }
        calls.push_back(message);
        if (respond) {
            const QDBusMessage reply = respond(message);
            if (reply.type() != QDBusMessage::InvalidMessage) connection.send(reply);
        } else {
            connection.send(message.createReply(answer ? answer(message) : QVariantList{}));
        }
        for (const QDBusMessage& signal : afterReply) connection.send(signal);
        afterReply.clear();
        return true;
    }

private:
    QString service_;
    QString path_;
    QDBusConnection connection_;
    bool registered_ = false;
    std::unique_ptr<QThread> thread_;
};

}  // namespace murmly::testing
