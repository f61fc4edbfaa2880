#include "Platform/Portal/DesktopPortal.hpp"

#include "Platform/Portal/SignalWatcher.hpp"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace portal {
namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// Properties are read with a short limit: a portal that hangs must not hold up the start.
constexpr int propertyTimeoutMs = 3000;

}  // namespace

bool DesktopPortal::isWaylandSession() {
    return !environment("WAYLAND_DISPLAY").empty() || environment("XDG_SESSION_TYPE") == "wayland";
}

namespace {

// Whether XDG_CURRENT_DESKTOP, a colon-separated list, names `desktop`.
bool currentDesktopNames(std::string_view desktop) {
    const std::string_view desktops = environment("XDG_CURRENT_DESKTOP");
    for (std::size_t from = 0; from <= desktops.size();) {
        const std::size_t end = std::min(desktops.find(':', from), desktops.size());
        if (desktops.substr(from, end - from) == desktop) return true;
        from = end + 1;
    }
    return false;
}

}  // namespace

bool DesktopPortal::isPlasma5() { return currentDesktopNames("KDE") && environment("KDE_SESSION_VERSION") == "5"; }

bool DesktopPortal::isSway() { return currentDesktopNames("sway"); }

DesktopPortal::DesktopPortal(QDBusConnection connection) : connection_(std::move(connection)) {}

namespace {

QDBusMessage propertyGet(const QString& interface, const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(DesktopPortal::serviceName, DesktopPortal::objectPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << interface << name;
    return get;
}

std::optional<QVariant> propertyValue(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = reply.arguments().first();
    if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

std::optional<unsigned> versionValue(const std::optional<QVariant>& value) {
    if (!value) return std::nullopt;
    bool ok = false;
    const unsigned number = value->toUInt(&ok);
    return ok ? std::optional<unsigned>(number) : std::nullopt;
}

}  // namespace

std::optional<QVariant> DesktopPortal::property(const QString& interface, const QString& name) const {
    if (!connection_.isConnected()) return std::nullopt;
    return propertyValue(connection_.call(propertyGet(interface, name), QDBus::Block, propertyTimeoutMs));
}

std::optional<unsigned> DesktopPortal::version(const QString& interface) const {
    return versionValue(property(interface, "version"));
}

void DesktopPortal::readProperty(QObject* context, const QString& interface, const QString& name,
                                 std::function<void(std::optional<QVariant>)> done) const {
    if (!connection_.isConnected()) {
        QTimer::singleShot(0, context, [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(propertyGet(interface, name), propertyTimeoutMs), context);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, context, [done = std::move(done)](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        done(propertyValue(call->reply()));
    });
}

void DesktopPortal::readVersion(QObject* context, const QString& interface,
                                std::function<void(std::optional<unsigned>)> done) const {
    readProperty(context, interface, "version", [done = std::move(done)](std::optional<QVariant> value) { done(versionValue(value)); });
}

QString DesktopPortal::newToken() {
    static std::atomic<unsigned> counter{0};
    return QString("murmly_%1_%2").arg(static_cast<long long>(::getpid())).arg(++counter);
}

QString DesktopPortal::pathOf(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString();
}

QString DesktopPortal::request(QObject* context, const QString& interface, const QString& method, QVariantList arguments,
                            QVariantMap options, std::function<void(PortalResponse)> done) const {
    const QString token = newToken();
    options.insert("handle_token", token);
    // The portal names the request object after our unique bus name without its ':' and with '_'
    // for '.', and the token.
    QString sender = connection_.baseService();
    sender.remove(0, sender.startsWith(':') ? 1 : 0).replace('.', '_');
    const QString predicted = QString(objectPath) + "/request/" + sender + "/" + token;

    struct State {
        bool finished = false;
        std::function<void(PortalResponse)> done;
        QPointer<QObject> holder;  // owns the watchers; deleted when the answer is in
    };
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    auto* holder = new QObject(context);
    state->holder = holder;
    const auto finish = [state](PortalResponse response) {
        if (state->finished) return;
        state->finished = true;
        if (state->holder) state->holder->deleteLater();
        if (state->done) state->done(std::move(response));
    };
    const auto watch = [this, holder, finish](const QString& path) {
        new SignalWatcher(connection_, serviceName, path, requestInterface, "Response",
                          [finish](const QDBusMessage& signal) {
                              const QVariantList values = signal.arguments();
                              PortalResponse response;
                              const unsigned code = values.value(0).toUInt();
                              response.outcome = code == 0   ? PortalResponse::Outcome::success
                                                 : code == 1 ? PortalResponse::Outcome::cancelled
                                                             : PortalResponse::Outcome::ended;
                              response.results = qdbus_cast<QVariantMap>(values.value(1));
                              finish(std::move(response));
                          },
                          holder);
    };
    watch(predicted);

    QDBusMessage message = QDBusMessage::createMethodCall(serviceName, objectPath, interface, method);
    arguments.append(options);
    message.setArguments(arguments);
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(message, static_cast<int>(answerLimit.count() * 1000)), holder);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, holder, [predicted, watch, finish](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QDBusObjectPath> reply = *call;
        call->deleteLater();
        if (reply.isError()) {
            PortalResponse response;
            response.error = reply.error().message().isEmpty() ? reply.error().name() : reply.error().message();
            finish(std::move(response));
            return;
        }
        // Portals older than the handle_token convention choose their own path.
        const QString handle = reply.value().path();
        if (handle != predicted) watch(handle);
    });
    return predicted;
}

PortalResponse DesktopPortal::requestAndWait(const QString& interface, const QString& method, QVariantList arguments,
                                             QVariantMap options, std::stop_token stop,
                                             std::chrono::milliseconds limit) const {
    QObject context;
    QEventLoop loop;
    std::optional<PortalResponse> answer;
    const QString handle = request(&context, interface, method, std::move(arguments), std::move(options), [&](PortalResponse response) {
        answer = std::move(response);
        loop.quit();
    });
    QTimer poll;  // the stop token has no signal of its own
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stop.stop_requested()) loop.quit();
    });
    poll.start(50);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!answer) loop.exec();
    if (answer) return *answer;
    connection_.asyncCall(QDBusMessage::createMethodCall(serviceName, handle, requestInterface, "Close"));
    PortalResponse response;
    if (stop.stop_requested()) {
        response.outcome = PortalResponse::Outcome::ended;
    } else {
        response.outcome = PortalResponse::Outcome::unanswered;
        response.error = QString("the desktop portal gave no answer to %1 within %2 s").arg(method).arg(limit.count() / 1000);
    }
    return response;
}

QString DesktopPortal::call(const QString& interface, const QString& method, const QVariantList& arguments) const {
    QDBusMessage message = QDBusMessage::createMethodCall(serviceName, objectPath, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = connection_.call(message, QDBus::Block, propertyTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return {};
}

void DesktopPortal::closeSession(const QString& sessionPath) const {
    if (sessionPath.isEmpty()) return;
    connection_.asyncCall(QDBusMessage::createMethodCall(serviceName, sessionPath, sessionInterface, "Close"));
}

}  // namespace portal
