#include "Platform/Input/KeyboardSynthesizer.hpp"

#include "Platform/Input/InputError.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace input {

struct KeyboardSynthesizer::Impl {
    Display* display = nullptr;

    explicit Impl(const std::string& displayName) {
        display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
        if (!display) {
            const char* env = std::getenv("DISPLAY");
            const std::string name = displayName.empty() ? (env ? env : "") : displayName;
            throw InputError(InputError::Case::displayUnavailable, name.empty() ? "DISPLAY is not set" : name);
        }
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
            const std::string name = DisplayString(display);
            XCloseDisplay(display);
            throw InputError(InputError::Case::xtestUnavailable, name);
        }
    }

    ~Impl() { XCloseDisplay(display); }

    // The key that gives the symbol in the layout group now in use; failing that, any key that
    // gives it in some group (toolkits match Ctrl shortcuts across groups).
    KeyCode keycodeFor(KeySym symbol) {
        XkbStateRec state{};
        const unsigned group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
        int minKeycode = 0, maxKeycode = 0;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), static_cast<int>(group), 0) == symbol) {
                return static_cast<KeyCode>(keycode);
            }
        }
        return XKeysymToKeycode(display, symbol);
    }

    void releaseHeldModifiers() {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) return;
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            const KeyCode keycode = map->modifiermap[i];
            if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8)))) {
                XTestFakeKeyEvent(display, keycode, False, CurrentTime);
            }
        }
        XFreeModifiermap(map);
    }
};

KeyboardSynthesizer::KeyboardSynthesizer(const std::string& displayName) : impl_(std::make_unique<Impl>(displayName)) {}

KeyboardSynthesizer::~KeyboardSynthesizer() = default;

bool KeyboardSynthesizer::keysHeld() {
    char keys[32] = {};
    XQueryKeymap(impl_->display, keys);
    for (const char byte : keys) {
        if (byte != 0) return true;
    }
    return false;
}

void KeyboardSynthesizer::postPaste() { postKeys({XK_Control_L}, XK_v); }

void KeyboardSynthesizer::postKeys(const std::vector<unsigned long>& modifiers, unsigned long key) {
    Display* display = impl_->display;
    std::vector<KeyCode> held;
    for (const unsigned long modifier : modifiers) {
        const KeyCode keycode = XKeysymToKeycode(display, modifier);
        if (keycode == 0) {
            const char* name = XKeysymToString(modifier);
            throw InputError(InputError::Case::keyUnavailable, name ? name : "modifier");
        }
        held.push_back(keycode);
    }
    const KeyCode keycode = impl_->keycodeFor(key);
    if (keycode == 0) {
        const char* name = XKeysymToString(key);
        throw InputError(InputError::Case::keyUnavailable, name ? name : "key");
    }
    impl_->releaseHeldModifiers();
    for (const KeyCode modifier : held) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
}

}  // namespace input
