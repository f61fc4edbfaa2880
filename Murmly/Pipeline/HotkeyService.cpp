#include "Murmly/Pipeline/HotkeyService.hpp"

#include <X11/X.h>
#include <X11/keysym.h>

#include "Murmly/Pipeline/PasteKeys.hpp"
#include "Platform/Input/KeyTable.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace murmly {
namespace {

// The shortcuts of XDG_CURRENT_DESKTOP's compositor that a default of ours would collide with.
// Under X11 the window manager's grab makes ours fail, and the default moves; a Wayland compositor
// takes the keys before XWayland, so ours would be grabbed and never fire.
std::vector<hotkeys::Shortcut> compositorShortcuts() {
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    std::istringstream desktops(value ? value : "");
    std::vector<hotkeys::Shortcut> taken;
    for (std::string desktop; std::getline(desktops, desktop, ':');) {
        // GNOME: the window menu; KDE Plasma: KRunner.
        if (desktop == "GNOME" || desktop == "KDE") taken.push_back({XK_space, hotkeys::Shortcut::alt});
    }
    return taken;
}

const char* modeTitle(const std::string& name) {
    return name == HotkeyService::pushToTalkName ? "Push-to-Talk" : "Toggle Mode";
}

std::string typingRefusal(const hotkeys::Shortcut& shortcut) {
    return shortcut.toString() +
           " would stop working in every other program. Choose another shortcut: hold Ctrl, Alt or Super with the "
           "key (Shift alone only with a key that types nothing, such as F1\u2013F12)";
}

// Whether the combination is typing in one of the keyboard's layouts: a grab takes the key in
// all of them, so a key that types nothing where it was recorded still takes what it types in
// another.
bool typesInSomeLayout(const hotkeys::Shortcut& shortcut, const input::KeyTable* keys) {
    if (shortcut.isTyping()) return true;
    using hotkeys::Shortcut;
    if ((shortcut.modifiers & (Shortcut::control | Shortcut::alt | Shortcut::super)) || !keys) return false;
    for (const unsigned key : keys->keysTakenBy(shortcut.keysym)) {
        for (const unsigned long symbol : keys->plainSymbolsOf(key)) {
            if (symbol != NoSymbol && !Shortcut::typesNothing(symbol)) return true;
        }
    }
    return false;
}

}  // namespace

const std::string HotkeyService::toggleRecordingName = "toggleRecording";
const std::string HotkeyService::pushToTalkName = "pushToTalk";

hotkeys::Shortcut HotkeyService::defaultToggleRecordingShortcut() {
    return {XK_d, hotkeys::Shortcut::alt};
}

hotkeys::Shortcut HotkeyService::defaultPushToTalkShortcut() {
    return {XK_space, hotkeys::Shortcut::alt};
}

std::optional<std::string> HotkeyService::refusalOf(const hotkeys::Shortcut& shortcut) {
    const auto keys = input::KeyTable::ofSession();
    return refusalOf(shortcut, keys ? &*keys : nullptr);
}

std::optional<std::string> HotkeyService::refusalOf(const hotkeys::Shortcut& shortcut, const input::KeyTable* keys) {
    if (const auto paste = pasteShortcutTakenBy(shortcut, keys)) {
        // Named as the user knows it where another layout's symbol was recorded.
        const std::string named =
            *paste == shortcut ? shortcut.toString() : shortcut.toString() + " (" + paste->toString() + " in another layout)";
        return named +
               " is a key Murmly pastes with, so as a shortcut it would catch Murmly\u2019s own paste and your "
               "dictations would not arrive. Choose another shortcut";
    }
    if (typesInSomeLayout(shortcut, keys)) return typingRefusal(shortcut);
    return std::nullopt;
}

std::optional<std::string> HotkeyService::recordingRefusalOf(const hotkeys::Shortcut& shortcut) {
    if (auto reason = refusalOf(shortcut)) return reason;
    if (!shortcut.leavesTypingAlone()) return typingRefusal(shortcut);
    return std::nullopt;
}

