#include "Murmly/Pipeline/TextPaster.hpp"

#include "Murmly/Core/CancellationError.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/ClipboardReads.hpp"
#include "Murmly/Pipeline/KeptClipboard.hpp"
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
#include "Platform/Input/WindowPing.hpp"
#include "Platform/Input/WaylandClipboard.hpp"
#include "Platform/Input/WaylandSelection.hpp"
#include "Platform/Input/X11ClientProcess.hpp"
#include "Platform/Input/X11Selection.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Portal/DesktopPortal.hpp"
#include "Platform/Portal/KWinActiveWindow.hpp"
#include "Platform/Portal/KnownClipboardManager.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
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
#include <string>
#include <string_view>
#include <thread>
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

// Whether the X11 clipboard is the compositor's bridge of the Wayland clipboard: its owner is the
// compositor's connection to XWayland (`compositor` its process; 0, not known: it is not).
bool x11ClipboardOwnedBy(long compositor) {
    if (compositor == 0) return false;
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return false;
    const Window owner = XGetSelectionOwner(display.get(), XInternAtom(display.get(), "CLIPBOARD", False));
    return owner != None && input::X11ClientProcess::of(display.get(), owner) == compositor;
}

// On the GUI thread: the watch that keeps an X11 program's copy, put back on both clipboards, on
// X11 (X11Set::keepBesideWayland).
QMetaObject::Connection besideWayland;

// A text as clipboard programs serve it again: its line ends as LF, one at its end left off. A
// manager keeping the clipboard may re-serve a text so changed (clipman drops a trailing line end;
// GTK serves text/plain with CRLF).
std::string looseText(std::string_view text) {
    std::string loose;
    loose.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        loose += text[i] == '\r' ? '\n' : text[i];
    }
    if (!loose.empty() && loose.back() == '\n') loose.pop_back();
    return loose;
}

// Whether a clipboard's contents are the text, under any of its names, as clipboard programs
// serve it again (looseText).
bool holdsTheText(const input::WaylandClipboard::Contents& contents, const std::string& text) {
    const std::string wanted = looseText(text);
    return std::any_of(contents.begin(), contents.end(), [&](const auto& content) {
        return input::isTextType(content.first) && looseText(content.second) == wanted;
    });
}

// The X11 clipboard (and, for the keys that paste it, the primary selection) set with the text,
// what they held before (kept by the paste's thread beforehand), and what was read of them since;
// on the GUI thread.
struct X11Set {
    // Under a compositor's XWayland bridge, whose Wayland clipboard stays an offer of this
    // process's X11 clipboard where that one is given up: an empty one is not put back.
    bool bridged = false;
    std::optional<KeptClipboard> clipboard;  // none where the user's could not be kept
    // The user's clipboard was a native program's, which the compositor's bridge served on X11:
    // it is kept from the Wayland clipboard and goes back there first, on X11 only where the bridge
    // did not take the X11 clipboard for it (restore).
    bool clipboardNative = false;
    bool primarySet = false;
    std::optional<KeptClipboard> primary;
    std::uint64_t readsAtSet = 0;
    std::uint64_t ownerChangesAtSet = 0;
    std::uint64_t primaryOwnerChangesAtSet = 0;

    void set(const QString& pasted, bool primaryToo) {
        QObject::disconnect(besideWayland);
        ClipboardReads::follow();
        QGuiApplication::clipboard()->setText(pasted, QClipboard::Clipboard);
        if (primaryToo) setPrimary(pasted);
        readsAtSet = ClipboardReads::count();
        ownerChangesAtSet = ClipboardReads::ownerChanges();
        primaryOwnerChangesAtSet = ClipboardReads::primaryOwnerChanges();
    }

    // xterm pastes the primary selection: the user's selection comes back with the clipboard.
    void setPrimary(const QString& pasted) {
        QClipboard* board = QGuiApplication::clipboard();
        if (!board->supportsSelection()) return;
        primarySet = true;
        board->setText(pasted, QClipboard::Selection);
    }

    // Each of them that still holds the text, or a clipboard manager's copy of it (looseText), gets
    // back what it held: a newer copy wins. The clipboard's contents due back, where they are: a
    // native program's copy is left for the caller to put on the Wayland clipboard first (x11Too
    // false), from where the compositor's bridge serves X11 programs again as it did before, and on
    // X11 only where the bridge did not take the X11 clipboard for it (x11Too true).
    std::optional<KeptClipboard> restore(const QString& pasted, bool x11Too = false) {
        QClipboard* board = QGuiApplication::clipboard();
        const auto putBack = [&](QClipboard::Mode mode, const std::optional<KeptClipboard>& old, bool here) {
            if (!old || (old->empty() && bridged)) return false;
            if (looseText(board->text(mode).toStdString()) != looseText(pasted.toStdString())) return false;
            if (!here) return true;
            if (old->empty()) {
                board->clear(mode);
            } else {
                board->setMimeData(old->mimeData(), mode);
            }
            return true;
        };
        std::optional<KeptClipboard> putBackContents;
        if (putBack(QClipboard::Clipboard, clipboard, !clipboardNative || x11Too)) {
            putBackContents = clipboard;
        }
        if (primarySet) putBack(QClipboard::Selection, primary, true);
        return putBackContents;
    }

    // An X11 program's copy, put back on X11 and then also on the Wayland clipboard as `waylandSet`
    // (a native window has the focus). The compositor's bridge takes the X11 clipboard for what the
    // Wayland one holds (Sway at once, KWin once an X11 window has the focus), and gives
    // X11 programs its own names for the Wayland types: TEXT made from text/plain, no text/plain.
    // Where it takes it while the Wayland clipboard still holds what was put back (no newer copy),
    // the copy's own X11 types go back on X11; with an X11 window focused the bridge then hands
    // them to native windows, as it did the program's copy. Until the next paste's text, and a few
    // times at most (a bridge that took it back each time would not be followed for ever).
    void keepBesideWayland(std::shared_ptr<input::WaylandClipboard> wayland,
                           input::WaylandClipboard::Contents waylandSet, long compositor) {
        QObject::disconnect(besideWayland);
        if (!clipboard || clipboardNative) return;
        QClipboard* board = QGuiApplication::clipboard();
        auto retake = [board, wayland, waylandSet = std::move(waylandSet), kept = *clipboard, compositor,
                       times = 0]() mutable {
            if (board->ownsClipboard()) return;
            if (++times > 4 || !wayland->holdsSelection() || wayland->contents() != waylandSet ||
                !x11ClipboardOwnedBy(compositor)) {
                QObject::disconnect(besideWayland);
                return;
            }
            board->setMimeData(kept.mimeData(), QClipboard::Clipboard);
        };
        auto shared = std::make_shared<decltype(retake)>(std::move(retake));
        besideWayland = QObject::connect(board, &QClipboard::changed, board, [shared](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) (*shared)();
        });
        (*shared)();  // taken already, as the Wayland clipboard was set
    }
};

std::mutex beforeKeysMutex;
std::function<void()> beforeKeysInUse;

// Says in the log what of the user's clipboard was not kept to put back after the paste.
KeptClipboard logged(KeptClipboard kept, const std::string& leftOut) {
    if (!kept.whole()) pasteLog().warning("not kept to put back after this paste: " + leftOut);
    if (!kept.whole() && !kept.putsBack()) pasteLog().warning("its text was not kept, so the clipboard will not be put back");
    return kept;
}

