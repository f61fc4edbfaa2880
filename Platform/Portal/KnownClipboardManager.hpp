#pragma once

#include <QDBusConnection>

#include <optional>

namespace portal {

// A clipboard manager the desktop runs and names on the session bus. Such a program reads every
// new clipboard, whether keys follow or not, and a native Wayland window's paste cannot be told
// from its reads (the compositor does not say who read): knowing how many reads it makes of each
// clipboard, and how soon, a paste can let them come before its keys.
struct KnownClipboardManager {
    enum class Program {
        klipper,     // Plasma's clipboard (Klipper, standalone or inside plasmashell): org.kde.klipper
        gnomeShell,  // GNOME Shell, which keeps the clipboard past its owner's end: org.gnome.Shell
    };

    Program program = Program::klipper;
    // How many times it asks for each new clipboard (Klipper twice, 20-80 ms apart; GNOME Shell
    // once, up to about 340 ms late on a loaded machine).
    int readsOfEachClipboard = 1;

    // The manager running on `bus`, if the desktop names one. Blocks for a bus round trip (a
    // few seconds at most where the bus hangs): for a worker thread.
    static std::optional<KnownClipboardManager> running(const QDBusConnection& bus = QDBusConnection::sessionBus());

    friend bool operator==(const KnownClipboardManager&, const KnownClipboardManager&) = default;
};

}  // namespace portal
