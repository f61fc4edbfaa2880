#include "Platform/Portal/KWinActiveWindow.hpp"

#include "Platform/Foundation/Uuid.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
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
// event loop meanwhile). Calls from anyone but KWin, or of any other method, are refused; the
// first answer stands.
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
            if (!answered_ && arguments.size() == 3) {
                answered_ = true;
                if (arguments[0].toBool()) {
                    window_ = KWinActiveWindow{arguments[1].toString().toStdString(),
                                               arguments[2].toString().toStdString()};
                }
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
    bool answered_ = false;
    std::optional<KWinActiveWindow> window_;
};

QDBusMessage scriptingCall(const char* method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(kwinService, scriptingPath, scriptingInterface, method);
    call.setArguments(arguments);
    return call;
}

// KWin runs any session-bus client's scripts, and each may call back any path of ours from KWin's
// own bus name: this call's path and its script's name must be ones no other program can tell
// in advance, as a counter or the time would let it.
QString unguessableToken() {
    return "murmly_" + QString::fromStdString(foundation::Uuid::random().toString(foundation::Uuid::Case::lower)).remove('-');
}

}  // namespace

std::optional<KWinActiveWindow> KWinActiveWindow::query(std::chrono::milliseconds limit, const QDBusConnection& bus) {
    QDBusConnection connection = bus;
    if (!connection.isConnected() || !connection.interface()) return std::nullopt;
    const QDBusReply<QString> owner = connection.interface()->serviceOwner(kwinService);
    if (!owner.isValid() || owner.value().isEmpty()) return std::nullopt;

    QElapsedTimer elapsed;
    elapsed.start();
    const auto remaining = [&] { return static_cast<int>(std::max<qint64>(limit.count() - elapsed.elapsed(), 1)); };
    const QString token = unguessableToken();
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
    const QDBusMessage loaded = connection.call(scriptingCall("loadScript", {script.fileName(), plugin}), QDBus::Block, remaining());
    // KWin may still load a script it answers for late: the unloading, sent after the loading on
    // the same connection, reaches KWin after it, so that no script of ours stays loaded.
    const auto unloads = [&] { connection.call(scriptingCall("unloadScript", {plugin}), QDBus::NoBlock); };
    if (loaded.type() != QDBusMessage::ReplyMessage) {
        unloads();
        return std::nullopt;
    }
    // A name KWin has loaded a script under already gets no id, and this one's is not run.
    if (const QVariantList id = loaded.arguments(); !id.isEmpty() && id[0].toInt() < 0) return std::nullopt;
    connection.call(scriptingCall("start", {}), QDBus::Block, remaining());
    if (elapsed.elapsed() < limit.count()) {
        QTimer::singleShot(remaining(), &waiting, &QEventLoop::quit);
        waiting.exec();
    }
    std::optional<KWinActiveWindow> window = answer.window();
    unloads();
    return window;
}

}  // namespace portal