// The user's Wayland clipboard. The one place the paste reads it.
KeptClipboard usersWaylandClipboard() {
    try {
        input::WaylandSelection old =
            input::WaylandSelection::read(TextPaster::keepLimit, input::WaylandSelection::maxKeptSize, TextPaster::keepGrace);
        const std::string leftOut = old.leftOut();
        return logged(KeptClipboard::of(std::move(old)), leftOut);
    } catch (const input::InputError& error) {
        pasteLog().warning("the clipboard will not be put back after this paste: " + error.description());
        return {};
    }
}

// The user's X11 clipboard or primary selection, read on the paste's thread: a type that stalls
// holds up neither the GUI thread nor, once the others arrived, the paste for long.
KeptClipboard usersX11Selection(input::X11Selection::Which which) {
    try {
        input::X11Selection old =
            input::X11Selection::read(which, TextPaster::keepLimit, TextPaster::keepGrace, input::WaylandSelection::maxKeptSize);
        const std::string leftOut = old.leftOut();
        return logged(KeptClipboard::of(std::move(old)), leftOut);
    } catch (const input::InputError& error) {
        pasteLog().warning("the clipboard will not be put back after this paste: " + error.description());
        return {};
    }
}


// One paste, in the order its steps run (TextPaster::paste): find the facts, step aside from
// Murmly's own window, keep the user's clipboard and set the text, check the focus and send the
// keys, await the window's read, and put the user's clipboard back.
class Paste {
public:
    Paste(const std::string& text, bool restoreClipboard, std::stop_token stop)
        : text_(text), pasted_(QString::fromStdString(text)), stop_(std::move(stop)) {
        situation_.restoreClipboard = restoreClipboard;
    }

    // Which window the keys would reach decides them, and whether to send any: a paste into
    // nothing would report success while the text is lost once the old clipboard comes back.
    void findFacts() {
        situation_.waylandSession = portal::DesktopPortal::isWaylandSession();
        try {
            target_ = input::FocusedWindow::query();
        } catch (const input::InputError&) {
            situation_.display = false;
        }
        situation_.focus = focusOf(target_);
        usersWindow_ = PasteTarget::usersWindow();
        if (usersWindow_) {
            situation_.usersWindow = *usersWindow_ == PasteTarget::nativeWindow ? PasteRoute::UsersWindow::nativeWindow
                                                                                : PasteRoute::UsersWindow::x11Window;
        }
        if (situation_.waylandSession) {
            situation_.waylandClipboard = TextPaster::waylandClipboardInUse() || input::WaylandClipboard::isOffered();
        }
        findPortal(situation_.focus);
        findNativeWindow();
        decide();
    }

    // Never into Murmly itself: a dictation stopped with its own button, or answered in one of its
    // dialogs, belongs to the window the user was in before. Murmly steps aside for it, and the
    // keys go there only once that window has the focus again.
    void stepAside() {
        if (route_.stepAside == PasteRoute::StepAside::none) return;
        const bool back = route_.stepAside == PasteRoute::StepAside::activateUsersWindow
                              ? input::WindowActivation::activate(*usersWindow_, TextPaster::stepAsideLimit, stop_)
                              : hideMurmly(usersWindow_, stop_);
        if (stop_.stop_requested()) throw CancellationError();
        if (back) {
            target_ = input::FocusedWindow::query();
            situation_.focus = focusOf(target_);
        }
        const bool usersWindowHasIt =
            back && usersWindow_ &&
            (*usersWindow_ == PasteTarget::nativeWindow ? situation_.focus == PasteRoute::Focus::nothing
                                                        : target_ && target_->id == *usersWindow_);
        situation_.givenBack = usersWindowHasIt ? PasteRoute::GivenBack::yes : PasteRoute::GivenBack::no;
        findPortal(situation_.focus);
        findNativeWindow();
        decide();
    }

    // Keeps what the user had on the clipboard, to put back afterwards, and puts the text there.
    // A native window reads the Wayland clipboard, which wlroots' and KWin's XWayland bridges keep
    // from X11 programs while it has the focus: the text goes there directly, and the user's
    // clipboard is read from there. Where the compositor refuses the text, no key may be sent (it
    // would paste what the clipboard held before), and nothing is claimed.
    void setText() {
        // Nothing is restored after a cancelled paste: its clipboard is not read either.
        const bool keepOld = route_.restore != PasteRoute::Restore::never && !stop_.stop_requested();
        if (onWayland()) {
            if (keepOld) oldWayland_ = keep(usersWaylandClipboard());
            try {
                wayland_ = waylandClipboard();
                wayland_->set(input::WaylandClipboard::text(text_));
            } catch (const input::InputError& error) {
                throw MurmlyError::pasteFailure(std::string(TextPaster::notCopiedMessage) + error.detail() +
                                                "). Not copied \u2014 the text is in History.");
            }
            return;
        }
        const auto [clipboardTaken, primaryTaken] = takeOverEarlier(keepOld);
        const bool primary = keys_ == PasteKeys::shiftInsert || primaryTaken;
        x11_->bridged = situation_.waylandSession && situation_.waylandClipboard;
        if (keepOld) {
            using Which = input::X11Selection::Which;
            if (!clipboardTaken) {
                // A native program's copy, which the compositor's bridge serves on X11 under names of
                // its own (text/plain and TEXT for one MIME type, STRING made from it), is kept from
                // the Wayland clipboard with its types as its program served them.
                x11_->clipboardNative = x11_->bridged && x11ClipboardOwnedBy(compositor());
                x11_->clipboard = keep(x11_->clipboardNative ? usersWaylandClipboard() : usersX11Clipboard());
            }
            if (primary && !primaryTaken) x11_->primary = keep(usersX11Selection(Which::primary));
        }
        // Owned by the call: a paste cancelled before the GUI thread got to it still leaves the
        // dictated text on the clipboard for the user once it does.
        onGuiThread([pasted = pasted_, primary, x11 = x11_] { x11->set(pasted, primary); }, stop_, WhenGivenUp::runAnyway);
        x11Set_ = true;
        settleEarlier();
    }

    // The user's X11 clipboard. Under a compositor's XWayland bridge it has no owner for a moment
    // while the focus passes from one X11 window to another (KWin lets go of it while no X11
    // window is active, and takes it again once one is): the user's clipboard is the Wayland one
    // then, which the bridge serves X11 programs again right after: a native program's copy, kept
    // and put back as one. Taken for empty, it would be put back as nothing, and the clipboard
    // given up.
    KeptClipboard usersX11Clipboard() {
        KeptClipboard kept = usersX11Selection(input::X11Selection::Which::clipboard);
        if (!kept.empty() || !x11_->bridged) return kept;
        x11_->clipboardNative = true;
        return usersWaylandClipboard();
    }

    // Where the route sends no key: the text waits on the clipboard, and the user is told why.
    std::optional<TextPaster::Outcome> leftOnClipboard() {
        if (route_.told == PasteRoute::Told::nothing) return std::nullopt;
        return leave(route_.told, knownKeys(target_));
    }

