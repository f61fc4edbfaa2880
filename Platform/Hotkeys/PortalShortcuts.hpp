#pragma once

#include "Platform/Hotkeys/Shortcut.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hotkeys {

// System-wide shortcuts through the desktop's GlobalShortcuts portal, the way to shortcuts that
// work in every window of a Wayland session (KDE Plasma offers it, GNOME from version 48). The
// desktop, not Murmly, owns the key combinations: Murmly names its shortcuts with a description
// and a preferred trigger, the desktop may ask the user and assigns the keys, and reports each
// press (Activated) and release (Deactivated), so push-to-talk works.
//
// Lives on one thread that runs a Qt event loop (the GUI thread): bind's completion and the
// handlers are called there.
class PortalShortcuts {
public:
    static constexpr const char* interfaceName = "org.freedesktop.portal.GlobalShortcuts";

    struct Binding {
        std::string id;
        std::string description;
        std::optional<Shortcut> preferred;
    };
    using Handler = std::function<void(const std::string& id)>;
    // None when the desktop bound the shortcuts (all of them, or some: see isBound(id)), else why
    // not, as a clause that says who did what: also when it answered with none bound (Plasma 5.27
    // does, and offers its shortcut settings instead), which is the desktop's choice, not a failure.
    using Completion = std::function<void(std::optional<std::string> error)>;

    explicit PortalShortcuts(portal::DesktopPortal desktopPortal = portal::DesktopPortal());
    ~PortalShortcuts();  // closes the session: the desktop stops reporting the shortcuts
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // Whether the portal offers the interface at all, asked without waiting: `done` is called
    // once on the thread of `context` (the calling one) with the interface's version, none when
    // the portal does not offer it or does not answer within a few seconds, and not at all once
    // `context` is gone.
    static void askOffered(const portal::DesktopPortal& desktopPortal, QObject* context,
                           std::function<void(std::optional<unsigned> version)> done);
    // The shortcut in the portal's trigger notation: "ALT+d", "CTRL+SHIFT+space", "LOGO+F5".
    static std::string triggerText(const Shortcut& shortcut);

    void onActivated(Handler handler);
    void onDeactivated(Handler handler);

    // Creates a session and binds the shortcuts in it; `done` is called once with the outcome.
    // The session is named by a fixed token (sessionToken): a desktop that files the shortcuts of
    // an unsandboxed program under that name keeps the keys the user gives them across starts.
    void bind(std::vector<Binding> bindings, Completion done);
    static constexpr const char* sessionToken = "murmly_shortcuts";
    // Whether the desktop bound every shortcut asked for, or the named one: only a shortcut that
    // the desktop's answer lists is bound (an empty or partial answer binds the others nowhere).
    bool isBound() const;
    bool isBound(const std::string& id) const;
    // Whether the desktop answered the last bind, and bound none of the shortcuts (not a failure
    // to answer, which may pass).
    bool boundNone() const;
    // What the desktop says triggers a bound shortcut ("Alt+D"); empty when it did not say.
    std::string triggerDescription(const std::string& id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hotkeys
