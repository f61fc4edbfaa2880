#pragma once

#include "Murmly/Core/Settings.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Hotkeys/PortalShortcuts.hpp"
#include "Platform/Hotkeys/Shortcut.hpp"

#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace input {
class KeyTable;
}

namespace murmly {

// The two system-wide shortcuts of dictation: "toggleRecording" (Alt+D: press to start, press
// again to stop) and "pushToTalk" (Alt+Space: hold to record). setup() registers their handlers
// with the global-hotkey component; each event first reads whether its mode is enabled in the
// settings, then calls the matching callback, which hands its work to the GUI thread.
//
// In a Wayland session X11 grabs see keys only while an XWayland window has the focus: where the
// desktop offers the GlobalShortcuts portal, the shortcuts are bound there instead (press and
// release), and no X11 grab is made (which would fire twice in XWayland windows). Where it does
// not, or the desktop binds a shortcut nowhere (its answer leaves it out), the X11 grab serves that
// shortcut and the notices say what works. The compositor sees keys before XWayland: a default it
// keeps for itself (GNOME's window menu on Alt+Space) counts as taken and is moved as under X11.
// A desktop that answered by binding none of them (Plasma 5.27, which opens its shortcut settings
// instead) is not asked again at later starts while the desktop, its portal's version and the
// shortcuts stay the same; the user can ask it again (askDesktopAgain).
class HotkeyService {
public:
    static const std::string toggleRecordingName;
    static const std::string pushToTalkName;
    // Shown where no portal serves the shortcuts of a Wayland session.
    static constexpr const char* onlyX11WindowsNotice =
        "Shortcuts work only in X11 windows on this desktop. To dictate anywhere, bind the command "
        "\u201cmurmly --toggle\u201d to a shortcut in the desktop\u2019s keyboard settings.";
    // The same on Plasma 5, whose Shortcuts page never lists the shortcuts asked of its portal:
    // there a command of the user's own serves.
    static constexpr const char* onlyX11WindowsOnPlasmaNotice =
        "Shortcuts work only in X11 windows on this desktop. To dictate anywhere, add the command "
        "\u201cmurmly --toggle\u201d with \u201cAdd Command\u2026\u201d in System Settings \u2192 Shortcuts, and give it a "
        "key.";
    // The one of the two that holds on this desktop.
    static const char* onlyX11WindowsNoticeHere();
    // Whether asking the desktop's portal again can bind the shortcuts: the user can give them
    // keys in the desktop's shortcut settings first (not on Plasma 5, where they are never listed).
    static bool askingAgainCanBind();
    // Added to it where the desktop was not asked again at this start, and asking again can bind.
    static constexpr const char* boundNoneBeforeNotice =
        "The desktop bound none of Murmly\u2019s shortcuts when last asked. Once you have given them keys in its "
        "shortcut settings, ask it again from the Hotkeys settings.";
    static hotkeys::Shortcut defaultToggleRecordingShortcut();
    static hotkeys::Shortcut defaultPushToTalkShortcut();
    // The shortcut the settings keep for `name`, else its default.
    static hotkeys::Shortcut shortcutInSettings(const foundation::UserDefaults& defaults, const std::string& name);
    // Declares both names with their defaults on the component, which keeps the user's own
    // choices in the settings ("shortcut.<name>") and refuses what refusalOf refuses. Used by
    // setup() and by the hotkey settings.
    static void defineShortcuts(hotkeys::GlobalHotkeys& component, foundation::UserDefaults& defaults);
    // Why Murmly takes no global shortcut on `shortcut`, as a sentence that ends by asking for
    // another one (without a full stop), or none: a key Murmly pastes with (the grab would catch
    // its own paste, and the dictation would never arrive), or typing (Shift+A: the grab would
    // take that capital from every program). A shortcut kept in the settings by an earlier
    // version is refused too: it is not grabbed, and its mode says why. Both rules hold in every
    // layout of the keyboard, as the session has it now (a shortcut takes a key, whatever layout
    // named it when it was recorded).
    static std::optional<std::string> refusalOf(const hotkeys::Shortcut& shortcut);
    // The same on the keyboard `keys`; without one, by the shortcut's symbol alone.
    static std::optional<std::string> refusalOf(const hotkeys::Shortcut& shortcut, const input::KeyTable* keys);
    // What the shortcut recorder refuses besides: also a key alone that types nothing (F5 has
    // its own use in other programs; one kept from an earlier version stays the user's choice).
    static std::optional<std::string> recordingRefusalOf(const hotkeys::Shortcut& shortcut);