    // The focus is read again right before the keys, after every wait: keys chosen for one window
    // must not reach another. Where it moved, the route is decided anew once, or no key goes and
    // the text waits on the clipboard (the outcome returned, or a failure thrown).
    std::optional<TextPaster::Outcome> checkFocusAndSendKeys() {
        awaitBeforeKeys();
        for (;;) {
            if (route_.keys == PasteRoute::Keys::xtest) awaitKeysReleased();
            if (route_.keys == PasteRoute::Keys::portal) {
                if (const auto left = preparePortalKeys()) return left;
            }
            runBeforeKeysHook();
            std::optional<input::FocusedWindow> focused;
            try {
                focused = input::FocusedWindow::query();
            } catch (const input::InputError&) {
            }
            now_.focus = focusOf(focused);
            now_.sameWindow = focused && target_ && focused->id == target_->id;
            findPortal(now_.focus);
            if (route_.focusKept(now_)) {
                const auto left = sendKeys();
                // The portal's session had ended: made ready anew, and the focus read again.
                if (portalSessionEnded_) continue;
                return left;
            }
            const PasteRoute next = route_.beforeKeys(situation_, now_);
            if (next.told == PasteRoute::Told::focusMoved) return leaveFor(focused);
            if (next.told != PasteRoute::Told::nothing) return leave(next.told, std::nullopt);
            // Decided anew for the window that has the focus now, with its own keys (the busy
            // window's queued ones go elsewhere).
            carryOn_ = false;
            route_ = next;
            target_ = focused;
            situation_.focus = now_.focus;
            now_.decidedAgain = true;
            keys_ = keysFor(route_, target_);
            if (keys_ == PasteKeys::shiftInsert && !onWayland()) {
                if (route_.restore != PasteRoute::Restore::never && !x11_->primarySet) {
                    x11_->primary = keep(usersX11Selection(input::X11Selection::Which::primary));
                }
                onGuiThread([pasted = pasted_, x11 = x11_] { x11->setPrimary(pasted); }, stop_, WhenGivenUp::runAnyway);
            }
            // The route decided anew goes through what a first decision does before its keys.
            awaitBeforeKeys();
        }
    }

    // Right before the keys, what the route needs: for a native window, whose reads cannot be told
    // from other readers', the wait until those have read (this paste's reads seen afresh); for
    // an X11 window a moment for the clipboard to settle.
    void awaitBeforeKeys() {
        reads_ = {};
        if (route_.keys == PasteRoute::Keys::portal) {
            awaitOtherReaders();
        } else {
            wait(TextPaster::pasteDelay, stop_);
        }
    }

    // Whether the window read the text: what tells a paste from none. Where it did, the user's
    // clipboard is due back (restore).
    TextPaster::Outcome awaitRead() {
        awaitReads(std::chrono::steady_clock::now() + TextPaster::readLimit);
        const PasteRoute::Outcome outcome = route_.outcome(reads_);
        // Keys the desktop took as keysyms only may have been dropped: only a read says they arrived.
        if (!delivered_ && outcome == PasteRoute::Outcome::copiedUnread) {
            pasteLog().warning("the paste keys had no key code in the current keymap, and nothing read the text");
        }
        if (outcome != PasteRoute::Outcome::pasted || reads_.takenOver != PasteRoute::Reads::TakenOver::no) logReads();
        switch (outcome) {
        case PasteRoute::Outcome::pasted: return pastedOutcome();
        case PasteRoute::Outcome::copiedUnread: return TextPaster::Outcome::copiedUnread;
        case PasteRoute::Outcome::copiedUnconfirmed: return TextPaster::Outcome::copiedUnconfirmed;
        case PasteRoute::Outcome::takenOverUnseen: return TextPaster::Outcome::copiedTakenOver;
        }
        return TextPaster::Outcome::copiedUnconfirmed;
    }

    // The clipboard the user had comes back once the window read the text, and only while the
    // clipboard still holds it, or a clipboard manager's copy of it: nothing was there to put back,
    // or the user copied something newer. Where a manager's copy stays, the user is told.
    void restore() {
        if (!route_.restores(reads_)) return;
        awaitRestore();
        if (wayland_) {
            if (!oldWayland_ || oldWayland_->empty()) return;
            if (!wayland_->holdsSelection() && !(takenOverKeepingTheText() && selectionHoldsTheText())) {
                notPutBack_ = takenOverKeepingTheText();
                return;
            }
            try {
                wayland_->set(oldWayland_->waylandContents());
            } catch (const input::InputError& error) {
                pasteLog().warning("the clipboard could not be put back: " + error.description());
            }
            return;
        }
        std::optional<KeptClipboard> putBack;
        onGuiThread([&putBack, pasted = pasted_, x11 = x11_] { putBack = x11->restore(pasted); }, stop_, WhenGivenUp::skip);
        if (!putBack) notPutBack_ = x11_->clipboard.has_value() && takenOverKeepingTheText();
        if (putBack && x11_->clipboardNative) {
            // A native program's copy goes back where it was, every type as served. Where an X11
            // window has the focus (on Sway whatever has it), the compositor's bridge takes the X11
            // clipboard for it at once, and gives X11 programs its names of them as before; where
            // it did not (KWin while a native window has the focus), it goes on X11 too.
            try {
                if (!putBack->empty()) waylandClipboard()->set(putBack->waylandContents());
            } catch (const input::InputError& error) {
                pasteLog().warning("the clipboard could not be put back where native programs read it: " +
                                   error.description());
            }
            onGuiThread([pasted = pasted_, x11 = x11_] { x11->restore(pasted, true); }, stop_,
                        WhenGivenUp::skip);
            return;
        }
        // The user turned to a native window meanwhile, which reads the Wayland clipboard: there
        // the compositor's bridge offers this process's X11 clipboard only while an X11 window has
        // the focus (KWin's offer gives nothing then). Where that offer, or the text, is what the
        // Wayland clipboard holds (not a newer copy), it gets the user's clipboard back too.
        if (!putBack || putBack->empty() || !nativeWindowFocused()) return;
        try {
            const auto wayland = waylandClipboard();
            if (wayland->selectionBridgedFromX11() ||
                !wayland->selectionDiffersFrom(input::WaylandClipboard::text(text_), TextPaster::readLimit)) {
                const input::WaylandClipboard::Contents waylandSet = putBack->waylandContents();
                wayland->set(waylandSet);
                const auto watch = [x11 = x11_, wayland, waylandSet, compositor = compositor()] {
                    x11->keepBesideWayland(wayland, waylandSet, compositor);
                };
                onGuiThread(watch, stop_, WhenGivenUp::skip);
            }
        } catch (const input::InputError& error) {
            pasteLog().warning("the clipboard could not be put back where the focused window reads it: " + error.description());
        }
    }

    // Once the X11 window read nothing within readLimit: whether it is busy, asked (WindowPing).
    // One that answered has handled its keys, and what it read before it answered is seen by now:
    // pasted, or copiedUnread for good. One that does not answer within answerLimit, or cannot be
    // asked, may still read (copiedWindowBusy); its answer is looked for in the watch.
    TextPaster::Outcome askWhetherBusy() {
        if (route_.keys != PasteRoute::Keys::xtest || !target_) return TextPaster::Outcome::copiedUnread;
        ping_ = input::WindowPing::send(target_->id);
        if (!ping_) {
            pasteLog().info("the window read nothing, and cannot be asked whether it is busy");
            return TextPaster::Outcome::copiedWindowBusy;
        }
        if (!ping_->await(TextPaster::answerLimit, stop_)) {
            if (stop_.stop_requested()) throw CancellationError();
            pasteLog().info("the window read nothing, and is busy: it may still read");
            return TextPaster::Outcome::copiedWindowBusy;
        }
        seeReadsBeforeTheAnswer();
        if (route_.outcome(reads_) == PasteRoute::Outcome::pasted) return pastedOutcome();
        logReads();
        return TextPaster::Outcome::copiedUnread;
    }