void HotkeyService::defineShortcuts(hotkeys::GlobalHotkeys& component, foundation::UserDefaults& defaults) {
    component.setRefusal([](const hotkeys::Shortcut& shortcut) { return refusalOf(shortcut); });
    component.setStore({[&defaults](const std::string& name) { return defaults.string(Settings::shortcut(name)); },
                        [&defaults](const std::string& name, const std::string& text) { defaults.set(Settings::shortcut(name), text); }});
    component.defineShortcut(toggleRecordingName, defaultToggleRecordingShortcut());
    component.defineShortcut(pushToTalkName, defaultPushToTalkShortcut());
}

HotkeyService::HotkeyService(hotkeys::GlobalHotkeys& component, foundation::UserDefaults& defaults)
    : component_(component), defaults_(defaults), link_(std::make_shared<Link>()) {
    link_->service = this;
}

HotkeyService::~HotkeyService() {
    std::unique_lock lock(link_->mutex);
    link_->service = nullptr;
    link_->idle.wait(lock, [this] { return link_->calls == 0; });
}

void HotkeyService::call(const std::weak_ptr<Link>& link, foundation::UserDefaults& defaults, const Settings::BoolKey& mode,
                         std::function<void()> HotkeyService::*callback, const std::string* grabbed) {
    // A mode is on unless the settings hold the boolean false; any other stored value reads as on.
    if (!Settings::read(defaults, mode)) return;
    const auto alive = link.lock();
    if (!alive) return;
    // Counted in, so the service cannot go away under the call; the callbacks only post work to
    // the GUI thread and return at once.
    std::function<void()> handler;
    {
        std::lock_guard lock(alive->mutex);
        if (!alive->service || !(alive->service->*callback)) return;
        // An X11 grab made before the desktop bound its shortcut (asked again later) stays until
        // the end; the desktop's binding serves it now.
        if (grabbed && alive->boundByPortal.contains(*grabbed)) return;
        handler = alive->service->*callback;
        ++alive->calls;
    }
    struct Leave {
        Link& link;
        ~Leave() {
            {
                std::lock_guard lock(link.mutex);
                --link.calls;
            }
            link.idle.notify_all();
        }
    } leave{*alive};
    handler();
}

void HotkeyService::setup() {
    defineShortcuts(component_, defaults_);
    if (!portal::DesktopPortal::isWaylandSession()) {
        grabUnderX11({toggleRecordingName, pushToTalkName});
        return;
    }
    // The portal is asked without waiting: one that hangs must not hold up the interface. It
    // answers within a few seconds or counts as absent.
    portalQuestion_ = std::make_unique<QObject>();
    hotkeys::PortalShortcuts::askOffered(portal::DesktopPortal(), portalQuestion_.get(), [this](std::optional<unsigned> version) {
        if (!version) {
            desktopNotice_ = onlyX11WindowsNoticeHere();
            grabUnderX11({toggleRecordingName, pushToTalkName});
            if (onNoticesChanged) onNoticesChanged();
            return;
        }
        portalVersion_ = *version;
        // This desktop bound none of these shortcuts when it was asked: it would answer the same,
        // and a desktop may open its shortcut settings at every question (Plasma does). Asked
        // again once something changed, or when the user asks.
        if (Settings::read(defaults_, Settings::shortcutsUnboundByDesktop) == unboundAnswerKey()) {
            desktopNotice_ = onlyX11WindowsNoticeHere();
            if (askingAgainCanBind()) desktopNotice_ += std::string(" ") + boundNoneBeforeNotice;
            grabUnderX11({toggleRecordingName, pushToTalkName});
            if (onNoticesChanged) onNoticesChanged();
            return;
        }
        bindThroughPortal({});
    });
}

const char* HotkeyService::onlyX11WindowsNoticeHere() {
    return askingAgainCanBind() ? onlyX11WindowsNotice : onlyX11WindowsOnPlasmaNotice;
}

bool HotkeyService::askingAgainCanBind() { return !portal::DesktopPortal::isPlasma5(); }

bool HotkeyService::desktopBoundNone() const {
    return portalVersion_ && Settings::read(defaults_, Settings::shortcutsUnboundByDesktop) == unboundAnswerKey();
}

