#pragma once

#include "Murmly/Enhancement/APIKeyCheck.hpp"

#include <functional>
#include <memory>
#include <string>

class QObject;

namespace foundation {
class UserDefaults;
}
namespace hotkeys {
class GlobalHotkeys;
}
namespace loginitem {
class LoginItem;
}

namespace murmly {

class APIKeyStore;
class ErrorPresenter;
class LocalLLMModelManager;
class MicTestBackend;
class ModelManager;
class STTEngineRegistry;
class ViewClock;

// The long-lived services the settings and onboarding views work with, handed to them when they
// are made: the application builds them once, tests hand in their own.
struct ViewServices {
    foundation::UserDefaults* defaults = nullptr;
    ViewClock* clock = nullptr;
    KeyChecker keyChecker;
    // The user's API keys (the key fields store and remove them).
    std::shared_ptr<APIKeyStore> apiKeys;
    hotkeys::GlobalHotkeys* hotkeys = nullptr;
    // Whether the desktop carries the global shortcuts (its shortcut portal): the desktop then
    // owns the key combinations and the recorders of the Hotkeys tab cannot change them. Unset
    // means no.
    std::function<bool()> shortcutsSetByDesktop;
    // Whether the named shortcut fires only in X11 windows (an X11 grab in a Wayland session): its
    // card in the Hotkeys tab says so instead of a plain "Active". Unset means no.
    std::function<bool(const std::string& name)> shortcutsOnlyInX11Windows;
    // Whether the desktop's shortcut portal, when last asked, bound none of the shortcuts (it is
    // then not asked at every start), and the way to ask it again now, `answered` being called
    // once it has answered. Unset means no.
    std::function<bool()> desktopBoundNoShortcuts;
    std::function<void(std::function<void()> answered)> askDesktopForShortcuts;
    ModelManager* modelManager = nullptr;
    STTEngineRegistry* registry = nullptr;
    LocalLLMModelManager* localModelManager = nullptr;
    std::shared_ptr<loginitem::LoginItem> loginItem;
    // Makes the permission checks and the recorder of one permissions step.
    std::function<std::unique_ptr<MicTestBackend>()> micTestBackend;
};

}  // namespace murmly