    // Whether the window the keys went to may still read the text, late: an X11 window's reads
    // are told from other programs', a native window's are not.
    bool mayReadLate(TextPaster::Outcome outcome) const {
        return outcome == TextPaster::Outcome::copiedWindowBusy && route_.keys == PasteRoute::Keys::xtest;
    }

    // After copiedWindowBusy was said: the window's read, late, for lateReadLimit, until the window
    // answers having read nothing, or until `stop` (the next paste). Where it comes, the user's
    // clipboard comes back (restore) once the window is done with what is queued behind the keys,
    // and the outcome that holds now is returned; else copiedUnread.
    TextPaster::Ended awaitLateRead(std::stop_token stop) {
        stop_ = std::move(stop);
        const auto giveUp = std::chrono::steady_clock::now() + TextPaster::lateReadLimit;
        for (observe(); route_.outcome(reads_) == PasteRoute::Outcome::copiedUnread; observe()) {
            if (ping_ && ping_->answered()) {
                seeReadsBeforeTheAnswer();
                break;
            }
            if (std::chrono::steady_clock::now() >= giveUp) break;
            wait(std::chrono::milliseconds(20), stop_);
        }
        if (route_.outcome(reads_) != PasteRoute::Outcome::pasted) {
            pasteLog().info("the window read nothing after all");
            return {TextPaster::Outcome::copiedUnread, toldKeys_};
        }
        pasteLog().info("the window read the text after the paste said it was not pasted yet");
        // The user may have pressed the keys too while the window was busy: the clipboard they
        // read is the text, not the one put back under them.
        if (!awaitWindowDone()) {
            pasteLog().warning("the window stayed busy after its late read: the clipboard is not put back");
            return {TextPaster::Outcome::pastedClipboardNotKept, toldKeys_};
        }
        restore();
        return {pastedOutcome(), toldKeys_};
    }

    // This paste follows one whose watch it ended: what that one kept and left is this one's.
    void followOn(std::shared_ptr<Paste> earlier, TextPaster::LateRead later) {
        if (!earlier || !later) return;
        earlier_ = std::move(earlier);
        earlierLater_ = std::move(later);
    }

    // Said by the watch once it told how the paste ended.
    void settled() { settled_ = true; }
    bool carriesEarlier() const { return carryOn_; }

    // The last paste's watch, ended by this one, is told how that paste ended, where its own watch
    // did not tell it: read by now, carried on by this one, or no longer on the clipboard. Called
    // once this one's text is on the clipboard, and at its end for any way out before that. The
    // last paste is let go then: a run of pastes beside a busy window holds no chain of them.
    void settleEarlier() noexcept {
        const std::shared_ptr<Paste> earlier = std::exchange(earlier_, nullptr);
        const TextPaster::LateRead later = std::exchange(earlierLater_, {});
        if (!earlier || !later || earlier->settled_) return;
        try {
            earlier->observe();
            if (earlier->route_.outcome(earlier->reads_) == PasteRoute::Outcome::pasted) {
                later({earlier->pastedOutcome(), earlier->toldKeys_});
            } else if (carryOn_) {
                later({TextPaster::Outcome::carriedOn, earlier->toldKeys_});
            } else if (x11Set_ || wayland_) {
                later({TextPaster::Outcome::unreadReplaced, earlier->toldKeys_});
            } else {
                later({TextPaster::Outcome::copiedUnread, earlier->toldKeys_});
            }
        } catch (const std::exception& error) {
            pasteLog().warning(std::string("how the last paste ended could not be told: ") + error.what());
        }
    }

    // Where the clipboard (and the primary selection) still holds the last paste's text, what the
    // user had there before that paste is what this one puts back: it takes that over instead of
    // keeping the last dictation as the user's. Where the window still has the last paste's keys
    // unread and this paste's keys are the same for it, those keys will paste what the clipboard
    // holds when the window goes on: this text goes there after the last one, and no new key is
    // sent (another would paste both twice). Whether the clipboard and the primary selection were
    // taken over.
    std::pair<bool, bool> takeOverEarlier(bool keepOld) {
        if (!earlier_ || earlier_->onWayland()) return {false, false};
        bool clipboardHolds = false;
        bool primaryHolds = false;
        onGuiThread(
            [&, earlierText = earlier_->pasted_, earlierPrimary = earlier_->x11_->primarySet] {
                QClipboard* board = QGuiApplication::clipboard();
                clipboardHolds = board->ownsClipboard() && board->text(QClipboard::Clipboard) == earlierText;
                primaryHolds = earlierPrimary && board->supportsSelection() && board->ownsSelection() &&
                               board->text(QClipboard::Selection) == earlierText;
            },
            stop_, WhenGivenUp::skip);
        earlier_->observe();
        const PasteRoute::Outcome earlierOutcome = earlier_->route_.outcome(earlier_->reads_);
        const bool unread = !earlier_->settled_ && earlierOutcome == PasteRoute::Outcome::copiedUnread;
        carryOn_ = unread && clipboardHolds && route_.keys == PasteRoute::Keys::xtest && target_ &&
                   earlier_->target_ && target_->id == earlier_->target_->id && keys_ == earlier_->keys_;
        if (carryOn_) {
            const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
            const std::string& before = earlier_->text_;
            const bool apart =
                !before.empty() && !text_.empty() && !space(before.back()) && !space(text_.front());
            text_ = before + (apart ? " " : "") + text_;
            pasted_ = QString::fromStdString(text_);
            carriedReadsAtKeys_ = earlier_->readsAtKeys_;
            pasteLog().info("the window has the last paste's keys unread: this text follows, no key is sent");
        }
        if (keepOld && clipboardHolds) {
            x11_->clipboard = earlier_->x11_->clipboard;
            x11_->clipboardNative = earlier_->x11_->clipboardNative;
            keptWhole_ = earlier_->keptWhole_;
            keptNothing_ = earlier_->keptNothing_;
        }
        if (keepOld && primaryHolds) x11_->primary = earlier_->x11_->primary;
        return {keepOld && clipboardHolds, keepOld && primaryHolds};
    }

    // Portal keys name no window: where they landed in an X11 window after all (the focus moved
    // into it in the instant before them), its program may be known, and its keys are the ones
    // that paste the text (xterm's Shift+Insert pastes the primary selection, which gets it too).
    void nameKeysWhereTheyLanded() {
        if (route_.keys != PasteRoute::Keys::portal) return;
        std::optional<input::FocusedWindow> focused;
        try {
            focused = input::FocusedWindow::query();
        } catch (const input::InputError&) {
            return;
        }
        if (focusOf(focused) != PasteRoute::Focus::x11Window) return;
        toldKeys_ = knownKeys(focused);
        givePrimaryFor(toldKeys_);
    }

    std::optional<PasteKeys> toldKeys() const { return toldKeys_; }

    // How the paste ended, once the user's clipboard was put back: where a clipboard manager's
    // copy of the text kept it from coming back, the user is told.
    TextPaster::Outcome ended(TextPaster::Outcome read) const { return notPutBack_ ? pastedOutcome() : read; }

