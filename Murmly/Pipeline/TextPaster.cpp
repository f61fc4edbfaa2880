#include "Murmly/Pipeline/TextPaster.hpp"

#include "Murmly/Core/CancellationError.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/ClipboardReads.hpp"
#include "Murmly/Pipeline/PasteKeys.hpp"
#include "Murmly/Pipeline/PasteRoute.hpp"
#include "Murmly/Pipeline/PasteTarget.hpp"
#include "Platform/Hotkeys/Shortcut.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/KeyboardSynthesizer.hpp"
#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Input/SelectionTargets.hpp"
#include "Platform/Input/WindowActivation.hpp"
#include "Platform/Input/WaylandClipboard.hpp"
#include "Platform/Input/WaylandSelection.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Portal/DesktopPortal.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace murmly {
namespace {

// What a call to the GUI thread that its caller gave up does when the GUI thread gets to it.
enum class WhenGivenUp { skip, runAnyway };

// Runs `function` on the GUI thread and waits for it, or throws CancellationError as soon as stop
// is requested. A blocking queued call could not be given up: a worker joined by the GUI thread
// (at quit, after the event loop ended) would wait for it forever. A call given up is skipped, or
// still run when asked (it must then own everything it touches). Once it runs, the caller waits
// for its end, so that it cannot give up and leave halfway through it; no lock is held meanwhile.
template <typename Function>
void onGuiThread(Function function, const std::stop_token& stop, WhenGivenUp whenGivenUp) {
    struct Call {
        std::mutex mutex;
        std::condition_variable_any finished;
        bool running = false;
        bool done = false;
        bool givenUp = false;
        std::exception_ptr failure;
    };
    auto call = std::make_shared<Call>();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [call, whenGivenUp, function = std::move(function)] {
        {
            std::lock_guard lock(call->mutex);
            if (call->givenUp && whenGivenUp == WhenGivenUp::skip) return;
            call->running = true;
        }
        std::exception_ptr failure;
        try {
            function();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(call->mutex);
            call->failure = failure;
            call->done = true;
        }
        call->finished.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock lock(call->mutex);
    if (!call->finished.wait(lock, stop, [&] { return call->done; })) {
        if (!call->running) {
            call->givenUp = true;
            throw CancellationError();
        }
        call->finished.wait(lock, [&] { return call->done; });
    }
    if (call->failure) std::rethrow_exception(call->failure);
}

void wait(std::chrono::milliseconds duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
    if (stop.stop_requested()) throw CancellationError();
}

// A deep copy of every content type the clipboard offers; a type that gives no data is left out.
// Qt lists another X11 program's protocol targets (TARGETS, TIMESTAMP) among the formats: put
// back as data, they would be offered to readers as contents.
std::unique_ptr<QMimeData> snapshotOf(const QMimeData& contents) {
    auto copy = std::make_unique<QMimeData>();
    for (const QString& format : contents.formats()) {
        if (!input::isContentType(format.toStdString())) continue;
        const QByteArray data = contents.data(format);
        if (!data.isEmpty()) copy->setData(format, data);
    }
    return copy;
}

// The keys as X keysyms: the modifiers, then the key.
std::pair<std::vector<unsigned long>, unsigned long> keysymsOf(PasteKeys keys) {
    const hotkeys::Shortcut shortcut = shortcutOf(keys);
    std::vector<unsigned long> modifiers;
    if (shortcut.modifiers & hotkeys::Shortcut::control) modifiers.push_back(XK_Control_L);
    if (shortcut.modifiers & hotkeys::Shortcut::shift) modifiers.push_back(XK_Shift_L);
    return {modifiers, shortcut.keysym};
}

std::mutex portalKeyboardMutex;
std::shared_ptr<input::PortalKeyboard> portalKeyboardInUse;

// The process's portal keyboard; its consent outlives the process where the portal allows, by
// the restore token in the user's keychain.
std::shared_ptr<input::PortalKeyboard> portalKeyboard() {
    std::lock_guard lock(portalKeyboardMutex);
    if (!portalKeyboardInUse) {
        input::PortalKeyboard::TokenStore store;
        store.load = [] {
            std::vector<std::uint8_t> data;
            if (keychain::Keychain::standard()->copy(TextPaster::restoreTokenService, TextPaster::restoreTokenAccount, data) !=
                keychain::status::success) {
                return std::string();
            }
            return std::string(data.begin(), data.end());
        };
        store.save = [](const std::string& token) {
            keychain::Keychain::standard()->add(
                {TextPaster::restoreTokenService, TextPaster::restoreTokenAccount, {token.begin(), token.end()}});
        };
        portalKeyboardInUse = std::make_shared<input::PortalKeyboard>(portal::DesktopPortal(), std::move(store));
    }
    return portalKeyboardInUse;
}

std::mutex waylandClipboardMutex;
std::shared_ptr<input::WaylandClipboard> waylandClipboardMade;

// The process's Wayland clipboard, made at first use; throws InputError when the compositor
// offers none.
std::shared_ptr<input::WaylandClipboard> waylandClipboard() {
    std::lock_guard lock(waylandClipboardMutex);
    if (!waylandClipboardMade) waylandClipboardMade = std::make_shared<input::WaylandClipboard>();
    return waylandClipboardMade;
}

std::mutex stepAsideMutex;
std::function<void()> stepAsideInUse;

const sonaric::AppLogger& pasteLog() {
    static const sonaric::AppLogger instance{"Paste"};
    return instance;
}

PasteRoute::Focus focusOf(const std::optional<input::FocusedWindow>& window) {
    if (!window) return PasteRoute::Focus::nothing;
    return window->processId == QCoreApplication::applicationPid() ? PasteRoute::Focus::murmly : PasteRoute::Focus::x11Window;
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Hides Murmly's window that has the focus, and waits until the compositor gave the focus to the
// user's window: false when no such window is known or it did not get it within the limit. A
// native window has it once no X11 window is active, for a while: as Murmly's window goes, the
// X11 focus is nowhere for a moment before the compositor hands it on.
bool hideMurmly(const std::optional<unsigned long>& usersWindow, const std::stop_token& stop) {
    std::function<void()> hide;
    {
        std::lock_guard lock(stepAsideMutex);
        hide = stepAsideInUse;
    }
    if (!hide) return false;
    onGuiThread(hide, stop, WhenGivenUp::skip);
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!usersWindow || !display) return false;
    constexpr auto settled = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> nativeSince;
    while (std::chrono::steady_clock::now() - start < TextPaster::stepAsideLimit + settled) {
        const auto focused = input::FocusedWindow::on(display.get());
        if (*usersWindow != PasteTarget::nativeWindow) {
            if (focused && focused->id == *usersWindow) return true;
        } else if (!focused && input::WindowActivation::active(display.get()) == 0) {
            if (!nativeSince) nativeSince = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - *nativeSince >= settled) return true;
        } else {
            nativeSince.reset();
        }
        wait(std::chrono::milliseconds(20), stop);
    }
    return false;
}


// Whether another program reads every clipboard this process sets without any key asking for it,
// learned from the last set that no keys followed (the restore of the user's clipboard, or a text
// left there): a manager reads every new clipboard, sooner or later, and its read is no paste.
// It reads the text once (GNOME Shell's and Plasma's take the one text type they keep); a second
// read seen then is rather the user's own paste of what came back, which says nothing of the next
// clipboard.
class UnpromptedReads {
public:
    // Before a new set, given what the last one got within managerReadWindow: what the new one is
    // expected to get without keys.
    int beforeSet(int readsOfLastSet) {
        std::lock_guard lock(mutex_);
        if (lastSetQuiet_) learned_ = std::min(readsOfLastSet, 1);
        lastSetQuiet_ = true;
        return learned_;
    }
    void keysSent() {
        std::lock_guard lock(mutex_);
        lastSetQuiet_ = false;
    }

private:
    std::mutex mutex_;
    bool lastSetQuiet_ = false;
    int learned_ = 0;
};
UnpromptedReads x11Unprompted;
UnpromptedReads waylandUnprompted;

// The X11 clipboard (and, for the keys that paste it, the primary selection) set with the text,
// what they held before, and what was read of them since; on the GUI thread.
struct X11Set {
    std::unique_ptr<QMimeData> clipboard;
    std::optional<std::unique_ptr<QMimeData>> primary;  // set only where the primary was taken too
    std::uint64_t readsAtSet = 0;
    std::uint64_t ownerChangesAtSet = 0;
    int unprompted = 0;

