#pragma once

#include "Platform/Hotkeys/HotkeyError.hpp"
#include "Platform/Hotkeys/Shortcut.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hotkeys {

// System-wide keyboard shortcuts under X11. Each shortcut has a name and a default; handlers for
// key-down and key-up of a name are called whatever window has the focus. A shortcut is grabbed
// on the root window (also with Caps Lock and Num Lock on) once a handler exists for its name.
// Holding the keys gives one key-down and one key-up: keyboard auto-repeat is made detectable and
// its repeats are dropped. A combination that another program holds is reported as a
// HotkeyError, never by ending the process (Xlib's default for X errors).
//
// Handlers run on the component's own event thread; they should hand longer work elsewhere.
// All members may be called from any thread.
class GlobalHotkeys {
public:
    using Handler = std::function<void()>;
    using ErrorHandler = std::function<void(const std::string& name, const HotkeyError& error)>;

    // Where shortcuts that the user chose are kept. load gives the text form (Shortcut::toString)
    // for a name, an empty text for a shortcut switched off, or none to use the default.
    struct Store {
        std::function<std::optional<std::string>(const std::string& name)> load;
        std::function<void(const std::string& name, const std::string& text)> save;
    };

    // Connects to the named X display ($DISPLAY when empty). Without one, nothing can be grabbed
    // and every registration reports displayUnavailable.
    explicit GlobalHotkeys(const std::string& displayName = {});
    ~GlobalHotkeys();
    GlobalHotkeys(const GlobalHotkeys&) = delete;
    GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

    // The process-wide component, connected to $DISPLAY on first use.
    static GlobalHotkeys& shared();

    bool isConnected() const;
    void setStore(Store store);
    // Called with every registration that fails, besides registrationError().
    void setErrorHandler(ErrorHandler handler);

    // Combinations this program will not take, whatever the store holds: `refusal` gives the
    // reason as a sentence for each one it refuses, none for the others. A refused shortcut is
    // not grabbed and reports HotkeyError refused with that reason; setShortcut throws it. The
    // shortcuts grabbed already are grabbed again under this rule. Called under the component's
    // lock: it must not call the component.
    using Refusal = std::function<std::optional<std::string>(const Shortcut& shortcut)>;
    void setRefusal(Refusal refusal);

    // Combinations that a program above the X server keeps for itself: a Wayland compositor's own
    // shortcuts reach no XWayland window, so their grab would succeed and never fire. They count
    // as held by another program (shortcutTaken); the shortcuts grabbed already are grabbed again
    // under this rule.
    void setHeldAbove(std::vector<Shortcut> shortcuts);

    // Declares a name with its default; a shortcut the store holds for it takes precedence.
    void defineShortcut(const std::string& name, std::optional<Shortcut> defaultShortcut);
    // The name's current shortcut (the user's, else the default); none when switched off.
    std::optional<Shortcut> shortcut(const std::string& name) const;
    // Replaces the name's shortcut (none switches it off) and keeps it in the store. When the new
    // combination cannot be grabbed the old one stays in force and HotkeyError is thrown.
    void setShortcut(const std::string& name, std::optional<Shortcut> shortcut);

    // While paused no shortcut is grabbed, so its keys reach the focused window (a field where
    // the user types a new shortcut); registration errors stay as they were. A shortcut set
    // meanwhile is checked by grabbing it once and takes keys when the pause ends.
    void setPaused(bool paused);
    bool isPaused() const;

    void onKeyDown(const std::string& name, Handler handler);
    void onKeyUp(const std::string& name, Handler handler);

    // The reason the name's shortcut is not active, when the last attempt to grab it failed.
    std::optional<HotkeyError> registrationError(const std::string& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hotkeys
