#include "Platform/Portal/KnownClipboardManager.hpp"

#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace portal {

std::optional<KnownClipboardManager> KnownClipboardManager::running(const QDBusConnection& bus) {
    const QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (!names) return std::nullopt;
    const auto owned = [names](const char* name) {
        const QDBusReply<bool> reply = names->isServiceRegistered(QString::fromLatin1(name));
        return reply.isValid() && reply.value();
    };
    if (owned("org.kde.klipper")) return KnownClipboardManager{Program::klipper, 2};
    if (owned("org.gnome.Shell")) return KnownClipboardManager{Program::gnomeShell, 1};
    return std::nullopt;
}

}  // namespace portal