    void set(const QString& pasted, bool keepOld, bool primaryToo) {
        ClipboardReads::follow();
        QClipboard* board = QGuiApplication::clipboard();
        if (keepOld) {
            if (const QMimeData* contents = board->mimeData(QClipboard::Clipboard)) clipboard = snapshotOf(*contents);
        }
        unprompted = x11Unprompted.beforeSet(ClipboardReads::readsWithin(TextPaster::managerReadWindow));
        board->setText(pasted, QClipboard::Clipboard);
        if (primaryToo) setPrimary(pasted, keepOld);
        ClipboardReads::noteSet();
        readsAtSet = ClipboardReads::count();
        ownerChangesAtSet = ClipboardReads::ownerChanges();
    }

    // xterm pastes the primary selection: the user's selection comes back with the clipboard.
    void setPrimary(const QString& pasted, bool keepOld) {
        QClipboard* board = QGuiApplication::clipboard();
        if (!board->supportsSelection()) return;
        if (keepOld && !primary) {
            const QMimeData* contents = board->mimeData(QClipboard::Selection);
            primary = contents ? snapshotOf(*contents) : std::make_unique<QMimeData>();
        }
        board->setText(pasted, QClipboard::Selection);
    }

    // Each of them that still holds the text (a newer copy wins) gets back what it held.
    void restore(const QString& pasted) {
        QClipboard* board = QGuiApplication::clipboard();
        const auto putBack = [&](QClipboard::Mode mode, std::unique_ptr<QMimeData>& old) {
            if (!old || board->text(mode) != pasted) return false;
            if (old->formats().isEmpty()) {
                board->clear(mode);
            } else {
                board->setMimeData(old.release(), mode);
            }
            return true;
        };
        const int readsOfText = ClipboardReads::readsWithin(TextPaster::managerReadWindow);
        if (putBack(QClipboard::Clipboard, clipboard)) {
            x11Unprompted.beforeSet(readsOfText);
            ClipboardReads::noteSet();
        }
        if (primary) putBack(QClipboard::Selection, *primary);
    }
};

std::mutex beforeKeysMutex;
std::function<void()> beforeKeysInUse;

}  // namespace

