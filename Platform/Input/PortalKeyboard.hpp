#pragma once

#include "Platform/Input/Keymap.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace input {

// Key events for native Wayland windows, through the desktop's RemoteDesktop portal (GNOME and
// KDE offer it): a session with the keyboard selected is started once, which asks the user's
// consent in a dialog of the desktop, and then carries key presses to whatever window has the
// focus. A key goes as the key code that gives its keysym in the compositor's current keymap
// (Keymap), in whichever layout has it: a desktop handed a bare keysym may look for it in the
// first layout only and drop it without an error (Plasma 5.27 with "ru,us"). Only a key that no
// layout has goes as a keysym, and a press made of such keys is not claimed as delivered. Where the portal supports it (version 2 and later) the consent is kept until the
// user revokes it: the restore token of the last session goes to `TokenStore` and is handed back
// at the next start, so the dialog is not shown again.
//
// A press comes in two steps, so that a caller can check which window has the focus between them:
// prepare() does everything slow (the keymap read from the compositor, the restore token from the
// keychain, the session's start and its dialog), and send() then makes only the portal's key
// calls. A portal key names no window: it goes to whatever has the focus as it arrives.
//
// A refusal is remembered for the life of this object: the user is not asked at every dictation.
// All members may be called from any thread; prepare and postKeys block (the first time until the
// user has answered the dialog) and run a local event loop for the portal's answers, so they
// belong on a worker thread.
class PortalKeyboard {
public:
    static constexpr const char* interfaceName = "org.freedesktop.portal.RemoteDesktop";
    static constexpr unsigned keyboardDevice = 1;  // the device-type bit of the keyboard
    // The persist mode "until revoked" of version 2 and later.
    static constexpr unsigned persistUntilRevoked = 2;
    // How long the consent dialog may stay unanswered: the dictation waits on it, and the user may
    // not be there. The dialog is then closed and the paste fails; the next one asks again.
    static constexpr std::chrono::seconds consentLimit{30};
    // A start the desktop answered sooner than this asked nobody: no person reads a consent dialog
    // and answers it that fast (a desktop that grants without asking answers at once).
    static constexpr std::chrono::milliseconds quickestAnswer{500};

    struct TokenStore {
        std::function<std::string()> load;
        std::function<void(const std::string& token)> save;
    };

    // Where the keymap comes from, asked at every press (the user may change layouts meanwhile):
    // by default the Wayland seat's.
    using KeymapSource = std::function<std::optional<Keymap>()>;

    // How a press that threw nothing reached the desktop: every key as a key code of the current
    // keymap, accepted by the portal (delivered, as a real key press is); or one at least as a
    // keysym, which the desktop may have dropped without a word, or the portal failed once the
    // key's press had gone (unverified: whether anything was typed is not known); or none at all, since the session had to be started and the desktop
    // asked the user first (askedFirst): while its dialog waited, the user may have turned to
    // another window, which a client cannot tell from the one the keys were meant for. The next
    // press goes at once. From send() only: sessionEnded, nothing was typed since the session had
    // ended (the user stopped it at the desktop's indicator); a new prepare() starts another.
    enum class Delivery { delivered, unverified, askedFirst, sessionEnded };
    // How prepare() left the keys: ready to send, or not, since the session had to be started and
    // the desktop asked the user first (see askedFirst).
    enum class Readiness { ready, askedFirst };

    explicit PortalKeyboard(portal::DesktopPortal desktopPortal = portal::DesktopPortal(), TokenStore store = {},
                            std::chrono::milliseconds consentWait = consentLimit,
                            KeymapSource keymap = &Keymap::ofWaylandSeat);
    ~PortalKeyboard();  // closes the session
    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    // Whether the portal offers the interface with a keyboard.
    static bool isOffered(const portal::DesktopPortal& desktopPortal);

    // Whether the user refused the consent during this object's life (every later postKeys
    // throws consentRefused without asking again).
    bool refused() const;

    // Makes a press ready to go: the modifiers to press in order, the key to tap, and the
    // modifiers to release (given as X keysyms), resolved in the compositor's keymap as it is now;
    // the session started where there is none (a start that asked the user leaves nothing ready).
    // Throws InputError consentRefused when the user refused (now or earlier), consentUnanswered
    // when the consent limit passed, portalFailure when the portal failed or gave no answer, and
    // nothing else; a stop request ends the wait for the dialog with portalFailure.
    Readiness prepare(const std::vector<unsigned long>& modifiers, unsigned long key, std::stop_token stop = {});
    // Sends the press the last prepare() made ready, with the portal's key calls alone, and says
    // how it went: delivered, unverified, or sessionEnded (nothing made ready counts as that
    // too). Throws InputError portalFailure when the portal refused the keys of a session this
    // object had just started.
    Delivery send();

    // prepare(), then send(), with one new start where the session had ended.
    Delivery postKeys(const std::vector<unsigned long>& modifiers, unsigned long key, std::stop_token stop = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace input
