#include "Platform/Hotkeys/GlobalHotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hotkeys {
namespace {

// Xlib has one error handler per process. Ours records the errors of the displays this library
// opened and passes everything else on to the handler that was installed before it.
std::mutex errorMutex;
std::map<Display*, int> pendingErrors;  // display -> first error code since the last reset
XErrorHandler previousErrorHandler = nullptr;
bool errorHandlerInstalled = false;

int recordError(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(errorMutex);
        const auto found = pendingErrors.find(display);
        if (found != pendingErrors.end()) {
            if (found->second == Success) found->second = event->error_code;
            return 0;
        }
    }
    return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

void watchErrors(Display* display) {
    std::lock_guard lock(errorMutex);
    if (!errorHandlerInstalled) {
        previousErrorHandler = XSetErrorHandler(recordError);
        errorHandlerInstalled = true;
    }
    pendingErrors[display] = Success;
}

int takeError(Display* display) {
    std::lock_guard lock(errorMutex);
    return std::exchange(pendingErrors[display], Success);
}

// Another library (Qt's X11 support, for one) may have installed its own handler since ours:
// put ours back in front of it before a request whose errors matter.
void reclaimErrorHandler() {
    std::lock_guard lock(errorMutex);
    const XErrorHandler current = XSetErrorHandler(recordError);
    if (current != recordError) previousErrorHandler = current;
}

void unwatchErrors(Display* display) {
    std::lock_guard lock(errorMutex);
    pendingErrors.erase(display);
}

constexpr unsigned relevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned xModifiers(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & Shortcut::shift) mask |= ShiftMask;
    if (modifiers & Shortcut::control) mask |= ControlMask;
    if (modifiers & Shortcut::alt) mask |= Mod1Mask;
    if (modifiers & Shortcut::super) mask |= Mod4Mask;
    return mask;
}

struct Grab {
    int keycode = 0;
    unsigned modifiers = 0;
    friend bool operator==(const Grab&, const Grab&) = default;
};

struct Entry {
    std::optional<Shortcut> defaultShortcut;
    std::optional<Shortcut> userShortcut;
    bool userChosen = false;
    std::vector<GlobalHotkeys::Handler> down;
    std::vector<GlobalHotkeys::Handler> up;
    std::optional<Grab> grab;
    bool pressed = false;
    std::optional<HotkeyError> error;

    std::optional<Shortcut> current() const { return userChosen ? userShortcut : defaultShortcut; }
    bool wanted() const { return !down.empty() || !up.empty(); }
};

}  // namespace

struct GlobalHotkeys::Impl {
    Display* display = nullptr;
    std::string displayError;
    unsigned numLockMask = 0;
    bool detectableAutoRepeat = false;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    std::thread eventThread;

    mutable std::mutex xMutex;     // guards every use of display
    mutable std::mutex stateMutex; // guards the fields below
    std::map<std::string, Entry> entries;
    std::vector<Shortcut> heldAbove;
    GlobalHotkeys::Refusal refusal;
    Store store;
    ErrorHandler errorHandler;
    bool paused = false;  // no grabs while a shortcut is being typed into Murmly itself