std::shared_ptr<input::WaylandClipboard> TextPaster::waylandClipboardInUse() {
    std::lock_guard lock(waylandClipboardMutex);
    return waylandClipboardMade;
}

const char* TextPaster::noticeFor(std::string_view detail) {
    if (detail.starts_with(notCopiedMessage)) return notCopiedNotice;
    return copiedNotice;
}

void TextPaster::usePortalKeyboard(std::shared_ptr<input::PortalKeyboard> keyboard) {
    std::lock_guard lock(portalKeyboardMutex);
    portalKeyboardInUse = std::move(keyboard);
}

void TextPaster::useStepAside(std::function<void()> hideFocusedWindow) {
    std::lock_guard lock(stepAsideMutex);
    stepAsideInUse = std::move(hideFocusedWindow);
}

void TextPaster::useBeforeKeys(std::function<void()> hook) {
    std::lock_guard lock(beforeKeysMutex);
    beforeKeysInUse = std::move(hook);
}

TextPaster::Outcome TextPaster::paste(const std::string& text, bool restoreClipboard, std::stop_token stop) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        throw MurmlyError::pasteFailure("no clipboard: the application has no GUI");
    }
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        throw std::logic_error("TextPaster::paste must not run on the GUI thread");
    }
    // Which window the keys would reach decides them, and whether to send any: a paste into
    // nothing would report success while the text is lost once the old clipboard comes back.
    PasteRoute::Situation situation;
    situation.restoreClipboard = restoreClipboard;
    situation.waylandSession = portal::DesktopPortal::isWaylandSession();
    std::optional<input::FocusedWindow> target;
    try {
        target = input::FocusedWindow::query();
    } catch (const input::InputError&) {
        situation.display = false;
    }
    situation.focus = focusOf(target);
    const std::optional<unsigned long> usersWindow = PasteTarget::usersWindow();
    if (usersWindow) {
        situation.usersWindow = *usersWindow == PasteTarget::nativeWindow ? PasteRoute::UsersWindow::nativeWindow
                                                                          : PasteRoute::UsersWindow::x11Window;
    }
    if (situation.waylandSession) situation.waylandClipboard = waylandClipboardInUse() || input::WaylandClipboard::isOffered();
    // The portal is asked (a blocking call to the desktop) only where the route can use it.
    std::shared_ptr<input::PortalKeyboard> keyboard;
    bool portalAsked = false;
    const auto findPortal = [&](PasteRoute::Focus focus) {
        PasteRoute::Situation probe = situation;
        probe.focus = focus;
        if (portalAsked || !PasteRoute::asksPortal(probe)) return;
        portalAsked = true;
        if (input::PortalKeyboard::isOffered(portal::DesktopPortal())) {
            keyboard = portalKeyboard();
            situation.portalKeyboard = true;
            situation.portalRefused = keyboard->refused();
        }
    };
    findPortal(situation.focus);

    PasteRoute route = PasteRoute::decide(situation);
    if (route.stepAside != PasteRoute::StepAside::none) {
        // Never into Murmly itself: a dictation stopped with its own button, or answered in one
        // of its dialogs, belongs to the window the user was in before. Murmly steps aside for
        // it, and the keys go there only once that window has the focus again.
        const bool back = route.stepAside == PasteRoute::StepAside::activateUsersWindow
                              ? input::WindowActivation::activate(*usersWindow, stepAsideLimit, stop)
                              : hideMurmly(usersWindow, stop);
        if (stop.stop_requested()) throw CancellationError();
        if (back) {
            target = input::FocusedWindow::query();
            situation.focus = focusOf(target);
        }
        const bool usersWindowHasIt =
            back && usersWindow &&
            (*usersWindow == PasteTarget::nativeWindow ? situation.focus == PasteRoute::Focus::nothing
                                                       : target && target->id == *usersWindow);
        situation.givenBack = usersWindowHasIt ? PasteRoute::GivenBack::yes : PasteRoute::GivenBack::no;
        findPortal(situation.focus);
        route = PasteRoute::decide(situation);
    }
    const bool onWayland = route.clipboard == PasteRoute::Clipboard::wayland;
    const auto keysFor = [](const PasteRoute& decided, const std::optional<input::FocusedWindow>& window) {
        return decided.keys == PasteRoute::Keys::xtest && window ? pasteKeysFor(window->instanceName, window->className)
                                                                 : PasteKeys::controlV;
    };
    PasteKeys keys = keysFor(route, target);

    // What the user had on the clipboard, to put back afterwards: a native window reads the
    // Wayland clipboard, which X11 programs (this one) see only while an X11 window has the focus.
    const bool keepOld = route.restore != PasteRoute::Restore::never;
    std::optional<input::WaylandClipboard::Contents> oldWayland;
    if (keepOld && onWayland) {
        try {
            input::WaylandSelection old = input::WaylandSelection::read(readLimit);
            if (!old.leftOut().empty()) pasteLog().warning("not kept to put back after this paste: " + old.leftOut());
            oldWayland = std::move(old.contents);
        } catch (const input::InputError& error) {
            pasteLog().warning("the clipboard will not be put back after this paste: " + error.description());
        }
    }
    // A native window reads the Wayland clipboard, which wlroots' and KWin's XWayland bridges keep
    // from X11 programs while it has the focus: the text goes there directly. Where the
    // compositor refuses it, no key may be sent (it would paste what the clipboard held before),
    // and nothing is claimed.
    std::shared_ptr<input::WaylandClipboard> wayland;
    const QString pasted = QString::fromStdString(text);
    // Owned by the call: a paste cancelled before the GUI thread got to it still leaves the
    // dictated text on the clipboard for the user once it does.
    auto x11 = std::make_shared<X11Set>();
    int unprompted = 0;
    if (onWayland) {
        try {
            wayland = waylandClipboard();
            unprompted = waylandUnprompted.beforeSet(static_cast<int>(wayland->readsWithin(TextPaster::managerReadWindow)));
            wayland->set(input::WaylandClipboard::text(text));
        } catch (const input::InputError& error) {
            throw MurmlyError::pasteFailure(std::string(notCopiedMessage) + error.detail() + "). Not copied \u2014 the text is in History.");
        }
    } else {
        onGuiThread([pasted, keepOld, primary = keys == PasteKeys::shiftInsert, x11] { x11->set(pasted, keepOld, primary); },
                    stop, WhenGivenUp::runAnyway);
        unprompted = x11->unprompted;
    }

    // Nothing is typed: the text waits on the clipboard, and the user is told why.
    const auto leave = [](PasteRoute::Told told) -> Outcome {
        switch (told) {
        case PasteRoute::Told::nothing: break;
        case PasteRoute::Told::copiedForNativeWindow: return Outcome::copiedForNativeWindow;
        case PasteRoute::Told::askedConsent: return Outcome::copiedAfterConsent;
        case PasteRoute::Told::keptAfterRefusal: throw KeptOnClipboard();
        case PasteRoute::Told::noWindow: throw MurmlyError::pasteFailure(std::string(unreachableFocusMessage));
        case PasteRoute::Told::focusNotGivenBack: throw MurmlyError::pasteFailure(std::string(focusNotGivenBackMessage));
        case PasteRoute::Told::focusMoved: throw MurmlyError::pasteFailure(std::string(focusMovedMessage));
        case PasteRoute::Told::noDisplay: throw MurmlyError::accessibilityPermissionDenied();
        }
        throw std::logic_error("a route with keys has nothing to tell");
    };
    if (route.told != PasteRoute::Told::nothing) return leave(route.told);

    wait(pasteDelay, stop);
    // The focus is read again right before the keys, after every wait: keys chosen for one window
    // must not reach another.
    PasteRoute::BeforeKeys now;
    std::unique_ptr<input::KeyboardSynthesizer> synthesizer;
    for (;;) {
        if (route.keys == PasteRoute::Keys::xtest) {
            try {
                if (!synthesizer) synthesizer = std::make_unique<input::KeyboardSynthesizer>();
                // Only into a keyboard nobody holds: wait for the user to let go, within a limit.
                const auto giveUp = std::chrono::steady_clock::now() + keyReleaseLimit;
                while (synthesizer->keysHeld()) {
                    if (std::chrono::steady_clock::now() >= giveUp) {
                        throw MurmlyError::pasteFailure(std::string(keysHeldMessage));
                    }
                    wait(std::chrono::milliseconds(10), stop);
                }
            } catch (const input::InputError&) {
                throw MurmlyError::accessibilityPermissionDenied();
            }
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(beforeKeysMutex);
            hook = beforeKeysInUse;
        }
        if (hook) hook();
        std::optional<input::FocusedWindow> focused;
        try {
            focused = input::FocusedWindow::query();
        } catch (const input::InputError&) {
        }
        now.focus = focusOf(focused);
        now.sameWindow = focused && target && focused->id == target->id;
        findPortal(now.focus);
        if (route.focusKept(now)) break;
        const PasteRoute next = route.beforeKeys(situation, now);
        if (next.told != PasteRoute::Told::nothing) return leave(next.told);
        // Decided anew for the window that has the focus now, with its own keys.
        route = next;
        target = focused;
        situation.focus = now.focus;
        now.decidedAgain = true;
        keys = keysFor(route, target);
        if (keys == PasteKeys::shiftInsert && !onWayland) {
            onGuiThread([pasted, keepOld, x11] { x11->setPrimary(pasted, keepOld); }, stop, WhenGivenUp::runAnyway);
        }
    }

    const auto [modifiers, key] = keysymsOf(keys);
    // Reads of the text since it was set, and whether another program took the clipboard over.
    const auto sinceSet = [&] {
        return wayland ? static_cast<int>(wayland->reads()) : static_cast<int>(ClipboardReads::count() - x11->readsAtSet);
    };
    const auto takenOver = [&] {
        return wayland ? !wayland->holdsSelection() : ClipboardReads::ownerChanges() != x11->ownerChangesAtSet;
    };
    const int readsBeforeKeys = sinceSet();
    (wayland ? waylandUnprompted : x11Unprompted).keysSent();
    bool delivered = true;
    if (route.keys == PasteRoute::Keys::portal) {
        try {
            const auto delivery = keyboard->postKeys(modifiers, key, stop);
            if (stop.stop_requested()) throw CancellationError();
            if (delivery == input::PortalKeyboard::Delivery::askedFirst) {
                PasteRoute::BeforeKeys asked = now;
                asked.askedUser = true;
                return leave(route.beforeKeys(situation, asked).told);
            }
            delivered = delivery == input::PortalKeyboard::Delivery::delivered;
        } catch (const input::InputError& error) {
            if (stop.stop_requested()) throw CancellationError();
            std::string why = error.description();
            if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
            throw MurmlyError::pasteFailure(why + std::string(copiedHint));
        }
    } else {
        try {
            synthesizer->postKeys(modifiers, key);
        } catch (const input::InputError& error) {
            if (error.errorCase() == input::InputError::Case::keyUnavailable) throw MurmlyError::pasteFailure(error.description());
            throw MurmlyError::accessibilityPermissionDenied();
        }
    }

    // Whether the window read the text: what tells a paste from none.
    PasteRoute::Reads reads;
    reads.unprompted = unprompted;
    const auto observe = [&] {
        reads.sinceSet = sinceSet();
        reads.afterKeys = reads.sinceSet - readsBeforeKeys;
        reads.takenOver = takenOver();
    };
    const auto giveUp = std::chrono::steady_clock::now() + readLimit;
    for (observe(); !route.read(reads) && !reads.takenOver && std::chrono::steady_clock::now() < giveUp; observe()) {
        wait(std::chrono::milliseconds(20), stop);
    }
    // Keys the desktop took as keysyms only may have been dropped: only a read says they arrived.
    if (!delivered && !route.read(reads)) pasteLog().warning("the paste keys had no key code in the current keymap, and nothing read the text");
    const Outcome outcome = route.outcome(reads) == PasteRoute::Outcome::pasted ? Outcome::pasted : Outcome::copiedUnread;
    if (outcome != Outcome::pasted || reads.takenOver) {
        pasteLog().info("reads of the text: " + std::to_string(reads.sinceSet) + ", after the keys " + std::to_string(reads.afterKeys) +
                        ", expected without keys " + std::to_string(reads.unprompted) + (reads.takenOver ? ", the clipboard taken over" : ""));
    }
    if (!route.restores(reads)) return outcome;
    // The window reads the text after its keys arrive (a large one in parts): it has its time.
    wait(restoreDelay, stop);
    if (wayland) {
        // Nothing was there to put back, or the user copied something newer: the clipboard stays.
        if (oldWayland && !oldWayland->empty() && wayland->holdsSelection()) {
            try {
                waylandUnprompted.beforeSet(static_cast<int>(wayland->readsWithin(TextPaster::managerReadWindow)));
                wayland->set(std::move(*oldWayland));
            } catch (const input::InputError& error) {
                pasteLog().warning("the clipboard could not be put back: " + error.description());
            }
        }
        return outcome;
    }
    onGuiThread([pasted, x11] { x11->restore(pasted); }, stop, WhenGivenUp::skip);
    return outcome;
}

}  // namespace murmly