    // Where the text waits on the clipboard: a native window that has the focus by now (the user
    // turned to it after the paste was decided for an X11 window) reads the Wayland clipboard,
    // which the compositor's bridge gives this process's X11 clipboard only while an X11 window
    // has the focus. The text goes there too, so that the user's Ctrl+V pastes it.
    void leaveWhereTheUserIs() {
        if (!x11Set_ || !nativeWindowFocused()) return;
        try {
            waylandClipboard()->set(input::WaylandClipboard::text(text_));
        } catch (const input::InputError& error) {
            pasteLog().warning("the text could not be put where the focused window reads it: " + error.description());
        }
    }

private:
    bool onWayland() const { return route_.clipboard == PasteRoute::Clipboard::wayland; }

    // Whether a native window has the focus, in a session whose compositor lets this process set
    // the Wayland clipboard: no X11 window has it.
    bool nativeWindowFocused() const {
        if (!situation_.waylandSession || !situation_.waylandClipboard) return false;
        try {
            return focusOf(input::FocusedWindow::query()) == PasteRoute::Focus::nothing;
        } catch (const input::InputError&) {
            return false;
        }
    }

    TextPaster::Outcome pastedOutcome() const {
        if (notPutBack_) return TextPaster::Outcome::pastedClipboardNotPutBack;
        if (!route_.restores(reads_) || keptWhole_) return TextPaster::Outcome::pasted;
        return keptNothing_ ? TextPaster::Outcome::pastedClipboardNotKept : TextPaster::Outcome::pastedClipboardKeptInPart;
    }

    // The keys that paste in an X11 window, or where none, in the native window the desktop named,
    // where the program is known.
    std::optional<PasteKeys> knownKeys(const std::optional<input::FocusedWindow>& window) const {
        if (window) return knownPasteKeysFor(window->instanceName, window->className);
        if (nativeWindow_) return knownPasteKeysFor(nativeWindow_->resourceName, nativeWindow_->resourceClass);
        return std::nullopt;
    }

    // The focus moved, and the keys stay unsent: the user is told the keys of the window that has
    // it now (a native one as the desktop names it). xterm's Shift+Insert pastes the X11 primary
    // selection: it gets the text too (also where the text went to the Wayland clipboard).
    TextPaster::Outcome leaveFor(const std::optional<input::FocusedWindow>& focused) {
        if (!focused && situation_.waylandSession && portal::DesktopPortal::isPlasma5()) nativeWindow_ = portal::KWinActiveWindow::query();
        const std::optional<PasteKeys> keys = knownKeys(focused);
        givePrimaryFor(keys);
        return leave(PasteRoute::Told::focusMoved, keys);
    }

    // The text left for keys that paste the primary selection goes there too.
    void givePrimaryFor(std::optional<PasteKeys> keys) {
        if (keys != PasteKeys::shiftInsert || x11_->primarySet) return;
        const auto setPrimary = [pasted = pasted_, x11 = x11_] { x11->setPrimary(pasted); };
        onGuiThread(setPrimary, stop_, WhenGivenUp::runAnyway);
    }

    // Before its answer to a ping, a program may have asked for the text without waiting for it
    // (GTK asks so): the X server passed the request on first, but to the GUI thread's connection,
    // which may see it a moment after this thread saw the answer.
    void seeReadsBeforeTheAnswer() {
        wait(std::chrono::milliseconds(100), stop_);
        onGuiThread([] {}, stop_, WhenGivenUp::skip);
        observe();
    }

    // After the window's late read, whether it is done with what was queued behind its keys (the
    // user's own paste): it answers a ping only then. True at once where it cannot be asked.
    bool awaitWindowDone() {
        if (!target_) return true;
        const auto again = input::WindowPing::send(target_->id);
        if (!again) return true;
        if (again->await(TextPaster::lateReadLimit, stop_)) return true;
        if (stop_.stop_requested()) throw CancellationError();
        return false;
    }

    PasteKeys keysFor(const PasteRoute& decided, const std::optional<input::FocusedWindow>& window) const {
        if (decided.keys == PasteRoute::Keys::xtest && window) return pasteKeysFor(window->instanceName, window->className);
        if (decided.keys == PasteRoute::Keys::portal && nativeWindow_) {
            return pasteKeysFor(nativeWindow_->resourceName, nativeWindow_->resourceClass);
        }
        return PasteKeys::controlV;
    }

    // Notes whether all of a clipboard kept to put back was kept.
    std::optional<KeptClipboard> keep(KeptClipboard kept) {
        keptWhole_ = keptWhole_ && kept.whole();
        if (!kept.putsBack()) {
            keptNothing_ = true;
            return std::nullopt;
        }
        return kept;
    }

    void decide() {
        route_ = PasteRoute::decide(situation_);
        keys_ = keysFor(route_, target_);
    }

    // Which native window has the focus, where the desktop says (KWin does, as X11 gives WM_CLASS):
    // a native terminal gets the keys it pastes with. Asked only where the portal's keys can go.
    void findNativeWindow() {
        if (!situation_.portalKeyboard || situation_.focus != PasteRoute::Focus::nothing || nativeWindowAsked_) return;
        nativeWindowAsked_ = true;
        if (portal::DesktopPortal::isPlasma5()) nativeWindow_ = portal::KWinActiveWindow::query();
    }

    // The portal is asked (a blocking call to the desktop) only where the route can use it.
    void findPortal(PasteRoute::Focus focus) {
        PasteRoute::Situation probe = situation_;
        probe.focus = focus;
        if (portalAsked_ || !PasteRoute::asksPortal(probe)) return;
        portalAsked_ = true;
        if (input::PortalKeyboard::isOffered(portal::DesktopPortal())) {
            keyboard_ = portalKeyboard();
            situation_.portalKeyboard = true;
            situation_.portalRefused = keyboard_->refused();
        }
    }

    // The text waits on the clipboard, and the user is told why, with the keys that paste in the
    // window that has the focus where they are known (toldKeys).
    TextPaster::Outcome leave(PasteRoute::Told told, std::optional<PasteKeys> keys) {
        toldKeys_ = keys;
        switch (told) {
        case PasteRoute::Told::nothing: break;
        case PasteRoute::Told::copiedForNativeWindow: return TextPaster::Outcome::copiedForNativeWindow;
        case PasteRoute::Told::askedConsent: return TextPaster::Outcome::copiedAfterConsent;
        case PasteRoute::Told::keptAfterRefusal: throw TextPaster::KeptOnClipboard(keys);
        case PasteRoute::Told::noWindow: throw MurmlyError::pasteFailure(std::string(TextPaster::unreachableFocusMessage));
        case PasteRoute::Told::focusNotGivenBack:
            throw MurmlyError::pasteFailure(std::string(TextPaster::focusNotGivenBackMessage));
        case PasteRoute::Told::focusMoved: throw MurmlyError::pasteFailure(TextPaster::naming(TextPaster::focusMovedMessage, keys));
        case PasteRoute::Told::noDisplay: throw MurmlyError::accessibilityPermissionDenied();
        }
        throw std::logic_error("a route with keys has nothing to tell");
    }

