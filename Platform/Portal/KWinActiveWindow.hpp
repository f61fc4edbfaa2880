#pragma once

#include <QDBusConnection>

#include <chrono>
#include <optional>
#include <string>

namespace portal {

// The window KWin (Plasma's compositor) has active, as its scripting says over the session bus. In
// a Wayland session the X display names no native window; KWin knows each window's class, as
// X11's WM_CLASS does, so a native terminal can get the keys it pastes with.
//
// KWin is handed a small script of our own, which calls back one method at an object path that
// belongs to this call alone, and that no other program can tell in advance (KWin runs the
// scripts of any session-bus client, all calling from KWin's own bus name); the call is taken only
// from the bus name that owns org.kde.KWin, and only its first answer.
struct KWinActiveWindow {
    // A native window's app id ("org.kde.konsole"), an X11 window's WM_CLASS class.
    std::string resourceClass;
    // A native window's program name, an X11 window's WM_CLASS instance.
    std::string resourceName;

    static constexpr std::chrono::milliseconds answerLimit{500};

    // Asks KWin on `bus`. None where KWin does not run there, refuses the script, has no active
    // window, or does not answer within `limit` (the window is then not known); the script is
    // unloaded also where KWin loads it after that. Blocks, running
    // a local event loop for KWin's answer: for a worker thread.
    static std::optional<KWinActiveWindow> query(std::chrono::milliseconds limit = answerLimit,
                                                 const QDBusConnection& bus = QDBusConnection::sessionBus());

    friend bool operator==(const KWinActiveWindow&, const KWinActiveWindow&) = default;
};

}  // namespace portal
