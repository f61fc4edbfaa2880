#pragma once
// The user's keyboard and pointer on the GNOME test desktop (tools/desktops/gnome.sh): a session of
// GNOME Shell's own org.gnome.Mutter.RemoteDesktop on the session bus, which asks no consent. The
// shell ends the session when its caller's connection goes, so one object holds it for a test.
// Keys are X keysyms; pointer motion is relative and not accelerated, so positions are reached from
// the bottom-right corner (the top-left one is the Activities hot corner, and a push towards the
// bottom-left one was seen to open the overview).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QString>
#include <QThread>

#include <string>
#include <vector>

namespace murmly::testing {

class MutterRemoteInput {
public:
    static constexpr const char* service = "org.gnome.Mutter.RemoteDesktop";

    MutterRemoteInput() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "mutter-remote-input")) {
        const QDBusReply<QDBusObjectPath> created = bus_.call(
            QDBusMessage::createMethodCall(service, "/org/gnome/Mutter/RemoteDesktop", service, "CreateSession"));
        if (!created.isValid()) {
            error_ = created.error().message().toStdString();
            return;
        }
        session_ = created.value().path();
        const QDBusMessage started = bus_.call(method("Start"));
        if (started.type() == QDBusMessage::ErrorMessage) error_ = started.errorMessage().toStdString();
    }
    ~MutterRemoteInput() {
        if (!session_.isEmpty()) bus_.call(method("Stop"));
        QDBusConnection::disconnectFromBus("mutter-remote-input");
    }
    MutterRemoteInput(const MutterRemoteInput&) = delete;
    MutterRemoteInput& operator=(const MutterRemoteInput&) = delete;

    // A picture of the whole screen into `file` (PNG), for looking at a failed step. The shell
    // serves only listed callers; owning the name of GNOME's screenshot tool makes one.
    bool screenshot(const QString& file) {
        bus_.registerService("org.gnome.Screenshot");
        QDBusMessage call = QDBusMessage::createMethodCall("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                                           "org.gnome.Shell.Screenshot", "Screenshot");
        call << true << false << file;
        return bus_.call(call).type() == QDBusMessage::ReplyMessage;
    }

    // Empty when the session runs.
    const std::string& error() const { return error_; }

    void key(unsigned keysym, bool pressed) { send(method("NotifyKeyboardKeysym") << keysym << pressed); }
    // Presses the modifiers in order, taps the key, releases the modifiers.
    void tap(const std::vector<unsigned>& modifiers, unsigned keysym) {
        for (const unsigned modifier : modifiers) key(modifier, true);
        key(keysym, true);
        key(keysym, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
        QThread::msleep(50);
    }
    void move(double dx, double dy) { send(method("NotifyPointerMotionRelative") << dx << dy); }
    // A left click at (x, y) of the 1280x800 screen, reached from the bottom-right corner.
    void click(int x, int y) {
        move(4000, 4000);
        QThread::msleep(50);
        move(x - 1279, y - 799);
        QThread::msleep(100);
        send(method("NotifyPointerButton") << 272 << true);
        send(method("NotifyPointerButton") << 272 << false);
        QThread::msleep(100);
    }

private:
    QDBusMessage method(const char* name) const {
        return QDBusMessage::createMethodCall(service, session_, "org.gnome.Mutter.RemoteDesktop.Session", name);
    }
    void send(const QDBusMessage& message) {
        const QDBusMessage reply = bus_.call(message);
        if (reply.type() == QDBusMessage::ErrorMessage && error_.empty()) error_ = reply.errorMessage().toStdString();
    }

    QDBusConnection bus_;
    QString session_;
    std::string error_;
};

}  // namespace murmly::testing
