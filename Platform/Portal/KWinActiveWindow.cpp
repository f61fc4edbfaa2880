#include "Platform/Portal/KWinActiveWindow.hpp"

#include "Platform/Portal/DesktopPortal.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QTemporaryFile>
#include <QTimer>

#include <mutex>
#include <utility>

namespace portal {
namespace {

constexpr const char* kwinService = "org.kde.KWin";
constexpr const char* scriptingPath = "/Scripting";
constexpr const char* scriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* answerInterface = "com.murmly.ActiveWindow";
constexpr const char* answerMethod = "Report";

// The one call the script makes back, delivered to the thread that waits for it (which runs an
// event loop meanwhile). Calls from anyone but KWin, or of any other method, are refused.
class Answer : public QDBusVirtualObject {
public:
    Answer(QString kwin, QEventLoop& waiting) : kwin_(std::move(kwin)), waiting_(waiting) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        if (message.service() != kwin_ || message.interface() != answerInterface || message.member() != answerMethod) {
            connection.send(message.createErrorReply(QDBusError::AccessDenied, "not taken from this sender"));
            return true;
        }
        const QVariantList arguments = message.arguments();
        {
            std::lock_guard lock(mutex_);
            if (arguments.size() == 3 && arguments[0].toBool()) {
                window_ = KWinActiveWindow{arguments[1].toString().toStdString(), arguments[2].toString().toStdString()};
            }
        }
        connection.send(message.createReply());
        QMetaObject::invokeMethod(&waiting_, &QEventLoop::quit, Qt::QueuedConnection);
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    std::optional<KWinActiveWindow> window() {
        std::lock_guard lock(mutex_);
        return window_;
    }

private:
    const QString kwin_;
    QEventLoop& waiting_;
    std::mutex mutex_;
    std::optional<KWinActiveWindow> window_;
};

QDBusMessage scriptingCall(const char* method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(kwinService, scriptingPath, scriptingInterface, method);
    call.setArguments(arguments);
    return call;
}

}  // namespace

std::optional<KWinActiveWindow> KWinActiveWindow::query(std::chrono::milliseconds limit, const QDBusConnection& bus) {
    QDBusConnection connection = bus;
    if (!connection.isConnected() || !connection.interface()) return std::nullopt;
    const QDBusReply<QString> owner = connection.interface()->serviceOwner(kwinService);
    if (!owner.isValid() || owner.value().isEmpty()) return std::nullopt;

    const QString token = DesktopPortal::newToken();
    const QString path = "/com/murmly/ActiveWindow/" + token;
    QEventLoop waiting;
    Answer answer(owner.value(), waiting);
    if (!connection.registerVirtualObject(path, &answer)) return std::nullopt;
    struct Unregisters {
        QDBusConnection& connection;
        const QString& path;
        ~Unregisters() { connection.unregisterObject(path); }
    } unregisters{connection, path};

    // The script names nothing but this call's own bus name and path; KWin 5's window class is a
    // byte array, which String() would not turn into its text.
    QTemporaryFile script;
    if (!script.open()) return std::nullopt;
    const QString text = QString(R"(const window = workspace.activeClient;
const text = value => typeof value === "string" ? value : String.fromCharCode.apply(null, new Uint8Array(value));
callDBus("%1", "%2", "%3", "%4", !!window, window ? text(window.resourceClass) : "", window ? text(window.resourceName) : "");
)").arg(connection.baseService(), path, answerInterface, answerMethod);
    script.write(text.toUtf8());
    script.flush();

    const QString plugin = "murmly-active-window-" + token;
    const QDBusMessage loaded = connection.call(scriptingCall("loadScript", {script.fileName(), plugin}), QDBus::Block,
                                                static_cast<int>(limit.count()));
    if (loaded.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    connection.call(scriptingCall("start", {}), QDBus::Block, static_cast<int>(limit.count()));
    QTimer::singleShot(limit, &waiting, &QEventLoop::quit);
    waiting.exec();
    std::optional<KWinActiveWindow> window = answer.window();
    connection.call(scriptingCall("unloadScript", {plugin}), QDBus::NoBlock);
    return window;
}

}  // namespace portal
