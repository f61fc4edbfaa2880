#pragma once
// The desktop portal service of the tests (org.freedesktop.portal.Desktop on the private session
// bus of tools/with-desktop.sh), serving the GlobalShortcuts and RemoteDesktop interfaces as their
// interface descriptions (Debian's xdg-desktop-portal-dev, /usr/share/dbus-1/interfaces) document
// them: sessions made with CreateSession at .../session/<sender>/<session_handle_token>, each
// request answered at once with its Request object path (.../request/<sender>/<handle_token>) and
// then by that object's Response signal; BindShortcuts, Activated/Deactivated; SelectDevices,
// Start (the user's consent, scripted), NotifyKeyboardKeycode and NotifyKeyboardKeysym;
// Session.Close; the version and AvailableDeviceTypes properties. It records every call, every
// Response it sent and every key.
// It answers on a thread of its own, like a service in another process, so that a client may
// block on it from any thread. Set the configuration before the clients call; read the records
// through record(), which copies them under the lock.
#include "tests/support/FakeDBusService.hpp"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// One entry of the a(sa{sv}) shortcut lists.
struct FakePortalShortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(FakePortalShortcut)

inline QDBusArgument& operator<<(QDBusArgument& argument, const FakePortalShortcut& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, FakePortalShortcut& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

namespace murmly::testing {

class FakeDesktopPortal {
public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    static constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
    static constexpr const char* remoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";

    struct Response {
        QString path;
        unsigned code = 0;
        QVariantMap results;
    };
    // A key the portal was told of: by its evdev code (NotifyKeyboardKeycode) or its keysym.
    struct Key {
        enum class By { keycode, keysym };
        By by = By::keycode;
        int value = 0;
        bool pressed = false;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // The interfaces offered, with their versions; one left out is missing, as on a desktop
    // without it.
    std::map<QString, unsigned> versions{{shortcutsInterface, 1}, {remoteDesktopInterface, 2}};
    unsigned availableDeviceTypes = 1 | 2 | 4;  // keyboard, pointer, touchscreen
    // The user's answer to Start's dialog and to BindShortcuts': 0 grants, 1 refuses, 2 ends.
    unsigned startAnswer = 0;
    unsigned bindAnswer = 0;
    // The shortcuts BindShortcuts binds and lists in its answer: unset, every one asked for; an
    // empty set, none (Plasma 5.27 answers so and offers its shortcut settings instead).
    std::optional<std::set<QString>> bindOnly;
    // False keeps Start's dialog open: no Response comes.
    bool startDialogCloses = true;
    // How long the user takes to answer Start's dialog: a person takes seconds; 0 answers at once,
    // as a desktop that grants without asking does.
    std::chrono::milliseconds startAnswerDelay{0};
    // False: every call is taken and none is answered (a portal service that hangs).
    bool answers = true;
    // The token Start hands out when persistence was asked for (version 2 and later).
    QString restoreTokenToGive = "restore-token-1";

    // What the clients did.
    struct Record {
        std::vector<QString> calls;  // "Interface.Member", in order
        std::vector<Response> responses;
        std::vector<Key> keys;
        std::set<QString> openSessions;
        std::vector<QString> closedSessions;
        std::vector<QVariantMap> selectDevicesOptions;
        std::map<QString, QVariantMap> boundShortcuts;  // id -> description, preferred_trigger
        // How many Start dialogs were shown (a restore token that is honoured shows none).
        int consentDialogs = 0;
        // When each Start was answered, and when each key came.
        std::vector<std::chrono::steady_clock::time_point> startsAnswered;
        std::vector<std::chrono::steady_clock::time_point> keyTimes;

        std::size_t count(const QString& member) const {
            return std::count_if(calls.begin(), calls.end(), [&](const QString& call) { return call.endsWith("." + member); });
        }
    };

    FakeDesktopPortal() : bus_(std::make_unique<FakeDBusService>(service, path)) {
        static const bool registered = [] {
            qDBusRegisterMetaType<FakePortalShortcut>();
            qDBusRegisterMetaType<QList<FakePortalShortcut>>();
            return true;
        }();
        (void)registered;
        bus_->respond = [this](const QDBusMessage& call) {
            std::lock_guard lock(mutex_);
            record_.calls.push_back(call.interface() + "." + call.member());
            return answers ? handle(call) : QDBusMessage();
        };
        bus_->serveOnOwnThread();
    }

    bool registered() const { return bus_->registered(); }
    Record record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }
    void clearKeys() {
        std::lock_guard lock(mutex_);
        record_.keys.clear();
    }
    // The user ending the session at the desktop's indicator right after the next `keyCalls` key
    // calls: the calls after them fail.
    void endSessionAfterKeyCalls(int keyCalls) {
        std::lock_guard lock(mutex_);
        keyCallsUntilSessionEnds_ = keyCalls;
    }

    // The user pressing and releasing a bound shortcut: the signals of the shortcuts session.
    void activate(const QString& id) { emitShortcut("Activated", id); }
    void deactivate(const QString& id) { emitShortcut("Deactivated", id); }

private:
    static QString senderPart(const QDBusMessage& call) {
        QString sender = call.service();
        return sender.remove(0, sender.startsWith(':') ? 1 : 0).replace('.', '_');
    }
    static QVariantMap optionsOf(const QDBusMessage& call) {
        return qdbus_cast<QVariantMap>(call.arguments().value(call.arguments().size() - 1));
    }
    static QString sessionArgument(const QDBusMessage& call) {
        return call.arguments().value(0).value<QDBusObjectPath>().path();
    }
    static QDBusMessage error(const QDBusMessage& call, const QString& name, const QString& text) {
        return call.createErrorReply(name, text);
    }

    // Answers the call with its Request path and queues the Response behind the reply.
    QDBusMessage request(const QDBusMessage& call, unsigned code, QVariantMap results, bool answer = true) {
        const QString handle = QString(path) + "/request/" + senderPart(call) + "/" + optionsOf(call).value("handle_token").toString();
        if (!answer) return call.createReply(QVariant::fromValue(QDBusObjectPath(handle)));
        QDBusMessage signal = QDBusMessage::createSignal(handle, "org.freedesktop.portal.Request", "Response");
        signal << code << results;
        bus_->afterReply.push_back(signal);
        record_.responses.push_back({handle, code, results});
        return call.createReply(QVariant::fromValue(QDBusObjectPath(handle)));
    }

    QDBusMessage handle(const QDBusMessage& call) {
        const QString interface = call.interface();
        const QString member = call.member();
        if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
            const QString asked = call.arguments().value(0).toString();
            const QString name = call.arguments().value(1).toString();
            if (!versions.contains(asked)) return error(call, "org.freedesktop.DBus.Error.UnknownInterface", asked);
            if (name == "version") return call.createReply(QVariant::fromValue(QDBusVariant(versions[asked])));
            if (name == "AvailableDeviceTypes" && asked == remoteDesktopInterface) {
                return call.createReply(QVariant::fromValue(QDBusVariant(availableDeviceTypes)));
            }
            return error(call, "org.freedesktop.DBus.Error.UnknownProperty", name);
        }
        if (interface == "org.freedesktop.portal.Session" && member == "Close") {
            record_.openSessions.erase(call.path());
            record_.closedSessions.push_back(call.path());
            return call.createReply();
        }
        if (!versions.contains(interface)) return error(call, "org.freedesktop.DBus.Error.UnknownMethod", member);
        if (member == "CreateSession") {
            const QString session = QString(path) + "/session/" + senderPart(call) + "/" +
                                    optionsOf(call).value("session_handle_token").toString();
            record_.openSessions.insert(session);
            sessionInterfaces_[session] = interface;
            return request(call, 0, {{"session_handle", QVariant::fromValue(QDBusObjectPath(session))}});
        }
        const QString session = sessionArgument(call);
        if (!record_.openSessions.contains(session) || sessionInterfaces_[session] != interface) {
            return error(call, "org.freedesktop.portal.Error.NotFound", "no such session: " + session);
        }
        if (interface == shortcutsInterface && member == "BindShortcuts") {
            if (bindAnswer != 0) return request(call, bindAnswer, {});
            QList<FakePortalShortcut> wanted;
            call.arguments().value(1).value<QDBusArgument>() >> wanted;
            QList<FakePortalShortcut> assigned;
            for (const auto& entry : wanted) {
                if (bindOnly && !bindOnly->contains(entry.id)) continue;
                record_.boundShortcuts[entry.id] = entry.properties;
                // The preferred trigger, where one was offered, is the trigger bound.
                QVariantMap properties{{"description", entry.properties.value("description")}};
                if (entry.properties.contains("preferred_trigger")) {
                    properties.insert("trigger_description", entry.properties.value("preferred_trigger"));
                }
                assigned.push_back({entry.id, properties});
            }
            shortcutsSession_ = session;
            return request(call, 0, {{"shortcuts", QVariant::fromValue(assigned)}});
        }
        if (interface == remoteDesktopInterface && member == "SelectDevices") {
            record_.selectDevicesOptions.push_back(optionsOf(call));
            selected_[session] = optionsOf(call);
            return request(call, 0, {});
        }
        if (interface == remoteDesktopInterface && member == "Start") {
            const QVariantMap selection = selected_[session];
            const bool restored = !restoreTokenToGive.isEmpty() &&
                                  selection.value("restore_token").toString() == restoreTokenToGive;
            if (!restored) ++record_.consentDialogs;
            if (!restored && !startDialogCloses) return request(call, 0, {}, false);
            if (!restored && startAnswer != 0) return request(call, startAnswer, {});
            QVariantMap results{{"devices", selection.value("types", 7u).toUInt()}};
            if (versions[remoteDesktopInterface] >= 2 && selection.value("persist_mode").toUInt() != 0) {
                results.insert("restore_token", restoreTokenToGive);
            }
            if (!restored && startAnswerDelay.count() > 0) {
                const QDBusMessage reply = request(call, 0, {}, false);
                const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
                QTimer::singleShot(startAnswerDelay, bus_.get(), [this, handle, session, results] {
                    std::lock_guard lock(mutex_);
                    started_.insert(session);
                    record_.startsAnswered.push_back(std::chrono::steady_clock::now());
                    record_.responses.push_back({handle, 0, results});
                    QDBusMessage signal = QDBusMessage::createSignal(handle, "org.freedesktop.portal.Request", "Response");
                    signal << 0u << results;
                    bus_->connection().send(signal);
                });
                return reply;
            }
            started_.insert(session);
            record_.startsAnswered.push_back(std::chrono::steady_clock::now());
            return request(call, 0, results);
        }
        if (interface == remoteDesktopInterface && (member == "NotifyKeyboardKeycode" || member == "NotifyKeyboardKeysym")) {
            if (!started_.contains(session)) return error(call, "org.freedesktop.portal.Error.Failed", "session not started");
            record_.keyTimes.push_back(std::chrono::steady_clock::now());
            record_.keys.push_back({member == "NotifyKeyboardKeycode" ? Key::By::keycode : Key::By::keysym,
                                    call.arguments().value(2).toInt(), call.arguments().value(3).toUInt() == 1});
            if (keyCallsUntilSessionEnds_ > 0 && --keyCallsUntilSessionEnds_ == 0) {
                started_.erase(session);
                record_.openSessions.erase(session);
            }
            return call.createReply();
        }
        return call.createReply();
    }

    void emitShortcut(const char* name, const QString& id) {
        std::lock_guard lock(mutex_);
        QDBusMessage signal = QDBusMessage::createSignal(path, shortcutsInterface, name);
        signal << QVariant::fromValue(QDBusObjectPath(shortcutsSession_)) << id << qulonglong(0) << QVariantMap();
        bus_->connection().send(signal);
    }

    mutable std::mutex mutex_;  // guards record_ and the fields below
    Record record_;
    std::unique_ptr<FakeDBusService> bus_;
    std::map<QString, QString> sessionInterfaces_;
    std::map<QString, QVariantMap> selected_;
    std::set<QString> started_;
    QString shortcutsSession_;
    int keyCallsUntilSessionEnds_ = 0;
};

}  // namespace murmly::testing