    // The shortcuts of `component`, kept in `defaults`; both are the caller's (the application
    // hands its own).
    HotkeyService(hotkeys::GlobalHotkeys& component, foundation::UserDefaults& defaults);
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    // Set before setup(); called on the component's thread.
    std::function<void()> onToggleRecording;
    std::function<void()> onPushToTalkStart;
    std::function<void()> onPushToTalkEnd;
    // Called on the GUI thread with the sentences of chooseFreeDefaults when the defaults were
    // moved after setup() returned (in a Wayland session the grabs are made once the portal has
    // answered); set before setup().
    std::function<void(const std::vector<std::string>& moves)> onDefaultsMoved;
    // Called on the GUI thread when inactiveShortcutNotices() changed after setup() returned: in a
    // Wayland session the portal's answer comes once the windows are drawn.
    std::function<void()> onNoticesChanged;

    // Registers the three handlers; call once, on the GUI thread. They stay registered for the
    // life of the component and do nothing once this service is gone. In a Wayland session the
    // portal is asked first, without waiting, and the handlers are registered once it answers
    // (or has not within a few seconds); through the portal the binding finishes later still,
    // once the desktop (and maybe the user) has answered.
    void setup();
    // Whether the desktop's GlobalShortcuts portal carries the shortcuts (bound there).
    bool usesPortal() const { return portalShortcuts_ && portalShortcuts_->isBound(); }
    // Whether the named shortcut is an X11 grab in a Wayland session: it fires only while an
    // XWayland window has the focus.
    bool worksOnlyInX11Windows(const std::string& name) const { return onlyInX11Windows_.contains(name); }
    // Whether the desktop's last answer, kept from this or an earlier start, bound none of the
    // shortcuts as they are now; the desktop is then not asked at the next start.
    bool desktopBoundNone() const;
    // Forgets that answer and asks the desktop's portal again now (where it offers one); a
    // shortcut the desktop binds now is served by it from then on. `answered` is called on the GUI
    // thread once the desktop has answered.
    void askDesktopAgain(std::function<void()> answered);

    // Whether the named shortcut is grabbed (it fires); false while another program holds it.
    bool isActive(const std::string& name) const;
    // Why a shortcut is not active (for example another program holds it), one text per name.
    std::vector<std::string> registrationErrors() const;
    // The same for the user: "<mode> is not active: <reason>", one line per shortcut whose mode is
    // enabled; first, in a Wayland session without the portal, what works there.
    std::vector<std::string> inactiveShortcutNotices() const;

    // The defaults in order of preference, the first being the one defineShortcuts declares.
    static std::vector<hotkeys::Shortcut> defaultCandidates(const std::string& name);
    // For each shortcut the user never chose whose default another program holds (Alt+Space is
    // the window menu of GNOME, KDE and Xfce), makes the first candidate that can be grabbed its
    // shortcut and keeps it in the settings, so that a first run starts with shortcuts that work.
    // Call after setup(). A shortcut no candidate frees stays reported by registrationErrors().
    // Returns one sentence per move, for telling the user once: "Alt+Space is used by another
    // program, so Push-to-Talk is now Ctrl+Alt+Space."
    std::vector<std::string> chooseFreeDefaults();

private:
    // The handlers' way to the service: a call counts itself in, so that the service waits for
    // calls in progress as it goes, without a lock held while a callback runs.
    struct Link {
        std::mutex mutex;
        std::condition_variable idle;
        int calls = 0;
        HotkeyService* service = nullptr;
        // Names the desktop's portal serves: their X11 grabs, if any, do nothing.
        std::set<std::string> boundByPortal;
    };
    void grabUnderX11(const std::vector<std::string>& names);
    void bindThroughPortal(std::function<void()> answered);
    void portalAnswered(const std::optional<std::string>& error);
    // What a desktop's answer that bound nothing holds for: the desktop, its portal's version and
    // the shortcuts as they are now.
    std::string unboundAnswerKey() const;
    // `grabbed`: the name of an X11 grab's handler, which gives way to the desktop's binding.
    static void call(const std::weak_ptr<Link>& link, foundation::UserDefaults& defaults, const Settings::BoolKey& mode,
                     std::function<void()> HotkeyService::*callback, const std::string* grabbed = nullptr);

    hotkeys::GlobalHotkeys& component_;
    foundation::UserDefaults& defaults_;
    std::shared_ptr<Link> link_;
    // The context of the question to the portal: its answer is dropped once this service is gone.
    std::unique_ptr<QObject> portalQuestion_;
    std::unique_ptr<hotkeys::PortalShortcuts> portalShortcuts_;
    std::string desktopNotice_;
    std::set<std::string> onlyInX11Windows_;
    // Names whose X11 handlers this service registered.
    std::set<std::string> grabbed_;
    // The GlobalShortcuts portal's version, once it answered that it offers the interface.
    std::optional<unsigned> portalVersion_;
};

}  // namespace murmly