    // Only into a keyboard nobody holds: waits for the user to let go, within a limit.
    void awaitKeysReleased() {
        try {
            if (!synthesizer_) synthesizer_ = std::make_unique<input::KeyboardSynthesizer>();
            const auto giveUp = std::chrono::steady_clock::now() + TextPaster::keyReleaseLimit;
            while (synthesizer_->keysHeld()) {
                if (std::chrono::steady_clock::now() >= giveUp) {
                    throw MurmlyError::pasteFailure(TextPaster::naming(TextPaster::keysHeldMessage, knownKeys(target_)));
                }
                wait(std::chrono::milliseconds(10), stop_);
            }
        } catch (const input::InputError&) {
            throw MurmlyError::accessibilityPermissionDenied();
        }
    }

    static void runBeforeKeysHook() {
        std::function<void()> hook;
        {
            std::lock_guard lock(beforeKeysMutex);
            hook = beforeKeysInUse;
        }
        if (hook) hook();
    }

    // Everything slow of the portal's keys (the compositor's keymap, the session's start and its
    // consent dialog) before the last look at the focus, so that only the key calls follow it: a
    // portal key names no window, and goes to whatever has the focus as it arrives. Where the
    // desktop asked the user, no key goes.
    std::optional<TextPaster::Outcome> preparePortalKeys() {
        const auto [modifiers, key] = keysymsOf(keys_);
        try {
            const auto readiness = keyboard_->prepare(modifiers, key, stop_);
            if (stop_.stop_requested()) throw CancellationError();
            if (readiness == input::PortalKeyboard::Readiness::askedFirst) {
                PasteRoute::BeforeKeys asked = now_;
                asked.askedUser = true;
                // Which window has the focus by now is not known.
                return leave(route_.beforeKeys(situation_, asked).told, std::nullopt);
            }
        } catch (const input::InputError& error) {
            throw portalFailure(error);
        }
        return std::nullopt;
    }

    // The portal refused or failed: the text stays on the clipboard.
    MurmlyError portalFailure(const input::InputError& error) const {
        if (stop_.stop_requested()) throw CancellationError();
        std::string why = error.description();
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return MurmlyError::pasteFailure(why + TextPaster::naming(TextPaster::copiedHint, knownKeys(target_)));
    }

    std::optional<TextPaster::Outcome> sendKeys() {
        const auto [modifiers, key] = keysymsOf(keys_);
        toldKeys_ = knownKeys(target_);
        readsAtKeys_ = readsSoFar();
        targetClient_ = target_ ? ClipboardReads::clientOf(target_->id) : 0;
        if (route_.keys == PasteRoute::Keys::portal) {
            portalSessionEnded_ = false;
            try {
                const auto delivery = keyboard_->send();
                if (delivery == input::PortalKeyboard::Delivery::sessionEnded) {
                    if (portalRestarted_) throw input::InputError(input::InputError::Case::portalFailure, "the remote-control session ended");
                    portalSessionEnded_ = portalRestarted_ = true;
                    return std::nullopt;
                }
                delivered_ = delivery == input::PortalKeyboard::Delivery::delivered;
                keysSentAt_ = std::chrono::steady_clock::now();
            } catch (const input::InputError& error) {
                throw portalFailure(error);
            }
            return std::nullopt;
        }
        if (carryOn_) {
            // The window's queued keys, the last paste's, read what the clipboard holds now.
            readsAtKeys_ = carriedReadsAtKeys_;
            return std::nullopt;
        }
        try {
            synthesizer_->postKeys(modifiers, key);
        } catch (const input::InputError& error) {
            if (error.errorCase() == input::InputError::Case::keyUnavailable) throw MurmlyError::pasteFailure(error.description());
            throw MurmlyError::accessibilityPermissionDenied();
        }
        return std::nullopt;
    }

    // Before the user's clipboard comes back, the window has its time to read the text after its
    // keys (a large one in parts). After a native window's read the paste watched readsGoOnWatch,
    // far longer, for other readers already: no more wait then, and where a take-over ended that
    // watch early, what is left of restoreDelay after the read.
    void awaitRestore() {
        if (route_.keys == PasteRoute::Keys::portal && firstReadAfterKeys_) {
            const auto left = *firstReadAfterKeys_ + TextPaster::restoreDelay -
                              std::chrono::steady_clock::now();
            if (left > left.zero()) wait(std::chrono::ceil<std::chrono::milliseconds>(left), stop_);
            return;
        }
        wait(TextPaster::restoreDelay, stop_);
    }

    // Whether a clipboard manager took the selection the window reads over with the text, as far
    // as seen by now (also after the reads were watched).
    bool takenOverKeepingTheText() {
        if (reads_.takenOver == PasteRoute::Reads::TakenOver::no && selectionTakenOver()) {
            reads_.takenOver = whoTookItOver();
        }
        return reads_.takenOver == PasteRoute::Reads::TakenOver::keepingTheText;
    }

    // How many requests for the text came so far: a count that only grows.
    std::uint64_t readsSoFar() const { return wayland_ ? wayland_->reads() : ClipboardReads::count(); }
    std::uint64_t readsAtSet() const { return wayland_ ? 0 : x11_->readsAtSet; }

    // The requests for the text from the one numbered `from` (a readsSoFar()) on that may be a
    // native window's, with when each came, and how many were another X11 program's. On the X11
    // clipboard a native window reads through the compositor's own X connection: where the
    // compositor's process is known, a read by another process is never the window's. On the
    // Wayland clipboard nothing names the reader: each read counts, seen as it is counted.
    struct NativeReads {
        std::vector<std::chrono::steady_clock::time_point> mayBeTheWindows;
        int others = 0;
    };
    NativeReads nativeReadsSince(std::uint64_t from) {
        NativeReads found;
        if (wayland_) {
            const std::size_t count = wayland_->reads();
            if (waylandReadTimes_.size() < count) waylandReadTimes_.resize(count, std::chrono::steady_clock::now());
            for (std::size_t i = from; i < waylandReadTimes_.size(); ++i) found.mayBeTheWindows.push_back(waylandReadTimes_[i]);
            return found;
        }
        for (const ClipboardReads::Read& read : ClipboardReads::since(from)) {
            if (compositorProcess_ != 0 && read.process != 0 && read.process != compositorProcess_) {
                ++found.others;
            } else {
                found.mayBeTheWindows.push_back(read.at);
            }
        }
        return found;
    }

    // The compositor's process, as the X server knows its connection: on the X11 clipboard its
    // reads are the ones a native window's paste comes by. 0 where not known, or where the window
    // manager's owner is not the compositor: every read counts, so that a wrong owner can cost a
    // "Sent" but never takes the window's own read for another program's.
    void findCompositor() {
        if (wayland_ || compositorAsked_) return;
        compositorAsked_ = true;
        std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
        compositorProcess_ = input::X11ClientProcess::compositor(display.get());
    }

    // The compositor's process, asked once a paste (see findCompositor).
    long compositor() {
        findCompositor();
        return compositorProcess_;
    }