    explicit Impl(const std::string& displayName) {
        display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
        if (!display) {
            const char* env = std::getenv("DISPLAY");
            const std::string name = displayName.empty() ? (env ? env : "") : displayName;
            displayError = name.empty() ? "DISPLAY is not set" : "cannot open display " + name;
            return;
        }
        watchErrors(display);
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        detectableAutoRepeat = supported == True;
        numLockMask = findNumLockMask();
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead = pipeFds[0];
            wakeWrite = pipeFds[1];
        }
        eventThread = std::thread([this] { run(); });
    }

    ~Impl() {
        if (!display) return;
        stopping = true;
        wake();
        if (eventThread.joinable()) eventThread.join();
        {
            std::lock_guard xLock(xMutex);
            for (auto& [name, entry] : entries) {
                if (entry.grab) ungrabKeys(*entry.grab);
            }
            XSync(display, False);
        }
        unwatchErrors(display);
        XCloseDisplay(display);
        ::close(wakeRead);
        ::close(wakeWrite);
    }

    unsigned findNumLockMask() {
        const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(display);
        unsigned mask = 0;
        if (map && numLock != 0) {
            for (int modifier = 0; modifier < 8; ++modifier) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask = 1u << modifier;
                }
            }
        }
        if (map) XFreeModifiermap(map);
        return mask ? mask : Mod2Mask;
    }

    std::vector<unsigned> lockVariants() const {
        return {0u, LockMask, numLockMask, LockMask | numLockMask};
    }

    void wake() const {
        if (wakeWrite >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
        }
    }

    // Caller holds xMutex.
    void ungrabKeys(const Grab& grab) {
        const Window root = DefaultRootWindow(display);
        for (const unsigned variant : lockVariants()) XUngrabKey(display, grab.keycode, grab.modifiers | variant, root);
    }

    // Caller holds stateMutex. Grabs the entry's current shortcut; returns the reason on failure.
    std::optional<HotkeyError> grab(const std::string& name, Entry& entry) {
        const auto shortcut = entry.current();
        // Refused on any display: the reason holds whatever else is in the way.
        if (shortcut && refusal) {
            if (auto reason = refusal(*shortcut)) return HotkeyError(HotkeyError::Case::refused, std::move(*reason));
        }
        if (!display) return HotkeyError(HotkeyError::Case::displayUnavailable, displayError);
        if (!shortcut) return std::nullopt;
        if (std::find(heldAbove.begin(), heldAbove.end(), *shortcut) != heldAbove.end()) {
            return HotkeyError(HotkeyError::Case::shortcutTaken, shortcut->toString());
        }
        std::lock_guard xLock(xMutex);
        const int keycode = XKeysymToKeycode(display, shortcut->keysym);
        if (keycode == 0) return HotkeyError(HotkeyError::Case::keyUnavailable, shortcut->toString());
        const Grab wanted{keycode, xModifiers(shortcut->modifiers)};
        const Window root = DefaultRootWindow(display);
        reclaimErrorHandler();
        takeError(display);
        for (const unsigned variant : lockVariants()) {
            XGrabKey(display, wanted.keycode, wanted.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
        }
        XSync(display, False);
        const int error = takeError(display);
        wake();  // XSync may have queued key events that poll() will not announce
        if (error != Success) {
            if (!sharedGrab(name, wanted)) ungrabKeys(wanted);
            XSync(display, False);
            takeError(display);
            if (error == BadAccess) return HotkeyError(HotkeyError::Case::shortcutTaken, shortcut->toString());
            char text[256] = {};
            XGetErrorText(display, error, text, sizeof text);
            return HotkeyError(HotkeyError::Case::displayUnavailable, text);
        }
        entry.grab = wanted;
        entry.pressed = false;
        return std::nullopt;
    }

    // Caller holds stateMutex.
    void release(const std::string& name, Entry& entry) {
        if (!entry.grab || !display) return;
        std::lock_guard xLock(xMutex);
        if (!sharedGrab(name, *entry.grab)) {
            ungrabKeys(*entry.grab);
            XSync(display, False);
            takeError(display);
        }
        entry.grab.reset();
        entry.pressed = false;
    }

    // Whether another name holds the same combination (one grab serves both).
    bool sharedGrab(const std::string& name, const Grab& grab) const {
        for (const auto& [other, entry] : entries) {
            if (other != name && entry.grab && *entry.grab == grab) return true;
        }
        return false;
    }

    // Caller holds stateMutex; returns the handler to call, if any, once the lock is released.
    void reportLocked(const std::string& name, Entry& entry, std::optional<HotkeyError> error,
                      std::vector<std::function<void()>>& calls) {
        entry.error = error;
        if (error && errorHandler) {
            calls.push_back([handler = errorHandler, name, error = *error] { handler(name, error); });
        }
    }

    void ensureGrabbed(const std::string& name, Entry& entry, std::vector<std::function<void()>>& calls) {
        if (paused || entry.grab || !entry.wanted() || !entry.current()) return;
        reportLocked(name, entry, grab(name, entry), calls);
    }

    // Caller holds stateMutex: after a change of the rules, the grabs made before are made again.
    void grabAgain(std::vector<std::function<void()>>& calls) {
        for (auto& [name, entry] : entries) {
            release(name, entry);
            ensureGrabbed(name, entry, calls);
        }
    }

    void run() {
        const int xFd = ConnectionNumber(display);
        while (!stopping) {
            pollfd fds[2] = {{xFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            if (::poll(fds, wakeRead >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                while (::read(wakeRead, buffer, sizeof buffer) > 0) {
                }
            }
            if (stopping) break;
            std::vector<XEvent> events;
            {
                std::lock_guard xLock(xMutex);
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type == KeyPress || event.type == KeyRelease) events.push_back(event);
                }
            }
            dispatch(events);
        }
    }

    void dispatch(const std::vector<XEvent>& events) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            const XKeyEvent& key = events[i].xkey;
            // Without detectable auto-repeat a held key arrives as release+press pairs with one
            // time stamp; such a pair is a repeat, not a release.
            if (!detectableAutoRepeat && key.type == KeyRelease && i + 1 < events.size()) {
                const XKeyEvent& next = events[i + 1].xkey;
                if (next.type == KeyPress && next.keycode == key.keycode && next.time == key.time) {
                    ++i;
                    continue;
                }
            }
            std::vector<Handler> calls;
            {
                std::lock_guard lock(stateMutex);
                for (auto& [name, entry] : entries) {
                    if (paused) break;
                    if (!entry.grab || entry.grab->keycode != static_cast<int>(key.keycode)) continue;
                    if (key.type == KeyPress) {
                        if ((key.state & relevantModifiers) != entry.grab->modifiers || entry.pressed) continue;
                        entry.pressed = true;
                        calls.insert(calls.end(), entry.down.begin(), entry.down.end());
                    } else if (entry.pressed) {
                        // The modifiers may already be up: a release of the key ends the press.
                        entry.pressed = false;
                        calls.insert(calls.end(), entry.up.begin(), entry.up.end());
                    }
                }
            }
            for (const auto& handler : calls) handler();
        }
    }
};