void HotkeyService::askDesktopAgain(std::function<void()> answered) {
    if (!portalVersion_) return;
    defaults_.remove(Settings::shortcutsUnboundByDesktop.key());
    bindThroughPortal(std::move(answered));
}

std::string HotkeyService::unboundAnswerKey() const {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string key = std::string(desktop ? desktop : "") + " " + std::to_string(portalVersion_.value_or(0));
    for (const auto& name : {toggleRecordingName, pushToTalkName}) {
        const auto shortcut = component_.shortcut(name);
        key += " " + (shortcut ? hotkeys::PortalShortcuts::triggerText(*shortcut) : std::string("-"));
    }
    return key;
}

void HotkeyService::bindThroughPortal(std::function<void()> answered) {
    portalShortcuts_ = std::make_unique<hotkeys::PortalShortcuts>();
    const std::weak_ptr<Link> link = link_;
    auto& defaults = defaults_;
    portalShortcuts_->onActivated([link, &defaults](const std::string& id) {
        if (id == toggleRecordingName) call(link, defaults, Settings::toggleModeEnabled, &HotkeyService::onToggleRecording);
        if (id == pushToTalkName) call(link, defaults, Settings::pushToTalkEnabled, &HotkeyService::onPushToTalkStart);
    });
    portalShortcuts_->onDeactivated([link, &defaults](const std::string& id) {
        if (id == pushToTalkName) call(link, defaults, Settings::pushToTalkEnabled, &HotkeyService::onPushToTalkEnd);
    });
    // The user's shortcuts are the desktop's preferred triggers; the desktop has the last word. A
    // combination refused here would break the same things there: the desktop chooses alone.
    const auto preferred = [this](const std::string& name) {
        auto shortcut = component_.shortcut(name);
        if (shortcut && refusalOf(*shortcut)) shortcut.reset();
        return shortcut;
    };
    portalShortcuts_->bind({{toggleRecordingName, "Start or stop a dictation", preferred(toggleRecordingName)},
                            {pushToTalkName, "Dictate while held (push-to-talk)", preferred(pushToTalkName)}},
                           // Owned by this service through the portal client: never called after it.
                           [this, answered = std::move(answered)](std::optional<std::string> error) {
                               portalAnswered(error);
                               if (answered) answered();
                           });
}

void HotkeyService::portalAnswered(const std::optional<std::string>& error) {
    // A shortcut the answer leaves out is bound nowhere: the X11 grab serves it.
    std::vector<std::string> unbound;
    for (const auto& name : {toggleRecordingName, pushToTalkName}) {
        if (portalShortcuts_->isBound(name)) {
            onlyInX11Windows_.erase(name);
            std::lock_guard lock(link_->mutex);
            link_->boundByPortal.insert(name);
        } else {
            unbound.push_back(name);
            std::lock_guard lock(link_->mutex);
            link_->boundByPortal.erase(name);
        }
    }
    desktopNotice_.clear();
    if (error) {
        std::string why = *error;
        if (!why.empty()) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        desktopNotice_ = std::string(onlyX11WindowsNoticeHere()) + " " + why + ".";
    } else {
        for (const auto& name : unbound) {
            if (!desktopNotice_.empty()) desktopNotice_ += " ";
            desktopNotice_ += std::string(modeTitle(name)) + " works only in X11 windows: the desktop did not bind its shortcut.";
        }
    }
    if (!unbound.empty()) grabUnderX11(unbound);
    // Kept with the shortcuts as they stand once the grabs have moved a taken default.
    if (portalShortcuts_->boundNone()) defaults_.set(Settings::shortcutsUnboundByDesktop.key(), unboundAnswerKey());
    if (onNoticesChanged) onNoticesChanged();
}