    // Before a native window's keys, whose reads cannot be told from other readers' through the
    // compositor: waits until those reads of the new clipboard have stopped for quietBeforeKeys (a
    // clipboard manager reads it at once, Klipper twice in a row), and where the desktop names its
    // manager, until that one read, within quietLimit. A named manager not done by then is still
    // to come: nothing after the keys can be told from its reads.
    void awaitOtherReaders() {
        findCompositor();
        // The desktop's own manager (Klipper, GNOME Shell) reads each new clipboard a known number
        // of times once it changes, and then no more: once all of them came, its reads are done.
        const std::optional<portal::KnownClipboardManager> manager = portal::KnownClipboardManager::running();
        const auto start = std::chrono::steady_clock::now();
        auto lastRead = start;
        std::size_t seen = nativeReadsSince(readsAtSet()).mayBeTheWindows.size();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const std::size_t reads = nativeReadsSince(readsAtSet()).mayBeTheWindows.size();
            if (reads != seen) lastRead = now;
            seen = reads;
            const bool quiet = now - lastRead >= TextPaster::quietBeforeKeys;
            const bool managerDone = manager && seen >= static_cast<std::size_t>(manager->readsOfEachClipboard);
            reads_.manager = !manager ? PasteRoute::Reads::Manager::none
                             : managerDone ? PasteRoute::Reads::Manager::done
                                           : PasteRoute::Reads::Manager::stillToCome;
            if (quiet && (!manager || managerDone)) break;
            if (now - start >= TextPaster::quietLimit) {
                reads_.settled = quiet;
                break;
            }
            wait(std::chrono::milliseconds(10), stop_);
        }
    }

    // Whether a read was the X11 window's own program's: made by the client of its window, or by
    // another client of the same process (a program whose clipboard keeps a connection of its own).
    bool readByTarget(const ClipboardReads::Read& read) {
        if (targetClient_ == 0) return false;
        if (read.client == targetClient_) return true;
        if (read.process == 0) return false;
        if (!targetProcess_) {
            std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
            targetProcess_ = input::X11ClientProcess::of(display.get(), targetClient_);
        }
        return read.process == *targetProcess_;
    }

    // What was seen of the reads so far, and whether another program took over the selection
    // the window reads. Once it did, no more reads of it can be seen: those counted came before.
    void observe() {
        if (reads_.takenOver != PasteRoute::Reads::TakenOver::no) return;
        if (route_.keys == PasteRoute::Keys::xtest) {
            reads_.target = reads_.others = 0;
            for (const ClipboardReads::Read& read : ClipboardReads::since(readsAtKeys_)) {
                ++(readByTarget(read) ? reads_.target : reads_.others);
            }
        } else {
            const NativeReads all = nativeReadsSince(readsAtSet());
            const NativeReads after = nativeReadsSince(readsAtKeys_);
            reads_.beforeKeys = static_cast<int>(all.mayBeTheWindows.size() - after.mayBeTheWindows.size());
            reads_.afterKeys = static_cast<int>(after.mayBeTheWindows.size());
            reads_.others = after.others;
            // One paste reads at once (a type or two in a row); reads apart from one another are
            // another reader's, reading again.
            for (std::size_t i = 1; i < after.mayBeTheWindows.size(); ++i) {
                if (after.mayBeTheWindows[i] - after.mayBeTheWindows[i - 1] >= TextPaster::quietBeforeKeys) reads_.keptComing = true;
            }
            if (!after.mayBeTheWindows.empty()) {
                firstReadAfterKeys_ = after.mayBeTheWindows.front();
                reads_.firstReadLate = *firstReadAfterKeys_ > keysSentAt_ + TextPaster::windowReadsWithin;
            }
        }
        if (selectionTakenOver()) reads_.takenOver = whoTookItOver();
    }

    // Whether another program took over the selection the window reads: the primary selection
    // for the keys that paste it, else the clipboard.
    bool selectionTakenOver() const {
        if (wayland_) return !wayland_->holdsSelection();
        if (keys_ == PasteKeys::shiftInsert && x11_->primarySet) {
            return ClipboardReads::primaryOwnerChanges() != x11_->primaryOwnerChangesAtSet;
        }
        return ClipboardReads::ownerChanges() != x11_->ownerChangesAtSet;
    }

    // A program that took the selection over with the pasted text itself is a clipboard manager
    // keeping it (clipman re-serves every new clipboard), not the user copying something newer.
    PasteRoute::Reads::TakenOver whoTookItOver() {
        return selectionHoldsTheText() ? PasteRoute::Reads::TakenOver::keepingTheText
                                       : PasteRoute::Reads::TakenOver::byANewerCopy;
    }

    // Whether the selection the window reads, whoever serves it, holds the pasted text, as a
    // clipboard manager serves it again (holdsTheText). Read within a short limit: one that cannot
    // be read by then does not.
    bool selectionHoldsTheText() {
        constexpr auto limit = std::chrono::milliseconds(300);
        const std::size_t maxSize = text_.size() * 8 + 4096;
        try {
            if (wayland_) {
                return holdsTheText(input::WaylandSelection::read(limit, maxSize, limit / 2).contents, text_);
            }
            const auto which = keys_ == PasteKeys::shiftInsert && x11_->primarySet ? input::X11Selection::Which::primary
                                                                                   : input::X11Selection::Which::clipboard;
            // The text comes first, under the first of its names listed (the rest are its aliases).
            return holdsTheText(input::X11Selection::read(which, limit, limit / 2, maxSize).contents, text_);
        } catch (const input::InputError& error) {
            pasteLog().warning("what holds the clipboard could not be read: " + error.description());
        }
        return false;
    }

    // Watches the reads while the one awaited may still come (awaitsMore), until `giveUp`.
    void awaitReads(std::chrono::steady_clock::time_point giveUp) {
        for (observe(); awaitsMore(giveUp); observe()) wait(std::chrono::milliseconds(20), stop_);
    }

    // Whether the read awaited may still come: the window's, within readLimit, where nothing was
    // read yet and the selection it reads is still this process's; after a native window's first
    // read, more reads within readsGoOnWatch, which would show another reader reading again, until
    // another program takes the selection over (its reads are not seen then).
    bool awaitsMore(std::chrono::steady_clock::time_point giveUp) const {
        const auto now = std::chrono::steady_clock::now();
        switch (route_.outcome(reads_)) {
        case PasteRoute::Outcome::copiedUnread: return now < giveUp;
        case PasteRoute::Outcome::pasted:
            return route_.keys == PasteRoute::Keys::portal && firstReadAfterKeys_ &&
                   reads_.takenOver == PasteRoute::Reads::TakenOver::no &&
                   now < *firstReadAfterKeys_ + TextPaster::readsGoOnWatch;
        case PasteRoute::Outcome::copiedUnconfirmed:
        case PasteRoute::Outcome::takenOverUnseen: break;
        }
        return false;
    }

    void logReads() const {
        using Reads = PasteRoute::Reads;
        const char* takenOver = reads_.takenOver == Reads::TakenOver::keepingTheText ? ", taken over by a manager keeping the text"
                                : reads_.takenOver == Reads::TakenOver::byANewerCopy ? ", the clipboard taken over by a newer copy"
                                                                                     : "";
        if (route_.keys == PasteRoute::Keys::xtest) {
            pasteLog().info("reads of the text by the window " + std::to_string(reads_.target) + ", by other programs " +
                            std::to_string(reads_.others) + takenOver);
            return;
        }
        pasteLog().info("reads of the text before the keys " + std::to_string(reads_.beforeKeys) +
                        (reads_.settled ? "" : " (still coming at the keys)") + ", after them " + std::to_string(reads_.afterKeys) +
                        (reads_.firstReadLate ? " (the first later than a window reads)" : "") +
                        (reads_.keptComing ? " (coming again)" : "") + ", by other X11 programs " + std::to_string(reads_.others) +
                        (reads_.manager == Reads::Manager::done          ? ", a clipboard manager known"
                         : reads_.manager == Reads::Manager::stillToCome ? ", a clipboard manager known, its reads still to come"
                                                                         : "") +
                        takenOver);
    }

    std::string text_;  // with the last paste's before it, where this one carries it on
    QString pasted_;
    std::stop_token stop_;  // the caller's, then the late read's watch's
    PasteRoute::Situation situation_;
    PasteRoute route_;
    std::optional<input::FocusedWindow> target_;
    std::optional<unsigned long> usersWindow_;
    PasteKeys keys_ = PasteKeys::controlV;
    std::shared_ptr<input::PortalKeyboard> keyboard_;
    bool portalAsked_ = false;
    std::optional<KeptClipboard> oldWayland_;
    std::shared_ptr<input::WaylandClipboard> wayland_;
    std::shared_ptr<X11Set> x11_ = std::make_shared<X11Set>();
    PasteRoute::BeforeKeys now_;
    std::unique_ptr<input::KeyboardSynthesizer> synthesizer_;
    std::uint64_t readsAtKeys_ = 0;
    // Native window: when each read of the Wayland clipboard was seen; the first read after the
    // keys that may be the window's.
    std::vector<std::chrono::steady_clock::time_point> waylandReadTimes_;
    std::optional<std::chrono::steady_clock::time_point> firstReadAfterKeys_;
    std::chrono::steady_clock::time_point keysSentAt_;  // once the last key call returned
    long compositorProcess_ = 0;  // see findCompositor
    bool compositorAsked_ = false;
    unsigned long targetClient_ = 0;  // the X client of the X11 window the keys went to
    std::optional<long> targetProcess_;  // its process, once a read by another client asks
    bool delivered_ = true;
    bool keptWhole_ = true;  // everything the user had on the clipboard was kept to put back
    bool keptNothing_ = false;  // of a clipboard the user had, nothing could be kept to put back
    bool notPutBack_ = false;  // a clipboard manager's copy of the text kept the user's from coming back
    PasteRoute::Reads reads_;
    std::optional<portal::KWinActiveWindow> nativeWindow_;
    bool nativeWindowAsked_ = false;
    bool portalSessionEnded_ = false;  // the last send found the session ended
    bool x11Set_ = false;  // the text went on the X11 clipboard
    bool portalRestarted_ = false;
    std::optional<PasteKeys> toldKeys_;  // the keys the user is told to press, where known
    std::unique_ptr<input::WindowPing> ping_;  // asked once the X11 window read nothing in time
    // The last paste, whose watch this one ended, and whom it tells; once told, none.
    std::shared_ptr<Paste> earlier_;
    TextPaster::LateRead earlierLater_;
    bool settled_ = false;  // its watch told how it ended
    bool carryOn_ = false;  // the window's queued keys paste this text: none is sent (carryOn)
    std::uint64_t carriedReadsAtKeys_ = 0;  // the count of reads when those keys went
};

