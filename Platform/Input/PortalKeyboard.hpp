#pragma once

#include "Platform/Portal/DesktopPortal.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace input {

// Key events for native Wayland windows, through the desktop's RemoteDesktop portal (GNOME and
// KDE offer it): a session with the keyboard selected is started once, which asks the user's
// consent in a dialog of the desktop, and then carries key presses as X keysyms to whatever window
// has the focus. Where the portal supports it (version 2 and later) the consent is kept until the
// user revokes it: the restore token of the last session goes to `TokenStore` and is handed back
// at the next start, so the dialog is not shown again.
//
// A refusal is remembered for the life of this object: the user is not asked at every dictation.
// All members may be called from any thread; postKeys blocks (the first time until the user has
// answered the dialog) and runs a local event loop for the portal's answers, so it belongs on a
// worker thread.
class PortalKeyboard {
public:
    static constexpr const char* interfaceName = "org.freedesktop.portal.RemoteDesktop";
    static constexpr unsigned keyboardDevice = 1;  // the device-type bit of the keyboard
    // The persist mode "until revoked" of version 2 and later.
    static constexpr unsigned persistUntilRevoked = 2;
    // How long the consent dialog may stay unanswered: the dictation waits on it, and the user may
    // not be there. The dialog is then closed and the paste fails; the next one asks again.
    static constexpr std::chrono::seconds consentLimit{30};

    struct TokenStore {
        std::function<std::string()> load;
        std::function<void(const std::string& token)> save;
    };

    explicit PortalKeyboard(portal::DesktopPortal desktopPortal = portal::DesktopPortal(), TokenStore store = {},
                            std::chrono::milliseconds consentWait = consentLimit);
    ~PortalKeyboard();  // closes the session
    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    // Whether the portal offers the interface with a keyboard.
    static bool isOffered(const portal::DesktopPortal& desktopPortal);

    // Whether the user refused the consent during this object's life (every later postKeys
    // throws consentRefused without asking again).
    bool refused() const;

    // Presses the modifiers in order, taps the key and releases the modifiers (X keysyms),
    // starting the session first when there is none. Throws InputError consentRefused when the
    // user refused (now or earlier), consentUnanswered when the consent limit passed, portalFailure
    // when the portal failed or gave no answer, and nothing else; a stop request ends the wait for
    // the dialog with portalFailure.
    void postKeys(const std::vector<unsigned long>& modifiers, unsigned long key, std::stop_token stop = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace input
