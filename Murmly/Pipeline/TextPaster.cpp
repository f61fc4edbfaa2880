#include "Murmly/Pipeline/TextPaster.hpp"

#include "Murmly/Core/CancellationError.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/PasteKeys.hpp"
#include "Murmly/Pipeline/PasteTarget.hpp"
#include "Platform/Hotkeys/Shortcut.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/KeyboardSynthesizer.hpp"
#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Input/WindowActivation.hpp"
#include "Platform/Input/WaylandClipboard.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

#include <X11/keysym.h>

#include <condition_variable>
#include <exception>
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

// A deep copy of every type the clipboard offers; a type that gives no data is left out.
std::unique_ptr<QMimeData> snapshotOf(const QMimeData& contents) {
    auto copy = std::make_unique<QMimeData>();
    for (const QString& format : contents.formats()) {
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

}  // namespace

std::shared_ptr<input::WaylandClipboard> TextPaster::waylandClipboardInUse() {
    std::lock_guard lock(waylandClipboardMutex);
    return waylandClipboardMade;
}

const char* TextPaster::noticeFor(std::string_view detail) {
    if (detail.starts_with(notCopiedMessage)) return notCopiedNotice;
    if (detail == nativeWindowMessage) return nativeCopiedNotice;
    return copiedNotice;
}

const char* TextPaster::noticeFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::pastedIntoUnknownWindow: return unknownWindowNotice;
    case Outcome::unverified: return unverifiedNotice;
    case Outcome::pasted: break;
    }
    return nullptr;
}

void TextPaster::usePortalKeyboard(std::shared_ptr<input::PortalKeyboard> keyboard) {
    std::lock_guard lock(portalKeyboardMutex);
    portalKeyboardInUse = std::move(keyboard);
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
    std::optional<input::FocusedWindow> target;
    bool displayAvailable = true;
    bool murmlyKeepsTheFocus = false;
    try {
        target = input::FocusedWindow::query();
        // Never into Murmly itself: a dictation stopped with its own button, or answered in one of
        // its dialogs, belongs to the window the user was in before. Murmly steps aside for it;
        // where that window cannot be brought back, the text waits on the clipboard.
        if (target && target->processId == QCoreApplication::applicationPid()) {
            const unsigned long userWindow = PasteTarget::lastOutside();
            target.reset();
            if (userWindow != 0 && input::WindowActivation::activate(userWindow, stepAsideLimit, stop)) {
                target = input::FocusedWindow::query();
                if (target && target->processId == QCoreApplication::applicationPid()) target.reset();
            }
            murmlyKeepsTheFocus = !target;
            if (stop.stop_requested()) throw CancellationError();
        }
    } catch (const input::InputError&) {
        displayAvailable = false;
    }
    const PasteKeys keys = target ? pasteKeysFor(target->instanceName, target->className) : PasteKeys::controlV;
    // In a Wayland session the desktop's portal keyboard reaches every window, where offered; XTEST
    // reaches only XWayland ones. A native window gives no class, so it gets Ctrl+V.
    std::shared_ptr<input::PortalKeyboard> viaPortal;
    if (!murmlyKeepsTheFocus && portal::DesktopPortal::isWaylandSession() &&
        input::PortalKeyboard::isOffered(portal::DesktopPortal())) {
        viaPortal = portalKeyboard();
    }
    // The old contents come back only where the paste lands in a known window: whether a native
    // Wayland window pasted (it may be a terminal that ignores Ctrl+V) cannot be known.
    const bool keysCanLand = displayAvailable && target;

    // A native window reads the Wayland clipboard, which wlroots' and KWin's XWayland bridges keep
    // from X11 programs while it has the focus: the text goes there directly where the compositor
    // lets it. Where it offers the protocol but refuses, no key may be sent (it would paste what
    // the clipboard held before), and nothing is claimed. A compositor without the protocol
    // (weston, GNOME) passes the X11 clipboard on through its bridge.
    bool onWaylandClipboard = false;
    if (displayAvailable && !target && portal::DesktopPortal::isWaylandSession() && input::WaylandClipboard::isOffered()) {
        try {
            waylandClipboard()->set(input::WaylandClipboard::text(text));
            onWaylandClipboard = true;
        } catch (const input::InputError& error) {
            throw MurmlyError::pasteFailure(std::string(notCopiedMessage) + error.detail() + "). Not copied \u2014 the text is in History.");
        }
    }
    if (onWaylandClipboard && !viaPortal) throw MurmlyError::pasteFailure(std::string(nativeWindowMessage));

    const QString pasted = QString::fromStdString(text);
    // Owned by the call: a paste cancelled before the GUI thread got to it still leaves the
    // dictated text on the clipboard for the user once it does.
    auto snapshot = std::make_shared<std::unique_ptr<QMimeData>>();
    if (!onWaylandClipboard) onGuiThread([pasted, restoreClipboard, keysCanLand, keys, snapshot] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (restoreClipboard && keysCanLand) {
            if (const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard)) *snapshot = snapshotOf(*contents);
        }
        clipboard->setText(pasted, QClipboard::Clipboard);
        if (keys == PasteKeys::shiftInsert && clipboard->supportsSelection()) {
            clipboard->setText(pasted, QClipboard::Selection);
        }
    }, stop, WhenGivenUp::runAnyway);

    const auto [modifiers, key] = keysymsOf(keys);
    bool delivered = true;
    if (viaPortal) {
        wait(pasteDelay, stop);
        const bool refusedBefore = viaPortal->refused();
        try {
            delivered = viaPortal->postKeys(modifiers, key, stop) == input::PortalKeyboard::Delivery::delivered;
        } catch (const input::InputError& error) {
            if (stop.stop_requested()) throw CancellationError();
            if (refusedBefore && error.errorCase() == input::InputError::Case::consentRefused) throw KeptOnClipboard();
            std::string why = error.description();
            if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
            throw MurmlyError::pasteFailure(why + std::string(copiedHint));
        }
    } else {
        if (!displayAvailable) throw MurmlyError::accessibilityPermissionDenied();
        if (!target) throw MurmlyError::pasteFailure(std::string(unreachableFocusMessage));
        wait(pasteDelay, stop);
        try {
            input::KeyboardSynthesizer synthesizer;
            // Only into a keyboard nobody holds: wait for the user to let go, within a limit.
            const auto giveUp = std::chrono::steady_clock::now() + keyReleaseLimit;
            while (synthesizer.keysHeld()) {
                if (std::chrono::steady_clock::now() >= giveUp) {
                    throw MurmlyError::pasteFailure(std::string(keysHeldMessage));
                }
                wait(std::chrono::milliseconds(10), stop);
            }
            synthesizer.postKeys(modifiers, key);
        } catch (const input::InputError& error) {
            if (error.errorCase() == input::InputError::Case::keyUnavailable) throw MurmlyError::pasteFailure(error.description());
            throw MurmlyError::accessibilityPermissionDenied();
        }
    }

    // Whether the window got the keys is not known: the dictation stays on the clipboard.
    if (!delivered) return Outcome::unverified;
    if (!target) return Outcome::pastedIntoUnknownWindow;
    if (!*snapshot) return Outcome::pasted;
    wait(restoreDelay, stop);
    onGuiThread([&] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->text(QClipboard::Clipboard) != pasted) return;  // a newer copy wins
        if ((*snapshot)->formats().isEmpty()) {
            clipboard->clear(QClipboard::Clipboard);
        } else {
            clipboard->setMimeData(snapshot->release(), QClipboard::Clipboard);
        }
    }, stop, WhenGivenUp::skip);
    return Outcome::pasted;
}

}  // namespace murmly