// The watch for the last paste's late read (TextPaster::LateRead): its thread, the paste, and whom
// to tell.
struct LateWatch {
    std::jthread thread;
    std::shared_ptr<Paste> paste;
    TextPaster::LateRead later;
};
std::mutex lateReadMutex;
LateWatch lateReadWatch;

void watchForLateRead(std::shared_ptr<Paste> paste, TextPaster::LateRead later) {
    std::lock_guard lock(lateReadMutex);
    lateReadWatch.paste = paste;
    lateReadWatch.later = later;
    lateReadWatch.thread = std::jthread([paste, later](std::stop_token stop) {
        try {
            const TextPaster::Ended ended = paste->awaitLateRead(std::move(stop));
            paste->settled();
            later(ended);
        } catch (const CancellationError&) {
        } catch (const std::exception& error) {
            paste->settled();
            pasteLog().warning(std::string("the watch for the window's late read failed: ") + error.what());
        }
    });
}

// Ends the last paste's watch (stopped and joined outside the lock: its last step may be a call to
// the GUI thread, which it gives up at the stop), and hands over what it watched.
LateWatch takeLateReadWatch() {
    LateWatch taken;
    {
        std::lock_guard lock(lateReadMutex);
        taken = std::move(lateReadWatch);
        lateReadWatch = {};
    }
    if (taken.thread.joinable()) {
        taken.thread.request_stop();
        taken.thread.join();
    }
    return taken;
}

}  // namespace

std::shared_ptr<input::WaylandClipboard> TextPaster::waylandClipboardInUse() {
    std::lock_guard lock(waylandClipboardMutex);
    return waylandClipboardMade;
}

std::string TextPaster::noticeFor(std::string_view detail) {
    if (detail.starts_with(notCopiedMessage)) return notCopiedNotice;
    // The keys the detail names: "Copied — press <keys> to paste it."
    const std::string_view copied = "Copied \u2014 press ";
    const std::string_view end = " to paste it";
    const auto at = detail.rfind(copied);
    if (at == std::string_view::npos) return copiedNotice;
    const std::string_view keys = detail.substr(at + copied.size());
    return std::string(copied) + std::string(keys.substr(0, keys.find(end)));
}

std::string TextPaster::naming(std::string_view told, std::optional<PasteKeys> keys) {
    const std::string_view unknown = "Ctrl+V (Ctrl+Shift+V in a terminal)";
    const auto at = told.rfind(unknown);
    if (!keys || at == std::string_view::npos) return std::string(told);
    return std::string(told.substr(0, at)) + shortcutOf(*keys).toString() + std::string(told.substr(at + unknown.size()));
}

void TextPaster::endLateReadWatch() {
    takeLateReadWatch();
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


TextPaster::Ended TextPaster::paste(const std::string& text, bool restoreClipboard, std::stop_token stop, LateRead later) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        throw MurmlyError::pasteFailure("no clipboard: the application has no GUI");
    }
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        throw std::logic_error("TextPaster::paste must not run on the GUI thread");
    }
    // The last paste's clipboard is this one's business now.
    LateWatch earlier = takeLateReadWatch();
    const auto shared = std::make_shared<Paste>(text, restoreClipboard, std::move(stop));
    Paste& paste = *shared;
    paste.followOn(std::move(earlier.paste), std::move(earlier.later));
    // However this paste ends, the last one's watch is settled.
    const struct Settling {
        Paste& paste;
        ~Settling() { paste.settleEarlier(); }
    } settling{paste};
    try {
        paste.findFacts();
        paste.stepAside();
        paste.setText();
        if (const auto left = paste.leftOnClipboard()) return {*left, paste.toldKeys()};
        if (const auto left = paste.checkFocusAndSendKeys()) {
            paste.leaveWhereTheUserIs();
            return {*left, paste.toldKeys()};
        }
        Outcome outcome = paste.awaitRead();
        if (later && outcome == Outcome::copiedUnread) outcome = paste.askWhetherBusy();
        if (outcome == Outcome::copiedUnread) paste.nameKeysWhereTheyLanded();
        if (outcome != Outcome::pasted) paste.leaveWhereTheUserIs();
        paste.restore();
        if (later && paste.mayReadLate(outcome)) watchForLateRead(shared, std::move(later));
        return {paste.ended(outcome), paste.toldKeys(), paste.carriesEarlier()};
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        paste.leaveWhereTheUserIs();
        throw;
    }
}

}  // namespace murmly
