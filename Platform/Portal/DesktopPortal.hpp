#pragma once

#include "Platform/Portal/PortalResponse.hpp"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace portal {

// The desktop portal service (org.freedesktop.portal.Desktop) on a bus. Most portal methods
// answer twice: at once with the path of a Request object, and later, once the user has answered
// a dialog, with that object's Response signal. A request here subscribes to the Response first
// (at the path the portal will use, made from our bus name and a token of our own) and then calls,
// so that no answer can be missed.
class DesktopPortal {
public:
    static constexpr const char* serviceName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* requestInterface = "org.freedesktop.portal.Request";
    static constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
    // How long a request may wait for the user's answer by default.
    static constexpr std::chrono::seconds answerLimit{120};

    // Whether the desktop session is a Wayland one (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE
    // says so): there, X11 grabs and XTEST reach only XWayland windows and the portals are the
    // way to the rest.
    static bool isWaylandSession();
    // Whether the session is KDE Plasma 5 (XDG_CURRENT_DESKTOP names KDE, KDE_SESSION_VERSION is
    // 5), whose portal answers in its own ways: it lets a program type into other windows without
    // asking (it shows a notification), and its Shortcuts page never lists the shortcuts a program
    // asked it to bind, so the user cannot give them keys there.
    static bool isPlasma5();
    // Whether the session is Sway (XDG_CURRENT_DESKTOP names sway), which starts no XDG autostart
    // entries: its own configuration starts programs at login.
    static bool isSway();

    explicit DesktopPortal(QDBusConnection connection = QDBusConnection::sessionBus());

    const QDBusConnection& connection() const noexcept { return connection_; }

    // A property of one of the portal's interfaces; none when the portal, the interface or the
    // property is missing. Blocks for at most a few seconds.
    std::optional<QVariant> property(const QString& interface, const QString& name) const;
    // The interface's version: a portal that offers the interface has one.
    std::optional<unsigned> version(const QString& interface) const;
    // The same two, asked without waiting: `done` is called once with the answer (none after a
    // few seconds without one), on the thread of `context`, which must be the calling thread, and
    // not at all once `context` is gone. For the GUI thread.
    void readProperty(QObject* context, const QString& interface, const QString& name,
                      std::function<void(std::optional<QVariant>)> done) const;
    void readVersion(QObject* context, const QString& interface, std::function<void(std::optional<unsigned>)> done) const;

    // A token for the handle_token and session_handle_token options: letters, digits and '_'.
    static QString newToken();
    // The path of a session or request object, from a result that may be typed either way
    // (older portals answer session handles as strings).
    static QString pathOf(const QVariant& value);

    // Calls `method` with `arguments` followed by `options` (handle_token is added), and calls
    // `done` once with the Response, on the thread of `context` (which must be the calling
    // thread). Nothing is called once `context` is gone. Returns the path of the request object.
    QString request(QObject* context, const QString& interface, const QString& method, QVariantList arguments,
                 QVariantMap options, std::function<void(PortalResponse)> done) const;
    // The same, waiting for the answer: runs a local event loop on the calling thread until the
    // Response arrives, `limit` passes (failed, "no answer") or stop is requested (ended). For
    // worker threads; the portal's dialog may keep it waiting up to `limit`. A request given up
    // is closed (org.freedesktop.portal.Request.Close), which closes its dialog.
    PortalResponse requestAndWait(const QString& interface, const QString& method, QVariantList arguments,
                                  QVariantMap options, std::stop_token stop = {},
                                  std::chrono::milliseconds limit = answerLimit) const;

    // A method without a request object; the D-Bus error text, or empty on success.
    QString call(const QString& interface, const QString& method, const QVariantList& arguments) const;
    // Closes a session object (org.freedesktop.portal.Session.Close); errors are ignored.
    void closeSession(const QString& sessionPath) const;

private:
    QDBusConnection connection_;
};

}  // namespace portal