void HotkeyService::grabUnderX11(const std::vector<std::string>& names) {
    const bool wayland = portal::DesktopPortal::isWaylandSession();
    if (wayland) {
        component_.setHeldAbove(compositorShortcuts());
        onlyInX11Windows_.insert(names.begin(), names.end());
    }
    const std::weak_ptr<Link> link = link_;
    auto& defaults = defaults_;
    for (const auto& name : names) {
        // Handlers stay for the life of the component: one set per name.
        if (!grabbed_.insert(name).second) continue;
        if (name == toggleRecordingName) {
            component_.onKeyDown(toggleRecordingName, [link, &defaults] {
                call(link, defaults, Settings::toggleModeEnabled, &HotkeyService::onToggleRecording, &toggleRecordingName);
            });
        } else {
            component_.onKeyDown(pushToTalkName, [link, &defaults] {
                call(link, defaults, Settings::pushToTalkEnabled, &HotkeyService::onPushToTalkStart, &pushToTalkName);
            });
            component_.onKeyUp(pushToTalkName, [link, &defaults] {
                call(link, defaults, Settings::pushToTalkEnabled, &HotkeyService::onPushToTalkEnd, &pushToTalkName);
            });
        }
    }
    // Under X11 the caller moves taken defaults right after setup(); here the grabs came later.
    if (wayland) {
        const auto moves = chooseFreeDefaults();
        if (!moves.empty() && onDefaultsMoved) onDefaultsMoved(moves);
    }
}

std::vector<hotkeys::Shortcut> HotkeyService::defaultCandidates(const std::string& name) {
    using hotkeys::Shortcut;
    const unsigned long key = name == pushToTalkName ? XK_space : XK_d;
    return {{key, Shortcut::alt}, {key, Shortcut::control | Shortcut::alt}, {key, Shortcut::shift | Shortcut::alt}};
}

std::vector<std::string> HotkeyService::chooseFreeDefaults() {
    std::vector<std::string> moves;
    for (const auto& name : {toggleRecordingName, pushToTalkName}) {
        if (defaults_.string(Settings::shortcut(name))) continue;  // the user's own choice stays
        const auto error = component_.registrationError(name);
        if (!error || error->errorCase() != hotkeys::HotkeyError::Case::shortcutTaken) continue;
        const auto taken = component_.shortcut(name);
        for (const auto& candidate : defaultCandidates(name)) {
            try {
                component_.setShortcut(name, candidate);
                moves.push_back((taken ? taken->toString() : std::string("The default shortcut")) +
                                " is used by another program, so " +
                                modeTitle(name) + " is now " +
                                candidate.toString() + ".");
                break;
            } catch (const hotkeys::HotkeyError&) {
                // Held as well: the next one.
            }
        }
    }
    return moves;
}

std::vector<std::string> HotkeyService::inactiveShortcutNotices() const {
    std::vector<std::string> notices;
    if (!desktopNotice_.empty()) notices.push_back(desktopNotice_);
    const std::pair<const std::string*, const char*> modes[] = {{&toggleRecordingName, "Toggle Mode"},
                                                                 {&pushToTalkName, "Push-to-Talk"}};
    for (const auto& [name, title] : modes) {
        const auto& mode = *name == pushToTalkName ? Settings::pushToTalkEnabled : Settings::toggleModeEnabled;
        if (!Settings::read(defaults_, mode)) continue;
        if (const auto error = component_.registrationError(*name)) {
            notices.push_back(std::string(title) + " is not active: " + error->description());
        }
    }
    return notices;
}

hotkeys::Shortcut HotkeyService::shortcutInSettings(const foundation::UserDefaults& defaults, const std::string& name) {
    const auto stored = defaults.string(Settings::shortcut(name));
    const auto parsed = stored ? hotkeys::Shortcut::fromString(*stored) : std::nullopt;
    if (parsed) return *parsed;
    return name == pushToTalkName ? defaultPushToTalkShortcut() : defaultToggleRecordingShortcut();
}

bool HotkeyService::isActive(const std::string& name) const { return !component_.registrationError(name); }

std::vector<std::string> HotkeyService::registrationErrors() const {
    std::vector<std::string> errors;
    for (const auto& name : {toggleRecordingName, pushToTalkName}) {
        if (const auto error = component_.registrationError(name)) errors.push_back(name + ": " + error->description());
    }
    return errors;
}

}  // namespace murmly