GlobalHotkeys::GlobalHotkeys(const std::string& displayName) : impl_(std::make_unique<Impl>(displayName)) {}

GlobalHotkeys::~GlobalHotkeys() = default;

GlobalHotkeys& GlobalHotkeys::shared() {
    static GlobalHotkeys instance;
    return instance;
}

bool GlobalHotkeys::isConnected() const {
    return impl_->display != nullptr;
}

void GlobalHotkeys::setStore(Store store) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->store = std::move(store);
}

void GlobalHotkeys::setErrorHandler(ErrorHandler handler) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->errorHandler = std::move(handler);
}

void GlobalHotkeys::setRefusal(Refusal refusal) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(impl_->stateMutex);
        impl_->refusal = std::move(refusal);
        impl_->grabAgain(calls);
    }
    for (const auto& call : calls) call();
}

void GlobalHotkeys::setHeldAbove(std::vector<Shortcut> shortcuts) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(impl_->stateMutex);
        impl_->heldAbove = std::move(shortcuts);
        impl_->grabAgain(calls);
    }
    for (const auto& call : calls) call();
}

void GlobalHotkeys::defineShortcut(const std::string& name, std::optional<Shortcut> defaultShortcut) {
    // The store is read without the lock: it may be slow, or ask this component back.
    Store store;
    {
        std::lock_guard lock(impl_->stateMutex);
        store = impl_->store;
    }
    const std::optional<std::string> stored = store.load ? store.load(name) : std::nullopt;
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(impl_->stateMutex);
        Entry& entry = impl_->entries[name];
        entry.defaultShortcut = defaultShortcut;
        if (stored) {
            entry.userChosen = true;
            entry.userShortcut = stored->empty() ? std::nullopt : Shortcut::fromString(*stored);
            // Text that names no shortcut falls back to the default.
            if (!stored->empty() && !entry.userShortcut) entry.userChosen = false;
        }
        impl_->release(name, entry);
        impl_->ensureGrabbed(name, entry, calls);
    }
    for (const auto& call : calls) call();
}

std::optional<Shortcut> GlobalHotkeys::shortcut(const std::string& name) const {
    std::lock_guard lock(impl_->stateMutex);
    const auto found = impl_->entries.find(name);
    return found == impl_->entries.end() ? std::nullopt : found->second.current();
}

void GlobalHotkeys::setShortcut(const std::string& name, std::optional<Shortcut> shortcut) {
    Store store;
    {
        std::lock_guard lock(impl_->stateMutex);
        Entry& entry = impl_->entries[name];
        const Entry previous = entry;
        impl_->release(name, entry);
        entry.userChosen = true;
        entry.userShortcut = shortcut;
        if (entry.wanted() && shortcut) {
            if (auto error = impl_->grab(name, entry)) {
                entry.userChosen = previous.userChosen;
                entry.userShortcut = previous.userShortcut;
                if (previous.grab && !impl_->paused) entry.error = impl_->grab(name, entry);
                throw *error;
            }
            // Grabbed only to learn that it can be: while paused, no shortcut takes keys.
            if (impl_->paused) impl_->release(name, entry);
        }
        entry.error.reset();
        store = impl_->store;
    }
    // Saved without the lock: the store tells its watchers, which may ask this component back.
    if (store.save) store.save(name, shortcut ? shortcut->toString() : std::string());
}

void GlobalHotkeys::setPaused(bool paused) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->paused == paused) return;
        impl_->paused = paused;
        for (auto& [name, entry] : impl_->entries) {
            if (paused) {
                impl_->release(name, entry);
            } else {
                impl_->ensureGrabbed(name, entry, calls);
            }
        }
    }
    for (const auto& call : calls) call();
}

bool GlobalHotkeys::isPaused() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->paused;
}

void GlobalHotkeys::onKeyDown(const std::string& name, Handler handler) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(impl_->stateMutex);
        Entry& entry = impl_->entries[name];
        entry.down.push_back(std::move(handler));
        impl_->ensureGrabbed(name, entry, calls);
    }
    for (const auto& call : calls) call();
}

void GlobalHotkeys::onKeyUp(const std::string& name, Handler handler) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(impl_->stateMutex);
        Entry& entry = impl_->entries[name];
        entry.up.push_back(std::move(handler));
        impl_->ensureGrabbed(name, entry, calls);
    }
    for (const auto& call : calls) call();
}

std::optional<HotkeyError> GlobalHotkeys::registrationError(const std::string& name) const {
    std::lock_guard lock(impl_->stateMutex);
    const auto found = impl_->entries.find(name);
    return found == impl_->entries.end() ? std::nullopt : found->second.error;
}

}  // namespace hotkeys
